// Interface reset: endpoint failover with and without a controller VIP, the
// login-pending path, the native bring-up, and the check after a reset.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/exception.h"
#include "runtime/health.h"
#include "runtime/reset.h"
#include "runtime_fixture.h"
#include "support/notify_socket.h"

namespace kestrel::runtime {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using fixture::count_of;
using fixture::kHandshake;
using fixture::kPsk;
using testing::FakeReply;
using testing::FakeSleeper;
using testing::read_file;

const std::vector<std::string> kVipAndSecondaries = {"#ControllerVIP = 127.0.0.1", "#Secret = " + fixture::kSecret,
                                                     "#SecondaryEndpoints = 192.0.2.2, 192.0.2.3"};

std::vector<std::string> connecting_lines(const fixture::Site& site) {
  std::vector<std::string> out;
  for (const auto& line : site.log.at("info"))
    if (text::starts_with(line, "Connecting to controller: ")) out.push_back(line);
  return out;
}

TEST(ResetInterface, VipFailoverToTheNextEndpointAndBackToThePrimary) {
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", kVipAndSecondaries);
  auto run = site.make_run();
  fixture::SimulatedHost host;
  fixture::StatusTrail trail(host, site);
  FakeSleeper sleeper;
  // Endpoint A: the interface comes up, but the controller gives no answer.
  controller.server.push_reply("GET", fixture::kConnectPath, FakeReply{503, "initializing"});

  EXPECT_TRUE(reset_interface(*run, "wg0"));

  EXPECT_THAT(connecting_lines(site),
              ElementsAre("Connecting to controller: 192.0.2.1", "Connecting to controller: 192.0.2.2"));
  EXPECT_EQ(trail.trail(), (std::vector<std::string>{"disconnected", "connecting", "connected"}));
  EXPECT_EQ(run->props.text("Endpoint"), "192.0.2.2:51820");
  EXPECT_EQ(run->props.text("ConnectionStatus"), "");
  EXPECT_EQ(run->cached_handshake, kHandshake);
  EXPECT_EQ(controller.count("GET", fixture::kConnectPath), 2u);
  EXPECT_THAT(site.log.at("info"), Contains("Connection is up on wg0"));
  const Record record = site.record();
  EXPECT_EQ(text_or_empty(record, "pid"), run->runtime_id);
  EXPECT_FALSE(text_or_empty(record, "last_connect").empty());
  // The configuration file names B and carries the accepted key.
  const std::string conf = read_file(site.clientpack);
  EXPECT_THAT(conf, HasSubstr("Endpoint = 192.0.2.2:51820"));
  EXPECT_THAT(conf, HasSubstr("PresharedKey = " + kPsk));
  // Each attempt routes the controller endpoints through the local gateway.
  EXPECT_EQ(host.commands_with("ip route add 192.0.2.1/32 via 192.168.1.1 dev eth0 proto 183").size(), 2u);
  // The interface was brought down before the second attempt.
  EXPECT_EQ(host.commands_with("wg-quick up").size(), 2u);
  EXPECT_EQ(host.commands_with("wg-quick down").size(), 1u);

  // The next reset starts with the primary endpoint again.
  host.clear();
  site.log.out.str("");
  EXPECT_TRUE(reset_interface(*run, "wg0"));
  EXPECT_THAT(connecting_lines(site), ElementsAre("Connecting to controller: 192.0.2.1"));
  EXPECT_EQ(run->props.text("Endpoint"), "192.0.2.1:51820");
}

TEST(ResetInterface, AfterAFailureTheNextEndpointIsTriedFirst) {
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", kVipAndSecondaries);
  auto run = site.make_run();
  fixture::SimulatedHost host;
  FakeSleeper sleeper;
  ASSERT_TRUE(reset_interface(*run, "wg0"));
  EXPECT_EQ(run->connected_endpoint, "192.0.2.1");

  // The connection through the primary failed: the next reset tries the
  // others first, in their order, and the primary last.
  host.clear();
  site.log.out.str("");
  controller.server.push_reply("GET", fixture::kConnectPath, FakeReply{503, "initializing"});
  EXPECT_TRUE(reset_interface(*run, "wg0"));
  EXPECT_THAT(site.log.at("debug"),
              Contains("Trying to connect via endpoints: ['192.0.2.2', '192.0.2.3', '192.0.2.1']"));
  EXPECT_THAT(connecting_lines(site),
              ElementsAre("Connecting to controller: 192.0.2.2", "Connecting to controller: 192.0.2.3"));
  EXPECT_EQ(run->connected_endpoint, "192.0.2.3");

  // A reset that connects nowhere leaves no endpoint to put last.
  site.log.out.str("");
  controller.server.set_reply("GET", fixture::kConnectPath, FakeReply{503, "initializing"});
  EXPECT_FALSE(reset_interface(*run, "wg0"));
  EXPECT_THAT(site.log.at("debug"),
              Contains("Trying to connect via endpoints: ['192.0.2.1', '192.0.2.2', '192.0.2.3']"));
  EXPECT_EQ(run->connected_endpoint, "");
}

TEST(FailoverOrder, TheFailedEndpointGoesLast) {
  using List = std::vector<std::string>;
  const struct {
    const char* label;
    List order;
    std::string failed;
    List expected;
  } cases[] = {
      {"nothing failed", {"A", "B", "C"}, "", {"A", "B", "C"}},
      {"the primary failed", {"A", "B", "C"}, "A", {"B", "C", "A"}},
      {"a secondary failed: the primary stays first", {"A", "B", "C"}, "B", {"A", "C", "B"}},
      {"a single endpoint is tried again", {"A"}, "A", {"A"}},
      {"repeated entries all go last", {"A", "B", "A"}, "A", {"B", "A", "A"}},
      {"an endpoint no longer listed", {"A", "B"}, "X", {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failover_order(c.order, c.failed), c.expected);
  }
}

TEST(HandshakeWaitPauses, ShortFirstThenTheBringUpPauseWithinTheSameBound) {
  using List = std::vector<double>;
  const struct {
    int retries;
    double pause;
    List expected;
  } cases[] = {
      {5, 0.8, {0.05, 0.1, 0.2, 0.4, 0.8, 0.8, 0.8, 0.85}},
      {1, 0.8, {0.05, 0.1, 0.2, 0.45}},
      {0, 0.8, {}},
      {2, 0.05, {0.05, 0.05}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retries);
    const List pauses = handshake_wait_pauses(c.retries, c.pause);
    ASSERT_EQ(pauses.size(), c.expected.size()) << ::testing::PrintToString(pauses);
    double sum = 0;
    for (size_t i = 0; i < pauses.size(); ++i) {
      EXPECT_NEAR(pauses[i], c.expected[i], 1e-9);
      sum += pauses[i];
    }
    EXPECT_NEAR(sum, c.retries * c.pause, 1e-9);
  }
  // The Windows wait keeps its longer bound.
  double windows = 0;
  for (double p : handshake_wait_pauses(BRING_UP_RETRIES_WINDOWS, BRING_UP_PAUSE)) windows += p;
  EXPECT_NEAR(windows, BRING_UP_RETRIES_WINDOWS * BRING_UP_PAUSE, 1e-9);
}

TEST(ResetInterface, TheServiceManagerHearsEachEndpointTriedAndReadyOnce) {
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", kVipAndSecondaries);
  testing::NotifySocket manager(site.dir.file("notify"));
  testing::ScopedEnv notify(os_utils::NOTIFY_SOCKET_VARIABLE, manager.path());
  auto run = site.make_run();
  fixture::SimulatedHost host;
  FakeSleeper sleeper;
  // Endpoint A: the interface comes up, but the controller gives no answer.
  controller.server.push_reply("GET", fixture::kConnectPath, FakeReply{503, "initializing"});

  EXPECT_TRUE(reset_interface(*run, "wg0"));
  EXPECT_TRUE(reset_interface(*run, "wg0"));

  EXPECT_THAT(manager.messages(),
              ElementsAre("STATUS=Connecting through endpoint 192.0.2.1",
                          "STATUS=Failing over: connecting through endpoint 192.0.2.2",
                          "READY=1\nSTATUS=Connected through endpoint 192.0.2.2",
                          "STATUS=Failing over: connecting through endpoint 192.0.2.1",
                          "STATUS=Connected through endpoint 192.0.2.1"));

  // A thread runtime's process belongs to its host program: nothing is told.
  os_utils::StopSignal thread_stop;
  auto thread_run = site.make_run("wg-tarnwick", &thread_stop);
  EXPECT_TRUE(reset_interface(*thread_run, "wg0"));
  EXPECT_EQ(manager.messages().size(), 5u);
}

TEST(ResetInterface, NoVipFailoverAsksTheControllerBeforeTheBringUp) {
  fixture::Controller controller;
  fixture::Site site;
  // A: nothing listens there (no answer); B: the stand-in controller.
  site.write_clientpack("127.0.0.3:51820", {"#Secret = " + fixture::kSecret, "#SecondaryEndpoints = 127.0.0.1"});
  auto run = site.make_run();
  fixture::SimulatedHost host;
  fixture::StatusTrail trail(host, site);
  FakeSleeper sleeper;

  EXPECT_TRUE(reset_interface(*run, "wg0"));

  EXPECT_THAT(connecting_lines(site),
              ElementsAre("Connecting to controller: 127.0.0.3", "Connecting to controller: 127.0.0.1"));
  EXPECT_EQ(trail.trail(), (std::vector<std::string>{"disconnected", "connecting", "connected"}));
  EXPECT_EQ(run->props.text("Endpoint"), "127.0.0.1:51820");
  EXPECT_EQ(run->cached_handshake, kHandshake);
  EXPECT_THAT(site.log.at("info"), Contains("Connection now up on wg0"));
  // Only the accepted endpoint brought the interface up, and no controller
  // endpoint route is installed in this mode.
  EXPECT_EQ(host.commands_with("wg-quick up").size(), 1u);
  EXPECT_THAT(host.commands_with("/32 via"), IsEmpty());
  EXPECT_EQ(controller.count("GET", fixture::kConnectPath), 1u);
  EXPECT_THAT(read_file(site.clientpack), HasSubstr("PresharedKey = " + kPsk));
}

TEST(ResetInterface, NoVipAcceptedButNoHandshakeTriesTheNextEndpoint) {
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("127.0.0.1:51820", {"#Secret = " + fixture::kSecret});
  auto run = site.make_run();
  fixture::SimulatedHost host;
  host.age_after_up = "";
  host.latest_after_up = 0;
  FakeSleeper sleeper;

  EXPECT_FALSE(reset_interface(*run, "wg0"));

  // The controller accepted, but the interface never came up with a
  // handshake: the record does not say connected. The key is written for
  // the next bring-up.
  EXPECT_EQ(site.status(), "connecting");
  EXPECT_THAT(read_file(site.clientpack), HasSubstr("PresharedKey = " + kPsk));
  EXPECT_EQ(run->cached_handshake, 0);
  EXPECT_EQ(sleeper.sleeps, handshake_wait_pauses(BRING_UP_RETRIES, BRING_UP_PAUSE));
  EXPECT_THAT(site.log.at("info"), Contains(HasSubstr("Failed wg connect to Meshgate controller: 127.0.0.1 ")));
  EXPECT_THAT(site.log.at("info"), Contains("Could not connect, resetting and trying again"));
  // Why there was no handshake shows in the peer's state, keys left out.
  EXPECT_THAT(site.log.at("debug"),
              Contains("Peer state on wg0: peer 1: endpoint 192.0.2.1:51820, latest handshake none, transfer 1.20 "
                       "KiB received, 3.40 KiB sent, preshared key not set"));
  EXPECT_THAT(site.log.text(), Not(HasSubstr(fixture::kPeerKey)));
}

TEST(ResetInterface, TheProblemRecordedGoesOnceConnected) {
  fixture::Controller controller;
  fixture::Site site;
  // A: nothing listens there (no answer); B: the stand-in controller.
  site.write_clientpack("127.0.0.3:51820", {"#Secret = " + fixture::kSecret, "#SecondaryEndpoints = 127.0.0.1"});
  auto run = site.make_run();
  fixture::SimulatedHost host;
  FakeSleeper sleeper;
  files::put_key_value(site.data_file, PROBLEM_KEY, "Cannot reach the controller: ...");
  bool kept_while_connecting = false;
  host.on_command = [&](const std::string&) {
    if (site.status() == "connecting") kept_while_connecting = site.record().contains(PROBLEM_KEY);
  };

  EXPECT_TRUE(reset_interface(*run, "wg0"));

  EXPECT_EQ(site.status(), "connected");
  EXPECT_TRUE(kept_while_connecting) << "a failed endpoint keeps it";
  EXPECT_FALSE(site.record().contains(PROBLEM_KEY));
}

TEST(ResetInterface, NoVipRecordsConnectedOnlyOnceTheInterfaceIsUp) {
  // wg-quick fails: the controller accepted, the record stays "connecting".
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("127.0.0.1:51820", {"#Secret = " + fixture::kSecret});
  auto run = site.make_run();
  fixture::SimulatedHost host;
  host.next("wg-quick up", {1, "", "wg-quick: line 1\n\x1b[31mRTNETLINK answers: Operation not supported"});
  FakeSleeper sleeper;

  EXPECT_FALSE(reset_interface(*run, "wg0"));

  EXPECT_EQ(site.status(), "connecting");
  // The tool's own error output, with its control characters written out.
  EXPECT_THAT(site.log.at("debug"),
              Contains("Failed to bring up wg interface:  wg-quick: line 1\\n\\x1b[31mRTNETLINK answers: Operation "
                       "not supported"));
}

TEST(ResetInterface, NoVipAppliesDnsOnceTheInterfaceIsUp) {
  // The controller's answer applies the DNS before the interface exists;
  // per-link resolver settings need the link, so they are applied again
  // after the bring-up.
  fixture::Controller controller;
  fixture::Site site;
  site.use_dns_files();
  site.write_clientpack("127.0.0.1:51820", {"#Secret = " + fixture::kSecret, "DNS = 10.9.0.53"});
  auto run = site.make_run();
  fixture::SimulatedHost host;
  host.next("which resolvectl", {0, "/usr/bin/resolvectl", ""});
  FakeSleeper sleeper;

  EXPECT_TRUE(reset_interface(*run, "wg0"));

  const auto commands = host.commands();
  auto last = [&](const std::string& needle) {
    long at = -1;
    for (size_t i = 0; i < commands.size(); ++i)
      if (text::contains(commands[i], needle)) at = static_cast<long>(i);
    return at;
  };
  const long up = last("wg-quick up");
  ASSERT_GE(up, 0);
  EXPECT_GT(last("resolvectl dns wg0 10.9.0.53"), up);
  EXPECT_EQ(site.status(), "connected");
}

TEST(ResetInterface, VipOnAHostWithoutADefaultRoute) {
  // The gateway query works and answers nothing: no controller routes are
  // needed, and the reset goes on.
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", kVipAndSecondaries);
  auto run = site.make_run();
  fixture::SimulatedHost host;
  host.gateway = "";
  FakeSleeper sleeper;

  EXPECT_TRUE(reset_interface(*run, "wg0"));

  EXPECT_EQ(site.status(), "connected");
  EXPECT_THAT(host.commands_with("/32 via"), IsEmpty());
  EXPECT_THAT(site.log.at("debug"), Contains("No default gateway: no local routes for the controller needed"));
}

TEST(ResetInterface, VipLoginPendingUntilTheControllerAccepts) {
  fixture::Controller controller;
  fixture::ScriptedOpener opener;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", {"#ControllerVIP = 127.0.0.1", "#Secret = " + fixture::kSecret});
  auto run = site.make_run();
  fixture::SimulatedHost host;
  FakeSleeper sleeper;
  const std::string login_request =
      R"({"error": {"message": "user must login", "oidc_provider": "idp.example.test", )"
      R"("oidc_provider_ip": "10.0.0.9"}})";
  controller.server.push_reply("GET", fixture::kConnectPath, FakeReply{401, login_request});
  controller.server.push_reply("GET", fixture::kConnectPath,
                               FakeReply{200, testing::FakeController::LOGIN_PAGE, "text/html"});
  controller.server.push_reply("GET", fixture::kConnectPath,
                               FakeReply{200, testing::FakeController::LOGIN_PAGE, "text/html"});

  // The reset starts the login: connected as far as the supervisor is
  // concerned, with the cache at 0.
  EXPECT_TRUE(reset_interface(*run, "wg0"));
  EXPECT_THAT(site.log.at("info"), Contains("Waiting on user to authenticate"));
  EXPECT_EQ(run->cached_handshake, 0);
  EXPECT_EQ(opener.addresses.size(), 1u);
  // The callback host is the endpoint's address: an address is no name to
  // map, and the hosts file stays as it is.
  EXPECT_THAT(read_file(site.hosts_file), Not(HasSubstr("192.0.2.1")));

  // Each following cycle asks again, without a reset, while the login is
  // pending.
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    EXPECT_FALSE(needs_interface_reset(*run, 180));
    EXPECT_EQ(run->props.text("ConnectionStatus"), "");
    EXPECT_EQ(run->cached_handshake, 0);
  }
  EXPECT_EQ(count_of(site.log.at("info"), "Waiting for user to authenticate or secret failed"), 2u);
  EXPECT_NE(site.status(), "connected");

  // The controller accepts: the connection is up.
  EXPECT_FALSE(needs_interface_reset(*run, 180));
  EXPECT_EQ(run->props.text("ConnectionStatus"), "up");
  EXPECT_EQ(run->cached_handshake, kHandshake);
  EXPECT_EQ(site.status(), "connected");
  EXPECT_EQ(controller.count("GET", fixture::kConnectPath), 4u);
  // The login's hosts-file entry is gone again.
  EXPECT_THAT(read_file(site.hosts_file), Not(HasSubstr("192.0.2.1")));
}

TEST(ResetInterface, TarnwickFailures) {
  struct Case {
    std::string label;
    std::function<void(fixture::SimulatedHost&, fixture::Controller&)> arrange;
    std::vector<std::string> info;  // lines expected among the info lines
    size_t connects;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"the controller routes cannot be added",
       [](fixture::SimulatedHost& host, fixture::Controller&) {
         host.next("ip route add 192.0.2.1/32", {2, "", "RTNETLINK answers: Network is unreachable"});
       },
       {}, 0, "disconnected"},
      {"no endpoint answers",
       [](fixture::SimulatedHost&, fixture::Controller& c) {
         c.server.set_reply("GET", fixture::kConnectPath, FakeReply{503, "initializing"});
       },
       {"Could not connect, resetting and trying again"}, 3, "connecting"},
      {"the interface never shows a handshake",
       [](fixture::SimulatedHost& host, fixture::Controller&) {
         host.age_after_up = "";
         host.latest_after_up = 0;
       },
       {"Could not connect, resetting and trying again"}, 0, "disconnected"},
      {"wg-quick fails to bring it up for A, B works",
       [](fixture::SimulatedHost& host, fixture::Controller&) { host.failing_ups = 1; },
       {"Connection is up on wg0"}, 1, "connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Controller controller;
    fixture::Site site;
    site.write_clientpack("192.0.2.1:51820", kVipAndSecondaries);
    auto run = site.make_run();
    fixture::SimulatedHost host;
    FakeSleeper sleeper;
    c.arrange(host, controller);
    const bool connected = c.status == "connected";
    EXPECT_EQ(reset_interface(*run, "wg0"), connected);
    for (const auto& line : c.info) EXPECT_THAT(site.log.at("info"), Contains(line));
    EXPECT_EQ(controller.count("GET", fixture::kConnectPath), c.connects);
    EXPECT_EQ(site.status(), c.status);
    EXPECT_EQ(run->props.text("ConnectionStatus"), "");
  }
}

TEST(ResetInterface, StopRequestEndsTheFailover) {
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", kVipAndSecondaries);
  auto run = site.make_run();
  fixture::SimulatedHost host;
  os_utils::StopSignal stop;
  stop.request();
  os_utils::StopScope scope(&stop);
  EXPECT_FALSE(reset_interface(*run, "wg0"));
  EXPECT_THAT(connecting_lines(site), IsEmpty());
  EXPECT_THAT(site.log.at("info"), Not(Contains("Could not connect, resetting and trying again")));
  EXPECT_THAT(host.commands_with("wg-quick"), IsEmpty());
}

TEST(ResetInterface, MacosDiscoversTheInterfaceAfterTheBringUp) {
  fixture::Controller controller;
  fixture::Site site("darwin");
  site.write_clientpack("192.0.2.1:51820", {"#ControllerVIP = 127.0.0.1", "#Secret = " + fixture::kSecret});
  auto run = site.make_run();
  fixture::SimulatedHost host("utun4");
  FakeSleeper sleeper;
  host.next("ifconfig | grep 100.64.0.2 | wc -l", {0, "1", ""});
  host.next("ifconfig | grep -B 1 100.64.0.2", {0, "utun4: flags=8051<UP>\n\tinet 100.64.0.2", ""});

  EXPECT_TRUE(reset_interface(*run, std::nullopt));

  EXPECT_EQ(run->props.text("ActiveInterface"), "utun4");
  EXPECT_EQ(text_or_empty(site.record(), "interface"), "utun4");
  EXPECT_EQ(site.status(), "connected");
  // The bring-up names the configuration file, as no interface is known yet.
  EXPECT_THAT(host.commands_with("wg-quick up"), ElementsAre(HasSubstr("up '" + site.clientpack + "'")));
  EXPECT_THAT(host.commands_with("wg show utun4"), Not(IsEmpty()));
}

TEST(ResetInterface, NativeCyclesTheInterfaceAndJudgesItAfterwards) {
  const std::vector<double> wait = handshake_wait_pauses(BRING_UP_RETRIES, BRING_UP_PAUSE);
  struct Case {
    std::string label;
    std::function<void(fixture::SimulatedHost&)> arrange;
    std::optional<bool> result;  // nullopt: throws
    std::string line;            // an info or error line expected, or the message
    std::vector<double> sleeps;  // pauses between looks for the handshake
    std::string status;          // the data file's afterwards
  };
  const std::vector<Case> cases = {
      // Connected as soon as the peer has answered.
      {"comes up with a handshake", [](fixture::SimulatedHost&) {}, true, "Connection is up on wg0", {}, "connected"},
      // A peer that has not answered within the wait is left to the next
      // cycle rather than ending the run.
      {"up without a handshake yet",
       [](fixture::SimulatedHost& host) {
         host.age_after_up = "";
         host.latest_after_up = 0;
       },
       true, "Interface wg0 is up without a handshake yet:  [interface=wg0] [wg=wg]", wait, "disconnected"},
      {"wg-quick fails", [](fixture::SimulatedHost& host) { host.failing_ups = 1; }, false,
       "Failed to up interface: wg-quick: `wg0' already exists", {}, "disconnected"},
      {"the details are refused",
       [](fixture::SimulatedHost& host) {
         // Every look at the interface is refused: before the cycle (it
         // counts as down), its peers' keepalive, the looks for a
         // handshake, and the check whether it is up.
         for (int i = 0; i < 20; ++i) host.read_errors.push_back("Unable to access interface: Permission denied");
       },
       std::nullopt,
       "Failed to get interface details after up: Interface exists but invalid permissions. Please run as admin for "
       "full details [interface=wg0] [wg=wg]",
       wait, "disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Site site;
    site.write_clientpack("192.0.2.1:51820", {"#HandshakeTimeout = 2m"});
    auto run = site.make_run("wg-native");
    fixture::SimulatedHost host;
    FakeSleeper sleeper;
    c.arrange(host);
    if (c.result) {
      EXPECT_EQ(reset_interface(*run, "wg0"), *c.result);
      if (!c.line.empty()) {
        auto lines = site.log.at(*c.result ? "info" : "error");
        EXPECT_THAT(lines, Contains(c.line));
      }
    } else {
      try {
        reset_interface(*run, "wg0");
        ADD_FAILURE() << "no exception";
      } catch (const ClientException& e) {
        EXPECT_EQ(std::string(e.what()), c.line);
      }
    }
    // The native path never asks a controller.
    EXPECT_EQ(site.status(), c.status);
    EXPECT_EQ(host.commands_with("wg-quick up").size(), 1u);
    EXPECT_EQ(sleeper.sleeps, c.sleeps);
  }
}

TEST(ResetInterface, NativePeersWithoutKeepaliveGetOneForTheirFirstHandshake) {
  // A peer without PersistentKeepalive makes its first handshake only when
  // traffic goes to it: one keepalive is sent by switching it on and off.
  // The peers' keepalives are read from the interface.
  const std::string key = fixture::kPeerKey;
  const std::string other = "BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU=";
  const std::vector<std::string> one_keepalive = {"wg set wg0 peer " + key + " persistent-keepalive 25",
                                                  "wg set wg0 peer " + key + " persistent-keepalive off"};
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, int>> peers;
    bool refused;  // the read of the keepalives is refused
    std::vector<std::string> sets;
  };
  const std::vector<Case> cases = {
      {"a peer without keepalive", {{key, 0}}, false, one_keepalive},
      {"a peer with keepalive needs none", {{key, 25}}, false, {}},
      {"of two peers only the one without", {{other, 25}, {key, 0}}, false, one_keepalive},
      {"an interface that cannot be read", {{key, 0}}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Site site;
    site.write_clientpack("192.0.2.1:51820", {});
    auto run = site.make_run("wg-native");
    fixture::SimulatedHost host;
    host.peers = c.peers;
    // The first read after the bring-up is the keepalives'.
    host.on_command = [&](const std::string& what) {
      if (!c.refused || !text::contains(what, "wg-quick up")) return;
      auto lock = host.lock();
      host.read_errors.push_back("Unable to access interface: Permission denied");
    };
    FakeSleeper sleeper;
    reset_interface(*run, "wg0");
    EXPECT_EQ(host.commands_with("wg set"), c.sets);
    EXPECT_THAT(host.commands_with("wg show"), IsEmpty()) << "read in-process";
  }
}

TEST(ResetInterface, MacosNativePeersWithoutKeepaliveAreListedByTheTool) {
  const std::string key = fixture::kPeerKey;
  const std::string other = "BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU=";
  struct Case {
    std::string label;
    os_utils::ProcessResult listing;  // of "wg show utun4 persistent-keepalive"
    std::vector<std::string> sets;
  };
  const std::vector<std::string> one_keepalive = {"wg set utun4 peer " + key + " persistent-keepalive 25",
                                                  "wg set utun4 peer " + key + " persistent-keepalive off"};
  const std::vector<Case> cases = {
      {"a peer without keepalive", {0, key + "\toff\n", ""}, one_keepalive},
      {"of two peers only the one without", {0, other + "\t25\n" + key + "\toff\n", ""}, one_keepalive},
      {"a listing that is no key is not used", {0, "$(reboot)\toff\n", ""}, {}},
      {"a failed listing", {1, "", "Unable to access interface"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Site site("darwin");
    site.write_clientpack("192.0.2.1:51820", {});
    auto run = site.make_run("wg-native");
    fixture::SimulatedHost host("utun4");
    host.next("ifconfig | grep 100.64.0.2 | wc -l", {0, "1", ""});
    host.next("ifconfig | grep -B 1 100.64.0.2", {0, "utun4: flags=8051<UP>\n\tinet 100.64.0.2", ""});
    host.next("wg show utun4 persistent-keepalive", c.listing);
    FakeSleeper sleeper;
    reset_interface(*run, std::nullopt);
    EXPECT_EQ(host.commands_with("wg set"), c.sets);
    EXPECT_THAT(host.commands_with("persistent-keepalive"), Each(Not(HasSubstr("|"))));
  }
}

}  // namespace
}  // namespace kestrel::runtime
