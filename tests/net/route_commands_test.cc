/*
 * Pins down the exact command text, log lines and results of the route functions for Linux, macOS
 * and Windows, without changing a real routing table. Each test sets up a Host, which fixes the
 * platform and collects the log, and a RecordingRunner, which stores the commands started and
 * hands back canned answers. The runner, the FakeRouteReader and the RouteListing are never passed
 * to the functions under test: they take effect by being alive, so they must be created before the
 * call. Linux lookups are answered from the fake table, macOS and Windows lookups from the runner.
 * Command strings are compared character by character, so doubled and trailing blanks matter.
 */
#include "net/route_commands.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <sys/socket.h>

#include <sstream>
#include <stdexcept>

#include "net/route_commands_linux.h"
#include "net/route_reads.h"
#include "net/route_fixture.h"
#include "support/fake_reads.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"

namespace kestrel::net {
namespace {

using kestrel::testing::FakeRouteReader;
using kestrel::testing::RecordingRunner;
using os_utils::ProcessResult;
using routetest::Host;

client::Props props_with(Record data) { return client::Props(std::move(data)); }

// One row for add_route or del_route. The commands are the complete list in the order started, so
// a helper query that runs first has to be listed too.
struct RouteCase {
  std::string platform;
  // The prefix length is text in some rows and a number in others; both forms must give the same
  // kind of command.
  RoutePair route;
  std::string interface;
  std::vector<std::string> commands;
};

// On Linux an empty option leaves its blanks behind: "ip  route" has two where "-6" would stand,
// and the line ends in a blank where "metric 50" would stand. Only the ::/0 row gets that metric.
TEST(AddRoute, CommandsPerPlatform) {
  // The Windows IPv4 command names the interface by index, so this query has to run before it. The
  // IPv6 command takes the name wg0 directly and needs no query.
  const std::string index_query = "powershell Get-NetAdapter -Name wg0 | select -ExpandProperty ifIndex -first 1";
  const RouteCase cases[] = {
      {"linux", {"::", "0"}, "wg0", {"ip -6 route add ::/0 dev wg0 metric 50"}},
      {"linux", {"128.0.0.0", "1"}, "wg0", {"ip  route add 128.0.0.0/1 dev wg0 "}},
      {"linux", {"fd00::", 64}, "wg0", {"ip -6 route add fd00::/64 dev wg0 "}},
      {"linux", {" 10.1.0.0 ", " 16 "}, "wg0", {"ip  route add 10.1.0.0/16 dev wg0 "}},
      {"linux", {"10.0.0.1", "24"}, "wg0", {"ip  route add 10.0.0.1/24 dev wg0 "}},
      {"darwin", {"::", "0"}, "utun3", {"route add -inet6 ::/0 -interface utun3"}},
      {"darwin", {"10.0.0.0", 8}, "utun3", {"route add -net 10.0.0.0/8 -interface utun3"}},
      {"windows", {"::", "0"}, "wg0", {"netsh interface ipv6 add route ::/0 wg0 METRIC 1"}},
      {"windows", {"128.0.0.0", "1"}, "wg0", {index_query, "route ADD 128.0.0.0 MASK 128.0.0.0 0.0.0.0 METRIC 1 IF 17"}},
      {"windows", {"10.1.0.0", 16}, "wg0", {index_query, "route ADD 10.1.0.0 MASK 255.255.0.0 0.0.0.0 METRIC 1 IF 17"}},
  };
  for (const auto& c : cases) {
    Host host(c.platform);
    RecordingRunner runner;
    // The answer ends in a Windows line break, yet the expected command ends in "IF 17", so the
    // output must be stripped before use. On the other platforms no command contains this key and
    // the answer goes unused.
    runner.always("Get-NetAdapter", {0, "17\r\n", ""});
    add_route(host.env(), c.route, c.interface, "100.64.0.2");
    EXPECT_EQ(runner.commands(), c.commands) << c.platform << " " << c.route.str();
    auto invs = runner.invocations();
    // Has to stop the test on failure, because back() on an empty vector is undefined.
    ASSERT_FALSE(invs.empty());
    // Route commands are plain text: started as their words, never through
    // a shell.
    EXPECT_FALSE(invs.back().shell);
    EXPECT_NE(host.log().find("debug Adding route: " + c.route.str()), std::string::npos);
  }
}

// A failed command reaches the caller only through the log: status 2 and the error text are
// written there and nothing is thrown. The blank before the colon is the trailing one of the
// command itself.
TEST(AddRoute, SwallowsRunnerFailures) {
  Host host("linux");
  RecordingRunner runner;
  runner.set_default({2, "", "RTNETLINK answers: File exists"});
  EXPECT_NO_THROW(add_route(host.env(), {"10.0.0.0", "8"}, "wg0"));
  EXPECT_NE(host.log().find("Command failed (code=2). command=ip  route add 10.0.0.0/8 dev wg0 : RTNETLINK answers"),
            std::string::npos);
}

// Removal needs no helper query on any platform, so no answers are prepared. The Windows IPv4 form
// names the address alone, without mask or interface, while the other forms carry both the prefix
// and the interface.
TEST(DelRoute, CommandsPerPlatform) {
  const RouteCase cases[] = {
      {"linux", {"10.1.0.0", 16}, "wg0", {"ip route del 10.1.0.0/16 dev wg0"}},
      {"linux", {"fd00::", "64"}, "wg0", {"ip -6 route del fd00::/64 dev wg0"}},
      {"darwin", {"10.1.0.0", 16}, "utun3", {"route delete -net 10.1.0.0/16 -interface utun3"}},
      {"darwin", {"::", "0"}, "utun3", {"route delete -inet6 ::/0 -interface utun3"}},
      {"windows", {"10.1.0.0", 16}, "wg0", {"route delete 10.1.0.0"}},
      {"windows", {"fd00::", "64"}, "wg0", {"netsh interface ipv6 delete route fd00::/64 wg0"}},
  };
  for (const auto& c : cases) {
    Host host(c.platform);
    RecordingRunner runner;
    del_route(host.env(), c.route, c.interface);
    EXPECT_EQ(runner.commands(), c.commands) << c.platform << " " << c.route.str();
    // The closing blank makes sure the whole route was logged and that more text follows it.
    EXPECT_NE(host.log().find("debug Removing route: " + c.route.str() + " "), std::string::npos);
  }
}

// A bad address, prefix or interface name must stop both adding and removing before anything is
// started, the Windows index query included. The 11 rows run on 3 platforms in 2 directions, 66
// combinations in all.
TEST(RouteOnInterface, RefusedValuesRunNothing) {
  struct Case {
    RoutePair route;
    std::string interface;
    std::string logged;
  };
  using namespace std::string_literals;
  // The log shows the type of the prefix: the number 33 appears bare, the text '129' in quotes.
  // Both are one past the limit of their family, 32 and 128. The s suffix on the row with the
  // embedded NUL keeps the full length; without it the string would end at the NUL and become the
  // valid address 10.0.0.0.
  const Case cases[] = {
      {{"10.0.0.0; reboot", "8"}, "wg0", "info Route format check failed: ('10.0.0.0; reboot', '8')"},
      {{"10.0.0.0", "8 && reboot"}, "wg0", "info Route format check failed: ('10.0.0.0', '8 && reboot')"},
      {{"10.0.0.0", 33}, "wg0", "info Route format check failed: ('10.0.0.0', 33)"},
      {{"fd00::", "129"}, "wg0", "info Route format check failed: ('fd00::', '129')"},
      {{"10.0.0.0/8", "8"}, "wg0", "info Route format check failed: ('10.0.0.0/8', '8')"},
      {{"", ""}, "wg0", "info Route format check failed: ('', '')"},
      {{"10.0.0.0\0 x"s, "8"}, "wg0", "info Route format check failed:"},
      {{"10.0.0.0", "8"}, "wg 0", "info Refused interface name: 'wg 0'"},
      {{"10.0.0.0", "8"}, "wg0'", "info Refused interface name: 'wg0''"},
      {{"10.0.0.0", "8"}, "wg0;reboot", "info Refused interface name: 'wg0;reboot'"},
      {{"10.0.0.0", "8"}, "", "info Refused interface name: ''"},
  };
  for (const char* platform : {"linux", "darwin", "windows"}) {
    for (const auto& c : cases) {
      for (bool adding : {true, false}) {
        // A fresh host per combination keeps the log search from matching a line left by an
        // earlier one.
        Host host(platform);
        RecordingRunner runner;
        if (adding) {
          add_route(host.env(), c.route, c.interface);
        } else {
          del_route(host.env(), c.route, c.interface);
        }
        EXPECT_TRUE(runner.commands().empty()) << platform << " " << c.route.str() << " " << c.interface;
        EXPECT_NE(host.log().find(c.logged), std::string::npos) << platform << " " << host.log();
      }
    }
  }
}

// One row for building a route through the default gateway with tool queries. Here the route is a
// single string with its prefix, unlike the address and prefix pair above.
struct GatewayRouteCase {
  std::string platform;
  std::string route;
  std::string interface_out;  // answer of the default-interface query
  std::string gateway_out;    // answer of the gateway query
  // Holds the lookups only. The finished command is returned to the caller and not run, so it must
  // not show up among the recorded ones.
  std::vector<std::string> queries;
  std::string command;
};

// Linux reads the default route from the routing table: the first one of
// the route's family.
TEST(IpAddRouteCommand, LinuxBuildsThroughTheDefaultRoute) {
  using Routes = std::vector<RouteEntry>;
  struct Case {
    std::string label;
    std::string route;
    Routes table;
    std::string command;
  };
  // The first row is no default route and must be passed over. The two IPv4 defaults differ in
  // gateway and device, and the IPv6 default has a device of its own, so a wrong pick or a
  // mixed-up family changes the command.
  const Routes two = {FakeRouteReader::route(AF_INET, "10.0.0.0", 8, "", "eth0"),
                      FakeRouteReader::route(AF_INET, "0.0.0.0", 0, "192.168.1.1", "eth0"),
                      FakeRouteReader::route(AF_INET, "0.0.0.0", 0, "10.0.0.1", "wlan0"),
                      FakeRouteReader::route(AF_INET6, "::", 0, "fe80::1", "eth1")};
  const std::vector<Case> cases = {
      {"two default routes: the first one wins", "203.0.113.7/32", two,
       "ip route add 203.0.113.7/32 via 192.168.1.1 dev eth0 proto 183"},
      {"IPv6", "2001:db8::7/128", two, "ip -6 route add 2001:db8::7/128 via fe80::1 dev eth1 proto 183"},
      // No default route: empty values go into the command as they come.
      {"no default route", "203.0.113.7", {two[0]}, "ip route add 203.0.113.7 via  dev  proto 183"},
      {"blanks around the route", " 192.168.0.0/16 ", two,
       "ip route add 192.168.0.0/16 via 192.168.1.1 dev eth0 proto 183"},
  };
  for (const auto& c : cases) {
    // Adds the label to any failure message from this iteration.
    SCOPED_TRACE(c.label);
    Host host("linux");
    RecordingRunner runner;
    FakeRouteReader table;
    table.routes = c.table;
    client::Props props = props_with({{"ActiveInterface", "wg0"}, {"Endpoint", "198.51.100.1:51820"}});
    EXPECT_EQ(ip_add_route_command(host.env(), props, c.route), c.command);
    // The lookup came from the table, and the returned command was not started either.
    EXPECT_TRUE(runner.commands().empty());
    // The log keeps the route as it was passed in: the row with blanks around it is logged with
    // them, though its command is trimmed.
    EXPECT_NE(host.log().find("info add route: " + c.route), std::string::npos);
    EXPECT_NE(host.log().find("info default interface:"), std::string::npos);
  }
}

TEST(IpAddRouteCommand, BuildsThroughDefaultGateway) {
  // The device is asked for with -inet6 even when the route is IPv4; only the gateway query
  // follows the family of the route.
  const std::string mac_dev = "route -n get -inet6 default | awk '/interface:/ {print $2}'";
  // The cut drops a zone suffix, so fe80::1%en0 would come back as fe80::1. For IPv6 the builder
  // then appends the device from the first query, which gives fe80::1%en0 in the command.
  const std::string mac4_gw = "route -n get -net default | awk '/gateway/ {print $2}' | cut -d'%' -f1";
  const std::string mac6_gw = "route -n get -inet6 default | awk '/gateway/ {print $2}' | cut -d'%' -f1";
  const std::string win4_gw =
      R"(powershell (Get-NetRoute -AddressFamily IPv4 | Where-Object { $_.NextHop -ne "0.0.0.0" } | Select-Object -First 1).NextHop)";
  const std::string win6_gw =
      R"(powershell (Get-NetRoute -AddressFamily IPv6 | Where-Object { $_.NextHop -ne "::" } | Select-Object -First 1).NextHop)";
  const GatewayRouteCase cases[] = {
      {"darwin", "203.0.113.7/32", "en0", "192.168.1.1", {mac_dev, mac4_gw},
       "route -n add -net 203.0.113.7/32 192.168.1.1"},
      {"darwin", "2001:db8::7/128", "en0", "fe80::1", {mac_dev, mac6_gw},
       "route -n add -inet6 2001:db8::7/128 fe80::1%en0"},
      {"windows", "203.0.113.7/32", "", "192.168.1.1\r\n", {win4_gw},
       "route ADD 203.0.113.7/32 MASK 255.255.255.255 192.168.1.1 metric 1"},
      {"windows", "2001:db8::7/128", "", "fe80::1", {win6_gw}, "netsh interface ipv6 add route 2001:db8::7/128 wg0 fe80::1"},
  };
  for (const auto& c : cases) {
    Host host(c.platform);
    RecordingRunner runner;
    // The keys do not overlap: the macOS device query contains "interface:" but not "gateway", its
    // gateway query the reverse, and the Windows query neither. Each lookup therefore gets its own
    // answer.
    runner.always("interface:", {0, c.interface_out, ""});
    runner.always("gateway", {0, c.gateway_out, ""});
    runner.always("Get-NetRoute", {0, c.gateway_out, ""});
    // Of these rows only Windows IPv6 puts the active interface, wg0, into its command.
    client::Props props = props_with({{"ActiveInterface", "wg0"}, {"Endpoint", "198.51.100.1:51820"}});
    EXPECT_EQ(ip_add_route_command(host.env(), props, c.route), c.command) << c.platform << " " << c.route;
    EXPECT_EQ(runner.commands(), c.queries) << c.platform << " " << c.route;
    EXPECT_NE(host.log().find("info add route: " + c.route), std::string::npos);
    EXPECT_NE(host.log().find("info default interface:"), std::string::npos);
  }
}

// Removal needs no gateway, so nothing is looked up. A route given without a prefix, such as
// 2001:db8::7, goes into the command unchanged.
TEST(IpDelRouteCommand, BuildsWithoutQueries) {
  struct Case {
    std::string platform, route, command;
  };
  const Case cases[] = {
      {"linux", "203.0.113.7/32", "ip route del 203.0.113.7/32 proto 183"},
      {"linux", "2001:db8::7/128", "ip -6 route del 2001:db8::7/128 proto 183"},
      {"darwin", "203.0.113.7/32", "route -n delete -net 203.0.113.7/32"},
      {"darwin", "2001:db8::7", "route -n delete -inet6 2001:db8::7"},
      {"windows", "203.0.113.7/32", "route DELETE 203.0.113.7/32"},
      {"windows", "2001:db8::7/128", "netsh interface ipv6 delete route 2001:db8::7/128 wg0"},
  };
  for (const auto& c : cases) {
    Host host(c.platform);
    RecordingRunner runner;
    client::Props props = props_with({{"ActiveInterface", "wg0"}});
    EXPECT_EQ(ip_del_route_command(host.env(), props, c.route), c.command) << c.platform;
    EXPECT_TRUE(runner.commands().empty());
  }
}

// A status check undoing many connections reads the table once and
// removes only the routes it holds: kestrel's mark for the routes through
// the gateway, the interface for the routes on it.
TEST(RouteListing, RemovalsOnlyOfRoutesTheTableHolds) {
  Host host("linux");
  RecordingRunner runner;
  FakeRouteReader table;
  table.routes = {FakeRouteReader::route(AF_INET, "203.0.113.7", 32, "192.168.1.1", "eth0", ROUTE_PROTOCOL),
                  FakeRouteReader::route(AF_INET, "10.1.0.0", 16, "192.168.1.1", "eth0"),
                  FakeRouteReader::route(AF_INET6, "2001:db8::7", 128, "fe80::1", "eth0", ROUTE_PROTOCOL),
                  FakeRouteReader::route(AF_INET, "10.2.0.0", 16, "", "wg0")};
  client::Props props;
  struct Case {
    std::string route;
    std::optional<std::string> command;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7/32", "ip route del 203.0.113.7/32 proto 183"},
      {"203.0.113.7", "ip route del 203.0.113.7 proto 183"},
      {"2001:db8::7", "ip -6 route del 2001:db8::7 proto 183"},
      {"10.1.0.0/16", std::nullopt},  // the host's route, not kestrel's
      {"10.1.0.9/16", std::nullopt},
      {"198.51.100.9", std::nullopt},
  };
  {
    // While this object lives, removals are checked against the table. The enclosing block ends
    // it, so that the later call runs without a listing.
    RouteListing listing;
    for (const auto& c : cases) EXPECT_EQ(ip_del_route_command(host.env(), props, c.route), c.command) << c.route;
    // Of the three removals only the first agrees in both destination and device. The second names
    // the wrong device and the third a destination the table lacks, so one command is recorded.
    del_route(host.env(), {"10.2.0.0", 16}, "wg0");
    del_route(host.env(), {"10.2.0.0", 16}, "wg1");
    del_route(host.env(), {"10.3.0.0", 16}, "wg0");
    EXPECT_EQ(runner.commands(), std::vector<std::string>{"ip route del 10.2.0.0/16 dev wg0"});
    EXPECT_TRUE(listing.has_dev("wg0"));
    EXPECT_FALSE(listing.has_dev("wg1"));
  }
  EXPECT_NE(host.log().find("debug No route 198.51.100.9 to remove"), std::string::npos);
  // Without a listing, or with a table that cannot be read, every removal
  // is built as before.
  EXPECT_EQ(ip_del_route_command(host.env(), props, "198.51.100.9"), "ip route del 198.51.100.9 proto 183");
  // Set before the new listing is asked anything. A table that cannot be read does not count as an
  // empty one: the removal is still built, so a route that may exist is not left behind.
  table.unreadable = true;
  RouteListing unreadable;
  EXPECT_EQ(ip_del_route_command(host.env(), props, "198.51.100.9"), "ip route del 198.51.100.9 proto 183");
}

TEST(RouteListing, ReadsTheTableOnceUntilARemovalGoesThrough) {
  Host host("linux");
  RecordingRunner runner;
  FakeRouteReader table;
  table.routes = {FakeRouteReader::route(AF_INET, "203.0.113.7", 32, "192.168.1.1", "eth0", ROUTE_PROTOCOL)};
  RouteListing listing;
  EXPECT_EQ(table.reads, 0) << "nothing read before the first question";
  // Five misses in a row must share one reading, since a miss hands out no removal and leaves the
  // listing valid.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ip_del_route_command(host.env(), client::Props(), "198.51.100.9"), std::nullopt);
  EXPECT_EQ(table.reads, 2) << "both families, once";
  // A hit hands out a removal command, after which the listing can no longer be relied on and the
  // next question must read again.
  EXPECT_TRUE(ip_del_route_command(host.env(), client::Props(), "203.0.113.7"));
  {
    // The inner block releases the lock before the next call, which reads the table again.
    auto lock = table.lock();
    table.routes.clear();  // the removal went through
  }
  // Getting nothing here proves a fresh reading, because the old one still held the route. With
  // two families per reading the count goes from 2 to 4.
  EXPECT_EQ(ip_del_route_command(host.env(), client::Props(), "203.0.113.7"), std::nullopt);
  EXPECT_EQ(table.reads, 4);
}

// Both builders must give no command and start no lookup when the route or the interface is
// refused. The interface rows use Windows IPv6, where the name becomes part of the command.
TEST(GatewayRouteCommands, RefusedValuesBuildNothing) {
  struct Case {
    std::string platform, route;
    // A Record and not a string, so that a row can also hold a null property.
    Record active;
  };
  const Case cases[] = {
      {"linux", "203.0.113.7/32; reboot", "wg0"},
      {"darwin", "$(reboot)", "wg0"},
      {"windows", "203.0.113.0/33", "wg0"},
      {"windows", "2001:db8::7/128", "wg 0"},
      {"windows", "2001:db8::7/128", "wg0&calc"},
      {"windows", "2001:db8::7/128", nullptr},
  };
  for (const auto& c : cases) {
    Host host(c.platform);
    RecordingRunner runner;
    client::Props props = props_with({{"ActiveInterface", c.active}, {"Endpoint", "198.51.100.1:51820"}});
    EXPECT_EQ(ip_add_route_command(host.env(), props, c.route), std::nullopt) << c.platform << " " << c.route;
    EXPECT_EQ(ip_del_route_command(host.env(), props, c.route), std::nullopt) << c.platform << " " << c.route;
    EXPECT_TRUE(runner.commands().empty()) << c.platform << " " << c.route;
    std::string log = host.log();
    EXPECT_TRUE(log.find("info Route format check failed: ") != std::string::npos ||
                log.find("info Refused interface name: ") != std::string::npos)
        << log;
  }
  // No command on another platform.
  Host other("sunos");
  // The route is well formed here, so the empty results come from the platform alone.
  RecordingRunner runner;
  EXPECT_EQ(ip_del_route_command(other.env(), client::Props(), "10.0.0.0/8"), std::nullopt);
  EXPECT_EQ(ip_add_route_command(other.env(), client::Props(), "10.0.0.0/8"), std::nullopt);
  EXPECT_TRUE(runner.commands().empty());
}

TEST(GetDefaultGateway, QueriesAndErrors) {
  struct Case {
    std::string platform;
    Record endpoint;
    std::optional<std::string> address;
    ProcessResult answer;  // of the tool (macOS, Windows)
    bool table_readable;   // Linux
    std::vector<std::string> commands;
    // No value means that no lookup was made, as with a missing endpoint or an unsupported
    // platform. An empty string means that the lookup was tried and gave nothing.
    std::optional<std::string> gateway;
    std::optional<std::string> error;
    // True only where the lookup itself failed; the errors raised before any lookup are returned
    // without this log line.
    bool logged;  // "error fetching local gateway"
  };
  const std::string win6 =
      R"(powershell (Get-NetRoute -AddressFamily IPv6 | Where-Object { $_.NextHop -ne "::" } | Select-Object -First 1).NextHop)";
  const Case cases[] = {
      {"linux", nullptr, std::nullopt, {}, true, {}, std::nullopt,
       "get default gateway failed: Controller endpoint could not be determined", false},
      {"linux", "", std::nullopt, {}, true, {}, std::nullopt,
       "get default gateway failed: Controller endpoint could not be determined", false},
      {"linux", "fd00::1:51820", std::nullopt, {}, true, {}, "fe80::1", std::nullopt, false},
      {"linux", "203.0.113.7:51820", std::nullopt, {}, true, {}, "192.168.1.1", std::nullopt, false},
      {"linux", nullptr, "10.9.9.9", {}, false, {}, "", "the routing table cannot be read", true},
      {"darwin", "203.0.113.7:51820", std::nullopt, {0, "192.168.1.1", ""}, true,
       {"route -n get -net default | awk '/gateway/ {print $2}' | cut -d'%' -f1"}, "192.168.1.1", std::nullopt, false},
      {"darwin", nullptr, "fd00::9", {0, "fe80::1", ""}, true,
       {"route -n get -inet6 default | awk '/gateway/ {print $2}' | cut -d'%' -f1"}, "fe80::1", std::nullopt, false},
      {"windows", "fd00::1:51820", std::nullopt, {0, "fe80::1\r\n", ""}, true, {win6}, "fe80::1", std::nullopt, false},
      // Windows reports standard error output also with status 0.
      {"windows", "fd00::1:51820", std::nullopt, {0, "", "Get-NetRoute: denied"}, true, {win6}, "",
       "Get-NetRoute: denied", true},
      {"sunos", "203.0.113.7:51820", std::nullopt, {}, true, {}, std::nullopt,
       "get default gateway: no platform support found", false},
  };
  for (const auto& c : cases) {
    Host host(c.platform);
    RecordingRunner runner;
    runner.set_default(c.answer);
    // No routes are set, so the gateways expected in the Linux rows are those the fake reader
    // starts out with.
    FakeRouteReader table;
    table.unreadable = !c.table_readable;
    client::Props props = props_with({{"Endpoint", c.endpoint}});
    auto [gateway, error] = get_default_gateway(host.env(), props, c.address);
    EXPECT_EQ(gateway, c.gateway) << c.platform << " " << c.endpoint;
    EXPECT_EQ(error, c.error) << c.platform << " " << c.endpoint;
    EXPECT_EQ(runner.commands(), c.commands) << c.platform << " " << c.endpoint;
    // Compares both ways, so an unexpected log line fails the test just like a missing one.
    EXPECT_EQ(host.log().find("debug error fetching local gateway: ") != std::string::npos, c.logged);
    // The query contains pipes and $_ meant for PowerShell. It is started as an argument list
    // without a shell, which would otherwise interpret them first.
    if (c.platform == "windows") {
      ASSERT_EQ(runner.invocations().size(), 1u);
      EXPECT_TRUE(runner.invocations()[0].command.is_list);
      EXPECT_FALSE(runner.invocations()[0].shell);
    }
  }
}

// A host without a default route: an empty gateway and no error, as the
// tools' pipeline answered.
TEST(GetDefaultGateway, LinuxWithoutDefaultRoute) {
  Host host("linux");
  RecordingRunner runner;
  FakeRouteReader table;
  // The table can be read but holds only a directly attached network. That sets this case apart
  // from an unreadable table, which also gives an empty gateway but with an error.
  table.routes = {FakeRouteReader::route(AF_INET, "10.0.0.0", 8, "", "eth0")};
  auto [gateway, error] = get_default_gateway(host.env(), client::Props(), std::string("10.9.9.9"));
  EXPECT_EQ(gateway, "");
  EXPECT_EQ(error, std::nullopt);
}

TEST(GetDefaultInterface, PerPlatform) {
  struct Case {
    std::string platform, route;
    std::vector<std::string> commands;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      // Linux: the routing table's default route of the family.
      {"linux", "10.0.0.0/8", {}, "eth0"},
      {"linux", "fd00::/64", {}, "eth1"},
      {"darwin", "10.0.0.0/8", {"route -n get -inet6 default | awk '/interface:/ {print $2}'"}, "eth0"},
      {"windows", "10.0.0.0/8", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Host host(c.platform);
    RecordingRunner runner;
    // Two lines of output, of which only the first, eth0, may be returned.
    runner.set_default({0, "eth0\nwlan0\n", ""});
    FakeRouteReader table;
    table.routes = {FakeRouteReader::route(AF_INET, "0.0.0.0", 0, "192.168.1.1", "eth0"),
                    FakeRouteReader::route(AF_INET6, "::", 0, "fe80::1", "eth1")};
    EXPECT_EQ(get_default_interface(host.env(), client::Props(), c.route), c.result) << c.platform;
    EXPECT_EQ(runner.commands(), c.commands) << c.platform;
  }
  // A failing query is ignored: its output still counts (macOS); a table
  // that cannot be read has no default route (Linux).
  Host mac("darwin");
  RecordingRunner runner;
  // Status 1 with no output gives an empty string, not a missing value, so callers must handle
  // both.
  runner.set_default({1, "", "boom"});
  EXPECT_EQ(get_default_interface(mac.env(), client::Props(), "10.0.0.0/8"), "");
  Host host("linux");
  FakeRouteReader table;
  table.unreadable = true;
  EXPECT_EQ(get_default_interface(host.env(), client::Props(), "10.0.0.0/8"), "");
}

}  // namespace
}  // namespace kestrel::net
