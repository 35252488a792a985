/*
 * Turns address and network texts into byte arrays and does the mask arithmetic on them. A network
 * text is cut at its first slash: the left part is tried as IPv4 and then as IPv6, and the family
 * found there decides which prefixes the right part may hold. Inside, failure travels as nullopt
 * or -1; parse_ip_network turns it into an exception, and try_parse_ip_network turns that back
 * into nullopt.
 */
#include "os_utils/ip_network.h"

#include <arpa/inet.h>

#include <bit>
#include <stdexcept>

#include "files/text.h"

namespace kestrel::os_utils {

namespace {

std::optional<IpAddress> pton(int af, std::string_view text) {
  // inet_pton stops at a NUL; a text with one inside is never an address.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string s(text);
  IpAddress a;
  a.family = af == AF_INET ? IpFamily::v4 : IpFamily::v6;
  if (inet_pton(af, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

[[noreturn]] void not_a_network(std::string_view text) {
  throw std::invalid_argument("'" + std::string(text) + "' does not appear to be an IPv4 or IPv6 network");
}

// Length of the leading run of 1 bits when the mask is contiguous, else -1.
int contiguous_prefix(const IpAddress& mask) {
  int ones = mask.one_bits();
  return prefix_mask(mask.family, ones) == mask ? ones : -1;
}

IpAddress inverted(const IpAddress& a) {
  IpAddress out = a;
  // Flips the family's own bytes only; the unused twelve of an IPv4 address must stay zero to
  // compare equal to a prefix_mask result.
  int bytes = a.bit_count() / 8;
  for (int i = 0; i < bytes; ++i) out.bytes[i] = static_cast<unsigned char>(~a.bytes[i]);
  return out;
}

// The prefix of a mask text, or -1 when it is none.
int parse_prefix(std::string_view mask, IpFamily family) {
  const int max = family == IpFamily::v4 ? 32 : 128;
  if (text::is_digits(mask)) {
    // Three digits are enough for 128, and the limit keeps std::stoi from overflowing.
    if (mask.size() > 3) return -1;
    int n = std::stoi(std::string(mask));
    return n <= max ? n : -1;
  }
  if (family != IpFamily::v4) return -1;
  auto m = parse_ipv4_address(mask);
  if (!m) return -1;
  if (int p = contiguous_prefix(*m); p >= 0) return p;
  // A host mask (0.0.255.255) stands for the inverse netmask.
  return contiguous_prefix(inverted(*m));
}

}  // namespace

std::string IpAddress::str() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(family == IpFamily::v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

int IpAddress::one_bits() const {
  int n = 0;
  for (int i = 0; i < bit_count() / 8; ++i) n += std::popcount(static_cast<unsigned>(bytes[i]));
  return n;
}

std::optional<IpAddress> parse_ipv4_address(std::string_view text) { return pton(AF_INET, text); }
std::optional<IpAddress> parse_ipv6_address(std::string_view text) { return pton(AF_INET6, text); }

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (auto a = parse_ipv4_address(text)) return a;
  return parse_ipv6_address(text);
}

IpAddress prefix_mask(IpFamily family, int prefix) {
  IpAddress m;
  m.family = family;
  for (int i = 0; i < m.bit_count() / 8 && prefix > 0; ++i, prefix -= 8) {
    // For /20 the first two bytes become 0xff; 4 bits are left, and 0xff << 4 cut to a byte is
    // 0xf0.
    m.bytes[i] = prefix >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - prefix));
  }
  return m;
}

bool IpNetwork::has_host_bits() const { return masked().address != address; }

IpNetwork IpNetwork::masked() const {
  IpNetwork out = *this;
  IpAddress m = netmask();
  for (size_t i = 0; i < out.address.bytes.size(); ++i) out.address.bytes[i] &= m.bytes[i];
  return out;
}

std::string IpNetwork::str() const { return address.str() + "/" + std::to_string(prefix); }

IpNetwork parse_ip_network(std::string_view text, bool strict) {
  auto slash = text.find('/');
  std::string_view addr_text = text.substr(0, slash);
  auto address = parse_ip_address(addr_text);
  if (!address) not_a_network(text);
  IpNetwork net{*address, address->bit_count()};
  if (slash != std::string_view::npos) {
    int prefix = parse_prefix(text.substr(slash + 1), address->family);
    if (prefix < 0) not_a_network(text);
    net.prefix = prefix;
  }
  if (strict && net.has_host_bits()) throw std::invalid_argument(std::string(text) + " has host bits set");
  return net;
}

std::optional<IpNetwork> try_parse_ip_network(std::string_view text, bool strict) {
  try {
    return parse_ip_network(text, strict);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace kestrel::os_utils
