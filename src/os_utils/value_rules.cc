/*
 * Judges strings by their characters alone and answers yes or no, without looking anything up on
 * the network. Small character and number tests feed the public rules, while address literals go
 * to the shared IP parsers. The controller rules build on both: a literal, and a name that reads
 * as an IPv4 number, end in the same local-address test. The quoting and path rules work the other
 * way round, searching for forbidden characters, so whatever they do not list passes.
 */
#include "os_utils/value_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "files/text.h"
#include "os_utils/ip_network.h"

namespace kestrel::os_utils {

namespace {

// Plain ASCII ranges do not depend on the locale and are defined for negative char values, unlike
// the <cctype> functions. Bytes of a multi-byte UTF-8 character fail these tests.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c); }
bool is_base64_char(char c) { return is_alnum(c) || c == '+' || c == '/'; }

// Decimal digits without a leading zero (a lone "0" is fine), at most
// `max_digits` long, value at most `max`.
bool plain_number(std::string_view s, size_t max_digits, int max) {
  // The length test comes before the sum below, so with the 2 or 3 digits callers allow, n cannot
  // overflow.
  if (s.empty() || s.size() > max_digits || !std::all_of(s.begin(), s.end(), is_digit)) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n <= max;
}

// Loopback, link-local, multicast or unspecified.
bool is_local_only(const IpAddress& a) {
  const auto& b = a.bytes;
  if (a.family == IpFamily::v4) {
    // Each byte is widened before the shift, since a first byte of 128 or more would otherwise
    // reach the sign bit of an int.
    const uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    return v == 0 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] >= 224 && b[0] <= 239);
  }
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  if (mapped) {
    IpAddress v4;
    std::copy(b.begin() + 12, b.end(), v4.bytes.begin());
    return is_local_only(v4);
  }
  const bool zero_to_14 = std::all_of(b.begin(), b.begin() + 15, [](unsigned char c) { return c == 0; });
  if (zero_to_14 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  // Masking with 0xc0 keeps the top two bits of the second byte, so fe80 through febf match and
  // fec0 does not.
  return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || b[0] == 0xff;  // fe80::/10, ff00::/8
}

}  // namespace

bool is_ip_address(std::string_view text) { return parse_ip_address(text).has_value(); }

bool is_ip_network(std::string_view text) { return try_parse_ip_network(text, false).has_value(); }

bool is_ipv4_cidr(std::string_view text) {
  std::string_view address = text.substr(0, text.find('/'));
  if (address.size() < text.size() && !plain_number(text.substr(address.size() + 1), 2, 32)) return false;
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = address.find('.', start);
    std::string_view part = address.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!plain_number(part, 3, 255)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Counting at the end rejects both "10.0.1" (3 parts) and "1.2.3.4.5" (5 parts), though each
  // part is valid.
  return parts == 4;
}

bool is_ipv6_cidr(std::string_view text) {
  size_t slash = text.find('/');
  if (!parse_ipv6_address(text.substr(0, slash))) return false;
  return slash == std::string_view::npos || plain_number(text.substr(slash + 1), 3, 128);
}

bool is_host_name(std::string_view name) {
  // Only one final dot is dropped, before the length is measured. "a.." becomes "a.", whose empty
  // second label fails below, and a lone "." becomes empty.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A label never begins with "-": such a name could pass for an option.
    if (label.empty() || label.size() > 63 || label[0] == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-' || c == '_'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_host(std::string_view text) { return is_ip_address(text) || is_host_name(text); }

bool is_controller_address(std::string_view text) {
  auto address = parse_ip_address(text);
  return address && !is_local_only(*address);
}

bool is_controller_host(std::string_view text) {
  if (is_ip_address(text)) return is_controller_address(text);
  if (!is_host_name(text)) return false;
  std::string name(text);
  // The final dot goes before the numeric reading, so "127.1." is judged like "127.1".
  if (!name.empty() && name.back() == '.') name.pop_back();
  in_addr numeric{};
  if (::inet_aton(name.c_str(), &numeric) == 1) {
    char canonical[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &numeric, canonical, sizeof canonical);
    return is_controller_address(canonical);
  }
  return true;
}

bool is_wireguard_key(std::string_view text) {
  // 32 bytes are 43 base64 characters whose last one carries two spare zero
  // bits, then one "=".
  static constexpr std::string_view kLast = "AEIMQUYcgkosw048";
  // The size is tested first, which keeps the indexes 42 and 43 in range. The first 42 characters
  // carry 252 bits and the last one 4 more, giving 256.
  return text.size() == 44 && text[43] == '=' && kLast.find(text[42]) != std::string_view::npos &&
         std::all_of(text.begin(), text.begin() + 42, is_base64_char);
}

// Checks the alphabet, not the structure: "=" may stand anywhere and the length need not be a
// multiple of four.
bool is_base64_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_base64_char(c) || c == '='; });
}

bool is_interface_name(std::string_view text) {
  // A leading "-" would be read as an option by the tools it is given to.
  return !text.empty() && text[0] != '-' && std::all_of(text.begin(), text.end(), [](char c) {
    return is_alnum(c) || c == '_' || c == '=' || c == '+' || c == '.' || c == '-';
  });
}

bool is_adapter_alias(std::string_view text) {
  // The explicit length keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it.
  return !text.empty() && text.find_first_of(std::string_view("'\"`\r\n\0", 6)) == std::string_view::npos &&
         // PowerShell also treats the typographic quotes as quotes.
         text.find("\xE2\x80\x98") == std::string_view::npos && text.find("\xE2\x80\x99") == std::string_view::npos &&
         text.find("\xE2\x80\x9C") == std::string_view::npos && text.find("\xE2\x80\x9D") == std::string_view::npos;
}

bool is_powershell_double_quotable(std::string_view text) {
  // E2 80 9C to E2 80 9E are the UTF-8 forms of U+201C to U+201E. A single quote passes, being an
  // ordinary character between double quotes.
  return !text.empty() && text.find_first_of(std::string_view("\"`$\r\n\0", 6)) == std::string_view::npos &&
         text.find("\xE2\x80\x9C") == std::string_view::npos && text.find("\xE2\x80\x9D") == std::string_view::npos &&
         text.find("\xE2\x80\x9E") == std::string_view::npos;
}

bool is_safe_path(std::string_view text) {
  return !text.empty() && text.find_first_of(std::string_view("'\"`$;&|<>\r\n\0", 13)) == std::string_view::npos;
}

// The parameter does not hide the namespace here, because lookup of a name before "::" ignores
// variables.
bool is_single_line(std::string_view text) { return text::is_single_line(text); }

}  // namespace kestrel::os_utils
