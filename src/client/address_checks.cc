/*
 * Yes-or-no checks on addresses, host names and keys that leave the text as it is. Address parsing
 * is handed to the os_utils and wireguard helpers, while the IPv6 prefix, host name and key forms
 * are tested here.
 */
#include "client/address_checks.h"

#include <regex>

#include "files/text.h"
#include "os_utils/ip_network.h"
#include "wireguard/wireguard.h"

namespace kestrel::client {

namespace {

bool prefix_ok(const std::string& prefix, int max) {
  // The length limit keeps stoi in range. "0" passes, but "064" fails on its leading zero.
  if (prefix.empty() || prefix.size() > 3 || !text::is_digits(prefix)) return false;
  if (prefix.size() > 1 && prefix[0] == '0') return false;
  return std::stoi(prefix) <= max;
}

}  // namespace

bool is_ipv4_cidr(const std::string& text) { return text == text::trim(text) && wireguard::cidr_check(text); }

bool is_ipv6_cidr(const std::string& text) {
  auto slash = text.find('/');
  std::string address = text.substr(0, slash);
  if (!os_utils::parse_ipv6_address(address)) return false;
  // "::1/" fails, since the empty text after the slash is no prefix.
  return slash == std::string::npos || prefix_ok(text.substr(slash + 1), 128);
}

bool is_ip_address(const std::string& text) { return os_utils::parse_ip_address(text).has_value(); }

bool is_host_name(const std::string& text) {
  static const std::regex pattern(
      R"(^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\.?$)");
  // The length is tested first, so the regex never runs on a longer text.
  return text.size() <= 253 && std::regex_match(text, pattern);
}

bool is_host(const std::string& text) { return is_ip_address(text) || is_host_name(text); }

bool is_wireguard_key(const std::string& text) {
  // 32 bytes are 43 base64 characters whose last one carries 2 spare zero
  // bits, then one "=".
  static const std::regex pattern(R"(^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$)");
  return std::regex_match(text, pattern);
}

}  // namespace kestrel::client
