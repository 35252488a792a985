/*
 * Keeps a JSON file per connection and kind that tells how to reverse a change to the host, and
 * reverses the changes of processes that are gone. journal_change writes the file before the
 * change and journal_undone deletes it by the same derived name. recover_host_changes lists what
 * is left, and recover_entry takes each file through parsing, the process and interface checks,
 * the undo for its kind and the removal. The state they share is the folder on disk, reached
 * through a descriptor that open_folder has checked, so entries are opened relative to it. Helpers
 * report failure by throwing; the writing, removing and recovering functions turn that into log
 * messages.
 */
#include "net/host_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "config/lib_config.h"
#include "files/text.h"
#include "files/unique_fd.h"
#include "logutil/logging.h"
#include "net/dns_linux.h"
#include "net/dns_registry.h"
#include "net/dns_windows.h"
#include "net/hosts_file.h"
#include "net/resolv_conf_file.h"
#include "os_utils/process.h"
#include "os_utils/value_rules.h"
#include "wireguard/wireguard.h"

namespace kestrel::net {

namespace {

// An entry is a few kilobytes (a resolv.conf of at most 1 MiB escaped);
// anything larger is no entry.
constexpr size_t kMaxEntry = 4 << 20;
const char* const kSuffix = ".json";
// Added after the whole name, so "home.hosts.json.damaged" no longer ends in kSuffix and later
// recoveries pass over it.
const char* const kDamaged = ".damaged";

const StepTexts kRecoveryTexts = {
    "Tunnel %s already tracked, skipping snapshot",
    nullptr,
    "Tunnel(s) %s already active — reusing existing snapshot",
    "Tunnel(s) %s still active — leaving DNS in place",
};

[[noreturn]] void fail(const std::string& what, int err) {
  throw std::system_error(err, std::generic_category(), what);
}

using Fd = files::UniqueFd;

// The journal folder, opened without following a link and accepted only
// as a folder of this user. With `create`, a missing folder is made (mode
// 0700). An empty Fd when it does not exist and may not be made.
Fd open_folder(const config::EnvConfig& env, bool create) {
  const std::string path = journal_folder(env);
  // Makes the last folder of the path; a missing parent is an error. EEXIST proves nothing about
  // what is there, so the open and the owner check below decide whether it can be used.
  if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create " + path, errno);
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT && !create) return Fd();
    // A link in the folder's place can give ELOOP or ENOTDIR depending on the system; both are
    // reported as ENOTDIR.
    fail("cannot open " + path, errno == ENOTDIR || errno == ELOOP ? ENOTDIR : errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail("cannot examine " + path, errno);
  // recover_host_changes looks for EPERM to tell another user's journal, skipped at debug level,
  // from a real failure, so this code must stay in step with its test.
  if (st.st_uid != ::geteuid()) fail(path + " belongs to another user", EPERM);
  return fd;
}

void sync_folder(int dir, const std::string& what) {
  if (::fsync(dir) != 0) fail("cannot sync " + what, errno);
}

// The name is the key by which an entry is written, looked up and removed, so the props must yield
// the same name each time. A name that cleaning leaves as "office" gives "office.hosts.json" for
// the kind "hosts"; one that cleans to nothing falls back to the interface, then to "_".
std::string entry_name(const client::Props& props, const std::string& kind) {
  std::string name = config::clean_connection_name(props.text("name"));
  if (name.empty()) name = config::clean_connection_name(props.text("interface"));
  if (name.empty()) name = "_";
  return name + "." + kind + kSuffix;
}

// The content of an entry file: a regular file of this user, read without
// following a link. nullopt when it does not exist; throws (with the
// reason) when it is something else.
std::optional<std::string> read_entry(int dir, const std::string& name) {
  // O_NONBLOCK keeps a FIFO under this name from blocking the open; the type check on the open
  // descriptor then refuses it. Checking the descriptor rather than the name means the file
  // examined is the file read.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno == ELOOP ? "a symbolic link" : "cannot open", errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail("cannot examine", errno);
  if (!S_ISREG(st.st_mode)) fail("not a regular file", EINVAL);
  if (st.st_uid != ::geteuid()) fail("a file of another user", EPERM);
  if (static_cast<size_t>(st.st_size) > kMaxEntry) fail("too large", EFBIG);
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read", errno);
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    // The size is tested again because the file can grow after fstat; this bounds the memory used
    // to the limit plus one buffer.
    if (content.size() > kMaxEntry) fail("too large", EFBIG);
  }
  return content;
}

// Writes an entry by a temporary file, fsync and rename, then syncs the
// folder: after a power cut the entry is there whole or not at all.
void write_entry(int dir, const std::string& name, const std::string& content) {
  // The leading dot hides an unfinished file from the listing in recover_host_changes. A leftover
  // under the same process id is removed first, since O_EXCL would refuse to create over it.
  const std::string temp = "." + name + ".tmp" + std::to_string(::getpid());
  ::unlinkat(dir, temp.c_str(), 0);
  Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) fail("cannot create " + temp, errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the cleanup, as unlinkat may overwrite errno.
      int err = errno;
      ::unlinkat(dir, temp.c_str(), 0);
      fail("cannot write " + temp, err);
    }
    done += static_cast<size_t>(n);
  }
  // The sync must come before the rename: the other way round, a power cut could leave the final
  // name on a file whose text had not reached the disk.
  if (::fsync(fd.get()) != 0 || ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    fail("cannot write " + name, err);
  }
  sync_folder(dir, name);
}

