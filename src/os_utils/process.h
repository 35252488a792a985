#pragma once

// Process control for the launcher and the status check, and small host
// utilities.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/env_config.h"
#include "files/record.h"

namespace kestrel::os_utils {

enum class ProcessState { exists, missing, unknown /* refused for lack of rights */ };
enum class KillResult { sent, failed, unknown /* refused for lack of rights */ };

// An empty identifier, one that is not all decimal digits, or one that names
// no single process (0, or out of range) is missing without any query.
ProcessState process_exists(config::EnvConfig& env, const std::string& pid);
ProcessState process_exists_win(const std::string& pid);
ProcessState process_exists_posix(const std::string& pid);

// true when gone; false when still there after the last check; throws
// ClientException("Permission error: cannot determine process state").
bool wait_for_process_killed(config::EnvConfig& env, const std::string& pid, int checks = 5,
                             double pause_seconds = 0.5);

// How often a wait for a process's end looks where it cannot wait on the
// end itself.
inline constexpr double PROCESS_END_POLL = 0.01;
// The same on Windows, where every look starts a PowerShell.
inline constexpr double WINDOWS_PROCESS_END_POLL = 0.5;

// Waits until the process has ended, at most `seconds`: true when it has
// ended (a zombie has; an identifier that names no process is ended), false
// when it still runs at the deadline. On Linux it waits on the process's
// pidfd, so an end wakes it at once; where the kernel has no pidfd (or
// elsewhere) it is poll_for_process_end() over process_exists(), every
// WINDOWS_PROCESS_END_POLL seconds on Windows. The wait
// ends early, false, when the calling thread's stop signal is requested.
// Throws ClientException("Permission error: cannot determine process state")
// when the state cannot be read.
bool wait_for_process_end(config::EnvConfig& env, const std::string& pid, double seconds);

// Asks `state` every `step` seconds (paused through the sleeper, the time
// read through the clock) until it answers missing (true) or `seconds` have
// passed since the call (false); it is asked once more at the deadline. An
// answer of unknown throws ClientException("Permission error: cannot
// determine process state"). A pause cut short by the thread's stop signal
// ends the wait: false.
bool poll_for_process_end(const std::function<ProcessState()>& state, double seconds,
                          double step = PROCESS_END_POLL);

// An identifier that is not all digits or names no single process (0, out
// of range) is never signalled: failed.
KillResult kill_process(const std::string& pid, int signal_number = 15);
KillResult kill_process_win(const std::string& pid);
KillResult kill_env_process(config::EnvConfig& env, const std::string& pid, bool force = false);

// Connection runtimes in the process table. A runtime is our program
// started to run a connection: some tail of its argument list is what the
// command line's own parser reads as "run" with a name, in any spelling
// the parser takes ("run --name 'x'" as the launcher writes it, "run -n x",
// "--name=x", "-nx", options before the action, an interpreter or a host
// program's arguments before the tail; cmdline::runtime_connection_name).
// Names are compared in their cleaned form (config::clean_connection_name),
// the form the data files use.

// The connection name (as given, uncleaned) of a runtime's NUL-separated
// argument list (as /proc/<pid>/cmdline holds it); nullopt when the list
// is no runtime's or gives no name.
std::optional<std::string> runtime_name_of_command_line(const std::string& cmdline);

// Whether the argument list is the runtime of the connection whose cleaned
// name is `cleaned_name`.
bool is_runtime_of_command_line(const std::string& cmdline, const std::string& cleaned_name);

// Whether process `pid` is the runtime of that connection, from
// /proc/<pid>/cmdline: false for a process that is gone, a zombie, or any
// other program; nullopt (cannot tell, so it may be) where there is no
// process table to read (not Linux), where its arguments cannot be read,
// and for a process of this very program that shows no arguments (none,
// or only NUL bytes where it wiped them out).
std::optional<bool> is_connection_runtime(config::EnvConfig& env, const std::string& pid,
                                          const std::string& cleaned_name);

// The fields of /proc/<pid>/stat after the command name (which may hold
// blanks and parentheses): [0] is the state ("Z" for a zombie), [19] the
// start time in clock ticks since boot. Empty when the process is gone or
// the entry cannot be read.
std::vector<std::string> proc_stat_fields(long pid);

struct RuntimeProcess {
  long pid = 0;
  std::string name;  // cleaned
  // The files it holds open (a removed one without the system's
  // " (deleted)" mark): a runtime holds its log file open, which tells
  // the data folder it belongs to. Empty when they cannot be read.
  std::vector<std::string> open_files;
  // The same files by device and inode: a path names another file in
  // another mount namespace (every container has its own /tmp).
  std::vector<std::pair<unsigned long, unsigned long>> open_file_ids;
};
// Every runtime in the process table other than this process, with the
// cleaned name it runs; empty where there is no process table to read.
std::vector<RuntimeProcess> find_connection_runtimes(config::EnvConfig& env);

// `user` is a name or a numeric id (number or digits text). false when the
// file is missing or, with allow_failure, the change was refused. A
// symbolic link is never followed: the link itself changes owner.
bool ensure_owner_posix(const std::string& path, const Record& user,
                        const std::optional<std::string>& group = std::nullopt, bool allow_failure = false);

// macOS only: the interface that carries the address, or nullopt. The
// address must be an IPv4 or IPv6 literal; anything else throws
// ClientException("Failed to find ip interface. Error:...") without running
// a command.
std::optional<std::string> find_ip_interface(config::EnvConfig& env, const std::string& ip, int retries = 0,
                                             double pause_seconds = 0.5);

// Produces the lines of a file from last to first, reading blocks from the
// end; `visit` returns false to stop early. A file that cannot be read
// throws std::system_error naming it with the system's reason (missing,
// permission denied, a folder, or not a regular file); nothing blocks.
void reverse_readline(const std::string& path, const std::function<bool(const std::string&)>& visit,
                      size_t block_size = 8192, std::optional<size_t> read_limit = std::nullopt);
// The same over a file the caller opened (through its folder); `path`
// names it in failures.
void reverse_readline(int fd, const std::string& path, const std::function<bool(const std::string&)>& visit,
                      size_t block_size = 8192, std::optional<size_t> read_limit = std::nullopt);

// A failed host-name lookup: "[Errno <code>] <resolver text>".
class ResolveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An address literal unchanged, else the first resolved address; a failed
// lookup falls back to the last address found for the host, else throws
// ResolveError. The cache is process-wide and safe to use from any thread.
std::string resolve_ip(const std::string& host);

// The host-name lookup behind resolve_ip (the system resolver unless a test
// installs another): the addresses of the host in answer order, or throws
// ResolveError.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
// Installs a resolver (an empty one restores the system resolver); returns
// the previous one.
Resolver set_resolver(Resolver resolver);

class ScopedResolver {
 public:
  explicit ScopedResolver(Resolver r) : previous_(set_resolver(std::move(r))) {}
  ~ScopedResolver() { set_resolver(std::move(previous_)); }
  ScopedResolver(const ScopedResolver&) = delete;
  ScopedResolver& operator=(const ScopedResolver&) = delete;

 private:
  Resolver previous_;
};

// The system resolver (getaddrinfo, any address family).
std::vector<std::string> system_resolve(const std::string& host);

}  // namespace kestrel::os_utils
