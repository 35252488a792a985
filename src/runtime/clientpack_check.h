#pragma once

// The runtime's check of a clientpack's properties, also made before a
// connection is saved so that a clientpack the runtime would refuse is
// refused at once.

#include <optional>
#include <string>

#include "client/props.h"
#include "files/record.h"

namespace kestrel::runtime {

// The start failure for the result of client::validate_clientpack on these
// props: for wg-tarnwick every message (TARNWICK_PROBLEMS), for wg-native
// the native ones (NATIVE_PROBLEMS); nullopt when the run may go on.
std::optional<std::string> validation_failure(const Record& problems, const client::Props& props);

// Reads the clientpack and validates it for a connection of `type`, as
// run_client does, without logging and without changing the process-wide
// controller call timeout. The start failure, or nullopt when valid.
// Throws std::system_error when the file cannot be read.
std::optional<std::string> clientpack_failure(const std::string& clientpack, const std::string& type);

}  // namespace kestrel::runtime
