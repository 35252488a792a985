#pragma once

// The routes a wg-tarnwick connection installs besides the controller's
// announced routes:
//
// - tunnel routes: in tunnel-all-traffic mode the two halves of the IPv4
//   space (and ::/0 when the controller endpoint is IPv6) go into the
//   WireGuard interface, and the peer's allowed IPs are widened to match;
// - controller endpoint routes: a host route per controller endpoint through
//   the local default gateway, keeping the tunnel's own traffic off it;
// - local routes: the clientpack's LocalRoutes through the local default
//   gateway.
//
// Nothing is remembered: every removal recomputes its set from props.
//
// Values from the clientpack or the controller are checked before a command
// is composed: ActiveInterface must be an interface name, PublicKey a
// WireGuard key, every AllowedIPs entry an IP network, and the overlay
// address used as a Windows next hop an IP address (route texts are checked
// by the command builders of net/route_commands.h). A refused value is
// logged at info level and only the command it would have gone into is
// skipped; the other steps go on.
//
// No lock is taken: each operation is a sequence of independent outside
// commands and props is only read. The operations may run on the
// supervisor and the gateway monitor thread of one run at the same time.

#include <optional>
#include <string>

#include "client/props.h"
#include "config/env_config.h"
#include "logutil/logging.h"

namespace kestrel::net {

// "0.0.0.0/1, 128.0.0.0/1, " followed by AllowedIPs; when the endpoint is
// IPv6 and the text holds no "::/0", "::/0," in front.
std::string tunnel_allowed_ips(const client::Props& props);

// In tunnel-all-traffic mode and once ActiveInterface is known: logs
// "Tunnel all traffic to <iface>" at info, adds 128.0.0.0/1, 0.0.0.0/1 (and
// ::/0 for an IPv6 endpoint) on the interface and widens the peer's allowed
// IPs with `wg set`. Results of the commands are ignored. A null logger
// means the connection logger of env.
void add_tunnel_routes(const config::EnvConfig& env, const client::Props& props,
                       const logutil::Logger& logger = nullptr);

// In tunnel-all-traffic mode: removes the two IPv4 halves (on Windows every
// 0.0.0.0/0, 0.0.0.0/1 and 128.0.0.0/1 route of the interface and every
// route whose next hop is the overlay address) and puts the peer's allowed
// IPs back to AllowedIPs. On Linux and macOS a failure of the route removal
// reaches the caller; on Windows it is logged at debug and the allowed IPs
// are reset anyway.
void delete_tunnel_routes(const config::EnvConfig& env, const client::Props& props);

// Routes every controller endpoint (the current one first, then
// SecondaryEndpoints, without repeats) as a host route through the local
// default gateway: the old route is deleted first, then the new one added.
// `gateway` is only the one named in the log (the command builder asks the
// host again); without it the default gateway of the endpoint's family is
// looked up: a failed query (an error, or no answer at all) ends the
// operation with its error text, while an empty answer (the host has no
// default route) means no endpoint route is needed and the operation ends
// with success (debug line). Returns nullopt on success, else the error
// text: the failed query, or the first addition that failed other than
// with "exists" (the remaining endpoints are then left alone). An
// endpoint name that cannot be resolved throws os_utils::ResolveError.
// On success with a gateway, props `local_gateway` says which: the gateway
// monitor follows it from there.
std::optional<std::string> add_controller_routes(const config::EnvConfig& env, client::Props& props,
                                                 const std::optional<std::string>& gateway = std::nullopt);

// Deletes the host route of every controller endpoint (by its bare
// address). An endpoint name that cannot be resolved throws
// os_utils::ResolveError.
void delete_endpoint_routes(const config::EnvConfig& env, const client::Props& props);

// Routes every LocalRoutes entry through the local default gateway; results
// are ignored (on macOS they are logged at debug). A null logger means the
// connection logger of env.
void add_local_routes(const config::EnvConfig& env, const client::Props& props,
                      const logutil::Logger& logger = nullptr);

// Deletes every LocalRoutes entry's route.
void delete_local_routes(const config::EnvConfig& env, const client::Props& props);

// Teardown: removes the announced (dynamic) routes, the local routes, the
// endpoint routes and the tunnel routes, in this order, each step guarded so
// that its failure (logged at error) never stops the next one.
void delete_all_routes(const config::EnvConfig& env, const client::Props& props);

}  // namespace kestrel::net
