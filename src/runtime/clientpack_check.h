#pragma once

// The runtime's check of a clientpack's properties, also made before a
// connection is saved so that a clientpack the runtime would refuse is
// refused at once.

#include <optional>
#include <string>
#include <vector>

#include "client/props.h"
#include "files/record.h"

namespace kestrel::runtime {

// The rendering of message lists in the start failures: "[", each message
// in single quotes (double quotes when it holds a single quote), separated
// by ", ", "]".
std::string message_list(const std::vector<std::string>& messages);

// The start failures of a clientpack whose properties are refused.
inline constexpr const char* TARNWICK_PROBLEMS = "Problems were found starting up wireguard client: %s";
inline constexpr const char* NATIVE_PROBLEMS = "Problems were found starting up native wireguard: %s";

// The start failure for the result of client::validate_clientpack on these
// props: for wg-tarnwick every message (TARNWICK_PROBLEMS), for wg-native
// the native ones (NATIVE_PROBLEMS); nullopt when the run may go on.
std::optional<std::string> validation_failure(const Record& problems, const client::Props& props);

// Reads the clientpack and validates it for a connection of `type`, as
// run_client does, without logging and without changing the process-wide
// controller call timeout. The start failure, or nullopt when valid.
// Throws std::system_error when the file cannot be read.
std::optional<std::string> clientpack_failure(const std::string& clientpack, const std::string& type);

// The properties a clientpack of the controller carries in its comment
// lines ("#Key = Value"); a plain WireGuard configuration has none.
inline const std::vector<std::string> CONTROLLER_PROPERTIES = {
    "ControllerVIP", "Secret",     "SecondaryEndpoints", "OpenIdCallbackHost", "TunnelAllTraffic", "RoutePolling",
    "RoutePollingInterval", "HandshakeTimeout", "LocalRoutes", "APItimeout", "StrictDNS"};

// For a clientpack that carries none of CONTROLLER_PROPERTIES: a note that
// it is a plain WireGuard configuration, which as a wg-tarnwick connection
// would keep trying to reach a controller, suggesting `-t wg-native`.
// nullopt when it carries one. Throws std::system_error when the file
// cannot be read.
std::optional<std::string> plain_wireguard_note(const std::string& clientpack);

}  // namespace kestrel::runtime
