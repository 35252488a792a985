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

#include "runtime/run.h"

namespace kestrel::runtime {

// Attempts per platform when waiting for a handshake after a bring-up, and
// their pause.
inline constexpr int BRING_UP_RETRIES = 5;
inline constexpr int BRING_UP_RETRIES_WINDOWS = 12;
inline constexpr double BRING_UP_PAUSE = 0.8;
// The same for the check after a reset.
inline constexpr int RESET_CHECK_RETRIES = 1;
inline constexpr int RESET_CHECK_RETRIES_WINDOWS = 10;
inline constexpr double RESET_CHECK_PAUSE = 1.0;

// Resets the run's connection; `interface` is ActiveInterface (nullopt on
// macOS before the interface is known). ConnectionStatus is "" afterwards;
// the next healthy cycle makes it "up".
//
// wg-tarnwick: empties the routes file, then tries the endpoints in order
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
// Both: the interface details are read once more. An interface that does
// not exist (a login still pending) or is up without a handshake yet is
// left to the next cycle; any other error throws ClientException("Failed
// to get interface details after up: <error>").
//
// true when the interface came up or a login is pending; false when no
// endpoint connected, the controller routes failed or the native bring-up
// failed. Errors of wg-quick down and of the controller exchange propagate.
bool reset_interface(Run& run, const std::optional<std::string>& interface);

// Brings ActiveInterface up from the configuration file and waits for a
// handshake. true on success; false when the interface showed no handshake
// within the retries (or none was found); nullopt when wg-quick reported an
// error (the interface is then brought down again).
std::optional<bool> start_wg_interface(Run& run, const std::optional<std::string>& interface,
                                       const std::string& endpoint);

}  // namespace kestrel::runtime
