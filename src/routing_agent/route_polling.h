#pragma once

// Route polling: keeping a connection's routes and its peer's allowed IPs in
// step with the controller's connected subnets, by one of two mechanisms:
//
//   the route listener (RoutingAgent), for controllers of version 6.7 and
//   later: it fetches when the controller announces a change;
//   the route fetcher, for older controllers or when the clientpack asks for
//   it (RoutePolling "V1_RoutePolling"): a thread that fetches every
//   RoutePollingInterval seconds and records what it applied in the
//   connection's routes file.
//
// Registration: props holds `route_fetch_thread` while a fetcher is
// registered and `routing_agent` while a listener is; the workers themselves
// are attachments of props under the same names (client::PropsAttachment),
// owned by the run and joined at the latest when props goes. The fetcher
// ends by itself at its next cycle once its registration is removed or
// replaced.
//
// Threads: a worker's stop signal is a child of the calling thread's signal
// at start (os_utils::current_stop(): the run's, on the supervisor thread),
// so ending the run stops it; stopping a worker takes about one second at
// most (a fetch in progress is aborted). Workers copy the settings.
// REQUIRES: the calling thread's stop signal outlives the workers started
// under it (stop_route_polling, or the end of props, comes first).
//
// These operations may be called from any thread of the run; they are
// serialised per props.

#include <optional>
#include <string>
#include <vector>

#include "client/props.h"
#include "config/env_config.h"
#include "net/route_commands.h"

namespace kestrel::routing_agent {

// props keys (and attachment names) of the two mechanisms.
inline constexpr const char* ROUTE_FETCH_THREAD = "route_fetch_thread";
inline constexpr const char* ROUTING_AGENT = "routing_agent";
// The RoutePolling value that forces the fetcher.
inline constexpr const char* V1_ROUTE_POLLING = "V1_RoutePolling";
// props key naming the interface the listener found without an IPv4 address
// to listen on; while it names ActiveInterface, the fetcher is used instead.
inline constexpr const char* ROUTE_LISTENER_UNAVAILABLE = "route_listener_unavailable";

// True when props holds `meshgate_version`, RoutePolling is not
// "V1_RoutePolling", and the version begins with major.minor.patch
// (decimal; anything may follow) at 6.7 or later.
bool supports_route_listener(const client::Props& props);

// The mechanism used: the listener when supports_route_listener and the
// listener has not found ActiveInterface without an IPv4 address before
// (ROUTE_LISTENER_UNAVAILABLE); else the fetcher.
bool route_listener_chosen(const client::Props& props);

// Runs check_route_polling, then for the chosen mechanism:
//   listener, none registered: creates one (debug "Starting routes
//     listener"), registers it, lets it fetch once from get_current_vip in
//     this thread, then starts it. Failures to gather the interface
//     information or to set up its sockets are thrown to the caller (the
//     listener stays registered). An interface without an IPv4 address
//     (an IPv6-only overlay) cannot carry the announcements: warning "No
//     IPv4 address on <interface> to listen for route announcements;
//     fetching routes instead", ROUTE_LISTENER_UNAVAILABLE is set to the
//     interface and the fetcher is started as below;
//   listener registered: restarts it (debug "Resetting routes listener");
//   fetcher, none registered: starts one (debug "Starting routes fetcher");
//   fetcher registered: nothing.
void start_route_polling(config::EnvConfig& env, client::Props& props);

// Stops whichever mechanism is registered, waits for its thread, and
// removes its registration. Nothing of route polling runs afterwards.
void stop_route_polling(config::EnvConfig& env, client::Props& props);

// Stops and removes the mechanism that is not chosen (any more).
void check_route_polling(config::EnvConfig& env, client::Props& props);

// Whether a live fetcher or listener is registered.
bool route_fetcher_registered(const client::Props& props);
bool route_listener_registered(const client::Props& props);

// One cycle of the fetcher registered as `registration`: false (and
// nothing done) when props no longer names that registration; otherwise
// update_routes with routes_file, ControllerVIP, ActiveInterface,
// ClientpackId and Address from props, then true.
bool route_fetch_timer_function(const config::EnvConfig& env, client::Props& props, const std::string& registration);

// The pause between two fetches: RoutePollingInterval of props, 30 seconds
// when it is missing or not positive.
double route_polling_interval(const client::Props& props);

// One fetch-and-apply step. Nothing unless ConnectionStatus is "up". The
// listing is fetched first; when it gives none, or the calling thread is
// being stopped, nothing changes. Routes of the listing that cover a
// controller endpoint or the local gateway (route_guard.h) are dropped from
// it with a warning. Then, holding the routes file's lock (so
// that clear_routes_file and delete_dynamic_routes wait): the previous
// pairs are read from it (malformed lines skipped with a warning); when the
// lists differ, info "Route change detected. Add=<pairs> Del=<pairs>", the
// allowed IPs are set to the whole fetched list, new routes are added (with
// the overlay address before any "/" as source) and vanished ones deleted,
// each that passes the route check; finally the fetched list is written to
// the file. A routes file that cannot be opened or read changes nothing
// (warning): routes that could not be recorded could not be removed later.
void update_routes(const config::EnvConfig& env, client::Props& props, const std::string& routes_file,
                   const std::string& controller, const std::string& interface, const std::string& clientpack_id,
                   const std::string& overlay_address);

// The controller's connected subnets (the JSON request with `cp`), each
// netmask turned into a prefix length and validated with its address;
// sorted by address text, then prefix. nullopt on any failure (no answer,
// a status other than 200, a body without a list of [address, netmask]
// pairs, one bad entry), logged at debug level. Without a timeout the
// controller call timeout applies.
std::optional<std::vector<net::RoutePair>> desc_connected_subnets(const config::EnvConfig& env,
                                                                  const client::Props& props,
                                                                  const std::string& controller,
                                                                  const std::string& clientpack_id,
                                                                  std::optional<double> timeout = std::nullopt);

// Sets the peer's allowed IPs to the clientpack's AllowedIPs plus the given
// routes: `<WG_PATH> set <ActiveInterface> peer <PublicKey> allowed-ips
// "<AllowedIPs>, <address>/<prefix>..."`, through the shell on Linux and
// macOS, as the one argument of powershell on Windows. The interface name,
// the public key, every AllowedIPs entry and every route are checked first;
// when one fails, info "Allowed IPs not set: ..." and nothing runs (""
// returned). Returns the command's standard output; its failure is not
// reported.
std::string wg_allowed_ips(const config::EnvConfig& env, const std::optional<std::vector<net::RoutePair>>& routes,
                           const client::Props& props);

}  // namespace kestrel::routing_agent
