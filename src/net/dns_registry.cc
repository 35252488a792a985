/*
 * Keeps the shared list of tunnel interfaces and the DNS snapshot on disk, and runs the register
 * and unregister steps over them. A DnsRegistry takes the process mutex, then the lock file, then
 * clears the data paths; its methods are plain reads and writes that rely on those locks lasting
 * as long as the object. The two steps read the list once, prune it in memory and write it back,
 * so a caller must keep the same DnsRegistry for the step and for its work on the snapshot.
 * Platforms differ through DnsFiles, the log texts and the callbacks.
 */
#include "net/dns_registry.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "files/json_writer.h"
#include "files/atomic_file.h"
#include "files/text.h"
#include "os_utils/value_rules.h"

namespace kestrel::net {

namespace {

// Registry and snapshot files are small; anything larger is not ours.
constexpr size_t kMaxFileSize = 1 << 20;

// Built on first use, so it does not depend on the order of static initialisation. The mutex is
// not recursive: a thread that holds a DnsRegistry must not construct a second one.
std::mutex& process_mutex() {
  static std::mutex mu;
  return mu;
}

void make_parent(const std::string& path) {
  // A bare file name has an empty parent and needs no folder. A folder that already exists is no
  // error for create_directories, so ec reports real failures.
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw std::system_error(ec, "cannot create " + parent.string());
}

// Moves whatever is at the path out of the way unless it is missing or a
// regular file of this user: a folder is renamed to a fresh name beside it
// (its content stays for its owner), anything else (a link, a FIFO, a
// socket, another user's file) is unlinked. A failure is only logged: the
// later open or write then reports what it finds.
void clear_foreign(const std::string& path, const logutil::Logger& logger) {
  // lstat describes a link itself and not its target, so a link to one of this user's own files is
  // still cleared away.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) return;
  const char* what = S_ISDIR(st.st_mode)    ? "a folder"
                     : S_ISLNK(st.st_mode)  ? "a symbolic link"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISREG(st.st_mode)  ? "a file of another user"
                                            : "a special file";
  if (!S_ISDIR(st.st_mode)) {
    // ENOENT means that something else removed the entry after the lstat. The path is free either
    // way, so it counts as success.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
      logutil::warning(logger, std::string("Removed ") + what + " at " + path);
    } else {
      logutil::warning(logger, std::string("Cannot remove ") + what + " at " + path + ": " + std::strerror(errno));
    }
    return;
  }
  // RENAME_NOREPLACE fails with EEXIST instead of overwriting an entry that already has the new
  // name; the next attempt number then gives another name. For example, attempts 0 and 1 in
  // process 412 end in "-0" and "-1" after ".moved-412-" and the time. Other errors would not be
  // cured by a new name and end the loop.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string aside = path + ".moved-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr)) + "-" +
                        std::to_string(attempt);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      logutil::warning(logger, std::string("Moved ") + what + " at " + path + " out of the way to " + aside);
      return;
    }
    if (errno == ENOENT) return;
    if (errno != EEXIST) break;
  }
  logutil::warning(logger, std::string("Cannot move ") + what + " at " + path + " out of the way: " +
                               std::strerror(errno));
}

// The lock file under an exclusive flock. Anything at the path that is not
// this user's regular file is moved out of the way first. When no lock file
// can be had, the registry is used under the process-wide mutex alone
// (warning): a stray file in /tmp must not stop DNS set-up.
std::optional<files::LockedFile> open_lock(const std::string& path, const logutil::Logger& logger) {
  files::LockOptions options;
  options.create = true;
  options.mode = 0600;
  options.exclusive = true;
  options.no_follow = true;
  options.owner = ::geteuid();
  // Attempts 0 to 2 go round again on failure and attempt 3 gives up, so there are four tries.
  // Each one clears the path afresh, because something may appear there between the clearing and
  // the opening.
  for (int attempt = 0;; ++attempt) {
    clear_foreign(path, logger);
    try {
      auto file = files::LockedFile::open(path, options);
      if (file) return file;
      // Thrown inside the try so that an empty result takes the same retry path as an open that
      // throws.
      throw std::system_error(ENOENT, std::generic_category(), "cannot create " + path);
    } catch (const std::exception& e) {
      if (attempt < 3) continue;
      logutil::warning(logger, "Cannot lock " + path + ", going on without it: " + e.what());
      return std::nullopt;
    }
  }
}

std::string format1(const char* templ, const std::string& value) { return text::format(templ, {value}); }

