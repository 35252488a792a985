/*
 * Exercises the code that adds and removes a connection's routes, by comparing the exact commands
 * it issues, and their order, with expected lists for Linux, macOS and Windows. Every test builds
 * a Host for the platform, a RecordingRunner and the connection settings from make_props, calls a
 * route function, then reads back the commands and often the log. The runner and the
 * ScopedResolver are never passed to the function under test: they work by being alive, so they
 * must be created before the call. Linux gateways come from the Host's route table, while macOS
 * and Windows gateways come from canned command answers, so only the latter two show gateway
 * queries in their lists.
 */
#include "net/connection_routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "files/text.h"
#include "net/route_reads.h"
#include "os_utils/process.h"
#include "support/fake_reads.h"
#include "support/log_capture.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace kestrel::net {
namespace {

using os_utils::ProcessResult;
using testing::RecordingRunner;
using testing::TempDir;

// Has the form of a WireGuard public key, 44 base64 characters ending in one '='. The cases for a
// refused key replace it with text such as "abc; reboot", which lacks that form.
const std::string kKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
// The path holds a blank, so PowerShell needs it quoted, and a quoted string is only run as a
// command when the call operator & stands before it.
const std::string kWinWg = "& 'C:\\Program Files\\WireGuard\\wg.exe'";

// Queries the command builders of the route commands make (Linux reads the
// routing table itself: a FakeRouteReader of each Host).
const std::string kMacDev = "route -n get -inet6 default | awk '/interface:/ {print $2}'";
// The `cut` drops a zone suffix from the gateway: fe80::1%en0 would become fe80::1.
const std::string kMacGw = "route -n get -net default | awk '/gateway/ {print $2}' | cut -d'%' -f1";
const std::string kWinGw =
    R"(powershell (Get-NetRoute -AddressFamily IPv4 | Where-Object { $_.NextHop -ne "0.0.0.0" } | Select-Object -First 1).NextHop)";
// The name wg0 is fixed in this text, so it fits only Windows cases that keep the default
// ActiveInterface of make_props.
const std::string kWinIndex = "powershell Get-NetAdapter -Name wg0 | select -ExpandProperty ifIndex -first 1";

// Settings for one platform with a fixed `wg` invocation and collected log
// lines ("<level> <message>").
class Host {
 public:
  // DATA_DIR points into this Host's own temporary folder. Functions that take no logger argument
  // write to env_.logger, which is why tests look for their lines in log().
  explicit Host(const std::string& platform) : env_({{"PLATFORM", platform}, {"DATA_DIR", dir_.path()}}) {
    env_.set("WG_PATH", platform == "windows" ? kWinWg : "wg");
    env_.logger = log_.logger;
  }
  config::EnvConfig& env() { return env_; }
  const TempDir& dir() const { return dir_; }
  testing::LogCapture& log() { return log_; }
  // The routing table Linux reads: default routes via 192.168.1.1 and
  // fe80::1 on eth0.
  testing::FakeRouteReader table;

