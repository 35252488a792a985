#pragma once

// The active-tunnel registry and the DNS snapshot that all runtimes of a
// host share, and the register and unregister steps every platform takes.
//
// Registry file: a JSON array of interface names in the order of
// registration, on one line with ", " between the elements:
// ["wg0", "wg1"]. Snapshot file: a JSON object with two-space indentation
// whose fields each platform fills. Both lie in folders that other users
// may write to (/tmp), so a path is used only when it holds a regular file
// owned by this user: a symbolic link or another user's file counts as
// absent, and a write replaces whatever is there by a new file and a
// rename, never following a link.
//
// Every read-change-write of the registry, and the snapshot taken or
// restored with it, happens while a DnsRegistry is held: an exclusive
// flock on "<registry>.lock" (created as carefully as the files) and a
// process-wide mutex for runtimes that are threads of one program.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/env_config.h"
#include "files/locked_file.h"
#include "files/record.h"
#include "logutil/logging.h"

namespace kestrel::net {

// The default paths, and the settings that name other paths instead (set
// with EnvConfig::set by a host program or a test; read from no
// environment variable).
inline constexpr const char* LINUX_ACTIVE_TUNNELS_FILE = "/tmp/active_tunnels_linux.json";
inline constexpr const char* LINUX_SNAPSHOT_FILE = "/tmp/dns_snapshot_linux.json";
inline constexpr const char* ACTIVE_TUNNELS_FILE = "/tmp/wg-dns-active-tunnels.json";
inline constexpr const char* WINDOWS_ACTIVE_TUNNELS_FILE = "C:/ProgramData/Tarnwick/active_tunnels_windows.json";
inline constexpr const char* WINDOWS_SNAPSHOT_FILE = "C:/ProgramData/Tarnwick/dns_snapshot_windows.json";
inline constexpr const char* LINUX_ACTIVE_TUNNELS_FILE_SETTING = "LINUX_ACTIVE_TUNNELS_FILE";
inline constexpr const char* LINUX_SNAPSHOT_FILE_SETTING = "LINUX_SNAPSHOT_FILE";
inline constexpr const char* ACTIVE_TUNNELS_FILE_SETTING = "ACTIVE_TUNNELS_FILE";
inline constexpr const char* WINDOWS_ACTIVE_TUNNELS_FILE_SETTING = "WINDOWS_ACTIVE_TUNNELS_FILE";
inline constexpr const char* WINDOWS_SNAPSHOT_FILE_SETTING = "WINDOWS_SNAPSHOT_FILE";

// The tag of DNS settings the client makes (macOS keys, Windows NRPT
// rules).
inline constexpr const char* RULE_TAG = "TarnwickVPN";

// A stored text setting, or the fallback when it is unset or empty.
std::string path_setting(const config::EnvConfig& env, const char* setting, const char* fallback);

// Where one platform keeps its files.
struct DnsFiles {
  std::string registry;
  std::string snapshot;      // empty: the platform keeps no snapshot
  bool lenient = false;      // content that is not a JSON array is an empty registry
  bool make_folder = false;  // writers create the parent folder
  std::string lock() const { return registry + ".lock"; }
};

DnsFiles linux_dns_files(const config::EnvConfig& env);
DnsFiles macos_dns_files(const config::EnvConfig& env);
DnsFiles windows_dns_files(const config::EnvConfig& env);

// The registry text of a list: ["wg0", "wg1"], [] when empty.
std::string registry_text(const std::vector<std::string>& tunnels);

// The registry and snapshot of one platform, held locked for one step.
class DnsRegistry {
 public:
  // Waits for the process-wide mutex, then for the lock file's flock.
  // Anything at the lock, registry or snapshot path that is not a regular
  // file of this user (a folder, a FIFO, a link, another user's file) is
  // moved out of the way (a folder renamed beside it, anything else
  // unlinked) with a warning. When the lock file still cannot be had, the
  // step goes on under the process-wide mutex alone (warning).
  DnsRegistry(DnsFiles files, logutil::Logger logger);
  DnsRegistry(const DnsRegistry&) = delete;
  DnsRegistry& operator=(const DnsRegistry&) = delete;

  const DnsFiles& files() const { return files_; }
  const logutil::Logger& logger() const { return logger_; }

  // The registered interfaces. A missing (or refused) file is an empty
  // registry; non-text and empty elements are dropped. Content that is not
  // a JSON array throws std::runtime_error unless the files are lenient.
  std::vector<std::string> tunnels();
  void set_tunnels(const std::vector<std::string>& tunnels);
  void remove_tunnels_file();

  // The snapshot, or nullopt when there is none (or a refused file).
  // Content that is not a JSON object throws std::runtime_error.
  std::optional<Record> snapshot();
  bool has_snapshot() const;
  // Written with two-space indentation, fields in the record's order.
  void set_snapshot(const Record& snapshot);
  void remove_snapshot();

 private:
  // The content of an own regular file; nullopt when missing or refused.
  std::optional<std::string> read_own(const std::string& path);
  void write(const std::string& path, const std::string& content);

  DnsFiles files_;
  logutil::Logger logger_;
  std::unique_lock<std::mutex> guard_;
  std::optional<files::LockedFile> lock_;
};

// The log lines of a platform's register and unregister steps; "%s" is the
// interface (already_tracked) or the registered list (shared,
// still_active).
struct StepTexts {
  const char* already_tracked;
  const char* first;  // logged at debug when this is the first tunnel (may be null)
  const char* shared;
  const char* still_active;
};

// Of the given registered interfaces, those known to be gone from the
// host. An interface whose state cannot be learnt is not listed.
using GoneCheck = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// The register step. Reads the registry and first drops entries, other
// than `iface`, that are no interface name or whose interface is gone
// (info line). When `iface` is listed: debug line and no snapshot (the
// registry is written only when entries were dropped). Otherwise, when the
// registry is empty, `on_first` runs (it takes the snapshot); when entries
// were just dropped and their snapshot is still there, `on_stale` first
// undoes what the snapshot records as changed by the client, and that
// snapshot is deleted. Then `iface` is appended and the registry written.
void register_tunnel(DnsRegistry& registry, const std::string& iface, const StepTexts& texts,
                     const GoneCheck& gone, const std::function<void()>& on_first,
                     const std::function<void()>& on_stale = nullptr);

// The unregister step: reads and prunes the registry as above, removes
// `iface` (warning when it was not listed) and writes the registry. Returns
// true when no tunnel is left (the caller then cleans up and restores);
// otherwise logs still_active at info level and returns false.
bool unregister_tunnel(DnsRegistry& registry, const std::string& iface, const StepTexts& texts,
                       const GoneCheck& gone);

}  // namespace kestrel::net
