#pragma once

// The controller call timeout: one value for the whole process. Validation
// of a clientpack with an APItimeout replaces it for every connection of the
// process (the clientpack validated last wins).

namespace kestrel::client {

// Seconds; LibConfig::DEFAULT_CONNECT_TIMEOUT until a clientpack sets it.
int controller_timeout();
void set_controller_timeout(int seconds);

}  // namespace kestrel::client
