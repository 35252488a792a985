/*
 * Checks how text is read as an IP network and which interface names, keys and host names are
 * accepted. Networks are parsed through a variant that returns an optional and one that throws,
 * and both have to agree on the same text. The tables hold ordinary values beside ones with
 * blanks, quotes, line breaks or commands attached, which have to be refused whole and not cut
 * down to their valid part.
 */
#include "net/ip_network.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "net/value_checks.h"

namespace kestrel::net {
namespace {

struct NetworkCase {
  std::string text;
  // When set, an address with bits outside the mask is an error; otherwise it is accepted and
  // has_host_bits() reports it.
  bool strict;
  bool ok;
  std::string masked;  // masked().str() when ok
  bool host_bits;
};

TEST(ParseIpNetwork, AcceptsAndRefuses) {
  using namespace std::string_literals;
  const NetworkCase cases[] = {
      {"10.0.0.0/8", true, true, "10.0.0.0/8", false},
      {"10.0.0.1/24", false, true, "10.0.0.0/24", true},
      {"10.0.0.1/24", true, false, "", false},
      {"10.0.0.1", true, true, "10.0.0.1/32", false},
      {"0.0.0.0/0", true, true, "0.0.0.0/0", false},
      {"10.0.0.0/32", true, true, "10.0.0.0/32", false},
      {"10.0.0.0/33", false, false, "", false},
      {"10.0.0.0/-1", false, false, "", false},
      {"10.0.0.0/", false, false, "", false},
      {"10.0.0.0/8/8", false, false, "", false},
      {"10.0.0.0/ 8", false, false, "", false},
      {"10.0.0.0/08", true, true, "10.0.0.0/8", false},
      {"10.1.2.3/255.255.0.0", false, true, "10.1.0.0/16", true},
      {"10.1.0.0/0.0.255.255", true, true, "10.1.0.0/16", false},
      {"10.1.0.0/255.0.255.0", false, false, "", false},
      {"010.0.0.1", false, false, "", false},
      {"10.0.0", false, false, "", false},
      {"256.0.0.0/8", false, false, "", false},
      {" 10.0.0.0/8", false, false, "", false},
      {"10.0.0.0/8 ", false, false, "", false},
      {"10.0.0.0/8; reboot", false, false, "", false},
      {"10.0.0.1\0; reboot"s, false, false, "", false},
      {"fd00::/64", true, true, "fd00::/64", false},
      {"fd00::1/64", false, true, "fd00::/64", true},
      {"fd00::1", true, true, "fd00::1/128", false},
      {"::/0", true, true, "::/0", false},
      {"fd00::/128", true, true, "fd00::/128", false},
      {"fd00::/129", false, false, "", false},
      {"fd00::/ffff::", false, false, "", false},
      {"fe80::1%eth0", false, false, "", false},
      {"[fd00::1]", false, false, "", false},
      {"::ffff:10.0.0.1/128", true, true, "::ffff:10.0.0.1/128", false},
      {"", false, false, "", false},
      {"/8", false, false, "", false},
  };
  for (const auto& c : cases) {
    auto parsed = try_parse_ip_network(c.text, c.strict);
    // An assertion, because the parsed value is dereferenced below.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_THROW(parse_ip_network(c.text, c.strict), std::invalid_argument) << c.text;
      continue;
    }
    EXPECT_EQ(parsed->masked().str(), c.masked) << c.text;
    EXPECT_EQ(parsed->has_host_bits(), c.host_bits) << c.text;
  }
}

// The two failures have different messages, so a user can tell a text that is no network from one
// refused only for its host bits.
TEST(ParseIpNetwork, ErrorMessages) {
  try {
    parse_ip_network("10.0.0.0/33");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'10.0.0.0/33' does not appear to be an IPv4 or IPv6 network");
  }
  try {
    parse_ip_network("10.0.0.1/24", true);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "10.0.0.1/24 has host bits set");
  }
}

TEST(IpAddress, MasksAndBits) {
  EXPECT_EQ(prefix_mask(IpFamily::v4, 0).str(), "0.0.0.0");
  EXPECT_EQ(prefix_mask(IpFamily::v4, 1).str(), "128.0.0.0");
  // Twenty bits fill two bytes and four bits of the third: 128 + 64 + 32 + 16 = 240.
  EXPECT_EQ(prefix_mask(IpFamily::v4, 20).str(), "255.255.240.0");
  EXPECT_EQ(prefix_mask(IpFamily::v4, 32).str(), "255.255.255.255");
  EXPECT_EQ(prefix_mask(IpFamily::v6, 64).str(), "ffff:ffff:ffff:ffff::");
  EXPECT_EQ(prefix_mask(IpFamily::v6, 128).one_bits(), 128);
  // An IPv4 and an IPv6 address with the same bytes are different.
  EXPECT_NE(*parse_ip_address("0.0.0.0"), *parse_ip_address("::"));
}

struct NameCase {
  std::string value;
  bool ok;
};

TEST(ValueChecks, InterfaceNames) {
  const NameCase cases[] = {
      {"wg0", true},   {"utun3", true},  {"wg_home-1.a+b=", true}, {"", false},
      {"wg 0", false}, {"wg'0", false},  {"wg0;reboot", false},    {"wg0\n", false},
      {"$(x)", false}, {"wg0/1", false}, {"Ethernet 2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_interface_name(c.value), c.ok) << c.value;
}

TEST(ValueChecks, Base64Keys) {
  const NameCase cases[] = {
      {"aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gdw+/=", true},
      {"", false},
      {"abc def", false},
      {"abc'", false},
      {"abc\"; reboot", false},
  };
  // Each refused value is empty or has a character outside the base64 alphabet.
  for (const auto& c : cases) EXPECT_EQ(is_base64_text(c.value), c.ok) << c.value;
}

TEST(ValueChecks, HostNames) {
  // A label may have 63 characters but not 64, and one dot may end the name, while an empty label
  // inside or in front is refused. Address literals pass as well, so fd00::1 is accepted although
  // "a:b", which is no address, is not.
  const NameCase cases[] = {
      {"vpn-login", true},
      {"login.example.com", true},
      {"login.example.com.", true},
      {"_srv.example.com", true},
      {"10.0.0.1", true},
      {"fd00::1", true},
      {"", false},
      {"vpn login", false},
      {"vpn\tlogin", false},
      {"vpn\nlogin", false},
      {"a..b", false},
      {".a", false},
      {"a/b", false},
      {std::string(64, 'a') + ".com", false},
      {std::string(63, 'a') + ".com", true},
      {"a:b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_host_name(c.value), c.ok) << c.value;
}

}  // namespace
}  // namespace kestrel::net
