/*
 * Binds each slot of Operations to the api function that does the work. The lambdas capture
 * nothing and mostly forward their arguments, so the result can be copied freely and the EnvConfig
 * comes from the caller at each call. A few adapt the call: they wrap a status, choose an output
 * stream or fix an argument.
 */
#include <unistd.h>

#include <iostream>

#include "api/launcher.h"
#include "api/registry.h"
#include "api/run_connection.h"
#include "api/status.h"
#include "cli/actions.h"

namespace kestrel::cli {

Operations default_operations() {
  Operations ops;
  ops.inspect_self = [](EnvConfig& env) { return api::inspect_self(env); };
  ops.save_connection = [](EnvConfig& env, const auto& name, const auto& clientpack, const auto& conn_type,
                            const Record& fields) {
    return api::save_connection(env, name, clientpack, conn_type, fields);
  };
  ops.run_connection = [](EnvConfig& env, const auto& name, const auto& clientpack, const auto& conn_type) {
    // The exit status is wrapped as a number because execute returns a numeric result of run as
    // the program's own status.
    return Record(api::run_connection(env, name, clientpack, conn_type));
  };
  ops.get_logs = [](EnvConfig& env, const auto& name, std::optional<long long> lines, bool tail) {
    // Logs go straight to std::cout, not to the stream execute was given.
    api::get_logs(env, name, lines, tail, std::cout);
  };
  ops.set_file_permissions = [](EnvConfig& env, const Record& target, const Record& user) {
    api::set_file_permissions(env, target, user);
  };
  ops.delete_connection = [](EnvConfig& env, const auto& name) { return api::delete_connection(env, name); };
  ops.list_connections = [](EnvConfig& env, const auto& names, bool verify_state) {
    return api::list_connections(env, names, false, verify_state);
  };
  ops.get_connection_data = [](EnvConfig& env, const auto& name, bool verify_state) {
    return api::get_connection_data(env, name, verify_state);
  };
  ops.down_interface = [](EnvConfig& env, const auto& name) { return api::down_interface(env, name); };
  // The terminal test is made at each call and looks at standard error, so redirecting standard
  // output does not silence the progress. Without a terminal a null stream is passed.
  ops.start_connection = [](EnvConfig& env, const auto& name, const auto& clientpack, const auto& conn_type,
                            const Record& params) {
    // The progress of -p wait only for a person watching a terminal.
    return api::start_connection(env, name, clientpack, conn_type, params,
                                 ::isatty(STDERR_FILENO) ? &std::cerr : nullptr);
  };
  ops.start_all_connections = [](EnvConfig& env, const Record& params) {
    return api::start_all_connections(env, params);
  };
  ops.stop_connection = [](EnvConfig& env, const auto& name) { return api::stop_connection(env, name); };
  ops.stop_all_connections = [](EnvConfig& env) { return api::stop_all_connections(env); };
  return ops;
}

}  // namespace kestrel::cli
