/*
 * Limits a repeated log line to one per interval. note() writes the first line and counts those
 * that follow too soon; the count comes out as one summary line, from a later note() or from
 * flush(). The private helpers expect mu_ to be held by their caller.
 */
#include "routing_agent/throttled_line.h"

#include <chrono>
#include <cmath>
#include <utility>

namespace kestrel::routing_agent {

ThrottledLine::ThrottledLine(Write write, std::string summary, double interval_seconds)
    : write_(write), summary_(std::move(summary)), interval_(interval_seconds) {}

// A clock that went back counts as over, so logging does not stay silent until it catches up.
bool ThrottledLine::interval_over(os_utils::TimePoint now) const {
  if (!last_ || now < *last_) return true;
  return std::chrono::duration<double>(now - *last_).count() >= interval_;
}

// With an interval of 60, lines at 0, 10, 20 and 65 seconds give the first line, then "3 more in
// 65 seconds".
void ThrottledLine::write_count(const logutil::Logger& logger, os_utils::TimePoint now) {
  double seconds = last_ && now >= *last_ ? std::chrono::duration<double>(now - *last_).count() : 0;
  write_(logger, summary_ + ": " + std::to_string(counted_) + " more in " +
                     std::to_string(static_cast<long long>(std::lround(seconds))) + " seconds");
  counted_ = 0;
  last_ = now;
}

void ThrottledLine::note(const logutil::Logger& logger, const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const os_utils::TimePoint now = os_utils::now();
  if (!interval_over(now)) {
    ++counted_;
    return;
  }
  if (counted_ > 0) {
    // This one joins the count: still one line.
    ++counted_;
    write_count(logger, now);
    return;
  }
  write_(logger, line);
  last_ = now;
}

void ThrottledLine::flush(const logutil::Logger& logger, bool force) {
  std::lock_guard<std::mutex> lock(mu_);
  const os_utils::TimePoint now = os_utils::now();
  if (counted_ > 0 && (force || interval_over(now))) write_count(logger, now);
}

size_t ThrottledLine::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counted_;
}

}  // namespace kestrel::routing_agent
