#pragma once

// The Windows side of the route commands (net/route_commands.h): "route"
// and "netsh" command lines, and the default gateway and the adapter index
// asked of PowerShell. Values are checked by the caller, except the
// interface name of get_wg_adapter_index.

#include <optional>
#include <string>

#include "config/env_config.h"
#include "logutil/logging.h"
#include "net/route_values.h"
#include "os_utils/run_command.h"

namespace kestrel::net {

// (gateway output, error) of the first route of the address's family with
// a next hop.
os_utils::StatusResult windows_default_gateway(const std::string& address);
// "netsh interface ipv6 add route <route> <active> <gateway>" or
// "route ADD <route> MASK 255.255.255.255 <gateway> metric 1".
std::string windows_add_route_command(const std::string& route, const std::string& active, const std::string& gateway);
// "route DELETE <route>", or for IPv6 "netsh interface ipv6 delete route
// <route> <active>" (nullopt when the ActiveInterface is refused).
std::optional<std::string> windows_del_route_command(const config::EnvConfig& env, const std::string& route,
                                                     const std::string& active);
// Adds (deletes) the network on the interface with "netsh" (IPv6) or
// "route" (IPv4). Adding throws std::invalid_argument for a prefix that is
// no netmask length.
void windows_add_route(const config::EnvConfig& env, const RoutePair& pair, const std::string& interface,
                       const logutil::Logger& logger);
void windows_del_route(const RoutePair& pair, const std::string& interface, const logutil::Logger& logger);
// The Windows interface index of the adapter (trimmed output; "" when there
// is none or the name is refused).
std::string get_wg_adapter_index(const config::EnvConfig& env, const std::string& interface);

}  // namespace kestrel::net
