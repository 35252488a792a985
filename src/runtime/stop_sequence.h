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

#include "client/props.h"
#include "config/env_config.h"

namespace kestrel::runtime {

// Unless the WireGuard tools report ActiveInterface down (no ActiveInterface
// counts as down): "Stopping connection <name>", DNS removal, then
// teardown_connection. Then disconnect, always.
void exit_handler(config::EnvConfig& env, client::Props& props);

// Nothing (nullopt) without ActiveInterface. Otherwise removes every route
// of the connection, for wg-tarnwick stops route polling and tells the
// controller (errors of this step are reported and teardown goes on), and
// brings the interface down, retrying once (the second failure throws).
// true when the interface is down afterwards; false (with an error line)
// when it is still up.
std::optional<bool> teardown_connection(config::EnvConfig& env, client::Props& props);

// The final data-file update (the settings' state_file, else props'; a
// file that no longer exists is left alone): status "disconnected",
// last_disconnect now (UTC), and pid, runtime, token, openid,
// refresh_token (on macOS also interface) removed. Then the hosts-file
// entry is removed.
void disconnect(config::EnvConfig& env, client::Props& props);

}  // namespace kestrel::runtime
