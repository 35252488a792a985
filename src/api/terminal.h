#pragma once

// Commands whose output belongs to the user's terminal (following a log
// file): run directly from an argument list, without a shell and without
// capturing anything, and waited for.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/identity.h"

namespace kestrel::api {

// Runs argv (program first) with the caller's standard input, output and
// error; returns its exit status, 128 + signal when a signal ended it, or -1
// when it could not be started. With an identity (root following a user's
// file), the command runs as that user: her uid, primary group and groups,
// so that it reaches only what she could.
using TerminalRunner =
    std::function<int(const std::vector<std::string>& argv, const std::optional<files::Identity>& as)>;

int run_in_terminal(const std::vector<std::string>& argv, const std::optional<files::Identity>& as = std::nullopt);

// The runner get_logs uses to follow a file (run_in_terminal unless replaced).
int run_terminal_command(const std::vector<std::string>& argv,
                         const std::optional<files::Identity>& as = std::nullopt);
// Installs a runner (an empty one restores run_in_terminal); returns the
// previous one.
TerminalRunner set_terminal_runner(TerminalRunner runner);

class ScopedTerminalRunner {
 public:
  explicit ScopedTerminalRunner(TerminalRunner r) : previous_(set_terminal_runner(std::move(r))) {}
  ~ScopedTerminalRunner() { set_terminal_runner(std::move(previous_)); }
  ScopedTerminalRunner(const ScopedTerminalRunner&) = delete;
  ScopedTerminalRunner& operator=(const ScopedTerminalRunner&) = delete;

 private:
  TerminalRunner previous_;
};

}  // namespace kestrel::api
