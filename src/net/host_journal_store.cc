/*
 * Stores records of host changes as small files in one folder, so that a change can be undone
 * after the process that made it has gone. Callers write an entry or a write intent before
 * touching the host and remove it afterwards. Both go through open_journal, which walks down from
 * the root folder and checks each level, and then through helpers that work relative to the
 * folder's descriptor. A thread-local cache lets a run of lookups share one walk, and a
 * process-wide counter keeps intent names apart. Entry failures become a false result or a log
 * line, while intent failures reach the caller as JournalError.
 */
#include "net/host_journal_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>

#include "config/lib_config.h"
#include "files/state_file.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/host_io.h"
#include "os_utils/process.h"

namespace kestrel::net {

namespace {

// An entry is a few kilobytes; an intent holds two texts of at most 1 MiB
// (escaped). Anything larger is not ours.
constexpr size_t kMaxFile = 16 << 20;
constexpr const char* kSuffix = ".json";
constexpr const char* kIntentSuffix = ".write";
constexpr const char* kDefaultStateDir = "/var/lib/kestrel";
constexpr const char* kLeftUnchanged = " left unchanged - ";

using Fd = files::UniqueFd;

// Carries the errno value along with the text, so callers can still read the cause through code().
// Being noreturn, it lets the checks below go on without an else.
[[noreturn]] void refuse(int err, const std::string& what) { throw JournalError(err, what); }

// An empty setting counts as unset and gives the default folder.
std::string state_dir(const config::EnvConfig& env) {
  std::string dir = env.get_text("STATE_DIR");
  return dir.empty() ? kDefaultStateDir : dir;
}

// A folder on the way to the journal: this user's or root's, and
// writable by no one else unless `sticky_ok` and it has the sticky bit.
void check_folder(int fd, const std::string& path, bool own, bool sticky_ok) {
  // Examines the open descriptor and not the path, so the folder checked is the very one the next
  // step opens from.
  struct stat st;
  if (::fstat(fd, &st) != 0) refuse(errno, "cannot examine " + path);
  if (!S_ISDIR(st.st_mode)) refuse(ENOTDIR, path + " is not a folder");
  // With `own`, root's ownership is no longer enough: the folder must belong to the effective
  // user.
  const bool owner_ok = st.st_uid == ::geteuid() || (!own && st.st_uid == 0);
  if (!owner_ok) refuse(EPERM, path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  // With `sticky_ok`, mode 1777 passes and 0775 is refused; without it, both are refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(sticky_ok && (st.st_mode & S_ISVTX))) {
    refuse(EPERM, path + " may be written by other users");
  }
}

// Opens `name` in `dir` as a folder, never through a link; creates it
// first with `mode` when `create`. An empty Fd when it is missing.
Fd open_step(int dir, const std::string& name, const std::string& path, bool create, mode_t mode) {
  if (create) {
    try {
      hostio::make_folder(dir, name, mode);
    } catch (const std::system_error& e) {
      refuse(e.code().value(), "cannot create " + path + ": " + std::strerror(e.code().value()));
    }
  }
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Kept at once, because the fstatat below may overwrite errno.
    const int err = errno;
    // A missing folder is an ordinary answer only for a reader; after a creation it is an error.
    if (err == ENOENT && !create) return Fd();
    if (err == ELOOP || err == ENOTDIR) {
      struct stat st;
      // The open fails on a link as it does on a plain file, so the name itself is examined,
      // unfollowed, only to word the message.
      const bool link = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      refuse(ENOTDIR, path + (link ? " is a symbolic link" : " is not a folder"));
    }
    refuse(err, "cannot open " + path + ": " + std::strerror(err));
  }
  return fd;
}

// The folder that holds STATE_DIR, resolved by the system (links of the
// folders above are root's to set) and checked at every level.
Fd open_parent(const std::string& parent, bool create) {
  if (create) {
    // Missing folders on the way are made (what cannot be made is named
    // below, when the path cannot be reached).
    std::string path;
    // Builds each prefix in turn: "/var/lib" gives "/var", then "/var/lib".
    for (const std::string& part : text::split(parent, "/")) {
      if (part.empty()) continue;
      path += "/" + part;
      try {
        // The path is absolute, so AT_FDCWD plays no part in resolving it.
        hostio::make_folder(AT_FDCWD, path, 0755);
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  char* real = ::realpath(parent.c_str(), nullptr);
  if (!real) {
    // Saved before the strings below are built, which could change errno.
    const int err = errno;
    if (err == ENOENT && !create) return Fd();
    refuse(err, "cannot reach " + parent + ": " + std::strerror(err));
  }
  // Copied because realpath hands over a malloc'd buffer, which is freed right after.
  const std::string resolved = real;
  ::free(real);
  Fd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) refuse(errno, "cannot open /");
  check_folder(fd.get(), "/", false, true);
  std::string path;
  // The resolved path holds no links, so a link met here was put in place after realpath ran, and
  // open_step refuses it.
  for (const std::string& part : text::split(resolved, "/")) {
    if (part.empty()) continue;
    path += "/" + part;
    // The old descriptor serves as the base of the openat and is closed only when the new one is
    // assigned.
    fd = open_step(fd.get(), part, path, false, 0755);
    // open_step gives an empty Fd for a missing folder; here that means it vanished after realpath
    // found it.
    if (!fd) refuse(ENOENT, "cannot reach " + path);
    check_folder(fd.get(), path, false, true);
  }
  return fd;
}

// The same props must give the same name when a change is journalled, looked up and undone. The
// interface stands in when no usable name is left, and "_" when neither is; an office connection's
// hosts entry is then "office.hosts.json", if cleaning leaves the name as it is.
std::string entry_name(const client::Props& props, const std::string& kind) {
  std::string name = config::clean_connection_name(props.text("name"));
  if (name.empty()) name = config::clean_connection_name(props.text("interface"));
  if (name.empty()) name = "_";
  return name + "." + kind + kSuffix;
}

// Gives the first line only, and an empty text when the file cannot be read.
std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  std::string out;
  std::getline(in, out);
  return out;
}

// The process's start time in clock ticks since boot; "" when gone.
std::string process_start_time(long pid) {
  // A list of fewer than 20 fields gives "", which journal_runtime_alive takes as not known, not
  // as a mismatch.
  const std::vector<std::string> fields = os_utils::proc_stat_fields(pid);
  return fields.size() > 19 ? fields[19] : "";
}

std::string boot_id() { return text::trim(read_small_file("/proc/sys/kernel/random/boot_id")); }

// What a change of each kind is, as the problem names it.
std::string subject_of(const std::string& kind) {
  // clear_problem and host_change_problem recognise a recorded problem by these opening words.
  // After a change of wording, problems already recorded under the old one would no longer match.
  if (kind == JOURNAL_RESOLV_CONF) return "/etc/resolv.conf";
  if (kind == JOURNAL_HOSTS) return "The hosts file";
  return "The strict DNS settings";
}

// A problem of this kind in the connection's record goes: a change of that
// kind is journalled again.
void clear_problem(const config::EnvConfig& env, const std::string& kind) {
  if (!env.state_file) return;
  // The space ends the subject, so only a problem that opens with exactly these words is matched.
  const std::string subject = subject_of(kind) + " ";
  try {
    files::modify_data_file(*env.state_file, [&](Record& record) {
      auto it = record.find(PROBLEM_KEY);
      // A problem of another kind, or one the runtime wrote for its own reasons, stays in the
      // record.
      if (it == record.end() || !it->is_string() || !text::starts_with(it->get<std::string>(), subject)) return false;
      record.erase(it);
      return true;
    });
  } catch (const std::exception& e) {
    // Only a debug line, since the journal entry is already on disk and the change may go ahead.
    logutil::debug(logutil::logger_for(env), std::string("Could not update the connection's problem: ") + e.what());
  }
}

// Output is pure ASCII, and invalid UTF-8 is replaced instead of making dump throw.
std::string journal_text(const Record& record) {
  return record.dump(2, ' ', true, Record::error_handler_t::replace) + "\n";
}

// Together with the pid it keeps the intents of one process apart, also when several threads write
// them.
std::atomic<unsigned> intent_sequence{0};

}  // namespace

std::string journal_folder(const config::EnvConfig& env) { return state_dir(env) + "/journal"; }

namespace {

// The journal folder a JournalReads of this thread has opened (or found
// missing) for `state`.
struct OpenedJournal {
  // True with an empty `fd` means the folder was looked for and is missing, which is an answer
  // worth keeping too.
  bool known = false;
  std::string state;
  Fd fd;
};
// Owned by the JournalReads that set it; null while no scope is active on this thread.
thread_local OpenedJournal* opened_journal = nullptr;

Fd walk_to_journal(const config::EnvConfig& env, bool create) {
  // Trailing slashes go first, or the last component would come out empty: "/srv/state/" becomes
  // "/srv/state", with parent "/srv" and base "state". A lone "/" is kept and refused below for
  // having no base.
  std::string state = state_dir(env);
  while (state.size() > 1 && state.back() == '/') state.pop_back();
  if (state.empty() || state[0] != '/') refuse(EINVAL, "STATE_DIR is no absolute path: " + state);
  const size_t slash = state.find_last_of('/');
  const std::string base = state.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") refuse(EINVAL, "STATE_DIR names no folder: " + state);
  Fd parent = open_parent(slash == 0 ? "/" : state.substr(0, slash), create);
  if (!parent) return Fd();
  // Each level is opened and checked before anything is made inside it, so the journal folder is
  // never created in a STATE_DIR that fails the check.
  Fd dir = open_step(parent.get(), base, state, create, 0755);
  if (!dir) return Fd();
  check_folder(dir.get(), state, true, false);
  const std::string path = journal_folder(env);
  Fd journal = open_step(dir.get(), "journal", path, create, 0700);
  if (!journal) return Fd();
  check_folder(journal.get(), path, true, false);
  return journal;
}

}  // namespace

// Only the scope that creates the cache sets active_, so an inner scope's destructor leaves it
// alone. The cache is thread-local, so a scope must end on the thread it began on.
JournalReads::JournalReads() {
  if (opened_journal) return;
  opened_journal = new OpenedJournal();
  active_ = true;
}

JournalReads::~JournalReads() {
  if (!active_) return;
  delete opened_journal;
  opened_journal = nullptr;
}

Fd open_journal(const config::EnvConfig& env, bool create) {
  OpenedJournal* opened = opened_journal;
  // Part of the cache key: a lookup with another STATE_DIR must not get this folder.
  const std::string state = state_dir(env);
  if (opened && opened->known && !create && opened->state == state) {
    if (!opened->fd) return Fd();
    // The caller gets a descriptor of its own to close. It shares its read position with the
    // cached one, which matters to journal_listing.
    Fd again(::fcntl(opened->fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!again) refuse(errno, "cannot open " + journal_folder(env));
    return again;
  }
  // If the walk throws, the cache keeps what it held: a failed first read is not remembered, and
  // the next one walks again.
  Fd fd = walk_to_journal(env, create);
  if (opened) {
    opened->known = true;
    opened->state = state;
    opened->fd = fd ? Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)) : Fd();
    // Without a copy of its own, the next read walks again.
    if (fd && !opened->fd) opened->known = false;
  }
  return fd;
}

