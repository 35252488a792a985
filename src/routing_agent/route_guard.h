#pragma once

// Routes from the controller must never capture the way to the controller:
// a route over the tunnel that covers a controller endpoint or the local
// gateway would send the tunnel's own packets into the tunnel (the default
// route in two halves, 0.0.0.0/1 and 128.0.0.0/1, does; so does the half of
// the local network that holds the gateway). Both route updaters (the
// fetcher and the listener's route manager) skip such routes with a warning
// and apply the rest.

#include <optional>
#include <vector>

#include "client/props.h"
#include "config/env_config.h"
#include "logutil/logging.h"
#include "os_utils/ip_network.h"

namespace kestrel::routing_agent {

// The addresses the tunnel's own traffic goes to outside the tunnel: every
// controller endpoint host (names resolved through os_utils::resolve_ip; one
// that cannot be resolved is left out, logged at debug) and the local
// gateway: as the gateway monitor keeps it in props (`local_gateway`), or,
// before the monitor's first reading (the first listing is applied as soon
// as the connection is up), as net::get_default_gateway finds it now.
std::vector<os_utils::IpAddress> underlay_addresses(const config::EnvConfig& env, const client::Props& props,
                                                    const logutil::Logger& logger);

// Whether `network` holds `address` (same family, same leading prefix bits).
bool network_covers(const os_utils::IpNetwork& network, const os_utils::IpAddress& address);

// The first of `addresses` that `network` holds, or nullopt.
std::optional<os_utils::IpAddress> captured_address(const os_utils::IpNetwork& network,
                                                    const std::vector<os_utils::IpAddress>& addresses);

// Logs warning "Route <network> skipped: it covers <address>, the way to the
// controller outside the tunnel".
void warn_capturing_route(const logutil::Logger& logger, const os_utils::IpNetwork& network,
                          const os_utils::IpAddress& address);

}  // namespace kestrel::routing_agent
