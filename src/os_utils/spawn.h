#pragma once

// The processes the launcher starts and stops, behind one seam like the
// command runner: the system's unless a test installs another
// (ScopedProcessControl).
//
// spawn() starts a program in the background, unlike the runners of
// os_utils/command.h which run a command to completion: the program is
// started straight from its argument list (no shell reads it), with its
// standard output and standard error on /dev/null, our standard input, no
// other descriptor of ours, an empty signal mask and the default action for
// SIGPIPE, in our process group, and it is not waited for.
//
// A child that ends stays a zombie until its parent collects it. The
// launcher collects its children with reap() while it watches them, and the
// probes below collect a child of ours before they look at it, so that a
// child that has ended is never taken for a live process. A child still
// running when the launcher's process ends lives on (it is adopted by the
// system).

#include <optional>
#include <string>
#include <vector>

#include "config/env_config.h"
#include "os_utils/process.h"

namespace kestrel::os_utils {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Starts the program (looked up on PATH when it has no "/"); returns its
  // process id. Throws std::system_error naming the program when it cannot
  // be started.
  virtual long spawn(const std::vector<std::string>& args) = 0;
  // For a child started by spawn() that has ended: collects it and returns
  // its exit status (minus the signal number when a signal ended it), once.
  // nullopt while it runs, and for any other process.
  virtual std::optional<int> reap(long pid) = 0;
  // process_exists() and kill_env_process() of os_utils/process.h.
  virtual ProcessState exists(config::EnvConfig& env, const std::string& pid) = 0;
  virtual KillResult kill(config::EnvConfig& env, const std::string& pid, bool force) = 0;
  // Waits up to `seconds` for the process to end: true when it has ended,
  // false when it still runs (or the thread's stop signal cut the wait
  // short). The default asks exists() every PROCESS_END_POLL seconds
  // (poll_for_process_end()); throws like it.
  virtual bool wait_end(config::EnvConfig& env, const std::string& pid, double seconds) {
    return poll_for_process_end([&] { return exists(env, pid); }, seconds);
  }
  // Whether the process runs a connection runtime (its arguments hold "run"
  // followed by "--name"): nullopt where that cannot be told (no process
  // table to read on this platform, an unreadable entry).
  virtual std::optional<bool> is_runtime(config::EnvConfig& env, const std::string& pid) {
    (void)env;
    (void)pid;
    return std::nullopt;
  }
};

// Real processes. Thread-safe.
class SystemProcessControl : public ProcessControl {
 public:
  long spawn(const std::vector<std::string>& args) override;
  std::optional<int> reap(long pid) override;
  // A child of ours that has ended is collected first, so it is missing.
  ProcessState exists(config::EnvConfig& env, const std::string& pid) override;
  KillResult kill(config::EnvConfig& env, const std::string& pid, bool force) override;
  // wait_for_process_end(): woken by the end itself where the kernel can;
  // a child of ours that has ended is collected.
  bool wait_end(config::EnvConfig& env, const std::string& pid, double seconds) override;
  // On Linux from /proc/<pid>/cmdline: a process that is gone or a zombie
  // (no arguments) is no runtime. Elsewhere nullopt.
  std::optional<bool> is_runtime(config::EnvConfig& env, const std::string& pid) override;
};

// Whether a NUL-separated argument list (as /proc/<pid>/cmdline holds it)
// is a runtime's: "run" directly followed by "--name".
bool is_runtime_command_line(const std::string& cmdline);

ProcessControl& process_control();
// Installs a process control for the whole process (null restores the
// system one); returns the previous one.
ProcessControl* set_process_control(ProcessControl* control);

class ScopedProcessControl {
 public:
  explicit ScopedProcessControl(ProcessControl* control) : previous_(set_process_control(control)) {}
  ~ScopedProcessControl() { set_process_control(previous_); }
  ScopedProcessControl(const ScopedProcessControl&) = delete;
  ScopedProcessControl& operator=(const ScopedProcessControl&) = delete;

 private:
  ProcessControl* previous_;
};

}  // namespace kestrel::os_utils
