#pragma once

// Interface reset: bring a run's tunnel up again after the supervisor has
// removed its DNS settings and torn it down. For wg-tarnwick runs, fail
// over between the controller endpoints in their fixed order (the
// clientpack's primary endpoint first, then SecondaryEndpoints), with the
// controller exchange either after the bring-up (with ControllerVIP: the
// controller is reached through the tunnel) or before it (without: over
// the public endpoint).

#include <optional>
#include <string>
#include <vector>

#include "runtime/run.h"

namespace kestrel::runtime {

// The wait for a handshake after a bring-up, per platform: at most this
// many pauses of this length in all (handshake_wait_pauses).
inline constexpr int BRING_UP_RETRIES = 5;
inline constexpr int BRING_UP_RETRIES_WINDOWS = 12;
inline constexpr double BRING_UP_PAUSE = 0.8;
// The first pause of that wait: a handshake usually completes within
// milliseconds of the bring-up.
inline constexpr double BRING_UP_FIRST_PAUSE = 0.05;
// The same for the check after a reset.
inline constexpr int RESET_CHECK_RETRIES = 1;
inline constexpr int RESET_CHECK_RETRIES_WINDOWS = 10;
inline constexpr double RESET_CHECK_PAUSE = 1.0;

// The pauses between looks for the first handshake after a bring-up: from
// BRING_UP_FIRST_PAUSE, doubling up to `pause`, then `pause`, adding up to
// retries × pause (the last one takes the rest).
std::vector<double> handshake_wait_pauses(int retries, double pause);

// The endpoints of a failover, in the order they are tried: the retry
// order with every entry naming `failed` (the endpoint the run was
// connected through when the reset was ordered) moved behind the others,
// which keep their order. So the next endpoint is tried before the one that
// just failed, and the primary stays first unless it is the one that
// failed. Unchanged when `failed` is "".
std::vector<std::string> failover_order(const std::vector<std::string>& order, const std::string& failed);

// Resets the run's connection; `interface` is ActiveInterface (nullopt on
// macOS before the interface is known). ConnectionStatus is "" afterwards;
// the next healthy cycle makes it "up".
//
// wg-tarnwick: empties the routes file, then tries the endpoints in the
// failover order (the one the run was connected through last goes last)
// until one connects: rewrites the configuration file for it; with
// ControllerVIP brings the interface up, routes the controller endpoints
// through the local gateway (a failure ends the reset with false) and asks
// the controller; without ControllerVIP asks the controller first and
// brings the interface up once it accepted. A pending browser login
// counts as connected. Each refused attempt records "connecting", each
// accepted one "connected" (with pid and last_connect). The accepted
// pre-shared key is written into the configuration file. The attempts end
// early when the run is being stopped.
// wg-native: rewrites the configuration file, cycles the interface and
// applies the clientpack's DNS.
//
// Both: the interface details are read once more; for wg-native the reset
// waits for a handshake there as a bring-up does (handshake_wait_pauses),
// and one that shows records "connected" (with pid and last_connect). An
// interface that does not exist (a login still pending) or is up without a
// handshake yet is left to the next cycle; any other error throws
// ClientException("Failed to get interface details after up: <error>").
//
// true when the interface came up or a login is pending; false when no
// endpoint connected, the controller routes failed or the native bring-up
// failed. Errors of wg-quick down and of the controller exchange propagate.
bool reset_interface(Run& run, const std::optional<std::string>& interface);

// Brings ActiveInterface up from the configuration file and waits for a
// handshake (looking again after each of handshake_wait_pauses). true on
// success; false when the interface showed no handshake within the wait
// (or none was found, or the run is being stopped); nullopt when wg-quick
// reported an error (the interface is then brought down again).
std::optional<bool> start_wg_interface(Run& run, const std::optional<std::string>& interface,
                                       const std::string& endpoint);

}  // namespace kestrel::runtime
