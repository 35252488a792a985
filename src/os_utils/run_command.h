#pragma once

// The command runners built on the runner seam (os_utils/command.h), one per
// failure rule. Each returns the trimmed standard output and, for a
// failure, the trimmed standard error; each logs the failure at debug level
// (when a logger is given) and throws it as ClientException when `raise` is
// set.

#include <optional>
#include <string>
#include <utility>

#include "config/env_config.h"
#include "logutil/logging.h"
#include "os_utils/command.h"

namespace kestrel::os_utils {

// (trimmed standard output, error text): "" when the run did not fail.
using RunResult = std::pair<std::string, std::string>;
// (trimmed standard output, error): nullopt when the run did not fail,
// else the trimmed standard error (possibly empty).
using StatusResult = std::pair<std::string, std::optional<std::string>>;

// Fails when the exit status is non-zero and standard error is not empty
// (a silent non-zero exit is no failure); the failure text is
// "Command stderr. command=%s: %s". Through the system shell, except for
// what needs none on POSIX (an argument list, a plain command line: see
// runs_without_shell).
RunResult run_failing_on_status_with_stderr(const Command& command, const logutil::Logger& logger = nullptr,
                                            bool raise = false, bool no_window = false);
// The same for the settings' platform: on Windows an argument list is
// joined into one command line by list2cmdline (Invocation::windows).
RunResult run_failing_on_status_with_stderr(const config::EnvConfig& env, const Command& command,
                                            const logutil::Logger& logger = nullptr, bool raise = false,
                                            bool no_window = false);

// Fails when the exit status is non-zero; the failure text is
// "Command failed (code=%s). command=%s: %s". An argument list runs
// directly; so does a text that is a plain command line
// (os_utils::plain_command_line) on Linux and macOS, as the words the shell
// would make of it. Any other text runs through the shell. On Windows (the
// settings' platform) the command gets no console window, and an argument
// list becomes one command line by list2cmdline. `input` is written to its
// standard input.
StatusResult run_failing_on_status(const config::EnvConfig& env, const Command& command,
                                   const logutil::Logger& logger = nullptr, bool raise = false,
                                   const std::optional<std::string>& input = std::nullopt);

// The Windows runner: fails when the exit status is non-zero or standard
// error is not empty, with the failure text of run_failing_on_status.
// Never through a shell; no console window; an argument list becomes one
// command line by list2cmdline.
RunResult run_windows_failing_on_status_or_stderr(const Command& command, const logutil::Logger& logger = nullptr,
                                                  bool raise = false);

}  // namespace kestrel::os_utils