// Splits the registry into entries to keep and entries to drop: names that
// are no interface name, and interfaces the host no longer has. `iface`
// itself is always kept.
std::vector<std::string> prune(std::vector<std::string>& tunnels, const std::string& iface, const GoneCheck& gone) {
  // `others` gets each valid name once, so the gone check is not asked twice about a duplicate.
  // With tunnels wg0, wg1, wg1, wg2, iface wg0 and wg1 gone, `others` is wg1, wg2, `dropped` is
  // wg1, and tunnels becomes wg0, wg2: both copies go and the order stays.
  std::vector<std::string> dropped, others;
  for (const std::string& name : tunnels) {
    if (name == iface) continue;
    if (!os_utils::is_interface_name(name)) {
      dropped.push_back(name);
    } else if (std::find(others.begin(), others.end(), name) == others.end()) {
      others.push_back(name);
    }
  }
  // A null check is allowed and leaves the name rule as the sole reason to drop an entry. With no
  // other interfaces the host is not queried at all.
  if (gone && !others.empty()) {
    for (const std::string& name : gone(others)) dropped.push_back(name);
  }
  if (!dropped.empty()) {
    std::erase_if(tunnels, [&](const std::string& name) {
      return std::find(dropped.begin(), dropped.end(), name) != dropped.end();
    });
  }
  return dropped;
}

void log_dropped(const logutil::Logger& logger, const std::vector<std::string>& dropped) {
  if (dropped.empty()) return;
  logutil::info(logger, "Dropping tunnel(s) " + bracket_list(dropped) +
                            " from the DNS registry: their interfaces no longer exist");
}

}  // namespace

std::string path_setting(const config::EnvConfig& env, const char* setting, const char* fallback) {
  const Record& settings = env.settings();
  // A setting that holds something other than text falls back too, instead of throwing in get.
  if (auto it = settings.find(setting); it != settings.end() && it->is_string() && !it->get<std::string>().empty()) {
    return it->get<std::string>();
  }
  return fallback;
}

DnsFiles linux_dns_files(const config::EnvConfig& env) {
  // The two flags are lenient and make_folder: malformed registry content is an error here, and
  // writers create the parent folder.
  return {path_setting(env, LINUX_ACTIVE_TUNNELS_FILE_SETTING, LINUX_ACTIVE_TUNNELS_FILE),
          path_setting(env, LINUX_SNAPSHOT_FILE_SETTING, LINUX_SNAPSHOT_FILE), false, true};
}

DnsFiles macos_dns_files(const config::EnvConfig& env) {
  // The empty snapshot path turns the snapshot reads and removal into no-ops. With lenient set, a
  // damaged registry counts as empty and does not stop the step.
  return {path_setting(env, ACTIVE_TUNNELS_FILE_SETTING, ACTIVE_TUNNELS_FILE), "", true, false};
}

DnsFiles windows_dns_files(const config::EnvConfig& env) {
  return {path_setting(env, WINDOWS_ACTIVE_TUNNELS_FILE_SETTING, WINDOWS_ACTIVE_TUNNELS_FILE),
          path_setting(env, WINDOWS_SNAPSHOT_FILE_SETTING, WINDOWS_SNAPSHOT_FILE), false, true};
}

std::string registry_text(const std::vector<std::string>& tunnels) {
  std::string out = "[";
  for (size_t i = 0; i < tunnels.size(); ++i) {
    if (i) out += ", ";
    append_json_string(tunnels[i], out);
  }
  return out + "]";
}

// Members are initialised in declaration order, so the mutex is held before the lock file is
// touched, and they are destroyed in reverse, so the file lock is let go first. The folder must
// exist before the lock file can be created in it. The data paths are cleared last, once other
// holders of the lock are shut out.
DnsRegistry::DnsRegistry(DnsFiles files, logutil::Logger logger)
    : files_(std::move(files)), logger_(std::move(logger)), guard_(process_mutex()) {
  if (files_.make_folder) make_parent(files_.lock());
  lock_ = open_lock(files_.lock(), logger_);
  clear_foreign(files_.registry, logger_);
  if (!files_.snapshot.empty()) clear_foreign(files_.snapshot, logger_);
}

std::optional<std::string> DnsRegistry::read_own(const std::string& path) {
  files::LockOptions options;
  options.no_follow = true;
  options.owner = ::geteuid();
  options.max_size = kMaxFileSize;
  try {
    auto file = files::LockedFile::open(path, options);
    if (!file) return std::nullopt;
    return file->read_all();
  } catch (const files::FileRefused& e) {
    logutil::warning(logger_, std::string("Ignoring ") + e.what());
    return std::nullopt;
  }
}

void DnsRegistry::write(const std::string& path, const std::string& content) {
  if (files_.make_folder) make_parent(path);
  files::replace_file_no_follow(path, content, 0644);
}

std::vector<std::string> DnsRegistry::tunnels() {
  std::optional<std::string> content = read_own(files_.registry);
  if (!content) return {};
  Json parsed;
  try {
    parsed = Json::parse(*content);
  } catch (const Json::parse_error& e) {
    if (files_.lenient) return {};
    throw std::runtime_error("Invalid JSON in " + files_.registry + ": " + e.what());
  }
  if (!parsed.is_array()) {
    if (files_.lenient) return {};
    throw std::runtime_error("Invalid registry " + files_.registry + ": not a JSON array");
  }
  std::vector<std::string> out;
  for (const Json& item : parsed) {
    // Names are not checked and duplicates are kept here; prune and the erase calls of the two
    // steps deal with them.
    if (item.is_string() && !item.get<std::string>().empty()) out.push_back(item.get<std::string>());
  }
  return out;
}