std::optional<std::string> read_journal_file(int dir, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the regular-file
  // check below then refuses it.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error(errno == ELOOP ? "a symbolic link" : std::string("cannot open: ") + std::strerror(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(std::string("cannot examine: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file");
  if (st.st_uid != ::geteuid()) throw std::runtime_error("a file of another user");
  if (static_cast<size_t>(st.st_size) > kMaxFile) throw std::runtime_error("too large");
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("cannot read: ") + std::strerror(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    // Checked again while reading, since the file may have grown after the fstat.
    if (content.size() > kMaxFile) throw std::runtime_error("too large");
  }
  return content;
}

void write_journal_file(int dir, const std::string& name, const std::string& content) {
  // The entry "office.hosts.json" written by process 4242 goes through
  // ".office.hosts.json.tmp4242". The leading dot keeps it out of the entry listings, and the pid
  // lets the recovery tell whether its writer still runs.
  const std::string temp = "." + name + ".tmp" + std::to_string(::getpid());
  // Clears a leftover of an earlier process that had the same pid.
  hostio::unlink(dir, temp);
  Fd fd(hostio::create_file(dir, temp, 0600));
  try {
    hostio::write_all(fd.get(), content, temp);
    // The content must reach the disk before the rename; otherwise a crash could leave the final
    // name on an empty or partial file.
    hostio::sync(fd.get(), temp);
    fd.reset();
    hostio::rename(dir, temp, dir, name);
  } catch (...) {
    // Has its own try so that a failed clean-up does not replace the error that is rethrown.
    try {
      hostio::unlink(dir, temp);
    } catch (const std::exception&) {
      // The recovery removes it once this process is gone.
    }
    throw;
  }
  // Makes the rename itself durable. A failure here throws although the name already holds the new
  // content.
  hostio::sync(dir, "the journal folder");
}

