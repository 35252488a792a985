#include "net/hosts_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <vector>

#include "files/atomic_file.h"
#include "files/exception.h"
#include "files/locked_file.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/host_journal.h"
#include "os_utils/ip_network.h"
#include "os_utils/value_rules.h"

namespace kestrel::net {

namespace {

const char* const kNoHostsFile =
    "Could not find hosts file, this is needed for OIDC authentication. Please contact support.";

// The hosts file under an exclusive lock, opened for reading only: a
// read-only or immutable hosts file still allows every edit that changes
// nothing. Writing opens it for writing on demand.
files::LockedFile lock_hosts_file(const std::string& path) {
  files::LockOptions options;
  options.exclusive = true;
  auto file = files::LockedFile::open(path, options);
  if (!file) throw std::system_error(ENOENT, std::generic_category(), "cannot open '" + path + "'");
  return std::move(*file);
}

// A line without its line break (and a CR before it).
std::string bare(const std::string& line) {
  std::string out = line;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

// The line kestrel writes, with its line break.
std::string entry_line(const std::string& ip, const std::string& hostname) { return ip + "  " + hostname + "\n"; }

// Appends the line unless the file holds it already; `before_write` runs
// (under the lock) just before the file is changed.
void add_line(const config::EnvConfig& env, const std::string& line, const std::function<void()>& before_write) {
  files::LockedFile file = lock_hosts_file(find_hosts_file(env));
  std::string content = file.read_all();
  for (const std::string& present : text::lines_with_breaks(content)) {
    if (bare(present) == bare(line)) return;
  }
  std::string addition = line;
  if (!content.empty() && content.back() != '\n') addition = "\n" + addition;
  if (before_write) before_write();
  file.open_for_writing();
  file.append(addition);
}

// Drops every copy of exactly this line. Returns whether the file no
// longer holds it.
bool remove_line(const config::EnvConfig& env, const std::string& line) {
  files::LockedFile file = lock_hosts_file(find_hosts_file(env));
  std::string content = file.read_all();
  std::string kept;
  bool dropped = false;
  for (const std::string& present : text::lines_with_breaks(content)) {
    if (bare(present) == bare(line)) {
      dropped = true;
    } else {
      kept += present;
    }
  }
  if (!dropped) return true;
  if (kept.empty()) return false;
  file.open_for_writing();
  file.write_all(kept);
  return true;
}

// Whether the pair may be written; logs the reason when not.
bool acceptable(const config::EnvConfig& env, const std::string& ip, const std::string& hostname) {
  if (ip.empty() || hostname.empty()) return false;
  auto logger = logutil::logger_for(env);
  if (!os_utils::parse_ip_address(ip)) {
    logutil::warning(logger, "Hosts file not changed: address '" + ip + "' is not an IP address");
    return false;
  }
  if (!os_utils::is_host(hostname)) {
    logutil::warning(logger, "Hosts file not changed: host name '" + hostname +
                                 "' is not a valid DNS name or IP address");
    return false;
  }
  return true;
}

}  // namespace

std::string find_hosts_file(const config::EnvConfig& env) {
  const Record& settings = env.settings();
  if (auto it = settings.find(HOSTS_FILE_SETTING); it != settings.end() && it->is_string() &&
                                                   !it->get<std::string>().empty()) {
    std::string path = it->get<std::string>();
    if (files::exists(path)) return path;
    throw ClientException(kNoHostsFile);
  }
  if (env.is_linux() || env.is_macos()) {
    if (files::exists("/etc/hosts")) return "/etc/hosts";
  } else if (env.is_windows()) {
    const char* drive_env = std::getenv("SYSTEMDRIVE");
    std::string drive = drive_env ? drive_env : "";
    for (const char* rest :
         {"\\windows\\system32\\drivers\\etc\\hosts", "\\winnt\\system32\\drivers\\etc\\hosts", "\\windows\\hosts"}) {
      std::string candidate = drive + rest;
      if (files::exists(candidate)) return candidate;
    }
  }
  throw ClientException(kNoHostsFile);
}

void add_hosts_entry(const config::EnvConfig& env, const std::string& ip, const std::string& hostname) {
  if (!acceptable(env, ip, hostname)) return;
  add_line(env, entry_line(ip, hostname), {});
}

void remove_hosts_entry(const config::EnvConfig& env, const std::string& ip, const std::string& hostname) {
  if (!acceptable(env, ip, hostname)) return;
  remove_line(env, entry_line(ip, hostname));
}

bool remove_hosts_line(const config::EnvConfig& env, const std::string& line) {
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) return true;
  return remove_line(env, line);
}

void add_endpoint_to_host_file(const config::EnvConfig& env, const client::Props& props) {
  if (!props.contains("ControllerVIP") || !props.contains("OpenIdCallbackHost")) return;
  const std::string ip = props.text("ControllerVIP");
  const std::string hostname = props.text("OpenIdCallbackHost");
  if (!acceptable(env, ip, hostname)) return;
  const std::string line = entry_line(ip, hostname);
  add_line(env, line, [&] {
    Record undo = Record::object();
    undo["line"] = line;
    journal_change(env, props, JOURNAL_HOSTS, undo);
  });
}

void remove_endpoint_from_host_file(const config::EnvConfig& env, const client::Props& props) {
  if (!props.contains("ControllerVIP") || !props.contains("OpenIdCallbackHost")) return;
  const std::string ip = props.text("ControllerVIP");
  const std::string hostname = props.text("OpenIdCallbackHost");
  if (!acceptable(env, ip, hostname)) return;
  if (remove_line(env, entry_line(ip, hostname))) journal_undone(env, props, JOURNAL_HOSTS);
}

}  // namespace kestrel::net
