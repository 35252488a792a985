/*
 * Polls a launched runtime until it connects, ends or the wait is over, and words the message for
 * a connection that did not come up. watch_start asks for the exit status and then reads the
 * record at every look, gathering both in a StartSeen. not_connected_message takes that StartSeen
 * and picks an explanation: the record's problem first, then the line telling_log_line finds in
 * the log. That search relies on level_frame, which derives from the line format the text that
 * surrounds a level.
 */
#include "api/wait_connected.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "api/connection_paths.h"
#include "api/record_rules.h"
#include "api/registry.h"
#include "api/terminal.h"
#include "files/exception.h"
#include "files/folder.h"
#include "files/text.h"
#include "os_utils/clock.h"
#include "os_utils/command.h"
#include "os_utils/process.h"

namespace kestrel::api {

namespace {

std::string seconds_text(double seconds) {
  if (seconds == std::floor(seconds)) return std::to_string(static_cast<long long>(seconds));
  // to_string writes six decimals: 2.5 becomes "2.500000" and is cut back to "2.5".
  std::string s = std::to_string(seconds);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

double seconds_until(os_utils::TimePoint deadline) {
  return std::chrono::duration<double>(deadline - os_utils::now()).count();
}

// The text around the level in a line format: "[level=" and "]" for the
// default "[%(asctime)s] [level=%(levelname)s] %(message)s".
std::optional<std::pair<std::string, std::string>> level_frame(const std::string& line_format) {
  const std::string placeholder = "%(levelname)s";
  const size_t at = line_format.find(placeholder);
  if (at == std::string::npos) return std::nullopt;
  // The frame runs from the end of the field before to the start of the field after, so fixed text
  // between fields counts in full: the default format gives "] [level=" and "] ". Matching with it
  // keeps a level word inside a message from being taken for the level.
  const size_t before = line_format.rfind(")s", at);
  const size_t prefix_start = before == std::string::npos ? 0 : before + 2;
  const size_t after = at + placeholder.size();
  const size_t next = line_format.find("%(", after);
  return std::make_pair(line_format.substr(prefix_start, at - prefix_start),
                        line_format.substr(after, next == std::string::npos ? std::string::npos : next - after));
}

}  // namespace

StartSeen watch_start(const StartWatch& watch, double seconds, const logutil::Logger& logger,
                      std::ostream* progress) {
  seconds = std::max(0.0, seconds);
  // 1.2 seconds give 1 + ceil(2.4) = 4 looks, at about 0, 0.5, 1.0 and 1.2 seconds; 0 seconds
  // still give one look.
  const long long looks = 1 + static_cast<long long>(std::ceil(seconds / WAIT_CHECK_PAUSE));
  const os_utils::TimePoint deadline =
      os_utils::now() + std::chrono::duration_cast<os_utils::TimePoint::duration>(std::chrono::duration<double>(seconds));
  StartSeen seen;
  for (long long look = 0;; ++look) {
    logutil::debug(logger, text::format("Process still up. Check=%s. Checks left=%s.",
                                        {std::to_string(look), std::to_string(looks - 1 - look)}));
    // Asked before the record is read: once the runtime is seen to have ended, the read below also
    // gets what it wrote last.
    if (const std::optional<int> status = watch.exit_status()) {
      seen.runtime_ended = true;
      // A failure stands even if the record still says "connected"; the check further down leaves
      // it alone.
      if (*status != 0) seen.outcome = StartOutcome::failed;
    }
    seen.record = parse_connection_data_file(watch.data_file);
    const std::string status = text_or_empty(seen.record, "status");
    // The time shown is counted in looks, not taken from the clock: the third look shows 1s.
    if (progress) {
      *progress << "\rWaiting for " << escape_for_terminal(watch.name) << ": "
                << (status.empty() ? "unknown" : escape_for_terminal(status)) << " ("
                << seconds_text(static_cast<double>(look) * WAIT_CHECK_PAUSE) << "s)" << std::flush;
    }
    // A start clears a "connected" left from before it launches: what says
    // so now is the runtime being watched (or what it started through,
    // such as an interpreter, whose id differs).
    if (seen.outcome != StartOutcome::failed && status == "connected") {
      seen.outcome = StartOutcome::connected;
    }
    // A runtime that ended with status 0 without being connected leaves here as "watching", with
    // runtime_ended set.
    if (seen.outcome != StartOutcome::watching || seen.runtime_ended || look + 1 >= looks) break;
    // The last pause shrinks to the time left, such as 0.2 seconds after the look at 1.0 of 1.2.
    const double left = seconds_until(deadline);
    if (left <= 0 || !os_utils::sleep_seconds(std::min(WAIT_CHECK_PAUSE, left))) break;
  }
  if (progress) *progress << "\n" << std::flush;
  return seen;
}

std::optional<LogLine> telling_log_line(const std::string& log_file, const std::string& line_format) {
  const auto frame = level_frame(line_format);
  if (!frame) return std::nullopt;
  auto marked = [&](const std::string& line, const char* level) {
    return line.find(frame->first + level + frame->second) != std::string::npos;
  };
  std::optional<LogLine> info;
  std::optional<LogLine> worse;
  try {
    // Through its folder, as the folder's owner.
    files::FileAt at = files::locate(log_file);
    files::UniqueFd fd = at.folder.open_file(at.name, O_RDONLY);
    os_utils::reverse_readline(fd.get(), log_file, [&](const std::string& line) {
      // The first marked warning or error ends the search. An INFO line does not: the first one
      // met is kept while older lines are still searched, so an older error wins over a newer
      // INFO.
      for (const char* level : {"ERROR", "WARNING"}) {
        if (marked(line, level)) {
          worse = LogLine{level, line};
          return false;
        }
      }
      if (!info && marked(line, "INFO")) info = LogLine{"INFO", line};
      return true;
    });
  } catch (const std::exception&) {
    // The log only adds an explanation, so a failure to find, open or read it must not replace the
    // message being built.
    return std::nullopt;
  }
  return worse ? worse : info;
}

std::string not_connected_message(EnvConfig& env, const std::string& name, const StartSeen& seen, double seconds) {
  const Record& record = seen.record;
  const std::string status = text_or_empty(record, "status");
  std::string message = text::format("Connection %s is not connected after %s seconds (status %s).",
                                     {name, seconds_text(seconds), status.empty() ? "unknown" : status});
  std::optional<std::string> log_file;
  try {
    if (record.is_object()) log_file = record_path(env, record, "log_file");
  } catch (const ClientException&) {
    // A log file outside the data directory is not read.
  }
  // Used when the record is no object, yields no log path or names one that record_path refuses.
  if (!log_file) log_file = connection_paths(env, name).log_file;
  // Once the runtime has ended there is nothing left to stop, so the hint is dropped.
  if (!seen.runtime_ended) {
    message += " The runtime keeps trying in the background; to stop it: kestrel stop -n " +
               os_utils::shell_quote(name) + ".";
  }
  // What explains it comes last, as written.
  const std::string problem = text_or_empty(record, "problem");
  // A reported problem makes reading the log unnecessary.
  if (!problem.empty()) {
    message += " The runtime reports: " + escape_for_terminal(problem);
  } else if (auto line = telling_log_line(*log_file, env.get_text("LOG_FORMAT"))) {
    message += (line->level == "INFO" ? " Last in its log: " : " Last warning or error in its log: ") +
               escape_for_terminal(text::trim(line->line));
  } else {
    message += " Nothing in its log " + escape_for_terminal(*log_file) + " yet.";
  }
  return message;
}

}  // namespace kestrel::api
