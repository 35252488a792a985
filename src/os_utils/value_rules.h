#pragma once

// The rules that values from a clientpack, the controller, the command line
// or the host must pass before they are placed into a command line, a
// request address, a host file or a state file. One rule each; every caller
// uses these. None of them backtracks or recurses, so a value of any length
// is judged in linear time.

#include <string_view>

namespace kestrel::os_utils {

// An IPv4 or IPv6 address literal (no prefix, brackets, port or scope).
bool is_ip_address(std::string_view text);

// An IPv4 or IPv6 network: an address literal, optionally followed by "/"
// and a prefix (0-32 or 0-128, or a dotted IPv4 mask); host bits allowed.
// This is the rule for route destinations.
bool is_ip_network(std::string_view text);

// The strict dotted-quad form the clientpack validation asks of IPv4
// entries: four decimal parts 0-255 without leading zeros (a lone "0" is
// fine), optionally "/" and a prefix 0-32 without leading zeros. Nothing
// else, not even blanks.
bool is_ipv4_cidr(std::string_view text);

// An IPv6 address literal, optionally "/" and a decimal prefix 0-128
// without leading zeros.
bool is_ipv6_cidr(std::string_view text);

// A DNS host name: dot-separated labels of 1 to 63 letters, digits, "-"
// and "_" (internal names carry underscores), none beginning with "-", an
// optional final ".", 253 characters at most without it.
bool is_host_name(std::string_view text);

// A host name or an IP address literal.
bool is_host(std::string_view text);

// An address a controller may name for itself (ControllerVIP) or for its
// login (the callback host): an IP address literal that is not loopback,
// link-local, multicast or unspecified. Such an address would point the
// tunnel's own traffic, the hosts file or the user's browser at this host
// or its local link. An IPv4-mapped IPv6 address is judged by the IPv4
// address it maps.
bool is_controller_address(std::string_view text);

// A host a controller may name for its login: a host name, or an address
// that passes is_controller_address. A name that the system's IPv4 reader
// takes for an address ("127.1", "0x7f000001", "2130706433") is judged as
// that address.
bool is_controller_host(std::string_view text);

// A WireGuard key: the standard base64 form of 32 bytes (43 characters,
// the last of which carries two zero bits, then "=").
bool is_wireguard_key(std::string_view text);

// Non-empty and made of base64 characters only (letters, digits, "+",
// "/", "=").
bool is_base64_text(std::string_view text);

// A network interface name: non-empty; letters, digits and "_", "=", "+",
// ".", "-" only, not beginning with "-".
bool is_interface_name(std::string_view text);

// A Windows adapter alias that may stand between single quotes in a
// PowerShell script: non-empty, no quote of any kind, no backtick, no line
// break and no NUL.
bool is_adapter_alias(std::string_view text);

// A text that may stand between double quotes in a PowerShell command:
// non-empty, no double quote of any kind (PowerShell also takes the
// typographic ones), no backtick or "$" (both expand there), no line
// break and no NUL.
bool is_powershell_double_quotable(std::string_view text);

// A path that may stand in a shell command line: non-empty, without quotes,
// backquotes, "$", ";", "&", "|", "<", ">", line breaks or NUL.
bool is_safe_path(std::string_view text);

// Holds no CR, LF or NUL: the rule for every key and value of a
// "key:value" line file (the state files apply it as text::is_single_line,
// which this is).
bool is_single_line(std::string_view text);

}  // namespace kestrel::os_utils