bool remove_journal_file(int dir, const std::string& name) {
  // With nothing removed the folder has not changed, so no sync is needed.
  if (!hostio::unlink(dir, name)) return false;
  hostio::sync(dir, "the journal folder");
  return true;
}

std::vector<std::string> journal_listing(int dir) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller
  // keeps `dir`. The duplicate shares the read position, so the stream is rewound or a second
  // listing could come out empty.
  int listing = ::dup(dir);
  if (listing < 0) throw std::system_error(errno, std::generic_category(), "cannot list the journal");
  DIR* stream = ::fdopendir(listing);
  if (!stream) {
    const int err = errno;
    ::close(listing);
    throw std::system_error(err, std::generic_category(), "cannot list the journal");
  }
  ::rewinddir(stream);
  while (dirent* item = ::readdir(stream)) {
    std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  // readdir promises no order; sorting makes callers handle the files in the same order each time.
  std::sort(names.begin(), names.end());
  return names;
}

// A pid alone can be reused: the boot id tells apart processes of different boots, the start time
// those within one boot.
RuntimeIdentity current_runtime_identity() {
  RuntimeIdentity identity;
  identity.pid = static_cast<long>(::getpid());
  identity.boot_id = boot_id();
  identity.start_time = process_start_time(identity.pid);
  return identity;
}

