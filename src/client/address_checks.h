#pragma once

// Checks for values that come from a clientpack or the controller before
// they reach a command line, a request address, the hosts file or the
// WireGuard configuration file.

#include <string>

namespace kestrel::client {

// One IPv4 address in dotted-quad form, parts 0-255 without leading zeros,
// optionally followed by "/" and a prefix of 0-32.
bool is_ipv4_cidr(const std::string& text);
// One IPv6 address, optionally followed by "/" and a prefix of 0-128.
bool is_ipv6_cidr(const std::string& text);
// An IPv4 or IPv6 address without prefix.
bool is_ip_address(const std::string& text);
// A DNS host name: dot-separated labels of letters, digits and inner "-".
bool is_host_name(const std::string& text);
// A host name or an IP address.
bool is_host(const std::string& text);
// A WireGuard key: the base64 form of 32 bytes (44 characters ending "=").
bool is_wireguard_key(const std::string& text);

}  // namespace kestrel::client
