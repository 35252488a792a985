#pragma once

// RouteManager: applies the controller's announced route list to the host.
// It compares the list with the one applied last (kept in props under
// "previous_api_routes"), deletes the routes that disappeared, adds the new
// ones on the tunnel interface and sets the peer's allowed IPs to the
// clientpack's AllowedIPs plus every announced network.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/props.h"
#include "config/env_config.h"
#include "logutil/logging.h"
#include "os_utils/ip_network.h"

namespace kestrel::routing_agent {

// The tunnel interface as the route listener found it; filled by the
// listener and shared with its manager.
struct InterfaceInfo {
  std::string name;  // the WireGuard interface (ActiveInterface)
  std::string addr;  // its IPv4 address
  std::string indx;  // Windows: interface index from netsh, as text
};

// One announced route: an IPv4 network (host bits cleared) and the
// controller that announced it. The same network from another controller is
// a different route.
struct ListenerRoute {
  os_utils::IpNetwork network;
  os_utils::IpAddress gateway;

  // "address/prefix".
  std::string network_text() const { return network.str(); }
  auto operator<=>(const ListenerRoute&) const = default;
};

// props key holding the routes applied by the last update: a list of
// ["<address>/<prefix>", "<gateway>"] pairs.
inline constexpr const char* PREVIOUS_API_ROUTES = "previous_api_routes";

// The routes recorded under previous_api_routes; entries that do not read
// back as routes are skipped.
std::vector<ListenerRoute> recorded_routes(const client::Props& props);
Record routes_record(const std::vector<ListenerRoute>& routes);

class RouteManager {
 public:
  // Logs debug "RouteManager initialized for interface <record>". `env`
  // and `props` must outlive the manager.
  RouteManager(std::shared_ptr<const InterfaceInfo> interface, const config::EnvConfig& env,
               client::Props& props);

  // Deletes recorded routes missing from `routes`, adds the new ones, sets
  // the allowed IPs (always) and records the new set in props. A route that
  // covers a controller endpoint or the local gateway (route_guard.h) is
  // left out of the new set, with a warning.
  void update_routes(const std::vector<ListenerRoute>& routes, const config::EnvConfig& env,
                     client::Props& props);

  // Adds or deletes one route on the interface; a failing command is
  // logged at error level ("Error executing command: ...") and otherwise
  // ignored. On Linux and macOS the commands go through `sudo` unless the
  // process is administrator already (hosts without sudo would otherwise
  // fail every route command). On Windows a route is not added while the
  // interface index is unknown (logged at error level).
  void add_route(const ListenerRoute& route);
  void delete_route(const ListenerRoute& route);

  // Runs `<wg> set <name> peer <PublicKey> allowed-ips "<AllowedIPs>, <net>..."`
  // and returns its standard output. The interface name, the public key
  // and every AllowedIPs entry are checked first; a value that fails is
  // logged at info level, nothing runs and "" is returned.
  std::string wg_allowed_ips(const config::EnvConfig& env, const std::optional<std::vector<ListenerRoute>>& routes,
                             const client::Props& props);

  const InterfaceInfo& interface() const { return *interface_; }

 private:
  void run_route_command(const std::vector<std::string>& args);
  // The command, with "sudo" in front unless the process is administrator.
  std::vector<std::string> elevated(std::vector<std::string> args) const;

  std::shared_ptr<const InterfaceInfo> interface_;
  const config::EnvConfig& env_;
  client::Props& props_;
  logutil::Logger logger_;
  std::string platform_;
  bool admin_;
};

}  // namespace kestrel::routing_agent
