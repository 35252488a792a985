// The routing table as read from the /proc files where netlink cannot be
// used, and the default route the route commands take from it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "net/route_reads.h"
#include "support/fake_reads.h"

namespace kestrel::net {
namespace {

TEST(ProcNetRoute, Ipv4Routes) {
  const std::string text =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "wg0\t0000000A\t00000000\t0000\t0\t0\t0\t000000FF\t0\t0\t0\n";  // not up: left out
  std::vector<RouteEntry> routes = parse_proc_net_route(text);
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].network(), "0.0.0.0/0");
  EXPECT_EQ(routes[0].gateway, "192.168.1.1");
  EXPECT_EQ(routes[0].dev, "eth0");
  EXPECT_EQ(routes[0].metric, 100);
  EXPECT_EQ(routes[1].gateway, "10.0.0.1");
  EXPECT_EQ(routes[1].dev, "wlan0");
  EXPECT_EQ(routes[2].network(), "192.168.1.0/24");
  EXPECT_EQ(routes[2].gateway, "") << "no gateway flag";
}

// Here the address bytes stand in reading order and the prefix length is hex, so 40 means /64. Two
// of the four lines stay: the lo line's flags 00200200 lack the up bit, and the ff00::/8 multicast
// line is left out although its flags equal those of the fe80::/64 line that is kept.
TEST(ProcNetRoute, Ipv6Routes) {
  const std::string text =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n"
      "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
      "ff000000000000000000000000000000 08 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n";
  std::vector<RouteEntry> routes = parse_proc_net_ipv6_route(text);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_TRUE(routes[0].is_default());
  EXPECT_EQ(routes[0].gateway, "fe80::1");
  EXPECT_EQ(routes[0].dev, "eth0");
  EXPECT_EQ(routes[1].network(), "fe80::/64");
  EXPECT_EQ(routes[1].gateway, "");
}

TEST(DefaultRoute, TheFirstOfTheFamily) {
  testing::FakeRouteReader table;
  table.routes = {testing::FakeRouteReader::route(AF_INET, "10.0.0.0", 8, "", "eth0"),
                  testing::FakeRouteReader::route(AF_INET, "0.0.0.0", 0, "192.168.1.1", "eth0"),
                  testing::FakeRouteReader::route(AF_INET, "0.0.0.0", 0, "10.0.0.1", "wlan0")};
  bool readable = false;
  auto route = default_route(AF_INET, &readable);
  ASSERT_TRUE(route);
  EXPECT_TRUE(readable);
  EXPECT_EQ(route->gateway, "192.168.1.1");
  // An empty result has two meanings, and the flag tells them apart: true for a table without such
  // a route, false for a table that could not be read.
  EXPECT_FALSE(default_route(AF_INET6, &readable));
  EXPECT_TRUE(readable) << "read, and there is none";
  table.unreadable = true;
  EXPECT_FALSE(default_route(AF_INET, &readable));
  EXPECT_FALSE(readable);
}

}  // namespace
}  // namespace kestrel::net
