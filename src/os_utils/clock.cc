#include "os_utils/clock.h"

#include <atomic>
#include <thread>

namespace kestrel::os_utils {

namespace {
std::atomic<Sleeper*> g_sleeper{nullptr};
}

void sleep_seconds(double seconds) {
  if (Sleeper* s = g_sleeper.load()) {
    s->sleep(seconds);
    return;
  }
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Sleeper* set_sleeper(Sleeper* sleeper) { return g_sleeper.exchange(sleeper); }

}  // namespace kestrel::os_utils
