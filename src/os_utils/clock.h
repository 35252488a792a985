#pragma once

// Sleeping goes through a seam so that tests of retry loops never wait.

#include <chrono>

namespace kestrel::os_utils {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(double seconds) = 0;
};

// Sleeps through the process-wide sleeper (a real one by default).
void sleep_seconds(double seconds);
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

}  // namespace kestrel::os_utils