 private:
  // Members are initialised in the order of declaration, and the initialiser of env_ calls
  // dir_.path(), so dir_ must stay above env_. Destruction runs the other way round: env_, which
  // holds the logger of log_, goes before log_ and the folder.
  TempDir dir_;
  testing::LogCapture log_;
  config::EnvConfig env_;
};

// A tunnel-all connection on wg0 with an IPv4 endpoint; `changes` replace
// keys (a null value removes the key).
client::Props make_props(const Record& changes = Record::object()) {
  // These defaults decide what an unchanged case expects: the IPv4 endpoint leads to IPv4 commands
  // alone, the empty SecondaryEndpoints leaves one controller address, and the empty LocalRoutes
  // gives no local routes. Changing a value here changes the expected commands of many cases.
  Record data = {{"type", "wg-tarnwick"},
                 {"TunnelAllTraffic", true},
                 {"ActiveInterface", "wg0"},
                 {"AllowedIPs", "10.0.0.0/24"},
                 {"PublicKey", kKey},
                 {"Endpoint", "203.0.113.7:51820"},
                 {"SecondaryEndpoints", ""},
                 {"Address", "100.64.0.2"},
                 {"LocalRoutes", ""}};
  // A key that is not among the defaults is added, as routes_file is in the DeleteAllRoutes tests.
  // An empty object leaves the defaults as they are.
  for (const auto& [key, value] : changes.items()) {
    // Erasing makes the key absent instead of storing a null, so {"Address", nullptr} tests a
    // connection that has no Address at all.
    if (value.is_null()) data.erase(key);
    else data[key] = value;
  }
  return client::Props(data);
}

// A runner that answers the default-route queries of macOS and Windows:
// interface en0, gateway 192.168.1.1, adapter index 17.
void answer_gateway_queries(RecordingRunner& runner) {
  // Each text is a fragment found in just one of the queries above: "interface:/" in kMacDev,
  // "/gateway/" in kMacGw, and so on. "Get-NetRoute -AddressFamily" is long enough not to match
  // the Windows removal scripts, which also call Get-NetRoute.
  runner.always("interface:/", {0, "en0\n", ""});
  runner.always("/gateway/", {0, "192.168.1.1\n", ""});
  runner.always("Get-NetRoute -AddressFamily", {0, "192.168.1.1\r\n", ""});
  runner.always("Get-NetAdapter", {0, "17\r\n", ""});
}

// One row for the tests that add and remove tunnel routes. `commands` is the complete list in
// order, so an empty one states that nothing may be run.
struct TunnelCase {
  std::string name;
  std::string platform;
  Record changes;
  std::vector<std::string> commands;
  std::string logged;  // a log line expected, "" for none in particular
};

TEST(AddTunnelRoutes, CommandsPerPlatform) {
  const std::string wg4 = "wg set wg0 peer " + kKey + " allowed-ips '0.0.0.0/1, 128.0.0.0/1, 10.0.0.0/24'";
  // Blanks count in these strings: the Linux IPv4 commands have two after `ip` and one at the end.
  // On Windows the adapter index is asked for before each half, hence kWinIndex twice; the answer
  // 17 ends up after IF, and the prefix length /1 is written as MASK 128.0.0.0.
  const TunnelCase cases[] = {
      {"linux, IPv4 endpoint", "linux", Record::object(),
       {"ip  route add 128.0.0.0/1 dev wg0 ", "ip  route add 0.0.0.0/1 dev wg0 ", wg4},
       "info Tunnel all traffic to wg0"},
      {"linux, IPv6 endpoint", "linux", {{"Endpoint", "fd00::1:51820"}},
       {"ip  route add 128.0.0.0/1 dev wg0 ", "ip  route add 0.0.0.0/1 dev wg0 ",
        "ip -6 route add ::/0 dev wg0 metric 50",
        "wg set wg0 peer " + kKey + " allowed-ips '::/0,0.0.0.0/1, 128.0.0.0/1, 10.0.0.0/24'"},
       ""},
      {"linux, IPv6 endpoint, ::/0 allowed already", "linux",
       {{"Endpoint", "fd00::1:51820"}, {"AllowedIPs", "10.0.0.0/24, ::/0"}},
       {"ip  route add 128.0.0.0/1 dev wg0 ", "ip  route add 0.0.0.0/1 dev wg0 ",
        "ip -6 route add ::/0 dev wg0 metric 50",
        "wg set wg0 peer " + kKey + " allowed-ips '0.0.0.0/1, 128.0.0.0/1, 10.0.0.0/24, ::/0'"},
       ""},
      {"linux, endpoint host name counts as IPv4", "linux", {{"Endpoint", "vpn.example.com:51820"}},
       {"ip  route add 128.0.0.0/1 dev wg0 ", "ip  route add 0.0.0.0/1 dev wg0 ", wg4}, ""},
      {"darwin", "darwin", {{"ActiveInterface", "utun3"}},
       {"route add -net 128.0.0.0/1 -interface utun3", "route add -net 0.0.0.0/1 -interface utun3",
        "wg set utun3 peer " + kKey + " allowed-ips '0.0.0.0/1, 128.0.0.0/1, 10.0.0.0/24'"},
       ""},
      {"darwin, IPv6 endpoint", "darwin", {{"ActiveInterface", "utun3"}, {"Endpoint", "fd00::1:51820"}},
       {"route add -net 128.0.0.0/1 -interface utun3", "route add -net 0.0.0.0/1 -interface utun3",
        "route add -inet6 ::/0 -interface utun3",
        "wg set utun3 peer " + kKey + " allowed-ips '::/0,0.0.0.0/1, 128.0.0.0/1, 10.0.0.0/24'"},
       ""},
      {"windows", "windows", Record::object(),
       {kWinIndex, "route ADD 128.0.0.0 MASK 128.0.0.0 0.0.0.0 METRIC 1 IF 17", kWinIndex,
        "route ADD 0.0.0.0 MASK 128.0.0.0 0.0.0.0 METRIC 1 IF 17",
        "powershell " + kWinWg + " set wg0 peer " + kKey + " allowed-ips '0.0.0.0/1, 128.0.0.0/1, 10.0.0.0/24'"},
       ""},
      {"windows, IPv6 endpoint", "windows", {{"Endpoint", "fd00::1:51820"}},
       {kWinIndex, "route ADD 128.0.0.0 MASK 128.0.0.0 0.0.0.0 METRIC 1 IF 17", kWinIndex,
        "route ADD 0.0.0.0 MASK 128.0.0.0 0.0.0.0 METRIC 1 IF 17", "netsh interface ipv6 add route ::/0 wg0 METRIC 1",
        "powershell " + kWinWg + " set wg0 peer " + kKey +
            " allowed-ips '::/0,0.0.0.0/1, 128.0.0.0/1, 10.0.0.0/24'"},
       ""},
      // Refused values: the routes are added, the `wg set` alone is skipped.
      {"AllowedIPs entry with ;", "linux", {{"AllowedIPs", "10.0.0.0/24;reboot"}},
       {"ip  route add 128.0.0.0/1 dev wg0 ", "ip  route add 0.0.0.0/1 dev wg0 "},
       "info Allowed IPs not set: refused entry '10.0.0.0/24;reboot'"},
      {"AllowedIPs entry with a quote", "windows", {{"AllowedIPs", "10.0.0.0/24, 10.1.0.0/16'"}},
       {kWinIndex, "route ADD 128.0.0.0 MASK 128.0.0.0 0.0.0.0 METRIC 1 IF 17", kWinIndex,
        "route ADD 0.0.0.0 MASK 128.0.0.0 0.0.0.0 METRIC 1 IF 17"},
       "info Allowed IPs not set: refused entry '10.1.0.0/16''"},
      {"PublicKey that is not a key", "darwin", {{"ActiveInterface", "utun3"}, {"PublicKey", "abc; reboot"}},
       {"route add -net 128.0.0.0/1 -interface utun3", "route add -net 0.0.0.0/1 -interface utun3"},
       "info Allowed IPs not set: refused public key 'abc; reboot'"},
      {"interface name with a blank", "linux", {{"ActiveInterface", "wg0 x"}}, {},
       "info Allowed IPs not set: refused interface name 'wg0 x'"},
      // Nothing to do.
      {"interface not known yet", "linux", {{"ActiveInterface", nullptr}}, {}, ""},
      {"TunnelAllTraffic false", "linux", {{"TunnelAllTraffic", false}}, {}, ""},
      {"wg-native connection", "windows", {{"type", "wg-native"}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(c.platform);
    RecordingRunner runner;
    answer_gateway_queries(runner);
    // A second capture, apart from the one in Host: the expected line must arrive at the logger
    // handed to the call, not at the one in the environment.
    testing::LogCapture given;
    add_tunnel_routes(host.env(), make_props(c.changes), given.logger);
    // Compares whole lists, so a missing, additional or reordered command fails the case, as does
    // a refused value that still gets into a command.
    EXPECT_EQ(runner.commands(), c.commands);
    if (!c.logged.empty()) {
      EXPECT_TRUE(given.has(c.logged)) << given.text();
    }
  }
}

// The command text alone does not show how it is started, so this looks at the invocation itself.
// With the default settings the last command is the `wg set`, after the two routes, which is why
// back() picks the right one.
TEST(AddTunnelRoutes, WgCommandRunsAsItsWordsOrAsPowerShellArgument) {
  for (const std::string platform : {"linux", "windows"}) {
    Host host(platform);
    RecordingRunner runner;
    answer_gateway_queries(runner);
    add_tunnel_routes(host.env(), make_props());
    auto last = runner.invocations().back();
    if (platform == "linux") {
      // A plain command line: its words, no shell.
      EXPECT_FALSE(last.command.is_list);
      EXPECT_FALSE(last.shell);
    } else {
      // PowerShell reads the command; no other shell sees it.
      ASSERT_TRUE(last.command.is_list);
      // Two arguments mean that the whole `wg` script follows the program name as a single
      // argument, so its quotes and the blank in the path reach PowerShell unsplit.
      EXPECT_EQ(last.command.args.size(), 2u);
      EXPECT_EQ(last.command.args[0], "powershell");
      EXPECT_FALSE(last.shell);
    }
  }
}

// Removal takes out the two halves and then sets the peer's allowed IPs back to the configured
// ones. Windows finds its routes in two ways, by interface and by next hop, and each script is
// left out on its own when the value it would contain is missing or refused.
TEST(DeleteTunnelRoutes, CommandsPerPlatform) {
  // Remove-NetRoute would ask for confirmation without -Confirm:$false. The closing `exit 0` makes
  // the script end with success even when there was no route to remove.
  const std::string win_by_interface =
      "powershell Get-NetRoute -InterfaceAlias 'wg0' -ErrorAction SilentlyContinue | Where-Object { "
      "$_.DestinationPrefix -in '0.0.0.0/0', '0.0.0.0/1', '128.0.0.0/1' } | Remove-NetRoute -Confirm:$false "
      "-ErrorAction SilentlyContinue; exit 0";
  const std::string win_by_next_hop =
      "powershell Get-NetRoute -ErrorAction SilentlyContinue | Where-Object { $_.NextHop -eq '100.64.0.2' } | "
      "Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue; exit 0";
  // Without the two halves: the list is AllowedIPs alone, which undoes what the addition put in
  // front of it.
  const std::string win_wg = "powershell " + kWinWg + " set wg0 peer " + kKey + " allowed-ips '10.0.0.0/24'";
  const std::string linux_wg = "wg set wg0 peer " + kKey + " allowed-ips '10.0.0.0/24'";
  // With an unknown interface Linux has nothing left to run, since its commands all name the
  // interface. Windows still runs the next-hop script, which needs only the address. A refused key
  // or AllowedIPs entry drops the `wg set` and keeps the route removals.
  const TunnelCase cases[] = {
      {"linux", "linux", Record::object(),
       {"ip route del 128.0.0.0/1 dev wg0", "ip route del 0.0.0.0/1 dev wg0", linux_wg}, ""},
      // ::/0 is left in place.
      {"linux, IPv6 endpoint", "linux", {{"Endpoint", "fd00::1:51820"}},
       {"ip route del 128.0.0.0/1 dev wg0", "ip route del 0.0.0.0/1 dev wg0", linux_wg}, ""},
      {"darwin", "darwin", {{"ActiveInterface", "utun3"}},
       {"route delete -net 128.0.0.0/1 -interface utun3", "route delete -net 0.0.0.0/1 -interface utun3",
        "wg set utun3 peer " + kKey + " allowed-ips '10.0.0.0/24'"},
       ""},
      {"windows", "windows", Record::object(), {win_by_interface, win_by_next_hop, win_wg},
       "debug Deleting all active tunnel routes on interface: wg0"},
      {"windows, address with prefix", "windows", {{"Address", "100.64.0.2/32"}},
       {win_by_interface, win_by_next_hop, win_wg}, ""},
      {"windows, no address", "windows", {{"Address", nullptr}}, {win_by_interface, win_wg}, ""},
      {"windows, next hop that is not an IP", "windows", {{"Address", "100.64.0.2' } | Remove-Item C:\\ ; {'"}},
       {win_by_interface, win_wg}, "info Routes through the overlay address not removed: refused address"},
      // Unlike the addition, the removal does not wait for the interface.
      {"linux, interface not known", "linux", {{"ActiveInterface", nullptr}}, {},
       "info Refused interface name: ''"},
      {"windows, interface not known", "windows", {{"ActiveInterface", nullptr}}, {win_by_next_hop},
       "info Tunnel routes not removed: refused interface name ''"},
      {"AllowedIPs entry with ;", "linux", {{"AllowedIPs", "10.0.0.0/24;reboot"}},
       {"ip route del 128.0.0.0/1 dev wg0", "ip route del 0.0.0.0/1 dev wg0"},
       "info Allowed IPs not set: refused entry '10.0.0.0/24;reboot'"},
      {"PublicKey that is not a key", "windows", {{"PublicKey", "abc'; Remove-Item x; '"}},
       {win_by_interface, win_by_next_hop}, "info Allowed IPs not set: refused public key"},
      {"TunnelAllTraffic false", "linux", {{"TunnelAllTraffic", false}}, {}, ""},
      {"wg-native connection", "windows", {{"type", "wg-native"}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(c.platform);
    // No gateway answers are set up, because none of the expected removal lists contains a gateway
    // or adapter query.
    RecordingRunner runner;
    delete_tunnel_routes(host.env(), make_props(c.changes));
    EXPECT_EQ(runner.commands(), c.commands);
    if (!c.logged.empty()) {
      // Searches the whole text, since some rows give only the start of a line: "refused public
      // key" stops before the quoted key that follows it in the log.
      EXPECT_NE(host.log().text().find(c.logged), std::string::npos) << host.log().text();
    }
  }
}

// Resetting the peer must not depend on the scripts. The fragment "Get-NetRoute" matches both of
// them, so both end with code 1, and the `wg set` still has to come third.
TEST(DeleteTunnelRoutes, WindowsResetsAllowedIpsWhenTheRemovalScriptsFail) {
  Host host("windows");
  RecordingRunner runner;
  runner.always("Get-NetRoute", {1, "", "Get-NetRoute : access denied"});
  delete_tunnel_routes(host.env(), make_props());
  auto commands = runner.commands();
  // Fatal on purpose: back() below must not be called on an empty list.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands.back(), "powershell " + kWinWg + " set wg0 peer " + kKey + " allowed-ips '10.0.0.0/24'");
}

// A row for add_controller_routes, which reports failure through its return value, so the expected
// result stands beside the commands and the log line.
struct ControllerRouteCase {
  std::string name;
  std::string platform;
  Record changes;
  // With nullopt the function has to find the default gateway itself.
  std::optional<std::string> gateway;
  std::vector<std::pair<std::string, ProcessResult>> answers;  // one-shot, before the gateway answers
  // nullopt stands for success; otherwise it is the error text returned to the caller.
  std::optional<std::string> result;
  std::vector<std::string> commands;
  std::string logged;
};

TEST(AddControllerRoutes, RoutesEachEndpointThroughTheGateway) {
  // The first entry repeats the current endpoint, so this yields two addresses and not three.
  const Record two = {{"SecondaryEndpoints", "203.0.113.7, 198.51.100.9"}};
  // The macOS and Windows lists start with one gateway query, which decides whether routes are
  // needed at all, and then repeat it for each addition because the command builder asks again. A
  // host without a default route counts as success with no route commands, whereas a table that
  // cannot be read is an error.
  const ControllerRouteCase cases[] = {
      {"two endpoints", "linux", two, std::nullopt, {}, std::nullopt,
       {"ip route del 203.0.113.7/32 proto 183",
        "ip route add 203.0.113.7/32 via 192.168.1.1 dev eth0 proto 183", "ip route del 198.51.100.9/32 proto 183",
       
        "ip route add 198.51.100.9/32 via 192.168.1.1 dev eth0 proto 183"},
       "debug Add local routes for controller 198.51.100.9 via 192.168.1.1"},
      {"the current endpoint first, repeats dropped", "linux", {{"SecondaryEndpoints", "198.51.100.9,198.51.100.9"}},
       std::nullopt, {}, std::nullopt,
       {"ip route del 203.0.113.7/32 proto 183",
        "ip route add 203.0.113.7/32 via 192.168.1.1 dev eth0 proto 183", "ip route del 198.51.100.9/32 proto 183",
       
        "ip route add 198.51.100.9/32 via 192.168.1.1 dev eth0 proto 183"},
       ""},
      {"an existing route is fine", "linux", two, std::nullopt,
       {{"ip route add 203.0.113.7", {2, "", "RTNETLINK answers: File exists"}}}, std::nullopt,
       {"ip route del 203.0.113.7/32 proto 183",
        "ip route add 203.0.113.7/32 via 192.168.1.1 dev eth0 proto 183", "ip route del 198.51.100.9/32 proto 183",
       
        "ip route add 198.51.100.9/32 via 192.168.1.1 dev eth0 proto 183"},
       ""},
      {"another failure stops at the first endpoint", "linux", two, std::nullopt,
       {{"ip route add 203.0.113.7", {2, "", "RTNETLINK answers: Network is unreachable"}}},
       "RTNETLINK answers: Network is unreachable",
       {"ip route del 203.0.113.7/32 proto 183",
        "ip route add 203.0.113.7/32 via 192.168.1.1 dev eth0 proto 183"},
       "info Add local routes for controller failed: RTNETLINK answers: Network is unreachable"},
      {"a failed deletion is ignored", "linux", Record::object(), std::nullopt,
       {{"ip route del", {2, "", "RTNETLINK answers: No such process"}}}, std::nullopt,
       {"ip route del 203.0.113.7/32 proto 183",
        "ip route add 203.0.113.7/32 via 192.168.1.1 dev eth0 proto 183"},
       ""},
      // The query worked: the host has no default route, so the
      // controller is reached without an endpoint route.
      {"no default route", "linux", Record::object(), std::nullopt, {{"table", {0, "no default", ""}}}, std::nullopt,
       {}, "debug No default gateway: no local routes for the controller needed"},
      {"no default route, darwin", "darwin", Record::object(), std::nullopt, {{"/gateway/", {0, "", ""}}},
       std::nullopt, {kMacGw}, "debug No default gateway: no local routes for the controller needed"},
      {"gateway query fails", "linux", Record::object(), std::nullopt, {{"table", {1, "unreadable", ""}}},
       "the routing table cannot be read", {},
       "debug Add local routes for controller failed: cound not get default gateway: the routing table cannot be read"},
      {"gateway given by the caller", "linux", Record::object(), std::string("10.9.9.9"), {}, std::nullopt,
       {"ip route del 203.0.113.7/32 proto 183",
        "ip route add 203.0.113.7/32 via 192.168.1.1 dev eth0 proto 183"},
       "debug Add local routes for controller 203.0.113.7 via 10.9.9.9"},
      {"IPv6 endpoint", "linux", {{"Endpoint", "2001:db8::7:51820"}}, std::nullopt, {}, std::nullopt,
       {"ip -6 route del 2001:db8::7/128 proto 183",
        "ip -6 route add 2001:db8::7/128 via fe80::1 dev eth0 proto 183"},
       "debug add endpoint route: 2001:db8::7"},
      {"endpoint host name", "linux", {{"Endpoint", "ctl-a.example.test:51820"}}, std::nullopt, {}, std::nullopt,
       {"ip route del 192.0.2.44/32 proto 183",
        "ip route add 192.0.2.44/32 via 192.168.1.1 dev eth0 proto 183"},
       "debug add endpoint route: 192.0.2.44"},
      {"darwin", "darwin", Record::object(), std::nullopt, {}, std::nullopt,
       {kMacGw, "route -n delete -net 203.0.113.7/32", kMacDev, kMacGw, "route -n add -net 203.0.113.7/32 192.168.1.1"},
       ""},
      {"darwin, existing route", "darwin", two, std::nullopt,
       {{"route -n add -net 203.0.113.7", {1, "", "route: writing to routing socket: File exists"}}}, std::nullopt,
       {kMacGw, "route -n delete -net 203.0.113.7/32", kMacDev, kMacGw, "route -n add -net 203.0.113.7/32 192.168.1.1",
        "route -n delete -net 198.51.100.9/32", kMacDev, kMacGw, "route -n add -net 198.51.100.9/32 192.168.1.1"},
       ""},
      {"windows", "windows", Record::object(), std::nullopt, {}, std::nullopt,
       {kWinGw, "route DELETE 203.0.113.7/32", kWinGw,
        "route ADD 203.0.113.7/32 MASK 255.255.255.255 192.168.1.1 metric 1"},
       ""},
      // The Windows route tool reports an existing route on standard output.
      {"windows, failure without error text", "windows", two, std::nullopt,
       {{"route ADD 203.0.113.7", {1, "The route addition failed: The object already exists.", ""}}}, std::nullopt,
       {kWinGw, "route DELETE 203.0.113.7/32", kWinGw,
        "route ADD 203.0.113.7/32 MASK 255.255.255.255 192.168.1.1 metric 1", "route DELETE 198.51.100.9/32", kWinGw,
        "route ADD 198.51.100.9/32 MASK 255.255.255.255 192.168.1.1 metric 1"},
       ""},
  };
  os_utils::ScopedResolver resolver([](const std::string& host) -> std::vector<std::string> {
    if (host == "ctl-a.example.test") return {"192.0.2.44", "192.0.2.45"};
    throw os_utils::ResolveError("[Errno -2] Name or service not known");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(c.platform);
    RecordingRunner runner;
    // A "table" entry is not a command answer: only its `out` text counts, where "unreadable"
    // makes reading fail and other text empties the table. Its exit code is not used.
    for (const auto& [needle, answer] : c.answers) {
      // "table": the state of the routing table Linux reads.
      if (needle != "table") runner.expect(needle, answer);
      else if (answer.out == "unreadable") host.table.unreadable = true;
      else host.table.routes.clear();
    }
    answer_gateway_queries(runner);
    // A named object, because the call stores local_gateway in it and the checks below read that
    // back.
    client::Props props = make_props(c.changes);
    EXPECT_EQ(add_controller_routes(host.env(), props, c.gateway), c.result);
    EXPECT_EQ(runner.commands(), c.commands);
    if (!c.logged.empty()) {
      EXPECT_TRUE(host.log().has(c.logged)) << host.log().text();
    }
    // The gateway monitor follows the gateway the routes went in through.
    const bool routed = !c.result && text::icontains(c.commands.empty() ? "" : c.commands.back(), " add ");
    // A null result is not enough, as a host without a default route also returns one. The last
    // command must be an addition too; the comparison ignores case since Windows writes "route
    // ADD".
    if (routed) {
      // The "::" tells the IPv6 endpoint of the table, 2001:db8::7:51820, from the IPv4 addresses
      // and host names. On Linux its gateway is then the IPv6 default route, fe80::1.
      const bool v6 = text::contains(props.text("Endpoint"), "::");
      EXPECT_EQ(props.text("local_gateway"), c.gateway.value_or(v6 && c.platform == "linux" ? "fe80::1" : "192.168.1.1"));
    } else {
      EXPECT_FALSE(props.contains("local_gateway"));
    }
  }
}

// A name that cannot be resolved leaves both functions as an exception, unlike a failed route
// command, which add_controller_routes returns as text. Callers need to handle both ways.
TEST(AddControllerRoutes, UnresolvableEndpointReachesTheCaller) {
  Host host("linux");
  RecordingRunner runner;
  answer_gateway_queries(runner);
  os_utils::ScopedResolver resolver([](const std::string&) -> std::vector<std::string> {
    throw os_utils::ResolveError("[Errno -2] Name or service not known");
  });
  auto props = make_props({{"Endpoint", "never-resolved.example.test:51820"}});
  EXPECT_THROW(add_controller_routes(host.env(), props), os_utils::ResolveError);
  EXPECT_THROW(delete_endpoint_routes(host.env(), props), os_utils::ResolveError);
}

// A row for functions judged by their commands and log alone; the endpoint deletion and both local
// route tests use it.
struct CommandCase {
  std::string name;
  std::string platform;
  Record changes;
  std::vector<std::string> commands;
  std::string logged;
};

// The addresses carry no /32 or /128 here; `ip` takes a bare address as a single host. On Linux
// `proto 183` limits the match to routes with the protocol number that the additions set, so a
// route to the same address with another number stays.
TEST(DeleteEndpointRoutes, DeletesByTheBareAddress) {
  const Record two = {{"SecondaryEndpoints", "203.0.113.7, 198.51.100.9"}};
  // Only the Windows IPv6 command names the interface, so a refused name such as 'w g' suppresses
  // that command, while the IPv4 deletions do not need one.
  const CommandCase cases[] = {
      {"linux", "linux", two, {"ip route del 203.0.113.7 proto 183", "ip route del 198.51.100.9 proto 183"},
       "debug Removing endpoint route: 198.51.100.9"},
      {"linux IPv6", "linux", {{"Endpoint", "2001:db8::7:51820"}}, {"ip -6 route del 2001:db8::7 proto 183"}, ""},
      {"darwin", "darwin", two, {"route -n delete -net 203.0.113.7", "route -n delete -net 198.51.100.9"}, ""},
      {"windows", "windows", two, {"route DELETE 203.0.113.7", "route DELETE 198.51.100.9"}, ""},
      {"windows IPv6", "windows", {{"Endpoint", "2001:db8::7:51820"}},
       {"netsh interface ipv6 delete route 2001:db8::7 wg0"}, ""},
      {"windows IPv6, refused interface", "windows", {{"Endpoint", "2001:db8::7:51820"}, {"ActiveInterface", "w g"}},
       {}, "info Refused interface name: 'w g'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(c.platform);
    RecordingRunner runner;
    delete_endpoint_routes(host.env(), make_props(c.changes));
    EXPECT_EQ(runner.commands(), c.commands);
    if (!c.logged.empty()) {
      EXPECT_TRUE(host.log().has(c.logged)) << host.log().text();
    }
  }
}

// Entries are checked one by one, so a refused entry costs only itself, and blanks after the comma
// are trimmed. Unlike controller routes, no deletion precedes the addition.
TEST(AddLocalRoutes, RoutesEachEntryThroughTheGateway) {
  const Record two = {{"LocalRoutes", "10.1.0.0/16,192.168.50.0/24"}};
  // macOS asks for device and gateway again before each entry, and Windows for the gateway, so the
  // queries repeat in the lists. The macOS log line shows "error: None" when the tool wrote no
  // error text.
  const CommandCase cases[] = {
      {"linux", "linux", two,
       {"ip route add 10.1.0.0/16 via 192.168.1.1 dev eth0 proto 183",
        "ip route add 192.168.50.0/24 via 192.168.1.1 dev eth0 proto 183"},
       "debug Adding local route: 192.168.50.0/24"},
      {"darwin", "darwin", two,
       {kMacDev, kMacGw, "route -n add -net 10.1.0.0/16 192.168.1.1", kMacDev, kMacGw,
        "route -n add -net 192.168.50.0/24 192.168.1.1"},
       "debug add local route: response: , error: None"},
      {"windows", "windows", two,
       {kWinGw, "route ADD 10.1.0.0/16 MASK 255.255.255.255 192.168.1.1 metric 1", kWinGw,
        "route ADD 192.168.50.0/24 MASK 255.255.255.255 192.168.1.1 metric 1"},
       ""},
      {"a refused entry is skipped alone", "linux", {{"LocalRoutes", "10.1.0.0/16;reboot, 192.168.50.0/24"}},
       {"ip route add 192.168.50.0/24 via 192.168.1.1 dev eth0 proto 183"},
       "info Route format check failed: 10.1.0.0/16;reboot"},
      {"empty", "linux", {{"LocalRoutes", ""}}, {}, ""},
      {"absent", "windows", {{"LocalRoutes", nullptr}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(c.platform);
    RecordingRunner runner;
    answer_gateway_queries(runner);
    add_local_routes(host.env(), make_props(c.changes), host.log().logger);
    EXPECT_EQ(runner.commands(), c.commands);
    if (!c.logged.empty()) {
      EXPECT_NE(host.log().text().find(c.logged), std::string::npos) << host.log().text();
    }
  }
}

// The counterpart of the "error: None" row above: when the tool does write an error, its text
// takes the place of None in the debug line.
TEST(AddLocalRoutes, MacLogsTheToolsAnswer) {
  Host host("darwin");
  RecordingRunner runner;
  runner.expect("route -n add", {1, "", "route: bad address"});
  answer_gateway_queries(runner);
  add_local_routes(host.env(), make_props({{"LocalRoutes", "10.1.0.0/16"}}), host.log().logger);
  EXPECT_TRUE(host.log().has("debug add local route: response: , error: route: bad address"));
}

TEST(DeleteLocalRoutes, DeletesEachEntry) {
  const Record two = {{"LocalRoutes", "10.1.0.0/16, fd00:1::/64"}};
  // The double blank in the Linux log line is intended: the message shows the entry as it was
  // split, with the blank that followed the comma, while the command gets it trimmed.
  const CommandCase cases[] = {
      {"linux", "linux", two, {"ip route del 10.1.0.0/16 proto 183", "ip -6 route del fd00:1::/64 proto 183"},
       "debug Removing local route:  fd00:1::/64"},
      {"darwin", "darwin", two, {"route -n delete -net 10.1.0.0/16", "route -n delete -inet6 fd00:1::/64"}, ""},
      {"windows", "windows", two, {"route DELETE 10.1.0.0/16", "netsh interface ipv6 delete route fd00:1::/64 wg0"},
       ""},
      {"a refused entry is skipped alone", "linux", {{"LocalRoutes", "10.1.0.0/16 && reboot,10.2.0.0/16"}},
       {"ip route del 10.2.0.0/16 proto 183"}, ""},
      {"empty", "darwin", {{"LocalRoutes", ""}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(c.platform);
    RecordingRunner runner;
    delete_local_routes(host.env(), make_props(c.changes));
    EXPECT_EQ(runner.commands(), c.commands);
    if (!c.logged.empty()) {
      EXPECT_TRUE(host.log().has(c.logged)) << host.log().text();
    }
  }
}

// Fixes the order dynamic, local, endpoint, tunnel, checked once by the commands and once by the
// debug lines that announce the steps.
TEST(DeleteAllRoutes, RemovesTheFourSetsInOrder) {
  Host host("linux");
  RecordingRunner runner;
  std::string routes = host.dir().write("routes.c1", "('10.0.1.0', 24)");
  delete_all_routes(host.env(), make_props({{"routes_file", routes}, {"LocalRoutes", "10.1.0.0/16"}}));
  const std::vector<std::string> expected = {
      "ip route del 10.0.1.0/24 dev wg0", "ip route del 10.1.0.0/16 proto 183", "ip route del 203.0.113.7 proto 183",
      "ip route del 128.0.0.0/1 dev wg0", "ip route del 0.0.0.0/1 dev wg0",
      "wg set wg0 peer " + kKey + " allowed-ips '10.0.0.0/24'"};
  EXPECT_EQ(runner.commands(), expected);
  auto debug = host.log().at("debug");
  std::vector<std::string> steps;
  // Keeps the step headings only. Lines for single entries also start with "Removing " but say
  // "route", as in "Removing local route: ...", so the plural separates them.
  for (const auto& line : debug)
    if (line.rfind("Removing ", 0) == 0 && line.find("routes") != std::string::npos) steps.push_back(line);
  EXPECT_EQ(steps, (std::vector<std::string>{"Removing dynamic routes", "Removing local routes",
                                             "Removing endpoint routes", "Removing tunnel routes"}));
  EXPECT_TRUE(host.log().at("error").empty());
}

// The first and third steps fail, the second and fourth must still run. Each failure is caught per
// step and logged as an error instead of reaching the caller, although delete_endpoint_routes by
// itself throws.
TEST(DeleteAllRoutes, AFailingStepDoesNotStopTheNext) {
  Host host("linux");
  RecordingRunner runner;
  os_utils::ScopedResolver resolver([](const std::string&) -> std::vector<std::string> {
    throw os_utils::ResolveError("[Errno -2] Name or service not known");
  });
  // The routes file is a folder, and the endpoint name resolves nowhere.
  const std::string folder = host.dir().path();
  delete_all_routes(host.env(), make_props({{"routes_file", folder},
                                            {"LocalRoutes", "10.1.0.0/16"},
                                            {"Endpoint", "never-resolved-2.example.test:51820"}}));
  auto errors = host.log().at("error");
  // Fatal on a wrong count, because both entries are indexed below.
  ASSERT_EQ(errors.size(), 2u) << host.log().text();
  // Only the start is compared, since the rest describes the failure to read a folder as a file.
  EXPECT_EQ(errors[0].rfind("Failed to remove dynamic routes: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], "Failed to remove endpoint routes: [Errno -2] Name or service not known");
  const std::vector<std::string> expected = {"ip route del 10.1.0.0/16 proto 183", "ip route del 128.0.0.0/1 dev wg0",
                                             "ip route del 0.0.0.0/1 dev wg0",
                                             "wg set wg0 peer " + kKey + " allowed-ips '10.0.0.0/24'"};
  EXPECT_EQ(runner.commands(), expected);
}

// A file that was never written means there are no dynamic routes, so it gives a debug line,
// whereas the folder in the test above, which exists but cannot be read as a file, gives an error.
TEST(DeleteAllRoutes, AMissingRoutesFileIsNoError) {
  Host host("linux");
  RecordingRunner runner;
  delete_all_routes(host.env(), make_props({{"routes_file", host.dir().path() + "/routes.never-written"}}));
  EXPECT_TRUE(host.log().at("error").empty()) << host.log().text();
  EXPECT_TRUE(host.log().has("debug No routes file " + host.dir().path() +
                             "/routes.never-written: no dynamic routes to remove"));
}

// A status check undoing a dead runtime reads the table once: routes that
// went with the interface, and the interface's peer, are left alone.
TEST(DeleteAllRoutes, UnderARouteListingOnlyWhatIsThere) {
  Host host("linux");
  RecordingRunner runner;
  const std::string routes = host.dir().write("routes.c1", "('10.0.1.0', 24)");
  host.table.routes.push_back(testing::FakeRouteReader::route(AF_INET, "10.2.0.0", 16, "192.168.1.1", "eth0", 183));
  host.table.routes.push_back(
      testing::FakeRouteReader::route(AF_INET, "203.0.113.7", 32, "192.168.1.1", "eth0", 183));
  // Takes effect by existing during the call, so it must be a named object that outlives
  // delete_all_routes. It comes after the two additions to the table, so they are in place
  // whenever the table is read.
  RouteListing listing;
  delete_all_routes(host.env(),
                    make_props({{"routes_file", routes}, {"LocalRoutes", "10.1.0.0/16,10.2.0.0/16"}}));
  // With the same kind of settings and no listing, RemovesTheFourSetsInOrder expects every
  // deletion and the `wg set`; here two deletions remain and the peer is not touched.
  EXPECT_EQ(runner.commands(),
            (std::vector<std::string>{"ip route del 10.2.0.0/16 proto 183", "ip route del 203.0.113.7 proto 183"}));
  EXPECT_TRUE(host.log().at("error").empty()) << host.log().text();
}

}  // namespace
}  // namespace kestrel::net
