#pragma once

// Handshake monitoring: whether a run's tunnel is healthy, from the age of
// the latest WireGuard handshake (as `wg show` prints it), the time of the
// latest handshake and the run's handshake cache, and for wg-tarnwick runs
// the controller.
//
// Every interface name passes os_utils::is_interface_name before it is put
// into a command; a name that fails is refused with ClientException and
// nothing runs.

#include <optional>
#include <string>
#include <string_view>

#include "config/env_config.h"
#include "runtime/run.h"

namespace kestrel::runtime {

inline constexpr const char* PERMISSION_MESSAGE =
    "Invalid permissions for client. Cannot query OS interfaces. Requires root/admin permissions.";

// The health decision of one supervision cycle; true when the connection
// must be reset. In order:
//   no ActiveInterface: status "connecting"; true;
//   the interface is not up: ConnectionStatus "", status "connecting"; true;
//   wg-tarnwick and neither the handshake age is within the timeout nor the
//     controller answers its ping: ConnectionStatus ""; true;
//   wg-native without any handshake yet (latest handshake 0): not up; a
//     connection that was up becomes ConnectionStatus "", status
//     "connecting"; false (no reset);
//   wg-tarnwick and the latest handshake is more than the timeout newer than
//     the cache: the controller is asked again (wg_connect): 401 (a login is
//     pending) answers false and changes nothing; no answer answers true;
//   otherwise healthy: the cache takes the latest handshake, ConnectionStatus
//     becomes "up" (on entering it: "Connection up on <iface>", route
//     polling starts when do_route_polling, status "connected" with pid and
//     last_connect), the hosts-file entry is removed; false.
// Throws ClientException for the permission failures of the handshake
// queries and for errors of the controller exchange.
bool needs_interface_reset(Run& run, long long handshake_timeout);

// The latest handshake time of the interface's first peer (seconds since
// the epoch), 0 when there is none. Linux: read from the interface itself
// (the peer `wg show <iface> latest-handshakes` lists first); macOS: "<wg>
// show <iface> latest-handshakes | head -n1 | awk '{print $2;}'" through
// the shell;
// Windows: the query through PowerShell, then the text after the first "="
// of its first line (after the peer's key) by a second PowerShell step.
// Throws ClientException with PERMISSION_MESSAGE when the query's error
// mentions permission, and when the output is not a whole number.
long long get_last_handshake(config::EnvConfig& env, const std::string& interface);

// Whether the handshake age that "<wg> show <iface>" prints after "latest
// handshake:" is at most `timeout` seconds (on Linux the text is read from
// the interface itself). No such line, an age that
// cannot be read, or a zero age: false. Throws ClientException with
// PERMISSION_MESSAGE when the query's error mentions permission.
bool is_handshake_within_range(config::EnvConfig& env, const std::string& interface, long long timeout);

// The handshake age in seconds. "now" (any letter case, blanks around it
// ignored) is 1 second. Otherwise, at the start of the text, one or more
// parts "<digits> <unit>" (unit day, hour, minute or second, each
// optionally with "s"), in that order and each at most once, separated by
// "," and any blanks, and followed by " ago"; what follows is not looked
// at. Anything else (a year part, for example): nullopt.
std::optional<long long> parse_time_duration(std::string_view text);

// macOS: the interface that holds props' overlay_ip (found with 5 retries
// 0.5 seconds apart), stored as ActiveInterface and recorded in the data
// file; nullopt when none was found. Failures of the search propagate; a
// name that is no interface name is refused with ClientException.
std::optional<std::string> find_and_update_interface_by_overlay_ip(Run& run);

}  // namespace kestrel::runtime
