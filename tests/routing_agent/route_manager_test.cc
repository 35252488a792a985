/*
 * Drives RouteManager through whole updates and compares the system commands it would run with the
 * expected ones. An update compares the new listing with the routes recorded in the props, deletes
 * what is gone, adds what is new and then sets the allowed IPs with one wg command; the new list
 * becomes the record for the next update. RecordingRunner catches commands while it is in scope,
 * so it has to exist before the update that is checked. The wg command is also tested alone, with
 * values that it must refuse.
 */
#include "routing_agent/route_manager.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"

namespace kestrel::routing_agent {
namespace {

using kestrel::testing::RecordingRunner;
using kestrel::testing::TempDir;
using kestrel::testing::command_text;

const char* const kPeerKey = "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8+/w0=";

// Route commands on Linux and macOS go through sudo only when the process
// is not administrator (tests usually run as root).
std::string sudo() { return getuid() == 0 ? "" : "sudo "; }

// Both texts must be valid, since the parsed address is dereferenced at once. The default gateway
// matches the one in the recorded routes below, which matters because the same network with
// another gateway is a different route.
ListenerRoute route(const std::string& network, const std::string& gateway = "100.64.0.1") {
  return ListenerRoute{os_utils::parse_ip_network(network), *os_utils::parse_ip_address(gateway)};
}

// A manager for one platform, with its log lines collected as "<level> <msg>".
class Manager {
 public:
  // The given props are laid over working defaults, so a test names just the property it cares
  // about. The interface index 17 is what the Windows add command ends in.
  explicit Manager(const std::string& platform, Record props = {}, InterfaceInfo info = {"wg0", "100.64.0.2", "17"})
      : env_({{"PLATFORM", platform}, {"DATA_DIR", dir_.path()}}) {
    env_.set("WG_PATH", "wg");
    // Has to come before the RouteManager is built, because its constructor already logs a line
    // that a test looks for.
    env_.logger = log_.logger;
    Record data = {{"ActiveInterface", "wg0"}, {"PublicKey", kPeerKey}, {"AllowedIPs", "10.0.0.0/8, 100.64.0.0/10"}};
    for (auto it = props.begin(); it != props.end(); ++it) data[it.key()] = it.value();
    props_ = std::make_unique<client::Props>(data);
    manager_ = std::make_unique<RouteManager>(std::make_shared<InterfaceInfo>(info), env_, *props_);
  }
  void update(const std::vector<ListenerRoute>& routes) { manager_->update_routes(routes, env_, *props_); }
  RouteManager& manager() { return *manager_; }
  client::Props& props() { return *props_; }
  config::EnvConfig& env() { return env_; }
  std::string log() const { return log_.text(); }