bool remove_entry(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    fail("cannot remove " + name, errno);
  }
  // Without this sync a power cut could bring the entry back, and a change already undone would be
  // undone again.
  sync_folder(dir, name);
  return true;
}

// A file that cannot be opened gives an empty string rather than an error, so boot_id() is ""
// where the system has no such file.
std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  std::string out;
  std::getline(in, out);
  return out;
}

// The process's start time in clock ticks since boot; "" when gone.
std::string process_start_time(long pid) {
  const std::vector<std::string> fields = os_utils::proc_stat_fields(pid);
  // The start time is the 22nd field of /proc/<pid>/stat, which is index 19 in a list beginning at
  // the third field, the state. A shorter list means the time is unknown.
  return fields.size() > 19 ? fields[19] : "";
}

std::string boot_id() { return text::trim(read_small_file("/proc/sys/kernel/random/boot_id")); }

// What a recovery needs of an entry, checked; throws std::runtime_error
// naming what is wrong.
struct Entry {
  std::string kind;
  std::string connection;
  std::string iface;
  Record undo;
};

std::string required_text(const Record& record, const char* key) {
  auto value = get_text(record, key);
  if (!value) throw std::runtime_error(std::string("no text \"") + key + "\"");
  return *value;
}

// Checks the whole entry before anything is undone, so the undo steps can read their keys without
// testing again. What it throws becomes the reason in set_aside's warning.
Entry parse_entry(const std::string& content) {
  Record record;
  try {
    record = Record::parse(content);
  } catch (const Record::parse_error& e) {
    throw std::runtime_error(std::string("not JSON: ") + e.what());
  }
  if (!record.is_object()) throw std::runtime_error("not a JSON object");
  Entry entry;
  entry.kind = required_text(record, "kind");
  entry.connection = required_text(record, "connection");
  entry.iface = required_text(record, "interface");
  if (!entry.iface.empty() && !os_utils::is_interface_name(entry.iface)) {
    throw std::runtime_error("no interface name: " + entry.iface);
  }
  // These three facts are checked but not copied into Entry; recover_entry parses the text a
  // second time and hands the full record to journal_runtime_alive, which reads them there.
  if (!record.contains("pid") || !record["pid"].is_number_integer()) throw std::runtime_error("no \"pid\"");
  required_text(record, "boot_id");
  required_text(record, "start_time");
  if (!record.contains("undo") || !record["undo"].is_object()) throw std::runtime_error("no \"undo\" object");
  entry.undo = record["undo"];
  if (entry.kind == JOURNAL_RESOLV_CONF) {
    // A missing "original" becomes a null record here and is accepted like a written null: both
    // mean that the earlier text is unknown.
    const Record& original = entry.undo.contains("original") ? entry.undo["original"] : Record();
    if (!original.is_null() && !original.is_string()) throw std::runtime_error("\"original\" is no text");
  } else if (entry.kind == JOURNAL_HOSTS) {
    required_text(entry.undo, "line");
  } else if (entry.kind == JOURNAL_WINDOWS_DNS) {
    // interface_gone answers true for an empty name, so without this check such an entry would
    // pass as one whose interface is down.
    if (entry.iface.empty()) throw std::runtime_error("no interface");
  } else {
    throw std::runtime_error("unknown kind: " + entry.kind);
  }
  return entry;
}