bool process_alive(config::EnvConfig& env, long pid) {
  if (pid <= 0) return false;
  if (pid == static_cast<long>(::getpid())) return true;
  return os_utils::process_exists(env, std::to_string(pid)) != os_utils::ProcessState::missing;
}

bool journal_runtime_alive(config::EnvConfig& env, const Record& entry) {
  // A missing or non-integer pid becomes 0, which counts as not running.
  const long pid = entry.contains("pid") && entry["pid"].is_number_integer() ? entry["pid"].get<long>() : 0;
  if (pid <= 0) return false;
  const RuntimeIdentity self = current_runtime_identity();
  const std::string recorded_boot = text_or_empty(entry, "boot_id");
  // Compared before the pid, so an entry of an earlier boot that happens to carry this process's
  // number is not taken for its own. An unknown id on either side decides nothing.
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
  // Catches a reused pid: an entry with pid 4242 and start 1000 is dead when today's 4242 started
  // at 9000.
  return start.empty() || start == recorded_start;
}

bool host_change_problem(const std::string& problem) {
  for (const char* kind : {JOURNAL_RESOLV_CONF, JOURNAL_HOSTS, JOURNAL_WINDOWS_DNS}) {
    if (text::starts_with(problem, subject_of(kind) + kLeftUnchanged)) return true;
  }
  return false;
}

