#pragma once

// Commands for the host's routing table on Linux (ip), macOS (route) and
// Windows (route, netsh, powershell), and the local default gateway and
// interface: this file chooses the settings' platform, and each platform's
// commands are in net/route_commands_linux.h, net/route_commands_macos.h
// and net/route_commands_windows.h. The route values and checks they share
// are in net/route_values.h.
//
// Destinations, prefixes and interface names are checked before they are
// placed into a command: a route must be an IP network (host bits allowed,
// surrounding blanks trimmed) and an interface name must pass
// os_utils::is_interface_name. A value that fails is logged at info level and
// no command is built or run. Values reported by the host's own tools
// (gateway, default interface, adapter index) are used as they come.

#include <optional>
#include <string>
#include <string_view>

#include "client/props.h"
#include "config/env_config.h"
#include "net/route_values.h"

namespace kestrel::net {

// The interface of the default route: on Linux read from the routing table
// (the first default route of the text's family, "" when there is none),
// on macOS the first line of the query's output; nullopt on Windows.
// Errors of the query are ignored.
std::optional<std::string> get_default_interface(const config::EnvConfig& env, const client::Props& props,
                                                 std::string_view route);

// (gateway, error). Without an address, the current controller endpoint's
// host is used; without one: (nullopt, "get default gateway failed:
// Controller endpoint could not be determined"). On Linux the gateway of
// the first default route of the address's family is read from the
// routing table ("" when there is none or it has no gateway; the error
// when the table cannot be read); macOS and Windows ask their tools.
// Never throws.
GatewayResult get_default_gateway(const config::EnvConfig& env, const client::Props& props,
                                  const std::optional<std::string>& address = std::nullopt);

// The command that adds (deletes) a route text (address with or without a
// /prefix) through the local default gateway; nullopt on an unsupported
// platform or when a value is refused. Windows IPv6 commands use the
// ActiveInterface of props. On Linux both carry "proto <ROUTE_PROTOCOL>"
// (net/route_commands_linux.h), and under a RouteListing (route_reads.h) no
// deletion is built for a route of that mark the table does not hold.
std::optional<std::string> ip_add_route_command(const config::EnvConfig& env, const client::Props& props,
                                                std::string_view route);
std::optional<std::string> ip_del_route_command(const config::EnvConfig& env, const client::Props& props,
                                                std::string_view route);

// Adds the route on the interface. Never throws: any failure is logged at
// info level. `src_address` takes part in no command.
void add_route(const config::EnvConfig& env, const RoutePair& route, const std::string& interface,
               const std::string& src_address = "");

// Deletes the route from the interface. Runner failures reach the caller.
// Under a RouteListing (route_reads.h), on Linux, nothing runs for a route
// the table does not hold on that interface.
void del_route(const config::EnvConfig& env, const RoutePair& route, const std::string& interface);

}  // namespace kestrel::net
