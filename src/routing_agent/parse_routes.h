#pragma once

// Reading the overlay API's plain-text route listing: a YAML sequence of
// [address, mask] pairs, the mask a prefix length or a dotted netmask.

#include <string>
#include <vector>

#include "logutil/logging.h"
#include "routing_agent/route_manager.h"

namespace kestrel::routing_agent {

// The routes of the listing in its order, each with server_address as
// gateway. Items that are not two-element sequences are skipped, and so are
// items whose address is IPv6. A body that is not YAML, or whose top level is
// not a sequence, gives no routes; an empty body gives none silently. At the
// The mask is a prefix length or a dotted IPv4 mask (netmask or host mask),
// host bits are cleared. At the first item whose address or mask is invalid (or when server_address is
// not an IPv4 address) it logs error "Error parsing response: <reason>" and
// returns the routes read before that item.
std::vector<ListenerRoute> parse_routes(const std::string& body, const std::string& server_address,
                                       const logutil::Logger& logger);

}  // namespace kestrel::routing_agent
