#pragma once

// Time goes through seams so that tests of retry loops and supervision
// never wait: the sleeper (pauses) and the clock (the current time).
//
// A pause ends early when the calling thread's stop signal (StopScope,
// os_utils/stop_signal.h) is requested; loops use the result to leave.

#include <chrono>

namespace kestrel::os_utils {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Pauses for `seconds`. The real sleeper waits on the calling thread's
  // stop signal; a test's sleeper usually records and returns.
  virtual void sleep(double seconds) = 0;
};

// Pauses through the process-wide sleeper. Returns false when the calling
// thread's stop signal is requested (before, during or right after the
// pause), true otherwise.
bool sleep_seconds(double seconds);
// Installs a sleeper (null restores the real one); returns the previous one.
Sleeper* set_sleeper(Sleeper* sleeper);

class ScopedSleeper {
 public:
  explicit ScopedSleeper(Sleeper* s) : previous_(set_sleeper(s)) {}
  ~ScopedSleeper() { set_sleeper(previous_); }
  ScopedSleeper(const ScopedSleeper&) = delete;
  ScopedSleeper& operator=(const ScopedSleeper&) = delete;

 private:
  Sleeper* previous_;
};

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
};

// The current time through the process-wide clock (the system's unless a
// test installs another).
TimePoint now();
// Installs a clock (null restores the real one); returns the previous one.
Clock* set_clock(Clock* clock);

class ScopedClock {
 public:
  explicit ScopedClock(Clock* c) : previous_(set_clock(c)) {}
  ~ScopedClock() { set_clock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace kestrel::os_utils
