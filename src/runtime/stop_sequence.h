#pragma once

// The stop sequence of a connection: undo the host changes of a run (DNS,
// routes, route polling, the controller's record of the client, the
// interface) and write the final state into the connection data file. The
// runtime runs it when the run ends; the launcher runs it as well when it
// stops a connection from another process, with props rebuilt from the
// saved clientpack.
//
// The controller is told goodbye with a call of its own (at most 2
// seconds); callers whose thread's stop signal is requested run this
// under a StopScope without it, so that the call is not abandoned.

#include <optional>
#include <string>
#include <vector>

#include "client/props.h"
#include "config/env_config.h"

namespace kestrel::runtime {

// With an ActiveInterface, whether or not it is still up: "Stopping
// connection <name>" and undo_host_changes. Then disconnect, always.
void exit_handler(config::EnvConfig& env, client::Props& props);

// Nothing (nullopt) without ActiveInterface. Otherwise asks the WireGuard
// tools whether the interface is up, removes the connection's DNS (its
// registry entry, and the snapshot's restore when it was the last tunnel)
// when the registry lists the interface or the journal holds its change,
// and runs teardown_connection. An interface that is already gone
// (brought down by hand, a crashed userspace implementation, a bring-up
// that failed after the routes went in) leaves DNS and routes that outlive
// it, so they are removed all the same. `interface_up`: whether the
// interface is up, when the caller knows it already (it is then not asked
// again).
std::optional<bool> undo_host_changes(config::EnvConfig& env, client::Props& props,
                                      std::optional<bool> interface_up = std::nullopt);

// What of the connection is still on the host, one short text each:
// "interface <name>", "DNS settings of <name>" (the DNS registry lists the
// interface, or the journal holds its change), "route <network>" (on Linux,
// kestrel's routes of its controller endpoints and local routes), and
// "hosts-file entry" (journalled). What cannot be told (a registry,
// journal or interface that cannot be read) counts as left. Empty once
// the connection's host changes are all undone.
// `interface_there`: whether the interface exists, when the caller knows.
std::vector<std::string> host_changes_left(config::EnvConfig& env, client::Props& props,
                                           std::optional<bool> interface_there = std::nullopt);

// Whether a teardown tells the controller goodbye. A stop of a live tunnel
// does; the teardown before an interface reset does not: a reset follows a
// tunnel that is down or a controller that did not answer, so the goodbye
// would only wait out its time-out (through a tunnel not yet up at the
// start of a run, or to the controller that just failed at a failover).
enum class Goodbye { send, skip };

// Nothing (nullopt) without ActiveInterface. Otherwise removes every route
// of the connection and, for wg-tarnwick, stops route polling. Then, only
// when `interface_up`: tells the controller (wg-tarnwick, unless `goodbye`
// is skip; errors of these steps are reported and teardown goes on) and
// brings the interface down, retrying once (the second failure throws).
// true when the interface is down afterwards; false (with an error line)
// when it is still up.
std::optional<bool> teardown_connection(config::EnvConfig& env, client::Props& props, bool interface_up = true,
                                        Goodbye goodbye = Goodbye::send);

// The final data-file update (the settings' state_file, else props'; a
// file that no longer exists is left alone): status "disconnected",
// last_disconnect now (UTC), and pid, runtime, token, openid,
// refresh_token (on macOS also interface) removed. Then the hosts-file
// entry is removed.
void disconnect(config::EnvConfig& env, client::Props& props);

}  // namespace kestrel::runtime