 private:
  // Members are built in this order and destroyed in reverse: the directory exists before env_
  // takes its path, and the manager goes first, ahead of the env, props and logger it was given.
  TempDir dir_;
  testing::LogCapture log_;
  config::EnvConfig env_;
  std::unique_ptr<client::Props> props_;
  std::unique_ptr<RouteManager> manager_;
};

std::set<std::string> networks_of(const std::vector<ListenerRoute>& routes) {
  std::set<std::string> out;
  for (const auto& r : routes) out.insert(r.network_text());
  return out;
}

// The allowed-ips list of a recorded wg command: its entries after the
// clientpack's own, as a set.
std::set<std::string> added_allowed_ips(const std::string& command, const std::string& clientpack_ips) {
  auto open = command.find('"');
  auto close = command.rfind('"');
  if (open == std::string::npos || close <= open) return {"<unquoted>"};
  std::string list = command.substr(open + 1, close - open - 1);
  if (list.rfind(clientpack_ips, 0) != 0) return {"<missing " + clientpack_ips + ">"};
  std::set<std::string> out;
  std::string rest = list.substr(clientpack_ips.size());
  while (!rest.empty()) {
    if (rest.rfind(", ", 0) != 0) return {"<bad separator>"};
    rest.erase(0, 2);
    auto comma = rest.find(", ");
    out.insert(rest.substr(0, comma));
    // The separator stays at the front of the rest, so the next turn checks it again.
    rest = comma == std::string::npos ? "" : rest.substr(comma);
  }
  return out;
}

// One update and the commands it must cause, given what the steps before it left behind. The
// closing wg command is not listed, as it runs in each step.
struct Step {
  std::vector<ListenerRoute> routes;
  std::set<std::string> deleted;  // commands
  std::set<std::string> added;    // commands
};

struct PlatformCase {
  std::string platform;
  std::string wg_prefix;  // how the wg command starts
  std::string (*add)(const std::string&);
  std::string (*del)(const std::string&);
};

// Five updates go through one manager per platform. From {a, b} to {b, c}, a is deleted and c
// added; reordering or repeating a route causes no route command; the empty list deletes what is
// left. The allowed IPs are set in each step, even when no route changed.
TEST(UpdateRoutes, SetDifferencePerPlatform) {
  const PlatformCase platforms[] = {
      {"linux", "wg set wg0 peer ",
       [](const std::string& n) { return sudo() + "ip route add " + n + " dev wg0"; },
       [](const std::string& n) { return sudo() + "ip route del " + n + " dev wg0"; }},
      {"darwin", "wg set wg0 peer ",
       [](const std::string& n) { return sudo() + "route -n add " + n + " -interface wg0"; },
       [](const std::string& n) { return sudo() + "route delete " + n + " -interface wg0"; }},
      {"windows", "powershell wg set wg0 peer ",
       [](const std::string& n) {
         auto net = os_utils::parse_ip_network(n);
         return "route add " + net.address.str() + " mask " + net.netmask().str() + " 0.0.0.0 METRIC 1 if 17";
       },
       [](const std::string& n) { return "route delete " + n; }},
  };
  const ListenerRoute a = route("10.1.0.0/16"), b = route("10.2.0.0/24"), c = route("192.168.5.0/24");
  for (const auto& p : platforms) {
    const Step steps[] = {
        {{a, b}, {}, {p.add("10.1.0.0/16"), p.add("10.2.0.0/24")}},
        {{b, c}, {p.del("10.1.0.0/16")}, {p.add("192.168.5.0/24")}},
        {{c, b}, {}, {}},
        {{c, c, b}, {}, {}},
        {{}, {p.del("10.2.0.0/24"), p.del("192.168.5.0/24")}, {}},
    };
    // Lives outside the loop because each step starts from the routes recorded by the one before.
    Manager m(p.platform);
    for (size_t s = 0; s < std::size(steps); ++s) {
      const Step& step = steps[s];
      RecordingRunner runner;
      m.update(step.routes);
      std::vector<std::string> cmds = runner.commands();
      std::string where = p.platform + " step " + std::to_string(s);
      // The extra one is the wg command. This must hold before going on, since the iterators below
      // are computed from these sizes.
      ASSERT_EQ(cmds.size(), step.deleted.size() + step.added.size() + 1) << where;
      // Deletions first, then additions, then the allowed IPs.
      auto first_add = cmds.begin() + static_cast<long>(step.deleted.size());
      EXPECT_EQ(std::set<std::string>(cmds.begin(), first_add), step.deleted) << where;
      EXPECT_EQ(std::set<std::string>(first_add, cmds.end() - 1), step.added) << where;
      EXPECT_EQ(cmds.back().rfind(p.wg_prefix + kPeerKey + " allowed-ips \"", 0), 0u) << cmds.back();
      EXPECT_EQ(added_allowed_ips(cmds.back(), "10.0.0.0/8, 100.64.0.0/10"), networks_of(step.routes)) << where;
      EXPECT_EQ(networks_of(recorded_routes(m.props())), networks_of(step.routes)) << where;
      for (const auto& inv : runner.invocations()) {
        bool wg = inv.command.display().find("wg set") != std::string::npos;
        // Route commands never go through a shell; the wg command does on
        // POSIX, and on Windows goes to powershell as one argument.
        EXPECT_EQ(inv.shell, wg && p.platform != "windows") << command_text(inv.command);
        EXPECT_EQ(inv.command.is_list, !wg || p.platform == "windows") << command_text(inv.command);
        EXPECT_EQ(inv.no_window, p.platform == "windows") << command_text(inv.command);
      }
    }
    std::string log = m.log();
    EXPECT_NE(log.find("info Adding route: 10.1.0.0/16 wg0"), std::string::npos);
    EXPECT_NE(log.find("info Deleting route: 10.1.0.0/16"), std::string::npos);
    EXPECT_NE(log.find("debug Adding allowed ips: wg set wg0 peer " + std::string(kPeerKey) +
                       " allowed-ips '10.0.0.0/8, 100.64.0.0/10'"),
              std::string::npos);
    EXPECT_NE(log.find("debug RouteManager initialized for interface {'name': 'wg0', 'addr': '100.64.0.2', "
                       "'indx': '17'}"),
              std::string::npos);
  }
}

TEST(UpdateRoutes, RoutesCapturingTheWayToTheControllerAreSkipped) {
  // Endpoint 34.120.0.7, local gateway 192.168.1.1.
  Manager m("linux", {{"Endpoint", "34.120.0.7:51820"}, {"local_gateway", "192.168.1.1"}});
  {
    RecordingRunner runner;
    m.update({route("10.9.0.0/16")});
  }
  RecordingRunner runner;
  m.update({route("0.0.0.0/1"), route("128.0.0.0/1"), route("192.168.1.0/25"), route("192.168.1.128/25"),
            route("34.120.0.0/16"), route("10.50.0.0/16"), route("10.9.0.0/16")});
  auto cmds = runner.commands();
  ASSERT_EQ(cmds.size(), 3u) << ::testing::PrintToString(cmds);
  EXPECT_EQ(std::set<std::string>(cmds.begin(), cmds.end() - 1),
            (std::set<std::string>{sudo() + "ip route add 192.168.1.128/25 dev wg0",
                                    sudo() + "ip route add 10.50.0.0/16 dev wg0"}));
  // A skipped route must be missing here as well, since the allowed IPs decide in WireGuard which
  // destinations go to a peer.
  EXPECT_EQ(added_allowed_ips(cmds.back(), "10.0.0.0/8, 100.64.0.0/10"),
            (std::set<std::string>{"192.168.1.128/25", "10.50.0.0/16", "10.9.0.0/16"}));
  EXPECT_EQ(networks_of(recorded_routes(m.props())),
            (std::set<std::string>{"192.168.1.128/25", "10.50.0.0/16", "10.9.0.0/16"}));
  for (const char* line : {"warning Route 0.0.0.0/1 skipped: it covers 34.120.0.7",
                           "warning Route 128.0.0.0/1 skipped: it covers 192.168.1.1",
                           "warning Route 192.168.1.0/25 skipped: it covers 192.168.1.1",
                           "warning Route 34.120.0.0/16 skipped: it covers 34.120.0.7"}) {
    EXPECT_NE(m.log().find(line), std::string::npos) << line << "\n" << m.log();
  }
}

TEST(UpdateRoutes, SameNetworkFromAnotherControllerIsReplaced) {
  Manager m("linux");
  {
    RecordingRunner runner;
    m.update({route("10.1.0.0/16", "100.64.0.1")});
  }
  RecordingRunner runner;
  m.update({route("10.1.0.0/16", "100.64.0.9")});
  auto cmds = runner.commands();
  ASSERT_EQ(cmds.size(), 3u);
  // The deletion must come first. Both commands name the same network and device, so in the
  // reverse order the deletion would take away the route that is wanted.
  EXPECT_EQ(cmds[0], sudo() + "ip route del 10.1.0.0/16 dev wg0");
  EXPECT_EQ(cmds[1], sudo() + "ip route add 10.1.0.0/16 dev wg0");
  // The network appears once among the allowed IPs.
  EXPECT_EQ(cmds[2], "wg set wg0 peer " + std::string(kPeerKey) + " allowed-ips \"10.0.0.0/8, 100.64.0.0/10, 10.1.0.0/16\"");
  Record recorded = m.props().get(PREVIOUS_API_ROUTES);
  // The gateway does not appear in the commands, so the record is what lets the next update notice
  // a change of controller.
  EXPECT_EQ(recorded, Record::parse(R"([["10.1.0.0/16", "100.64.0.9"]])"));
}

// In the first case the command runs and exits with 2, and the log names the command and its
// status. In the second it cannot be started, and the log carries the error text itself. Neither
// stops the second route or the wg command.
TEST(UpdateRoutes, FailedCommandsAreLoggedAndSkipped) {
  struct Case {
    os_utils::ProcessResult answer;
    std::string logged;
  };
  const Case cases[] = {
      {{2, "", "RTNETLINK answers: File exists"},
       "error Error executing command: [" + std::string(getuid() == 0 ? "" : "'sudo', ") +
           "'ip', 'route', 'add', '10.1.0.0/16', 'dev', 'wg0'] returned non-zero exit status 2."},
      {{127, "", "[Errno 2] No such file or directory: 'sudo'"},
       "error Error executing command: [Errno 2] No such file or directory: 'sudo'"},
  };
  for (const auto& c : cases) {
    Manager m("linux");
    RecordingRunner runner;
    runner.expect("route add 10.1.0.0/16", c.answer);
    m.update({route("10.1.0.0/16"), route("10.2.0.0/16")});
    auto cmds = runner.commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), sudo() + "ip route add 10.2.0.0/16 dev wg0"), cmds.end());
    EXPECT_NE(cmds.back().find("wg set"), std::string::npos);
    EXPECT_NE(m.log().find(c.logged), std::string::npos) << m.log();
    // The record follows the listing and not the outcome of the commands, so the failed route is
    // in it too.
    EXPECT_EQ(networks_of(recorded_routes(m.props())), (std::set<std::string>{"10.1.0.0/16", "10.2.0.0/16"}));
  }
}

