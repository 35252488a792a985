/*
 * Routes pauses and time reads through two atomic pointers, null meaning the real implementation;
 * installed objects are not owned and must outlive their use.
 */
#include "os_utils/clock.h"

#include <atomic>
#include <thread>

#include "os_utils/stop_signal.h"

namespace kestrel::os_utils {

namespace {
std::atomic<Sleeper*> g_sleeper{nullptr};
std::atomic<Clock*> g_clock{nullptr};
}  // namespace

bool sleep_seconds(double seconds) {
  const StopSignal* stop = current_stop();
  if (Sleeper* s = g_sleeper.load()) {
    // A stop already requested skips the installed sleeper, so the call goes straight to returning
    // false.
    if (!(stop && stop->requested())) s->sleep(seconds);
  } else if (stop) {
    stop->wait_for(seconds);
  } else if (seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  return !(stop && stop->requested());
}

Sleeper* set_sleeper(Sleeper* sleeper) { return g_sleeper.exchange(sleeper); }

TimePoint now() {
  if (Clock* c = g_clock.load()) return c->now();
  return std::chrono::system_clock::now();
}

Clock* set_clock(Clock* clock) { return g_clock.exchange(clock); }

}  // namespace kestrel::os_utils
