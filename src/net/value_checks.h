#pragma once

// Checks for values that come from a clientpack, the controller or the
// command line before they are placed into a command line or a host file.

#include <string_view>

namespace kestrel::net {

// Non-empty; base64 characters only (letters, digits, '+', '/', '=').
bool is_base64_text(std::string_view value);

// A DNS name (labels of letters, digits, '-' and '_', 1 to 63 characters
// each, separated by '.', an optional final '.', 253 characters at most)
// or an IP address literal.
bool is_valid_host_name(std::string_view name);

}  // namespace kestrel::net
