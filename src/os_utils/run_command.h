#pragma once

// The general command runner: through the system shell, except for what
// needs none on POSIX (an argument list, a plain command line: see
// runs_without_shell); standard error is reported only when the exit
// status is non-zero.

#include <string>
#include <utility>

#include "config/env_config.h"
#include "logutil/logging.h"
#include "os_utils/command.h"

namespace kestrel::os_utils {

// (trimmed standard output, error text).
using RunResult = std::pair<std::string, std::string>;

// Fails when the exit status is non-zero and standard error is not empty:
// logs "Command stderr. command=%s: %s" at debug level (when a logger is
// given) and throws ClientException with it when `raise` is set.
RunResult run_command(const Command& command, const logutil::Logger& logger = nullptr, bool raise = false,
                      bool no_window = false);
// The same for the settings' platform: on Windows an argument list is
// joined into one command line by list2cmdline (Invocation::windows).
RunResult run_command(const config::EnvConfig& env, const Command& command, const logutil::Logger& logger = nullptr,
                      bool raise = false, bool no_window = false);

}  // namespace kestrel::os_utils