void DnsRegistry::set_tunnels(const std::vector<std::string>& tunnels) { write(files_.registry, registry_text(tunnels)); }

void DnsRegistry::remove_tunnels_file() { files::remove_own_file(files_.registry); }

std::optional<Record> DnsRegistry::snapshot() {
  if (files_.snapshot.empty()) return std::nullopt;
  std::optional<std::string> content = read_own(files_.snapshot);
  if (!content) return std::nullopt;
  Record parsed;
  try {
    parsed = Record::parse(*content);
  } catch (const Record::parse_error& e) {
    // The lenient flag has no say here: a damaged snapshot throws, since treating it as absent
    // would hide that the saved state cannot be restored.
    throw std::runtime_error("Invalid JSON in " + files_.snapshot + ": " + e.what());
  }
  if (!parsed.is_object()) throw std::runtime_error("Invalid snapshot " + files_.snapshot + ": not a JSON object");
  return parsed;
}

bool DnsRegistry::has_snapshot() const { return !files_.snapshot.empty() && files::is_own_file(files_.snapshot); }

void DnsRegistry::set_snapshot(const Record& snapshot) {
  write(files_.snapshot, snapshot.dump(2, ' ', true, Record::error_handler_t::replace));
}

void DnsRegistry::remove_snapshot() {
  if (!files_.snapshot.empty()) files::remove_own_file(files_.snapshot);
}

// Pruning comes before the test for the first tunnel, so entries left by dead tunnels cannot pass
// for live ones. With wg0 on file but gone, registering wg1 empties the list; if a snapshot
// exists, on_stale runs and the snapshot is deleted, then on_first runs and the file becomes
// ["wg1"].
void register_tunnel(DnsRegistry& registry, const std::string& iface, const StepTexts& texts,
                     const GoneCheck& gone, const std::function<void()>& on_first,
                     const std::function<void()>& on_stale) {
  const logutil::Logger& logger = registry.logger();
  std::vector<std::string> tunnels = registry.tunnels();
  std::vector<std::string> dropped = prune(tunnels, iface, gone);
  log_dropped(logger, dropped);
  if (std::find(tunnels.begin(), tunnels.end(), iface) != tunnels.end()) {
    logutil::debug(logger, format1(texts.already_tracked, iface));
    if (!dropped.empty()) registry.set_tunnels(tunnels);
    return;
  }
  if (tunnels.empty()) {
    if (texts.first) logutil::debug(logger, texts.first);
    if (!dropped.empty() && registry.has_snapshot()) {
      // The snapshot shows the host as it was before the tunnels that are
      // gone: that state is gone too. What they changed is undone, and a
      // new snapshot is taken.
      logutil::info(logger, "Replacing the DNS snapshot taken before the tunnel(s) that are gone");
      // on_stale must run before the deletion, as it may need the snapshot, and before on_first,
      // which would otherwise record the settings of the dead tunnels as the host's own.
      if (on_stale) on_stale();
      registry.remove_snapshot();
    }
    if (on_first) on_first();
  } else {
    logutil::debug(logger, format1(texts.shared, bracket_list(tunnels)));
  }
  // The registry is written last: if a callback throws, the interface is not listed, and a later
  // call does not take it for already tracked.
  tunnels.push_back(iface);
  registry.set_tunnels(tunnels);
}

// The result depends on what is left and not on whether `iface` was listed, so a repeated call on
// an empty registry returns true again and the caller can repeat its clean-up. From wg0, wg1,
// removing wg0 leaves wg1 and returns false. After the last tunnel the file holds [] until the
// caller removes it.
bool unregister_tunnel(DnsRegistry& registry, const std::string& iface, const StepTexts& texts,
                       const GoneCheck& gone) {
  const logutil::Logger& logger = registry.logger();
  std::vector<std::string> tunnels = registry.tunnels();
  std::vector<std::string> dropped = prune(tunnels, iface, gone);
  log_dropped(logger, dropped);
  // Taken after pruning, so a difference in size below means that `iface` itself was removed, in
  // however many copies.
  size_t before = tunnels.size();
  std::erase(tunnels, iface);
  if (tunnels.size() != before) {
    registry.set_tunnels(tunnels);
  } else {
    logutil::warning(logger, "Tunnel " + iface + " wasn't in active tunnel list");
    if (!dropped.empty()) registry.set_tunnels(tunnels);
  }
  if (!tunnels.empty()) {
    logutil::info(logger, format1(texts.still_active, bracket_list(tunnels)));
    return false;
  }
  return true;
}

}  // namespace kestrel::net
