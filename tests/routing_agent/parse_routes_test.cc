#include "routing_agent/parse_routes.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include "support/log_capture.h"

namespace kestrel::routing_agent {
namespace {

std::vector<std::string> texts(const std::vector<ListenerRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(r.network_text() + " via " + r.gateway.str());
  return out;
}

struct Case {
  const char* name;
  std::string body;
  std::vector<std::string> routes;  // "network via gateway"
  const char* error;                // part of the "Error parsing response: " line, or nullptr for none
  std::string server = "10.200.0.1";
};

TEST(ParseRoutes, Listings) {
  const std::vector<Case> cases = {
      {"flow pairs with prefixes", "- [10.0.1.0, 24]\n- [192.168.7.0, 25]\n",
       {"10.0.1.0/24 via 10.200.0.1", "192.168.7.0/25 via 10.200.0.1"}, nullptr},
      {"block pairs, quoted texts", "-\n  - \"10.0.1.0\"\n  - '24'\n",
       {"10.0.1.0/24 via 10.200.0.1"}, nullptr},
      {"one-line flow document", "[[10.0.1.0, 24], [172.16.0.0, 12]]",
       {"10.0.1.0/24 via 10.200.0.1", "172.16.0.0/12 via 10.200.0.1"}, nullptr},
      {"dotted netmasks", "- [10.0.1.0, 255.255.255.0]\n- [10.8.0.0, 255.255.0.0]\n- [0.0.0.0, 0.0.0.0]\n",
       {"10.0.1.0/24 via 10.200.0.1", "10.8.0.0/16 via 10.200.0.1", "0.0.0.0/0 via 10.200.0.1"}, nullptr},
      {"host bits cleared", "- [10.0.1.5, 24]\n- [192.168.1.130, 255.255.255.128]\n- [10.9.9.9, 32]\n",
       {"10.0.1.0/24 via 10.200.0.1", "192.168.1.128/25 via 10.200.0.1", "10.9.9.9/32 via 10.200.0.1"},
       nullptr},
      {"IPv6 entries skipped", "- ['fd00::', 64]\n- [10.0.1.0, 24]\n- ['2001:db8::1', 128]\n- ['::ffff:10.1.1.1', 96]\n",
       {"10.0.1.0/24 via 10.200.0.1"}, nullptr},
      {"items of other shapes skipped",
       "- 10.0.0.0/8\n- [10.0.1.0]\n- [10.0.2.0, 24, extra]\n- {address: 10.0.3.0, prefix: 24}\n- []\n"
       "- [10.0.4.0, 24]\n",
       {"10.0.4.0/24 via 10.200.0.1"}, nullptr},
      {"bad address in the middle keeps the routes before",
       "- [10.0.1.0, 24]\n- [10.0.2.300, 24]\n- [10.0.3.0, 24]\n", {"10.0.1.0/24 via 10.200.0.1"},
       "'10.0.2.300' does not appear"},
      {"prefix too long", "- [10.0.1.0, 24]\n- [10.0.2.0, 33]\n- [10.0.3.0, 24]\n",
       {"10.0.1.0/24 via 10.200.0.1"}, "'10.0.2.0/33'"},
      {"host mask", "- [10.0.2.9, 0.0.0.255]\n", {"10.0.2.0/24 via 10.200.0.1"}, nullptr},
      {"netmask with a gap", "- [10.0.2.0, 255.0.255.0]\n- [10.0.3.0, 24]\n", {}, "'10.0.2.0/255.0.255.0'"},
      {"negative prefix", "- [10.0.2.0, -1]\n", {}, "'10.0.2.0/-1' does not appear"},
      {"leading zeros", "- [010.0.2.0, 24]\n", {}, "'010.0.2.0'"},
      {"address given as a list", "- [[10.0.0.0], 24]\n- [10.0.3.0, 24]\n", {}, "not a text value"},
      {"not YAML", "- [10.0.1.0, 24\n- {\n", {}, ""},
      {"tab indentation", "-\t[10.0.1.0, 24]\n\t- x: [\n", {}, ""},
      {"HTML login page", "<!DOCTYPE html><html><body>Sign in</body></html>", {}, "not a sequence"},
      {"top level mapping", "routes:\n  - [10.0.1.0, 24]\n", {}, "not a sequence"},
      {"empty body", "", {}, nullptr},
      {"empty list", "[]", {}, nullptr},
      {"server address not IPv4", "- [10.0.1.0, 24]\n", {}, "'fd00::1' does not appear", "fd00::1"},
      {"IPv6 text unquoted in a flow sequence is not YAML", "- [10.0.1.0, 24]\n- [fd00::, 64]\n", {}, "unexpected ':'"},
      {"server address ignored when nothing is listed", "- ['fd00::', 64]\n", {}, nullptr, "not-an-address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    auto routes = parse_routes(c.body, c.server, log.logger);
    EXPECT_EQ(texts(routes), c.routes);
    std::string logged = log.text();
    if (c.error) {
      EXPECT_NE(logged.find("error Error parsing response: "), std::string::npos) << logged;
      EXPECT_NE(logged.find(c.error), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
}

TEST(ParseRoutes, RoutesAreEqualOnlyWithTheSameGateway) {
  auto a = parse_routes("- [10.0.1.0, 24]\n", "10.200.0.1", nullptr);
  auto b = parse_routes("- [10.0.1.9, 255.255.255.0]\n", "10.200.0.1", nullptr);
  auto c = parse_routes("- [10.0.1.0, 24]\n", "10.200.0.2", nullptr);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(a[0], b[0]);
  EXPECT_NE(a[0], c[0]);
}

}  // namespace
}  // namespace kestrel::routing_agent
