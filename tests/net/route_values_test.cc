/*
 * Pins the conversions and checks that prepare a route's text for the route commands: address
 * family, platform flag, prefix length to netmask and back, and whether a destination with its
 * prefix parses as a network. Functions that depend on the platform or write to the log get a
 * Host. Bad input is reported in two ways: cidr_to_netmask, netmask_to_cidr and validate_route
 * throw std::invalid_argument, while is_valid_ip_route returns false and logs the route at info
 * level.
 */
#include "net/route_values.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "net/route_fixture.h"

namespace kestrel::net {
namespace {

using routetest::Host;

// An IPv4 endpoint with a port contains a colon and still counts as IPv4, so looking for a single
// colon would not be enough here.
TEST(IsIpv6, FamilyRule) {
  const std::pair<std::string, bool> cases[] = {
      {"203.0.113.7:51820", false}, {"fd00::1", true}, {"fd00::/64", true}, {"", false}, {"::", true},
      {"10.0.0.0/8", false},
  };
  for (const auto& [text, v6] : cases) EXPECT_EQ(is_ipv6(text), v6) << text;
}

// Unlike is_ipv6, this takes one colon as IPv6, as "a:b" shows. Linux leaves the flag empty for
// IPv4, darwin names both families, and windows gets no flag for either.
TEST(GetIpFlag, ByPlatformAndColon) {
  struct Case {
    std::string platform, route, flag;
  };
  const Case cases[] = {
      {"linux", "::", "-6"},
      {"linux", "10.0.0.0/8", ""},
      {"linux", "a:b", "-6"},
      {"darwin", "10.0.0.0/8", "-net"},
      {"darwin", "fd00::/64", "-inet6"},
      {"windows", "fd00::/64", ""},
      {"windows", "10.0.0.0/8", ""},
  };
  for (const auto& c : cases) {
    Host host(c.platform);
    EXPECT_EQ(get_ip_flag(host.env(), c.route), c.flag) << c.platform << " " << c.route;
  }
}

// Just the part after the slash counts, which is why "anything/24" converts. For /20 the first two
// bytes are full and four bits remain, 11110000, giving 255.255.240.0.
TEST(CidrToNetmask, Prefixes) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.0/0", "0.0.0.0"},         {"128.0.0.0/1", "128.0.0.0"},      {"10.0.0.0/8", "255.0.0.0"},
      {"10.1.0.0/20", "255.255.240.0"}, {"1.2.3.4/32", "255.255.255.255"}, {"anything/24", "255.255.255.0"},
  };
  for (const auto& [cidr, mask] : cases) EXPECT_EQ(cidr_to_netmask(cidr), mask) << cidr;
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/x"}) {
    EXPECT_THROW(cidr_to_netmask(bad), std::invalid_argument) << bad;
  }
}

TEST(NetmaskToCidr, CountsOneBits) {
  const std::pair<std::string, int> cases[] = {
      {"255.255.255.0", 24},
      {"255.255.255.255", 32},
      {"0.0.0.0", 0},
      {"255.0.255.0", 16},
      {"255.255.240.0", 20},
      {"ffff:ffff:ffff:ffff::", 64},
      {"::", 0},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
  };
  for (const auto& [mask, bits] : cases) EXPECT_EQ(netmask_to_cidr(mask), bits) << mask;
}

// The whole message is compared, so its wording is part of the contract. "24" and "" fail on their
// form; "255.x.0.0" gets past that and fails at its second octet, which the message quotes.
TEST(NetmaskToCidr, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      {"24", "Failed to convert netmask '24' to CIDR: Invalid netmask format"},
      {"", "Failed to convert netmask '' to CIDR: Invalid netmask format"},
      {"255.x.0.0", "Failed to convert netmask '255.x.0.0' to CIDR: invalid literal for int() with base 10: 'x'"},
      {"255..0.0", "Failed to convert netmask '255..0.0' to CIDR: invalid literal for int() with base 10: ''"},
      {"ffff::gggg",
       "Failed to convert netmask 'ffff::gggg' to CIDR: 'ffff::gggg' does not appear to be an IPv6 address"},
  };
  for (const auto& [mask, message] : cases) {
    try {
      netmask_to_cidr(mask);
      // Reached only when nothing was thrown; without it a mask that converts would pass
      // unnoticed.
      ADD_FAILURE() << mask;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(ValidateRoute, RaisesParseError) {
  EXPECT_NO_THROW(validate_route("10.0.0.1", "24"));
  EXPECT_NO_THROW(validate_route("10.1.0.0", "255.255.0.0"));
  EXPECT_NO_THROW(validate_route("fd00::1", "64"));
  try {
    validate_route("10.0.0.0", "33");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'10.0.0.0/33' does not appear to be an IPv4 or IPv6 network");
  }
  EXPECT_THROW(validate_route("fd00::", "129"), std::invalid_argument);
  EXPECT_THROW(validate_route("10.0.0.0", "8; reboot"), std::invalid_argument);
}

TEST(IsValidIpRoute, TextsAndPairs) {
  const std::pair<std::string, bool> texts[] = {
      {"10.0.0.0/8", true},
      {"10.0.0.1/24", true},
      {"10.0.0.1", true},
      {"fd00::/64", true},
      {"fd00::1", true},
      {"10.0.0.0/33", false},
      {"fd00::/129", false},
      {"10.0.0.0/8 ", false},
      {"", false},
      {"host.example", false},
      {"10.0.0.0/255.255.0.0", true},
  };
  for (const auto& [route, ok] : texts) {
    // A new host for each route keeps the log down to that route's own lines, so the check below
    // cannot match an earlier one.
    Host host("linux");
    EXPECT_EQ(is_valid_ip_route(route, host.env()), ok) << route;
    EXPECT_EQ(host.log().find("info Route format check failed: " + route + " ") != std::string::npos, !ok)
        << host.log();
  }
  Host host("linux");
  EXPECT_TRUE(is_valid_ip_route(RoutePair("10.0.0.1", 24), host.env()));
  EXPECT_TRUE(is_valid_ip_route(RoutePair("fd00::", "64"), host.env()));
  EXPECT_FALSE(is_valid_ip_route(RoutePair("10.0.0.0", 33), host.env()));
  // A prefix given as a number is logged without quotes.
  EXPECT_NE(host.log().find("info Route format check failed: ('10.0.0.0', 33) "), std::string::npos);
}

}  // namespace
}  // namespace kestrel::net
