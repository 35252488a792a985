// The handshake age as `wg show` prints it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/health.h"

namespace kestrel::runtime {
namespace {

TEST(ParseTimeDuration, Forms) {
  struct Case {
    std::string text;
    std::optional<long long> seconds;
  };
  const std::vector<Case> cases = {
      // "now", any letter case, blanks around it ignored.
      {"Now", 1},
      {"now", 1},
      {"  NOW \t", 1},
      // Seconds with optional larger parts before them.
      {"10 seconds ago", 10},
      {"1 second ago", 1},
      {"1 minute, 10 seconds ago", 70},
      {"3 minutes, 1 second ago", 181},
      {"1 hour, 2 minutes, 3 seconds ago", 3723},
      {"1 day, 1 hour, 1 minute, 1 second ago", 90061},
      {"2 days, 5 seconds ago", 172805},
      {"1 hour, 5 seconds ago", 3605},
      // Minutes, hours, days alone or with the smaller parts after them.
      {"5 minutes ago", 300},
      {"2 hours ago", 7200},
      {"2 hours, 5 minutes ago", 7500},
      {"1 day ago", 86400},
      {"3 days, 4 hours ago", 273600},
      {"1 day, 30 minutes ago", 88200},
      {"1 day, 2 hours, 3 minutes ago", 93780},
      // Separators: a comma and any number of blanks.
      {"1 minute,10 seconds ago", 70},
      {"1 minute,   10 seconds ago", 70},
      // Unit words with or without "s", whatever the number.
      {"1 minutes ago", 60},
      {"2 hour ago", 7200},
      // What follows the match is not looked at.
      {"1 minute, 10 seconds ago (since restart)", 70},
      {"5 minutes ago, 3 seconds ago", 300},
      {"0 seconds ago", 0},
      // Not an age of these forms.
      {"1 year, 2 days ago", std::nullopt},
      {"2 weeks, 1 day ago", std::nullopt},
      {"", std::nullopt},
      {"ago", std::nullopt},
      {"10 seconds", std::nullopt},
      {"10 seconds, ago", std::nullopt},
      {"10  seconds ago", std::nullopt},
      {"10seconds ago", std::nullopt},
      {" 10 seconds ago", std::nullopt},
      {"1 second, 1 minute ago", std::nullopt},
      {"1 minute, 2 minutes ago", std::nullopt},
      {"1 minute 10 seconds ago", std::nullopt},
      {"1 dayss ago", std::nullopt},
      {"ten seconds ago", std::nullopt},
      {"now and then", std::nullopt},
      {"99999999999999999999 seconds ago", std::nullopt},
      {"999999999999999999 days ago", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(parse_time_duration(c.text), c.seconds);
  }
}

}  // namespace
}  // namespace kestrel::runtime
