#pragma once

// Reading the overlay API's plain-text route listing: a YAML sequence of
// [address, mask] pairs, the mask a prefix length or a dotted netmask.

#include <optional>
#include <string>
#include <vector>

#include "logutil/logging.h"
#include "routing_agent/route_manager.h"

namespace kestrel::routing_agent {

// The listing nests collections two deep at most: the list and its pairs.
inline constexpr int LISTING_MAX_DEPTH = 2;

// The routes of the listing in its order, each with server_address as
// gateway, or nullopt when the body cannot be used as a listing at all.
//
// The body must be one YAML document whose top level is a sequence. A body
// that is not YAML (anywhere in it), that is empty, holds more than one
// document, has another kind of top level, or nests collections deeper than
// LISTING_MAX_DEPTH gives nullopt after logging error
// "Error parsing response: <reason>"; reading stops at the first collection
// nested too deep, so a deeply nested body costs no time.
//
// Items that are not two-element sequences are skipped, and so are items
// whose address is IPv6. The mask is a prefix length or a dotted IPv4 mask
// (netmask or host mask); host bits are cleared. At the first item whose
// address or mask is invalid (or when server_address is not an IPv4
// address) it logs error "Error parsing response: <reason>" and gives
// nullopt: a listing with any bad item is unusable as a whole, so that the
// routes after the bad item are not taken for withdrawn.
std::optional<std::vector<ListenerRoute>> parse_route_listing(const std::string& body,
                                                              const std::string& server_address,
                                                              const logutil::Logger& logger);

// parse_route_listing() with an unusable body read as no routes.
std::vector<ListenerRoute> parse_routes(const std::string& body, const std::string& server_address,
                                        const logutil::Logger& logger);

}  // namespace kestrel::routing_agent