bool interface_gone(config::EnvConfig& env, const std::string& iface) {
  // With no interface recorded there is nothing to wait for, and the process check alone decides.
  if (iface.empty()) return true;
  if (env.is_linux()) return !linux_gone_interfaces(env, {iface}).empty();
  if (env.is_windows()) return !windows_gone_interfaces(env, {iface}).empty();
  return wireguard::is_interface_down(env, iface);
}

// Props that name the connection and its interface, for the undo steps.
client::Props entry_props(const Entry& entry) {
  // The recorded name goes under both keys because journal_change stored the active interface when
  // there was one, and the undo steps may read either.
  client::Props props;
  props.set("name", entry.connection);
  props.set("interface", entry.iface);
  props.set("ActiveInterface", entry.iface);
  return props;
}

// Takes the tunnel's block out of resolv.conf, with the DNS registry held
// so that no runtime changes the file meanwhile; the tunnel leaves the
// registry too. Returns whether the block is gone.
bool undo_resolv_conf_entry(config::EnvConfig& env, const Entry& entry) {
  client::Props props = entry_props(entry);
  DnsRegistry registry(linux_dns_files(env), logutil::logger_for(env));
  auto gone = [&](const std::vector<std::string>& names) { return linux_gone_interfaces(env, names); };
  std::vector<std::string> tunnels = registry.tunnels();
  std::vector<std::string> registered;
  bool last = false;
  if (std::find(tunnels.begin(), tunnels.end(), entry.iface) != tunnels.end()) {
    // When other tunnels remain, the list is read again after the removal so that it no longer
    // counts this one. When this was the last, `registered` stays empty.
    last = unregister_tunnel(registry, entry.iface, kRecoveryTexts, gone);
    if (!last) registered = registry.tunnels();
  } else {
    // Not registered (after a reboot the registry is gone): the live
    // tunnels are the registered ones whose interfaces are still there.
    std::vector<std::string> dead = tunnels.empty() ? std::vector<std::string>{} : gone(tunnels);
    // With wg1 and wg2 registered, an entry for wg0 and wg2 gone, `registered` becomes {wg1} and
    // `last` is false, so wg1 still counts as using the file.
    for (const std::string& name : tunnels) {
      if (std::find(dead.begin(), dead.end(), name) == dead.end()) registered.push_back(name);
    }
    last = registered.empty();
  }
  // Unset means the earlier text is unknown, which differs from an empty string, a file known to
  // have been empty.
  std::optional<std::string> original;
  if (entry.undo.contains("original") && entry.undo["original"].is_string()) {
    original = entry.undo["original"].get<std::string>();
  }
  bool done = leave_resolv_conf(env, props, entry.iface, original, registered);
  // The registry is asked again because `last` may rest on live interfaces alone: if wg2 is
  // registered but gone, `last` is true while the registry still lists it, and the snapshot stays.
  if (done && last && registry.tunnels().empty()) registry.remove_snapshot();
  return done;
}

// The strict-mode settings go as the last tunnel's removal takes them out;
// while other tunnels are registered they stay theirs.
bool undo_windows_dns_entry(config::EnvConfig& env, const Entry& entry) {
  client::Props props = entry_props(entry);
  // The entry's props carry no DNS settings, so strict mode is named here for the restore. The
  // result is fixed at true; a failure has to arrive as an exception, which leaves the entry in
  // place.
  props.set("StrictDNS", "yes");
  DnsRegistry registry(windows_dns_files(env), logutil::logger_for(env));
  windows_restore_dns(env, props, registry);
  return true;
}

bool undo_hosts_entry(config::EnvConfig& env, const Entry& entry) {
  // `entry` is const, so the lookup cannot add a missing key and needs it to exist; parse_entry
  // has made sure of that.
  return remove_hosts_line(env, entry.undo["line"].get<std::string>());
}

void set_aside(int dir, const std::string& name, const std::string& why, const logutil::Logger& logger) {
  logutil::warning(logger, "Setting aside damaged journal entry " + name + ": " + why);
  const std::string aside = name + kDamaged;
  // The rename replaces an earlier damaged file of the same name. If it fails, the entry keeps its
  // name and the next recovery meets it again.
  if (::renameat(dir, name.c_str(), dir, aside.c_str()) != 0) {
    logutil::warning(logger, "Could not set aside journal entry " + name + ": " + std::strerror(errno));
    return;
  }
  ::fsync(dir);
}