void report_journal_problem(const config::EnvConfig& env, const std::string& kind, const std::string& reason) {
  // One line, and no blank beside a ':', which a record's line loses.
  std::string problem = subject_of(kind) + kLeftUnchanged + reason;
  for (const char* from : {"\r", "\n"}) problem = text::replace_all(problem, from, " ");
  // "cannot open: Permission denied" becomes "cannot open - Permission denied".
  problem = text::replace_all(text::replace_all(problem, ": ", " - "), " :", " -");
  logutil::error(logutil::logger_for(env), problem);
  if (!env.state_file) return;
  try {
    files::put_key_value(*env.state_file, PROBLEM_KEY, problem);
  } catch (const std::exception& e) {
    logutil::warning(logutil::logger_for(env), std::string("Could not record the problem: ") + e.what());
  }
}

bool journal_change(const config::EnvConfig& env, const client::Props& props, const std::string& kind,
                    const Record& undo) {
  const std::string name = entry_name(props, kind);
  try {
    const RuntimeIdentity self = current_runtime_identity();
    Record entry = Record::object();
    entry["kind"] = kind;
    entry["connection"] = props.text("name");
    const std::string active = props.text("ActiveInterface");
    // The interface actually in use wins over the configured one, because the recovery checks and
    // undoes by this name.
    entry["interface"] = active.empty() ? props.text("interface") : active;
    entry["pid"] = self.pid;
    entry["boot_id"] = self.boot_id;
    entry["start_time"] = self.start_time;
    entry["undo"] = undo;
    const std::string content = journal_text(entry);
    Fd dir = open_journal(env, true);
    std::optional<std::string> existing;
    try {
      existing = read_journal_file(dir.get(), name);
    } catch (const std::exception&) {
      existing.reset();  // replaced below by a rename, never written through
    }
    // The entry holds pid, boot id and start time, so equal content means this very process wrote
    // it, and the write and its syncs can be spared.
    if (existing && *existing == content) return true;
    write_journal_file(dir.get(), name, content);
  } catch (const std::exception& e) {
    // Whatever went wrong, the caller sees only false and must leave the host alone; the reason
    // travels through the log and the record.
    report_journal_problem(env, kind,
                           "cannot write its journal entry " + name + " in " + journal_folder(env) + ": " + e.what());
    return false;
  }
  clear_problem(env, kind);
  return true;
}

void journal_undone(const config::EnvConfig& env, const client::Props& props, const std::string& kind) {
  const std::string name = entry_name(props, kind);
  Fd dir;
  try {
    dir = open_journal(env, false);
  } catch (const std::exception& e) {
    // A folder that is refused held no entry of ours (writing said so).
    logutil::debug(logutil::logger_for(env), std::string("No journal to update: ") + e.what());
    return;
  }
  if (!dir) return;
  try {
    remove_journal_file(dir.get(), name);
  } catch (const std::exception& e) {
    logutil::warning(logutil::logger_for(env), "Could not remove the journal entry " + name + ": " + e.what());
  }
}

std::optional<Record> journal_entry(const config::EnvConfig& env, const client::Props& props,
                                    const std::string& kind) {
  try {
    Fd dir = open_journal(env, false);
    if (!dir) return std::nullopt;
    std::optional<std::string> content = read_journal_file(dir.get(), entry_name(props, kind));
    if (!content) return std::nullopt;
    Record entry = Record::parse(*content);
    // Valid JSON that is no object, such as a list, counts as no entry.
    if (!entry.is_object()) return std::nullopt;
    return entry;
  } catch (const std::exception& e) {
    logutil::debug(logutil::logger_for(env), std::string("Journal entry not read: ") + e.what());
    return std::nullopt;
  }
}

bool journal_has_entry(const config::EnvConfig& env, const client::Props& props, const std::string& kind) {
  try {
    Fd dir = open_journal(env, false);
    if (!dir) return false;
    // Only tests that the file can be read; content that is not JSON still counts as an entry,
    // unlike in journal_entry.
    return read_journal_file(dir.get(), entry_name(props, kind)).has_value();
  } catch (const std::exception&) {
    return true;
  }
}

