#pragma once

// IPv4 and IPv6 addresses and networks, parsed with the system's inet_pton.
//
// Network texts are "address/prefix" or a bare address (a full-length
// network). The prefix is decimal (0-32 for IPv4, 0-128 for IPv6); an IPv4
// network may also give its mask in dotted form, as a netmask
// (255.255.0.0) or a host mask (0.0.255.255). Addresses never carry
// brackets, ports or scope suffixes.

#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::os_utils {

enum class IpFamily { v4 = 4, v6 = 6 };

struct IpAddress {
  IpFamily family = IpFamily::v4;
  // Network byte order; an IPv4 address uses the first four bytes, the
  // rest stay zero.
  std::array<unsigned char, 16> bytes{};

  int bit_count() const { return family == IpFamily::v4 ? 32 : 128; }
  // Canonical text (inet_ntop).
  std::string str() const;
  // Number of 1 bits among the address's bits.
  int one_bits() const;

  auto operator<=>(const IpAddress&) const = default;
};

// An IPv4 or IPv6 address literal, or nullopt.
std::optional<IpAddress> parse_ip_address(std::string_view text);
std::optional<IpAddress> parse_ipv4_address(std::string_view text);
std::optional<IpAddress> parse_ipv6_address(std::string_view text);

// The mask of `prefix` leading 1 bits. REQUIRES: 0 <= prefix <= bit count.
IpAddress prefix_mask(IpFamily family, int prefix);

struct IpNetwork {
  IpAddress address;  // as written; may carry host bits
  int prefix = 32;

  IpFamily family() const { return address.family; }
  bool has_host_bits() const;
  // The same network with its host bits cleared.
  IpNetwork masked() const;
  IpAddress netmask() const { return prefix_mask(address.family, prefix); }
  // "address/prefix".
  std::string str() const;

  auto operator<=>(const IpNetwork&) const = default;
};

// Parses a network text (see above). With `strict`, host bits are refused;
// otherwise they are kept in `address` (use masked() to clear them).
// Throws std::invalid_argument with
// "'<text>' does not appear to be an IPv4 or IPv6 network", or
// "<text> has host bits set" under `strict`.
IpNetwork parse_ip_network(std::string_view text, bool strict = true);
// The same, nullopt instead of throwing.
std::optional<IpNetwork> try_parse_ip_network(std::string_view text, bool strict = true);

}  // namespace kestrel::os_utils
