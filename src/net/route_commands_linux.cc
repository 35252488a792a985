/*
 * Looks up the default route and builds or runs "ip route" commands. Routes through the gateway
 * are returned as text and recognised by ROUTE_PROTOCOL; routes on a tunnel's interface are run
 * here and recognised by their device. Both kinds of deletion pass through listed_for_removal
 * first.
 */
#include "net/route_commands_linux.h"

#include "net/route_reads.h"

namespace kestrel::net {

namespace {

// Under a RouteListing (a status check undoing many connections), a route
// the table does not hold is not removed: false, with a debug line. A
// removal let through makes the listing read the table again.
bool listed_for_removal(const config::EnvConfig& env, const std::string& route, std::optional<int> protocol,
                        const std::optional<std::string>& dev) {
  RouteListing* listing = RouteListing::current();
  // Without a listing every removal is let through, and "ip" itself finds out whether the route
  // exists.
  if (!listing) return true;
  // The caller gives either a protocol or a device. Without a protocol, dev is dereferenced, so it
  // must be set.
  const bool there = protocol ? listing->has_protocol_route(route, *protocol) : listing->has_dev_route(route, *dev);
  if (!there) {
    logutil::debug(logutil::logger_for(env), "No route " + route + (dev ? " on " + *dev : "") + " to remove");
    return false;
  }
  listing->changed();
  return true;
}

}  // namespace

std::string linux_default_interface(std::string_view route) {
  auto found = default_route(route_family(route));
  return found ? found->dev : "";
}

os_utils::StatusResult linux_default_gateway(std::string_view address) {
  bool readable = false;
  auto found = default_route(route_family(address), &readable);
  std::string out;
  std::optional<std::string> err;
  if (found) out = found->gateway;
  // A table that was read but has no default route gives an empty gateway and no error.
  if (!readable) err = "the routing table cannot be read";
  return {out, err};
}

std::string linux_add_route_command(const std::string& route, const std::string& gateway, const std::string& dev) {
  return (is_ipv6(route) ? "ip -6 route add " : "ip route add ") + route + " via " + gateway + " dev " + dev +
         " proto " + std::to_string(ROUTE_PROTOCOL);
}

std::optional<std::string> linux_del_route_command(const config::EnvConfig& env, const std::string& route) {
  if (!listed_for_removal(env, route, ROUTE_PROTOCOL, std::nullopt)) return std::nullopt;
  return (is_ipv6(route) ? "ip -6 route del " : "ip route del ") + route + " proto " + std::to_string(ROUTE_PROTOCOL);
}

void linux_add_route(const config::EnvConfig& env, const RoutePair& pair, const std::string& interface,
                     const logutil::Logger& logger) {
  const std::string network = pair.destination + "/" + pair.prefix;
  // Linux prefers the lower metric, so 50 puts an IPv6 default route ahead of one with the usual
  // 1024. For wg0 the command ends in "::/0 dev wg0 metric 50". Other destinations get no metric.
  std::string metric = pair.destination == "::" ? "metric 50" : "";
  std::string command =
      "ip " + get_ip_flag(env, pair.destination) + " route add " + network + " dev " + interface + " " + metric;
  os_utils::run_failing_on_status(env, command, logger);
}

void linux_del_route(const config::EnvConfig& env, const RoutePair& pair, const std::string& interface,
                     const logutil::Logger& logger) {
  const std::string network = pair.destination + "/" + pair.prefix;
  // Passes no protocol, since linux_add_route sets none; the lookup goes by network and device.
  if (!listed_for_removal(env, network, std::nullopt, interface)) return;
  std::string command =
      (is_ipv6(pair.destination) ? "ip -6 route del " : "ip route del ") + network + " dev " + interface;
  os_utils::run_failing_on_status(env, command, logger);
}

}  // namespace kestrel::net