// No route command is run for this platform, but the wg command still is, in the same form as on
// Linux.
TEST(UpdateRoutes, UnsupportedPlatformOnlySetsAllowedIps) {
  Manager m("sunos");
  RecordingRunner runner;
  m.update({route("10.1.0.0/16")});
  auto cmds = runner.commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], "wg set wg0 peer " + std::string(kPeerKey) + " allowed-ips \"10.0.0.0/8, 100.64.0.0/10, 10.1.0.0/16\"");
  EXPECT_NE(m.log().find("error Unsupported OS: sunos"), std::string::npos);
}

TEST(UpdateRoutes, StartsFromRecordedRoutes) {
  // A listener created after an interface reset compares against the record
  // of its predecessor; unreadable entries of the record count as absent.
  Record recorded = Record::parse(R"([["10.1.0.0/16", "100.64.0.1"], ["garbage", "x"], 7, ["10.3.0.0/16", "100.64.0.1"]])");
  Manager m("linux", {{PREVIOUS_API_ROUTES, recorded}});
  RecordingRunner runner;
  m.update({route("10.1.0.0/16"), route("10.2.0.0/16")});
  auto cmds = runner.commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0], sudo() + "ip route del 10.3.0.0/16 dev wg0");
  EXPECT_EQ(cmds[1], sudo() + "ip route add 10.2.0.0/16 dev wg0");
}

