/*
 * Finds out whether a route would swallow the traffic that must reach the controller outside the
 * tunnel. underlay_addresses gathers the endpoint addresses and the local gateway,
 * captured_address looks for the first of them inside a given network, and warn_capturing_route
 * logs the hit. Nothing here changes a route; leaving it out is up to the caller.
 */
#include "routing_agent/route_guard.h"

#include <algorithm>

#include "client/endpoints.h"
#include "net/route_commands.h"
#include "os_utils/process.h"

namespace kestrel::routing_agent {

namespace {

// The local gateway: the monitor's reading, else the host's default gateway
// toward the controller endpoint now.
std::string local_gateway(const config::EnvConfig& env, const client::Props& props) {
  // A recorded value wins even when it is empty; the host is asked only if the key is absent.
  if (props.contains("local_gateway")) return props.text("local_gateway");
  return net::get_default_gateway(env, props).first.value_or("");
}

}  // namespace

std::vector<os_utils::IpAddress> underlay_addresses(const config::EnvConfig& env, const client::Props& props,
                                                    const logutil::Logger& logger) {
  std::vector<os_utils::IpAddress> out;
  auto add = [&out](const os_utils::IpAddress& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const std::string& host : client::get_secondary_endpoints_props(props)) {
    std::string bare = host;
    // "[fd00::1]" becomes "fd00::1", the form the address parser reads; a bare "[]" is left as it
    // is.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    auto address = os_utils::parse_ip_address(bare);
    if (!address) {
      try {
        address = os_utils::parse_ip_address(os_utils::resolve_ip(bare));
      } catch (const std::exception& e) {
        // A failed lookup costs only this endpoint: the others and the gateway are still
        // collected, but routes are not checked against the missing address.
        logutil::debug(logger, "Controller endpoint " + bare + " not resolved for the route check: " + e.what());
      }
    }
    if (address) add(*address);
  }
  // Added last, so captured_address names an endpoint before the gateway when a network covers
  // both. An empty or unreadable gateway is left out.
  if (auto gateway = os_utils::parse_ip_address(local_gateway(env, props))) add(*gateway);
  return out;
}

bool network_covers(const os_utils::IpNetwork& network, const os_utils::IpAddress& address) {
  if (network.family() != address.family) return false;
  const os_utils::IpAddress mask = network.netmask();
  for (size_t i = 0; i < mask.bytes.size(); ++i) {
    if ((network.address.bytes[i] & mask.bytes[i]) != (address.bytes[i] & mask.bytes[i])) return false;
  }
  return true;
}

std::optional<os_utils::IpAddress> captured_address(const os_utils::IpNetwork& network,
                                                    const std::vector<os_utils::IpAddress>& addresses) {
  for (const auto& a : addresses) {
    if (network_covers(network, a)) return a;
  }
  return std::nullopt;
}

void warn_capturing_route(const logutil::Logger& logger, const os_utils::IpNetwork& network,
                          const os_utils::IpAddress& address) {
  logutil::warning(logger, "Route " + network.masked().str() + " skipped: it covers " + address.str() +
                               ", the way to the controller outside the tunnel");
}

}  // namespace kestrel::routing_agent
