#pragma once

// The macOS side of the route commands (net/route_commands.h): "route"
// command lines, and the default interface and gateway asked of "route -n
// get". Values are checked by the caller.

#include <string>

#include "config/env_config.h"
#include "logutil/logging.h"
#include "net/route_values.h"
#include "os_utils/run_command.h"

namespace kestrel::net {

// The first line of the IPv6 default route's interface (errors ignored).
std::string macos_default_interface(const config::EnvConfig& env);
// (gateway output, error) of the default route of the family `flag`
// names ("-inet6" or "-net").
os_utils::StatusResult macos_default_gateway(const config::EnvConfig& env, const std::string& flag);
// "route -n add -inet6 <route> <gateway>%<dev>" or
// "route -n add -net <route> <gateway>".
std::string macos_add_route_command(const std::string& route, const std::string& gateway, const std::string& dev);
// "route -n delete -inet6|-net <route>".
std::string macos_del_route_command(const std::string& route);
// Adds (deletes) the network on the interface with "route".
void macos_add_route(const config::EnvConfig& env, const RoutePair& pair, const std::string& interface,
                     const logutil::Logger& logger);
void macos_del_route(const config::EnvConfig& env, const RoutePair& pair, const std::string& interface,
                     const logutil::Logger& logger);

}  // namespace kestrel::net
