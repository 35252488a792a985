#pragma once

// The gateway monitor of a wg-tarnwick run: while the connection is up, it
// watches the host's default gateway and routes the controller endpoints
// through the new one when it changes, so that the tunnel's own traffic
// keeps leaving through the local network.
//
// The gateway it compares with is the one the endpoint routes were
// installed through (`local_gateway`, stored by add_controller_routes), so
// a change at any time after the routes went in counts, also one while the
// machine slept or before the connection was first up.

#include <memory>

#include "client/props.h"
#include "config/env_config.h"
#include "os_utils/periodic_worker.h"
#include "runtime/run.h"

namespace kestrel::runtime {

// Seconds between two checks when no change of the default routes is
// reported earlier.
inline constexpr double GATEWAY_MONITOR_INTERVAL = 5;

// One check. Only while ConnectionStatus is "up" and the endpoint routes
// went in through a gateway (local_gateway): asks the default gateway; a
// failed query or no default route changes nothing. When the stored
// gateway is not "" and differs from the answer: info "Local gateway
// change detected: <gateway>", the controller endpoints are routed through
// it, and it is stored.
void check_local_gateway_change(const config::EnvConfig& env, client::Props& props);

// The monitor of a run, started: check_local_gateway_change now, then
// whenever a default route of the main table changes (the route reader's
// watch) and at the latest every GATEWAY_MONITOR_INTERVAL seconds, until
// the run's stop signal is requested or the worker is stopped (a stop ends
// the wait at once). Errors of a check are logged and the monitor goes on.
std::unique_ptr<os_utils::PeriodicWorker> start_gateway_monitor(Run& run);

}  // namespace kestrel::runtime
