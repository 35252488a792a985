#pragma once

// Watching a started runtime: the start checks, and `start -p wait`.
//
// Each look reads the connection's record and asks whether the runtime has
// ended; the pauses go through the sleeper and the deadline through the
// clock (os_utils/clock.h), so that several starts can be watched at once
// from threads of their own.

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "config/env_config.h"
#include "files/record.h"
#include "logutil/logging.h"

namespace kestrel::api {

using config::EnvConfig;

// The pause between two looks at the record, in seconds.
inline constexpr double WAIT_CHECK_PAUSE = 0.5;

// A runtime just launched.
struct StartWatch {
  std::string name;       // the connection's name
  std::string data_file;  // its record
  // The runtime's exit status once it has ended (0 when it stopped as
  // asked, non-zero when it failed); nullopt while it runs. Asked from the
  // watching thread only.
  std::function<std::optional<int>()> exit_status;
};

enum class StartOutcome {
  connected,  // the record says "connected" (a start clears an older one)
  failed,     // the runtime ended with a non-zero status
  watching,   // time is up: the runtime runs on (or stopped as asked)
};

struct StartSeen {
  StartOutcome outcome = StartOutcome::watching;
  Record record;  // the record at the last look (null when there is none)
  bool runtime_ended = false;
};

// Looks at once, then every WAIT_CHECK_PAUSE seconds, for `seconds` in all
// (at most 1 + seconds / WAIT_CHECK_PAUSE looks, and none after the
// deadline on the clock), and ends as soon as the record says "connected",
// or the runtime has ended. Every look logs at
// debug level "Process still up. Check=<n>. Checks left=<m>.". With
// `progress`, a line "Waiting for <name>: <status> (<n>s)" is rewritten in
// place on every look and ended with a line break. A pause cut short by
// the thread's stop signal ends the watch.
StartSeen watch_start(const StartWatch& watch, double seconds, const logutil::Logger& logger,
                      std::ostream* progress = nullptr);

// The failure of a wait that ran out: "Connection <name> is not connected
// after <seconds> seconds (status <status>).", while the runtime runs "The
// runtime keeps trying in the background; to stop it: kestrel stop -n
// <name>.", then what explains it: the record's `problem` ("The runtime
// reports: ..."), else the last WARNING or ERROR line of its log ("Last
// warning or error in its log: ..."), else its last INFO line ("Last in its
// log: ..."), else "Nothing in its log <path> yet.". Texts from the record
// and the log pass escape_for_terminal.
std::string not_connected_message(EnvConfig& env, const std::string& name, const StartSeen& seen, double seconds);

// A line of a log file and its level.
struct LogLine {
  std::string level;  // "ERROR", "WARNING" or "INFO"
  std::string line;
};

// The newest WARNING or ERROR line of the log file, else its newest INFO
// line; levels are found where the line format (LOG_FORMAT) puts them.
// nullopt when there is none, the format holds no level, or the file
// cannot be read.
std::optional<LogLine> telling_log_line(const std::string& log_file, const std::string& line_format);

}  // namespace kestrel::api
