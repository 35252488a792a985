#pragma once

// The runtime's command runners (routes, DNS, gateway and handshake
// commands).

#include <optional>
#include <string>
#include <utility>

#include "logutil/logging.h"
#include "os_utils/command.h"

namespace kestrel::config {
class EnvConfig;
}

namespace kestrel::client {

using os_utils::Command;

// (trimmed output, error): the error is nullopt on success, else the trimmed
// standard error (possibly empty).
using RuntimeResult = std::pair<std::string, std::optional<std::string>>;

// An argument list runs directly; so does a text that is a plain command
// line (os_utils::plain_command_line) on Linux and macOS, as the words the
// shell would make of it. Any other text runs through the shell. Fails when the
// exit status is non-zero: logs "Command failed (code=%s). command=%s: %s"
// at debug level and throws it as ClientException when `raise` is set.
// On Windows (the settings' platform) the command gets no console window,
// and an argument list becomes one command line by list2cmdline.
RuntimeResult run_command(const config::EnvConfig& env, const Command& command,
                          const logutil::Logger& logger = nullptr, bool raise = false,
                          const std::optional<std::string>& input = std::nullopt);

// Never through a shell; no console window; an argument list becomes one
// command line by list2cmdline. Fails when the exit status is non-zero or
// standard error is not empty. Returns (output, error text).
std::pair<std::string, std::string> run_command_windows(const Command& command,
                                                        const logutil::Logger& logger = nullptr,
                                                        bool raise = false);

}  // namespace kestrel::client
