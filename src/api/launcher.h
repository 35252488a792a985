#pragma once

// Starting and stopping connection runtimes.

#include <optional>
#include <string>

#include "config/env_config.h"
#include "files/record.h"

namespace kestrel::api {

using config::EnvConfig;

// `params` carries the accepted keyword parameters (thread, verify_up,
// reconnect_only, as_threads).
Record start_connection(EnvConfig& env, const std::optional<std::string>& name,
                        const std::optional<std::string>& clientpack, const std::optional<std::string>& conn_type,
                        const Record& params = Record::object());
Record start_all_connections(EnvConfig& env, const Record& params = Record::object());
Record stop_connection(EnvConfig& env, const std::optional<std::string>& name);
Record stop_all_connections(EnvConfig& env);

// True when a live runtime thread with this identifier exists here.
bool find_thread(const std::string& ident);

}  // namespace kestrel::api