TEST(UpdateRoutes, SudoOnlyWithoutAdministratorRights) {
  struct Case {
    std::string platform;
    std::vector<std::string> as_admin;
    std::vector<std::string> as_user;
  };
  const Case cases[] = {
      {"linux", {"ip route del 10.1.0.0/16 dev wg0", "ip route add 10.2.0.0/16 dev wg0"},
       {"sudo ip route del 10.1.0.0/16 dev wg0", "sudo ip route add 10.2.0.0/16 dev wg0"}},
      {"darwin", {"route delete 10.1.0.0/16 -interface wg0", "route -n add 10.2.0.0/16 -interface wg0"},
       {"sudo route delete 10.1.0.0/16 -interface wg0", "sudo route -n add 10.2.0.0/16 -interface wg0"}},
      // Windows never had the word.
      {"windows", {"route delete 10.1.0.0/16", "route add 10.2.0.0 mask 255.255.0.0 0.0.0.0 METRIC 1 if 17"},
       {"route delete 10.1.0.0/16", "route add 10.2.0.0 mask 255.255.0.0 0.0.0.0 METRIC 1 if 17"}},
  };
  // The route commands of one update from {10.1/16} to {10.2/16}.
  auto route_commands = [](const std::string& platform) {
    // The seeded record gives one update both a deletion and an addition, without a first update
    // whose commands would have to be told apart.
    Manager m(platform, {{PREVIOUS_API_ROUTES, Record::parse(R"([["10.1.0.0/16", "100.64.0.1"]])")}});
    RecordingRunner runner;
    m.update({route("10.2.0.0/16")});
    std::vector<std::string> cmds = runner.commands();
    cmds.pop_back();  // the allowed IPs
    return cmds;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    if (getuid() == 0) {
      EXPECT_EQ(route_commands(c.platform), c.as_admin);
      // The same update by a process without administrator rights.
      int code = testing::as_nobody([&] { return route_commands(c.platform) == c.as_user ? 0 : 1; });
      EXPECT_EQ(code, 0);
    } else {
      EXPECT_EQ(route_commands(c.platform), c.as_user);
    }
  }
}

