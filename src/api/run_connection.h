#pragma once

// The body of the `run` action: one connection runtime, run in this process
// (or in a host program's thread) until it ends.

#include <functional>
#include <optional>
#include <string>

#include "config/env_config.h"
#include "os_utils/stop_signal.h"

namespace kestrel::api {

// Resolves the connection (by name from its data file, or from a clientpack
// alone), opens its log file, verifies the WireGuard installation and runs
// the supervisor (runtime::run_client). With `thread_stop` the run is a
// thread runtime that ends when that signal is requested; without, a
// process runtime that ends on SIGTERM or SIGINT.
//
// Throws ClientException: "name or clientpack are required to run
// connection"; "connection name=<name> does not exist" (a name without data
// file and no clientpack); "wireguard installation invalid: <errors>"; and
// the start failures of the supervisor. Returns the supervisor's status: 0
// when a thread run ends; for a process runtime 0 after a termination
// signal and 1 after a fatal error.
int run_connection(config::EnvConfig& env, const std::optional<std::string>& name,
                   const std::optional<std::string>& clientpack, const std::optional<std::string>& conn_type,
                   const os_utils::StopSignal* thread_stop = nullptr);

// How often a stop query is asked.
inline constexpr double STOP_QUERY_INTERVAL = 0.05;

// The run as a thread runtime that ends once `should_stop` answers true. A
// thread of the run asks it every STOP_QUERY_INTERVAL seconds and raises
// the run's stop request on a true answer; that thread is joined before
// this returns, so the query is never asked afterwards.
int run_connection(config::EnvConfig& env, const std::optional<std::string>& name,
                   const std::optional<std::string>& clientpack, const std::optional<std::string>& conn_type,
                   const std::function<bool()>& should_stop);

}  // namespace kestrel::api