void recover_entry(config::EnvConfig& env, int dir, const std::string& name) {
  logutil::Logger logger = logutil::logger_for(env);
  std::string content;
  Entry entry;
  Record record;
  try {
    std::optional<std::string> read = read_entry(dir, name);
    // Gone between the listing and this read, for instance removed by another process, so there is
    // nothing left to undo.
    if (!read) return;
    content = *read;
    entry = parse_entry(content);
    record = Record::parse(content);
  } catch (const std::exception& e) {
    set_aside(dir, name, e.what(), logger);
    return;
  }
  if (journal_runtime_alive(env, record)) return;
  const bool hosts = entry.kind == JOURNAL_HOSTS;
  // A hosts line does not depend on the tunnel, so a dead process is enough to undo it. With wg0
  // still up, a dead runtime's hosts entry is undone while its resolv.conf entry waits.
  if (!hosts && !interface_gone(env, entry.iface)) return;
  const char* what = hosts                               ? "hosts-file entry"
                     : entry.kind == JOURNAL_RESOLV_CONF ? "resolv.conf servers"
                                                         : "DNS settings";
  // Debug level: the console log shares standard output with the
  // command's result.
  logutil::debug(logger, "Undoing the " + std::string(what) + " of connection " + entry.connection +
                             " left by a runtime that is gone");
  bool done = hosts                                 ? undo_hosts_entry(env, entry)
              : entry.kind == JOURNAL_RESOLV_CONF ? undo_resolv_conf_entry(env, entry)
                                                  : undo_windows_dns_entry(env, entry);
  if (!done) {
    logutil::warning(logger, "Journal entry " + name + " kept: its change could not be undone now");
    return;
  }
  // The undo removed the entry through its own step when it could; an
  // entry still there (and still this one) goes now.
  std::optional<std::string> now = read_entry(dir, name);
  // A new runtime may have written its own entry under this name during the undo. Its process
  // facts make the text differ, so comparing the whole content keeps that entry from being
  // deleted.
  if (now && *now == content) remove_entry(dir, name);
}

}  // namespace

std::string journal_folder(const config::EnvConfig& env) {
  std::string data = env.data_dir();
  if (data.empty()) data = env.get_text("DATA_DIR");
  return data + "/journal";
}

RuntimeIdentity current_runtime_identity() {
  RuntimeIdentity identity;
  identity.pid = static_cast<long>(::getpid());
  identity.boot_id = boot_id();
  identity.start_time = process_start_time(identity.pid);
  return identity;
}

// Rules a runtime out step by step and answers true when in doubt, since a wrong false would undo
// the change of a tunnel still in use.
bool journal_runtime_alive(config::EnvConfig& env, const Record& entry) {
  const long pid = entry.contains("pid") && entry["pid"].is_number_integer() ? entry["pid"].get<long>() : 0;
  if (pid <= 0) return false;
  const RuntimeIdentity self = current_runtime_identity();
  const std::string recorded_boot = text_or_empty(entry, "boot_id");
  // Compared before the process id, because ids are handed out afresh after a reboot and a match
  // would mean nothing. An unknown boot on either side decides nothing.
  if (!recorded_boot.empty() && !self.boot_id.empty() && recorded_boot != self.boot_id) return false;
  if (pid == self.pid) return true;
  switch (os_utils::process_exists(env, std::to_string(pid))) {
    case os_utils::ProcessState::missing: return false;
    case os_utils::ProcessState::unknown: return true;
    case os_utils::ProcessState::exists: break;
  }
  const std::string recorded_start = text_or_empty(entry, "start_time");
  if (recorded_start.empty()) return true;
  const std::string start = process_start_time(pid);
  // Tells a reused id from the recorded process: if the entry says "5000" and the process now
  // under that id started at "91000", the runtime is gone. An unreadable start time counts as
  // running.
  return start.empty() || start == recorded_start;
}

