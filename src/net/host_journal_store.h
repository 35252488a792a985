#pragma once

// Root's journal of host changes: where it lives and how its files are
// written. The recovery that reads it is net/host_recovery.h.
//
// The journal is the folder STATE_DIR/journal (the STATE_DIR setting,
// KESTREL_STATE_DIR, by default /var/lib/kestrel). Only root writes there:
// the folder is created with mode 0700 (STATE_DIR with 0755) when missing,
// every folder on the way is reached without following a link at the last
// two levels and must belong to this user and be writable by no one else
// (a folder with the sticky bit aside, as /tmp), and the journal folder
// that is a link, no folder or another user's is refused. It holds:
//
//   <connection>.<kind>.json   the entry of a change a runtime made (or is
//                              about to make) to the host, and what undoes
//                              it; kinds "resolv_conf", "hosts",
//                              "windows_dns"
//   <kind>.<pid>.<n>.write     a write of resolv.conf or the hosts file in
//                              place (where the file cannot be replaced):
//                              the text before and the text intended, so
//                              that a write cut short is recognised
//   .<file>.tmp<pid>           a file being written (then renamed)
//
// Every file is written by a temporary file, fsync and rename, and the
// folder is synced after each write and removal: an entry is on disk
// before its change is made.
//
// A change whose entry cannot be written is not made: the failure is
// logged at error level and, in a runtime, shown in the connection's
// record under `problem` (one line) until a change of that kind is
// journalled again or the connection stops.

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "client/props.h"
#include "config/env_config.h"
#include "files/record.h"
#include "files/unique_fd.h"

namespace kestrel::net {

inline constexpr const char* JOURNAL_RESOLV_CONF = "resolv_conf";
inline constexpr const char* JOURNAL_HOSTS = "hosts";
inline constexpr const char* JOURNAL_WINDOWS_DNS = "windows_dns";
// The connection record's key of what keeps it from working, on one line:
// a host change left undone for want of its journal entry, or (written by
// the runtime) what keeps the connection from coming up.
inline constexpr const char* PROBLEM_KEY = "problem";

// The journal could not be written (or read where it must be).
class JournalError : public std::system_error {
 public:
  JournalError(int code, const std::string& message) : std::system_error(code, std::generic_category(), message) {}
};

// STATE_DIR/journal.
std::string journal_folder(const config::EnvConfig& env);

// The journal folder, checked as above. With `create`, missing folders are
// made; without, an empty descriptor when it does not exist. Throws
// JournalError naming the reason.
files::UniqueFd open_journal(const config::EnvConfig& env, bool create);

// While a JournalReads lives on a thread, that thread opens the journal
// folder for reading once (or learns once that there is none) instead of
// walking STATE_DIR again for every entry it looks up: for a listing that
// checks many connections. An opening to write (create) walks afresh as
// always and is what the reads after it use. Scopes do not nest: an inner
// one leaves it to the outer.
class JournalReads {
 public:
  JournalReads();
  ~JournalReads();
  JournalReads(const JournalReads&) = delete;
  JournalReads& operator=(const JournalReads&) = delete;

 private:
  bool active_ = false;
};

// Writes the entry of a change of this runtime (this process) before the
// change is made; an entry that already says the same is left as it is.
// Returns false when it cannot be written: then the change must not be
// made; the reason is logged at error level and recorded as the
// connection's problem (see above). A success clears a problem of that
// kind.
bool journal_change(const config::EnvConfig& env, const client::Props& props, const std::string& kind,
                    const Record& undo);

// Whether a record's problem is one of these: a host change left undone
// for want of its journal entry. It outlives "connected" (the tunnel is up
// without it), unlike a problem that kept the connection from coming up.
bool host_change_problem(const std::string& problem);

// Records (error level, `problem` in the record) that a change of `kind`
// was not made because `reason`; used when the journal fails elsewhere
// than in journal_change.
void report_journal_problem(const config::EnvConfig& env, const std::string& kind, const std::string& reason);

// Removes the connection's entry of that kind once its change is undone
// (nothing when there is none, or no journal). A failed removal is logged
// at warning level.
void journal_undone(const config::EnvConfig& env, const client::Props& props, const std::string& kind);

// The connection's entry of that kind; nullopt when there is none or it
// cannot be read.
std::optional<Record> journal_entry(const config::EnvConfig& env, const client::Props& props,
                                    const std::string& kind);

// Whether an entry of this kind is there for the props' connection. A
// journal folder or entry that cannot be read counts as holding one:
// nothing is known to be undone.
bool journal_has_entry(const config::EnvConfig& env, const client::Props& props, const std::string& kind);

// The file names of the entries of a kind, every connection's.
std::vector<std::string> journal_entry_names(const config::EnvConfig& env, const std::string& kind);
// Removes the entries of a kind, every connection's (warning on failure).
void journal_undone_all(const config::EnvConfig& env, const std::string& kind);

// A write in place of a host file, journalled while it runs.
struct WriteIntent {
  std::string name;
  std::string kind;
  std::string before;
  std::string intended;
};
// Writes the intent before the file is touched; throws JournalError.
WriteIntent journal_write_intent(const config::EnvConfig& env, const std::string& kind, const std::string& before,
                                 const std::string& intended);
// Removes it once the write is on disk (a failure is logged).
void journal_drop_intent(const config::EnvConfig& env, const WriteIntent& intent);
// The intents of a kind on disk; unreadable ones are set aside.
std::vector<WriteIntent> journal_intents(const config::EnvConfig& env, const std::string& kind);

// The runtime facts of this process as entries record them.
struct RuntimeIdentity {
  long pid = 0;
  std::string boot_id;
  std::string start_time;
};
RuntimeIdentity current_runtime_identity();

// Whether the runtime an entry names still runs: same boot, its process
// exists and (where known) started when the entry says. A process whose
// state cannot be learnt counts as running.
bool journal_runtime_alive(config::EnvConfig& env, const Record& entry);

// Whether a process of this id runs (a state that cannot be learnt counts
// as running).
bool process_alive(config::EnvConfig& env, long pid);

// Reads a file of the folder `dir`: a regular file of this user, without
// following a link. nullopt when it does not exist; throws
// std::runtime_error naming what it is otherwise.
std::optional<std::string> read_journal_file(int dir, const std::string& name);
// Writes a file of the folder by temporary file, fsync and rename, then
// syncs the folder.
void write_journal_file(int dir, const std::string& name, const std::string& content);
// Removes a file of the folder and syncs the folder; false when none.
bool remove_journal_file(int dir, const std::string& name);
// The names in the folder, sorted.
std::vector<std::string> journal_listing(int dir);

}  // namespace kestrel::net