std::vector<std::string> journal_entry_names(const config::EnvConfig& env, const std::string& kind) {
  std::vector<std::string> out;
  try {
    Fd dir = open_journal(env, false);
    if (!dir) return out;
    const std::string suffix = "." + kind + kSuffix;
    for (const std::string& name : journal_listing(dir.get())) {
      // For kind "hosts" the suffix is ".hosts.json", which leaves out intents and files renamed
      // to ".damaged".
      if (name[0] != '.' && text::ends_with(name, suffix)) out.push_back(name);
    }
  } catch (const std::exception& e) {
    logutil::debug(logutil::logger_for(env), std::string("Journal not read: ") + e.what());
  }
  return out;
}

void journal_undone_all(const config::EnvConfig& env, const std::string& kind) {
  const std::vector<std::string> names = journal_entry_names(env, kind);
  if (names.empty()) return;
  try {
    Fd dir = open_journal(env, false);
    if (!dir) return;
    // An entry already gone is passed over; the first removal that throws ends the loop, and the
    // later entries stay.
    for (const std::string& name : names) remove_journal_file(dir.get(), name);
  } catch (const std::exception& e) {
    logutil::warning(logutil::logger_for(env), std::string("Could not remove a journal entry: ") + e.what());
  }
}

WriteIntent journal_write_intent(const config::EnvConfig& env, const std::string& kind, const std::string& before,
                                 const std::string& intended) {
  // The first hosts intent of process 4242 is named "hosts.4242.1.write", if no other intent came
  // before it.
  WriteIntent intent{kind + "." + std::to_string(::getpid()) + "." + std::to_string(++intent_sequence) +
                         kIntentSuffix,
                     kind, before, intended};
  try {
    Record record = Record::object();
    record["kind"] = kind;
    record["before"] = before;
    record["intended"] = intended;
    Fd dir = open_journal(env, true);
    write_journal_file(dir.get(), intent.name, journal_text(record));
  } catch (const JournalError&) {
    // Must come before the system_error handler: JournalError derives from it and would be wrapped
    // a second time.
    throw;
  } catch (const std::system_error& e) {
    throw JournalError(e.code().value(), "cannot write the journal of the write in " + journal_folder(env) + ": " +
                                             e.what());
  }
  return intent;
}

void journal_drop_intent(const config::EnvConfig& env, const WriteIntent& intent) {
  try {
    Fd dir = open_journal(env, false);
    if (dir) remove_journal_file(dir.get(), intent.name);
  } catch (const std::exception& e) {
    logutil::warning(logutil::logger_for(env), "Could not remove the journal file " + intent.name + ": " + e.what());
  }
}

std::vector<WriteIntent> journal_intents(const config::EnvConfig& env, const std::string& kind) {
  std::vector<WriteIntent> out;
  // Outside any try, so a refused folder reaches the caller as JournalError and is not mistaken
  // for an empty list.
  Fd dir = open_journal(env, false);
  if (!dir) return out;
  const std::string prefix = kind + ".";
  for (const std::string& name : journal_listing(dir.get())) {
    if (!text::starts_with(name, prefix) || !text::ends_with(name, kIntentSuffix)) continue;
    try {
      std::optional<std::string> content = read_journal_file(dir.get(), name);
      // Removed between the listing and this read, which is no damage.
      if (!content) continue;
      Record record = Record::parse(*content);
      // A missing key or a value that is no text throws here, and the file is set aside like one
      // that does not parse.
      out.push_back({name, kind, record.at("before").get<std::string>(), record.at("intended").get<std::string>()});
    } catch (const std::exception& e) {
      logutil::warning(logutil::logger_for(env), "Setting aside damaged journal file " + name + ": " + e.what());
      try {
        // The new ending no longer matches kIntentSuffix, so later calls skip the file but its
        // content is kept. If the rename fails, the next call meets it again.
        hostio::rename(dir.get(), name, dir.get(), name + ".damaged");
      } catch (const std::exception&) {
      }
    }
  }
  return out;
}

}  // namespace kestrel::net
