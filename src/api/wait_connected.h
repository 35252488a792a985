#pragma once

// Waiting for a started connection to come up.

#include <optional>
#include <ostream>
#include <string>

#include "config/env_config.h"
#include "files/record.h"

namespace kestrel::api {

using config::EnvConfig;

// The pause between two looks at the record, in seconds.
inline constexpr double WAIT_CHECK_PAUSE = 0.5;

// Looks at the connection's record every WAIT_CHECK_PAUSE seconds (through
// the sleeper) until its status is "connected" and returns that record; a
// wait of 0 looks once. When `seconds` have passed first, throws
// ClientException "Connection <name> is not connected after <seconds>
// seconds (status <status>). Last error in its log: <line>" (or "... No
// error in its log <path>" when there is none). With `progress`, a line
// "Waiting for <name>: <status> (<n>s)" is rewritten in place on every look
// and ended with a line break.
Record wait_connected(EnvConfig& env, const std::string& name, double seconds, std::ostream* progress);

// The last line of the log file that holds the level name ERROR, or
// nullopt when there is none or the file cannot be read.
std::optional<std::string> last_error_line(const std::string& log_file);

}  // namespace kestrel::api