bool journal_change(const config::EnvConfig& env, const client::Props& props, const std::string& kind,
                    const Record& undo) {
  logutil::Logger logger = logutil::logger_for(env);
  const std::string name = entry_name(props, kind);
  try {
    const RuntimeIdentity self = current_runtime_identity();
    Record entry = Record::object();
    entry["kind"] = kind;
    entry["connection"] = props.text("name");
    const std::string active = props.text("ActiveInterface");
    // Recovery later asks whether this interface is gone, so the one in use is recorded before the
    // configured one.
    entry["interface"] = active.empty() ? props.text("interface") : active;
    entry["pid"] = self.pid;
    entry["boot_id"] = self.boot_id;
    entry["start_time"] = self.start_time;
    entry["undo"] = undo;
    // Output is plain ASCII, and bytes that are not valid UTF-8 are replaced; in the default
    // strict mode, one such byte in a saved resolv.conf would throw and leave the change without
    // an entry.
    const std::string content = entry.dump(2, ' ', true, Record::error_handler_t::replace) + "\n";
    Fd dir = open_folder(env, true);
    std::optional<std::string> existing;
    try {
      existing = read_entry(dir.get(), name);
    } catch (const std::exception&) {
      existing.reset();  // replaced below by a rename, never written through
    }
    // Repeating the same change from the same process costs no write or sync. An entry left by
    // another process differs in its process facts and is replaced.
    if (existing && *existing == content) return true;
    write_entry(dir.get(), name, content);
    return true;
  } catch (const std::exception& e) {
    logutil::warning(logger, "Could not write the journal entry " + name + " in " + journal_folder(env) + ": " +
                                 e.what() + " — the change would not be undone after a power cut");
    return false;
  }
}

void journal_undone(const config::EnvConfig& env, const client::Props& props, const std::string& kind) {
  const std::string name = entry_name(props, kind);
  Fd dir;
  try {
    dir = open_folder(env, false);
  } catch (const std::exception& e) {
    // A folder that is refused held no entry of ours (writing said so).
    logutil::debug(logutil::logger_for(env), std::string("No journal to update: ") + e.what());
    return;
  }
  // No folder means no entry was left to remove, so this is no failure.
  if (!dir) return;
  try {
    remove_entry(dir.get(), name);
  } catch (const std::exception& e) {
    logutil::warning(logutil::logger_for(env), "Could not remove the journal entry " + name + ": " + e.what());
  }
}

bool journal_has_entry(const config::EnvConfig& env, const client::Props& props, const std::string& kind) {
  try {
    Fd dir = open_folder(env, false);
    if (!dir) return false;
    return read_entry(dir.get(), entry_name(props, kind)).has_value();
  } catch (const std::exception&) {
    return true;
  }
}

void recover_host_changes(config::EnvConfig& env) {
  logutil::Logger logger = logutil::logger_for(env);
  try {
    Fd dir;
    try {
      dir = open_folder(env, false);
    } catch (const std::system_error& e) {
      // Another user's journal (root's, seen by a user's command) is not
      // this command's to undo.
      if (e.code().value() != EPERM && e.code().value() != EACCES) throw;
      logutil::debug(logger, std::string("Host-change journal skipped: ") + e.what());
      return;
    }
    if (!dir) return;
    std::vector<std::string> names;
    {
      // closedir closes the descriptor its stream was given, so the stream gets a duplicate and
      // `dir` stays open for the recoveries below.
      int listing = ::dup(dir.get());
      if (listing < 0) fail("cannot list " + journal_folder(env), errno);
      DIR* stream = ::fdopendir(listing);
      if (!stream) {
        ::close(listing);
        fail("cannot list " + journal_folder(env), errno);
      }
      // The names are collected before any recovery runs, because recovering renames and removes
      // files in this folder, and readdir does not promise what it returns for entries changed
      // during a listing.
      while (dirent* item = ::readdir(stream)) {
        std::string name = item->d_name;
        if (name.empty() || name[0] == '.' || !text::ends_with(name, kSuffix)) continue;
        names.push_back(name);
      }
      ::closedir(stream);
    }
    // readdir gives no particular order; sorting makes the recovery order repeatable, with
    // "home.hosts.json" before "home.resolv_conf.json".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // Caught per entry, so one that fails keeps its file and the rest are still tried.
      try {
        recover_entry(env, dir.get(), name);
      } catch (const std::exception& e) {
        logutil::warning(logger, "Could not undo the change of journal entry " + name + ": " + e.what());
      }
    }
  } catch (const std::exception& e) {
    logutil::warning(logger, std::string("Could not read the host-change journal: ") + e.what());
  }
}

}  // namespace kestrel::net