// The Windows add command names the interface by index, so without one the route is left out with
// an error, while the allowed IPs are still set.
TEST(UpdateRoutes, WindowsRouteNotAddedWithoutInterfaceIndex) {
  Manager m("windows", {}, {"wg0", "100.64.0.2", ""});
  RecordingRunner runner;
  m.update({route("10.2.0.0/16")});
  auto cmds = runner.commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].rfind("powershell wg set wg0", 0), 0u);
  EXPECT_NE(m.log().find("error No interface index known for wg0; route 10.2.0.0/16 not added"), std::string::npos)
      << m.log();
  // A deletion needs no index.
  RecordingRunner again;
  // The route was recorded although it was not added, so an empty listing still leads to its
  // deletion.
  m.update({});
  EXPECT_EQ(again.commands().front(), "route delete 10.2.0.0/16");
}

// On Linux and macOS the wg command is a single shell line, so a ';', '$(' or quote in a value
// would change what runs. A refusal therefore comes before the command is run, returns an empty
// text and logs the reason at info level.
TEST(WgAllowedIps, RefusedValuesRunNothing) {
  struct Case {
    std::string name;
    Record props;
    InterfaceInfo info;
    std::string logged;
  };
  const InterfaceInfo wg0{"wg0", "100.64.0.2", "17"};
  // The key 'abc=' uses valid base64 characters but is too short for a WireGuard key, which takes
  // 44, so a check of the characters alone would not be enough.
  const Case cases[] = {
      {"AllowedIPs with ';'", {{"AllowedIPs", "10.0.0.0/8; reboot"}}, wg0, "refused AllowedIPs '10.0.0.0/8; reboot'"},
      {"AllowedIPs with a command", {{"AllowedIPs", "10.0.0.0/8, $(reboot)"}}, wg0, "refused AllowedIPs"},
      {"AllowedIPs with a quote", {{"AllowedIPs", "10.0.0.0/8\" x \""}}, wg0, "refused AllowedIPs"},
      {"empty AllowedIPs", {{"AllowedIPs", ""}}, wg0, "refused AllowedIPs ''"},
      {"AllowedIPs with an empty entry", {{"AllowedIPs", "10.0.0.0/8,,"}}, wg0, "refused AllowedIPs"},
      {"public key with a blank", {{"PublicKey", "abc def"}}, wg0, "refused public key 'abc def'"},
      {"public key with a quote", {{"PublicKey", "abc'"}}, wg0, "refused public key"},
      {"no public key", {{"PublicKey", nullptr}}, wg0, "refused public key ''"},
      {"public key that is base64 but no key", {{"PublicKey", "abc="}}, wg0, "refused public key 'abc='"},
      {"interface with a blank", {}, {"wg 0", "", ""}, "refused interface name 'wg 0'"},
      {"interface with a semicolon", {}, {"wg0;reboot", "", ""}, "refused interface name"},
  };
  for (const auto& c : cases) {
    for (const char* platform : {"linux", "darwin", "windows"}) {
      Manager m(platform, c.props, c.info);
      RecordingRunner runner;
      EXPECT_EQ(m.manager().wg_allowed_ips(m.env(), std::vector<ListenerRoute>{route("10.1.0.0/16")}, m.props()), "");
      EXPECT_TRUE(runner.commands().empty()) << c.name << " " << platform;
      EXPECT_NE(m.log().find("info Allowed IPs not set: " + c.logged), std::string::npos) << m.log();
    }
  }
  // A bad interface name also keeps the route commands from running.
  Manager m("linux", {}, {"wg 0", "", ""});
  RecordingRunner runner;
  // These two are called directly, so each has to refuse the name itself and cannot rely on
  // update_routes.
  m.manager().add_route(route("10.1.0.0/16"));
  m.manager().delete_route(route("10.1.0.0/16"));
  EXPECT_TRUE(runner.commands().empty());
}

// A failing exit status does not matter here: the output is returned trimmed, and neither the
// status nor the error text is logged as an error.
TEST(WgAllowedIps, RunsAndReturnsOutput) {
  Manager m("linux", {{"AllowedIPs", " 10.0.0.0/8 ,fd00::/64"}});
  RecordingRunner runner;
  runner.set_default({1, "  some output\n", "ignored error"});
  // With nullopt there are no listener routes to append, so the list is the clientpack's own.
  EXPECT_EQ(m.manager().wg_allowed_ips(m.env(), std::nullopt, m.props()), "some output");
  // The entries are written back trimmed, joined by ", ".
  EXPECT_EQ(runner.commands(),
            (std::vector<std::string>{"wg set wg0 peer " + std::string(kPeerKey) + " allowed-ips \"10.0.0.0/8, fd00::/64\""}));
  EXPECT_EQ(m.log().find("error"), std::string::npos);
}

}  // namespace
}  // namespace kestrel::routing_agent
