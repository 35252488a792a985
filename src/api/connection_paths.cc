/*
 * Derives a connection's file paths from its cleaned name, and an interface's configuration path.
 */
#include "api/connection_paths.h"

#include "config/lib_config.h"

namespace kestrel::api {

ConnectionPaths connection_paths(const EnvConfig& env, const std::string& name) {
  ConnectionPaths paths;
  paths.name = config::clean_connection_name(name);
  paths.data_file = env.conn_data_file(paths.name);
  paths.log_file = env.conn_log_file(paths.name);
  paths.routes_file = env.conn_routes_file(paths.name);
  return paths;
}

// "wg0.100" gives "wg0.conf"; without a dot find() returns npos and substr() keeps the whole name.
std::string wg_conf_path(const EnvConfig& env, const std::string& interface) {
  return config::join_path(env.get_text("WG_DIR"), interface.substr(0, interface.find('.')) + ".conf");
}

}  // namespace kestrel::api
