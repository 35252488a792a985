// A log line that an outsider can repeat at will, written at most once per
// interval with the count of the rest; time from a clock of the test's own.

#include "routing_agent/throttled_line.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/recording_runner.h"

namespace kestrel::routing_agent {
namespace {

// Occurrences at given seconds, and flushes; the lines written.
TEST(ThrottledLine, OneLinePerIntervalWithTheCount) {
  struct Event {
    double at;        // seconds since the start
    bool flush;       // a flush instead of an occurrence
    bool force = false;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"one occurrence", {{0, false}}, {"error junk 1"}},
      {"a burst: the first line, then the count once the interval is over",
       {{0, false}, {1, false}, {2, false}, {59, true}, {60, true}},
       {"error junk 1", "error Junk: 2 more in 60 seconds"}},
      {"an occurrence after the interval joins the count",
       {{0, false}, {10, false}, {75, false}},
       {"error junk 1", "error Junk: 2 more in 75 seconds"}},
      {"a quiet interval: the next occurrence is written as it is",
       {{0, false}, {61, false}, {200, true}},
       {"error junk 1", "error junk 2"}},
      {"a steady flood: one line per interval",
       {{0, false}, {30, false}, {60, true}, {61, false}, {90, false}, {119, true}, {120, true}, {121, false}},
       {"error junk 1", "error Junk: 1 more in 60 seconds", "error Junk: 2 more in 60 seconds"}},
      {"a forced flush writes the count at once", {{0, false}, {1, false}, {2, true, true}, {3, true, true}},
       {"error junk 1", "error Junk: 1 more in 2 seconds"}},
      {"a clock set back counts as the interval over", {{0, false}, {1, false}, {-100, false}},
       {"error junk 1", "error Junk: 2 more in 0 seconds"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SteppedTime time;
    testing::LogCapture log;
    ThrottledLine line(logutil::error, "Junk", 60);
    double now = 0;
    int n = 0;
    for (const auto& e : c.events) {
      time.sleep(e.at - now);
      now = e.at;
      if (e.flush) {
        line.flush(log.logger, e.force);
      } else {
        line.note(log.logger, "junk " + std::to_string(++n));
      }
    }
    EXPECT_EQ(log.lines(), c.lines);
  }
}

}  // namespace
}  // namespace kestrel::routing_agent
