#pragma once

// The controller call timeout: one value for the whole process. Validation
// of a clientpack with an APItimeout replaces it for every connection of the
// process (the clientpack validated last wins).

namespace kestrel::client {

// Seconds; LibConfig::DEFAULT_CONNECT_TIMEOUT until a clientpack sets it.
// Never below MIN_CONTROLLER_TIMEOUT: a controller call never waits
// without limit (a zero would mean "none" to the HTTP library).
inline constexpr int MIN_CONTROLLER_TIMEOUT = 1;
int controller_timeout();
// Values below MIN_CONTROLLER_TIMEOUT are stored as MIN_CONTROLLER_TIMEOUT.
void set_controller_timeout(int seconds);

}  // namespace kestrel::client
