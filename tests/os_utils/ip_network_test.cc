/*
 * Covers the parsing of network texts and the address values behind it. One table drives both
 * forms of the parser, the one that returns an empty optional and the one that throws, so they
 * have to agree on what is malformed. Masks are then checked by their printed form and their count
 * of one bits.
 */
#include "os_utils/ip_network.h"

#include <gtest/gtest.h>

#include <stdexcept>


namespace kestrel::os_utils {
namespace {

struct NetworkCase {
  std::string text;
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
    // Stops the test on a mismatch, because the lines below dereference the result.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_THROW(parse_ip_network(c.text, c.strict), std::invalid_argument) << c.text;
      continue;
    }
    EXPECT_EQ(parsed->masked().str(), c.masked) << c.text;
    EXPECT_EQ(parsed->has_host_bits(), c.host_bits) << c.text;
  }
}

// Two different failures: a text that is no network at all, and a good one that strict mode
// refuses for its host bits.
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

// The extremes 0 and 32 matter because shifting a 32-bit value by its full width is undefined in
// C++. For 20, two full bytes and four more bits give 255.255.240.0.
TEST(IpAddress, MasksAndBits) {
  EXPECT_EQ(prefix_mask(IpFamily::v4, 0).str(), "0.0.0.0");
  EXPECT_EQ(prefix_mask(IpFamily::v4, 1).str(), "128.0.0.0");
  EXPECT_EQ(prefix_mask(IpFamily::v4, 20).str(), "255.255.240.0");
  EXPECT_EQ(prefix_mask(IpFamily::v4, 32).str(), "255.255.255.255");
  EXPECT_EQ(prefix_mask(IpFamily::v6, 64).str(), "ffff:ffff:ffff:ffff::");
  EXPECT_EQ(prefix_mask(IpFamily::v6, 128).one_bits(), 128);
  // An IPv4 and an IPv6 address with the same bytes are different.
  EXPECT_NE(*parse_ip_address("0.0.0.0"), *parse_ip_address("::"));
}

}  // namespace
}  // namespace kestrel::os_utils
