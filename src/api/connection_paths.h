#pragma once

// The files of one connection, all named after its cleaned name: computed
// once, where an operation first takes the name, and handed on from there.

#include <string>

#include "config/env_config.h"

namespace kestrel::api {

using config::EnvConfig;

struct ConnectionPaths {
  std::string name;         // cleaned (config::clean_connection_name)
  std::string data_file;    // DATA_DIR/connection.<name>
  std::string log_file;     // DATA_DIR/logs/connection.<name>.log
  std::string routes_file;  // DATA_DIR/routes.<name>
};

ConnectionPaths connection_paths(const EnvConfig& env, const std::string& name);

// The configuration copy of an interface: WG_DIR/<interface up to its
// first ".">.conf.
std::string wg_conf_path(const EnvConfig& env, const std::string& interface);

}  // namespace kestrel::api
