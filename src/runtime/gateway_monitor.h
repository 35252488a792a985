#pragma once

// The gateway monitor of a wg-tarnwick run: while the connection is up, it
// watches the host's default gateway and routes the controller endpoints
// through the new one when it changes, so that the tunnel's own traffic
// keeps leaving through the local network.

#include <memory>

#include "client/props.h"
#include "config/env_config.h"
#include "os_utils/periodic_worker.h"
#include "runtime/run.h"

namespace kestrel::runtime {

// Seconds between two checks.
inline constexpr double GATEWAY_MONITOR_INTERVAL = 5;

// One check. Only while ConnectionStatus is "up": asks the default gateway;
// a failed query changes nothing. The first answer is stored as
// local_gateway. Later, when the stored gateway is not "" and differs from
// the answer: info "Local gateway change detected: <gateway>", the
// controller endpoints are routed through it, and it is stored. (A first
// answer of "" therefore never reports a change.)
void check_local_gateway_change(const config::EnvConfig& env, client::Props& props);

// The monitor of a run, started: check_local_gateway_change now and every
// GATEWAY_MONITOR_INTERVAL seconds until the run's stop signal is requested
// or the worker is stopped. Errors of a check are logged and the monitor
// goes on.
std::unique_ptr<os_utils::PeriodicWorker> start_gateway_monitor(Run& run);

}  // namespace kestrel::runtime
