#pragma once

// The Linux side of the route commands (net/route_commands.h): the default
// route read from the routing table (net/route_reads.h), and "ip route"
// command lines. Values are checked by the caller.

#include <optional>
#include <string>
#include <string_view>

#include "config/env_config.h"
#include "logutil/logging.h"
#include "net/route_values.h"
#include "os_utils/run_command.h"

namespace kestrel::net {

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

// The device of the first default route of the text's family ("" when
// there is none).
std::string linux_default_interface(std::string_view route);
// (gateway, error) of the first default route of the address's family:
// "" when there is none or it has no gateway; the error when the table
// cannot be read.
os_utils::StatusResult linux_default_gateway(std::string_view address);
// "ip [-6] route add <route> via <gateway> dev <dev> proto <ROUTE_PROTOCOL>".
std::string linux_add_route_command(const std::string& route, const std::string& gateway, const std::string& dev);
// "ip [-6] route del <route> proto <ROUTE_PROTOCOL>"; nullopt when a
// RouteListing shows the table does not hold it.
std::optional<std::string> linux_del_route_command(const config::EnvConfig& env, const std::string& route);
// Adds (deletes) the network on the interface with "ip [-6] route".
void linux_add_route(const config::EnvConfig& env, const RoutePair& pair, const std::string& interface,
                     const logutil::Logger& logger);
void linux_del_route(const config::EnvConfig& env, const RoutePair& pair, const std::string& interface,
                     const logutil::Logger& logger);

}  // namespace kestrel::net
