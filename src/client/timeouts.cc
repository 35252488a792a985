/*
 * Keeps the timeout in one atomic, so threads read and replace it without a lock; storing 0 or -5
 * gives 1.
 */
#include "client/timeouts.h"

#include <atomic>

#include "config/lib_config.h"

namespace kestrel::client {

namespace {
std::atomic<int> g_controller_timeout{config::LibConfig::DEFAULT_CONNECT_TIMEOUT};
}

int controller_timeout() { return g_controller_timeout.load(); }

void set_controller_timeout(int seconds) {
  g_controller_timeout.store(seconds < MIN_CONTROLLER_TIMEOUT ? MIN_CONTROLLER_TIMEOUT : seconds);
}

}  // namespace kestrel::client
