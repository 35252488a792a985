#pragma once

// A log line for something an outsider can repeat at will, written at most
// once per interval. Anyone who reaches the listener's port can send
// datagrams that are no announcement: one line each would let a flood fill
// the connection's log and rotate its real history away. The first
// occurrence is logged as it comes; those that follow within the interval
// are counted, and the count is logged in one line once the interval is
// over (at the next occurrence, or when the owner flushes).
//
// Time comes from os_utils::now() (the clock seam); a clock that went back
// counts as the interval being over. Safe to use from several threads.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "logutil/logging.h"
#include "os_utils/clock.h"

namespace kestrel::routing_agent {

class ThrottledLine {
 public:
  using Write = void (*)(const logutil::Logger&, const std::string&);
  // `write` is the level's function (logutil::error, ...); `summary` begins
  // the count line: "<summary>: <n> more in <s> seconds".
  ThrottledLine(Write write, std::string summary, double interval_seconds);

  // One occurrence: counted while a line was written within the interval;
  // else its line is written, or, when occurrences were counted, the count
  // line that includes it.
  void note(const logutil::Logger& logger, const std::string& line);
  // Writes the count of occurrences not written, when there are any and the
  // interval since the last line is over, or at once with `force`.
  void flush(const logutil::Logger& logger, bool force = false);
  // Occurrences counted and not yet reported.
  size_t pending() const;

 private:
  // REQUIRES: mu_ held
  bool interval_over(os_utils::TimePoint now) const;
  void write_count(const logutil::Logger& logger, os_utils::TimePoint now);

  const Write write_;
  const std::string summary_;
  const double interval_;
  mutable std::mutex mu_;
  std::optional<os_utils::TimePoint> last_;  // REQUIRES: mu_ held
  size_t counted_ = 0;                       // REQUIRES: mu_ held
};

}  // namespace kestrel::routing_agent
