#pragma once

// Commands for the host's routing table on Linux (ip), macOS (route) and
// Windows (route, netsh, powershell), the local default gateway and
// interface, and the small address operations the route code shares.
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
#include <utility>

#include "client/props.h"
#include "config/env_config.h"

namespace kestrel::net {

// A destination and its prefix length ("10.1.0.0", "16"). `numeric_prefix`
// only changes how the pair is written in log lines:
// ('10.1.0.0', 16) instead of ('10.1.0.0', '16').
struct RoutePair {
  std::string destination;
  std::string prefix;
  bool numeric_prefix = false;

  RoutePair(std::string dest, std::string pre) : destination(std::move(dest)), prefix(std::move(pre)) {}
  RoutePair(std::string dest, int pre)
      : destination(std::move(dest)), prefix(std::to_string(pre)), numeric_prefix(true) {}

  // "('<destination>', '<prefix>')" or "('<destination>', <prefix>)".
  std::string str() const;
};

// IPv6 when not empty and containing more than one ':' (so a host:port
// text is IPv4).
bool is_ipv6(std::string_view address);

// By whether the text contains any ':': Linux "-6" or "", macOS "-inet6" or
// "-net", Windows "".
std::string get_ip_flag(const config::EnvConfig& env, std::string_view route);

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
using GatewayResult = std::pair<std::optional<std::string>, std::optional<std::string>>;
GatewayResult get_default_gateway(const config::EnvConfig& env, const client::Props& props,
                                  const std::optional<std::string>& address = std::nullopt);

// The route protocol number that marks, on Linux, the routes kestrel adds
// through the local default gateway (`ip route add ... proto 183`), so that
// removing them (`ip route del <route> proto 183`) never removes a route of
// the host or of another program for the same prefix. 183 (0xb7) is listed
// in no /etc/iproute2/rt_protos of the distributions and is not one of the
// kernel's own numbers (0 to 4) nor of a routing daemon's.
//
// Such a route is only ever added beside the host's routes, never in place
// of one: `ip route add` refuses ("File exists") a route with the same
// prefix and metric, so a host route for the prefix either stays
// untouched (same metric: kestrel's add fails and the host's route keeps
// carrying the traffic) or stays beside kestrel's (another metric: kestrel's,
// with the default metric, is preferred while it exists) and carries the
// traffic again once kestrel's is removed. Nothing is ever replaced, so
// nothing needs putting back.
//
// macOS and Windows have no such mark: their commands are the plain ones.
inline constexpr int ROUTE_PROTOCOL = 183;

// The command that adds (deletes) a route text (address with or without a
// /prefix) through the local default gateway; nullopt on an unsupported
// platform or when a value is refused. Windows IPv6 commands use the
// ActiveInterface of props. On Linux both carry "proto <ROUTE_PROTOCOL>",
// and under a RouteListing (route_reads.h) no deletion is built for a route
// of that mark the table does not hold.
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

// The Windows interface index of the adapter (trimmed output; "" when there
// is none or the name is refused).
std::string get_wg_adapter_index(const config::EnvConfig& env, const std::string& interface);

// "a.b.c.d/n" -> the dotted IPv4 netmask of n ("0.0.0.0/0" -> "0.0.0.0").
// Throws std::invalid_argument when n is not a whole number from 0 to 32.
std::string cidr_to_netmask(std::string_view cidr);

// Number of 1 bits of a dotted (IPv4) or IPv6 netmask. Throws
// std::invalid_argument("Failed to convert netmask '<m>' to CIDR: <e>").
int netmask_to_cidr(std::string_view netmask);

// Throws std::invalid_argument unless "<host>/<mask>" is an IP network
// (host bits allowed).
void validate_route(std::string_view host, std::string_view mask);

// Whether the route is an IP network (host bits allowed; a bare address is
// a full-length network). On failure logs info
// "Route format check failed: <route> <time>".
bool is_valid_ip_route(std::string_view route, const config::EnvConfig& env);
bool is_valid_ip_route(const RoutePair& route, const config::EnvConfig& env);

// Local time as "Mon Jan  5 12:00:00 2025".
std::string ctime_now();

}  // namespace kestrel::net
