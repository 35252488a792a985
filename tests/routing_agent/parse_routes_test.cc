/*
 * Runs YAML route listings through parse_route_listing and compares the routes it returns, the
 * error it logs and the result of parse_routes, the form that turns an unusable body into an empty
 * list. IPv6 pairs and items of other shapes are passed over, while an IPv4 pair that cannot be
 * read spoils the listing as a whole. The later tests cover the nesting limit with very large
 * inputs and the equality of routes.
 */
#include "routing_agent/parse_routes.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include "support/log_capture.h"

namespace kestrel::routing_agent {
namespace {

// Puts network and gateway into one text, so a wrong gateway fails the comparison just as a wrong
// network does. The order of the listing is kept.
std::vector<std::string> texts(const std::vector<ListenerRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(r.network_text() + " via " + r.gateway.str());
  return out;
}

// The expected result: "network via gateway" texts, or an unusable body.
struct Routes {
  // Tells an unusable body from a listing without routes: the list is empty in both.
  bool usable = true;
  std::vector<std::string> list;
  // Takes the brace lists in the table. An empty pair of braces ends up here too, because the
  // struct has no default constructor, and gives a usable result without routes.
  Routes(std::initializer_list<std::string> l) : list(l) {}
  Routes(std::nullopt_t) : usable(false) {}
  explicit Routes(std::vector<std::string> l) : list(std::move(l)) {}
  bool operator==(const Routes&) const = default;
};

struct Case {
  const char* name;
  std::string body;
  Routes routes;
  const char* error;  // part of the "Error parsing response: " line, or nullptr for none
  std::string server = "10.200.0.1";
};

const Routes kUnusable = std::nullopt;
const Routes kNone = {};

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
      // One bad item makes the whole listing unusable: the good items around
      // it must not be taken for the complete list.
      {"bad address in the middle", "- [10.0.1.0, 24]\n- [10.0.2.300, 24]\n- [10.0.3.0, 24]\n", kUnusable,
       "'10.0.2.300' does not appear"},
      {"bad address last", "- [10.0.1.0, 24]\n- [10.0.3.0, 24]\n- [10.0.2.300, 24]\n", kUnusable,
       "'10.0.2.300' does not appear"},
      {"prefix too long", "- [10.0.1.0, 24]\n- [10.0.2.0, 33]\n- [10.0.3.0, 24]\n", kUnusable, "'10.0.2.0/33'"},
      {"host mask", "- [10.0.2.9, 0.0.0.255]\n", {"10.0.2.0/24 via 10.200.0.1"}, nullptr},
      {"netmask with a gap", "- [10.0.2.0, 255.0.255.0]\n- [10.0.3.0, 24]\n", kUnusable, "'10.0.2.0/255.0.255.0'"},
      {"negative prefix", "- [10.0.2.0, -1]\n", kUnusable, "'10.0.2.0/-1' does not appear"},
      {"leading zeros", "- [010.0.2.0, 24]\n", kUnusable, "'010.0.2.0'"},
      {"alias as the address", "- [10.0.1.0, &p 24]\n- [*p, 24]\n- [10.0.3.0, 24]\n", kUnusable,
       "not a text value"},
      {"alias as an item is another shape", "- &a [10.0.1.0, 24]\n- *a\n", {"10.0.1.0/24 via 10.200.0.1"},
       nullptr},
      {"empty list", "[]", kNone, nullptr},
      {"server address not IPv4", "- [10.0.1.0, 24]\n", kUnusable, "'fd00::1' does not appear", "fd00::1"},
      {"server address ignored when nothing is listed", "- ['fd00::', 64]\n", kNone, nullptr, "not-an-address"},
      // Bodies that are no listing at all change nothing.
      {"not YAML", "- [10.0.1.0, 24\n- {\n", kUnusable, ""},
      {"not YAML after good items", "- [10.0.1.0, 24]\n- [10.0.2.0, 24]\n- {\n", kUnusable, "line 4"},
      {"tab indentation", "-\t[10.0.1.0, 24]\n\t- x: [\n", kUnusable, ""},
      {"IPv6 text unquoted in a flow sequence is not YAML", "- [10.0.1.0, 24]\n- [fd00::, 64]\n", kUnusable,
       "unexpected ':'"},
      {"HTML login page", "<!DOCTYPE html><html><body>Sign in</body></html>", kUnusable, "not a sequence"},
      {"top level mapping", "routes: 10.0.1.0/24\n", kUnusable, "not a sequence"},
      {"top level mapping of pairs", "routes:\n  - [10.0.1.0, 24]\n", kUnusable, "nested deeper"},
      {"null document", "~\n", kUnusable, "not a sequence"},
      {"empty body", "", kUnusable, "the route listing is empty"},
      {"blank body", "  \n\n", kUnusable, "the route listing is empty"},
      {"two documents", "- [10.0.1.0, 24]\n---\n- [10.0.2.0, 24]\n", kUnusable, "more than one document"},
      {"address given as a list", "- [10.0.1.0, 24]\n- [[10.0.0.0], 24]\n", kUnusable, "nested deeper"},
      {"mapping holding a list", "- {a: [1]}\n", kUnusable, "nested deeper"},
      {"block sequences nested three deep", "- - - 10.0.1.0\n", kUnusable, "line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    auto routes = parse_route_listing(c.body, c.server, log.logger);
    EXPECT_EQ(routes ? Routes(texts(*routes)) : kUnusable, c.routes);
    // The plain form reads an unusable body as no routes.
    EXPECT_EQ(texts(parse_routes(c.body, c.server, nullptr)), c.routes.list);
    std::string logged = log.text();
    if (c.error) {
      EXPECT_NE(logged.find("error Error parsing response: "), std::string::npos) << logged;
      EXPECT_NE(logged.find(c.error), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
}

TEST(ParseRoutes, DeepNestingStopsAtTheFirstCollectionTooDeep) {
  // Reading stops where the third level opens: the position in the error
  // names it, and nothing after it is looked at.
  const struct {
    const char* name;
    std::string body;
    const char* where;
  } cases[] = {
      {"flow sequences on one line", std::string(200000, '['), "line 1 column 3)"},
      {"flow sequences after a good item", "- [10.0.1.0, 24]\n- " + std::string(200000, '['), "line 2 column 4)"},
      {"flow mappings", std::string(100000, '{') + "", "line 1 column 3)"},
      {"one per line", std::string(100000, '[') + "\n", "line 1 column 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    EXPECT_EQ(parse_route_listing(c.body, "10.200.0.1", log.logger), std::nullopt);
    // Asserted because the next lines index the first error.
    ASSERT_EQ(log.at("error").size(), 1u) << log.text();
    EXPECT_NE(log.at("error")[0].find("Error parsing response: the route listing is nested deeper"), std::string::npos);
    EXPECT_NE(log.at("error")[0].find(c.where), std::string::npos) << log.at("error")[0];
  }
  std::string lines;
  // Indentation grows by one space a line, so a dash opens a sequence inside the previous one and
  // the third line is already too deep.
  for (int i = 0; i < 50000; ++i) lines += std::string(i % 40, ' ') + "- \n";
  testing::LogCapture log;
  EXPECT_EQ(parse_route_listing(lines, "10.200.0.1", log.logger), std::nullopt);
  EXPECT_NE(log.text().find("nested deeper"), std::string::npos) << log.text().substr(0, 300);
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
