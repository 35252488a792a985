// The stop sequence: teardown (routes, route polling, the controller's
// goodbye, the interface with its one retry) and the final data-file update.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/exception.h"
#include "net/dns.h"
#include "net/host_recovery.h"
#include "routing_agent/route_manager.h"
#include "routing_agent/route_polling.h"
#include "runtime/stop_sequence.h"

#include "net/hosts_file.h"
#include "runtime_fixture.h"

namespace kestrel::runtime {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using fixture::count_of;
using testing::FakeReply;

using fixture::kVip;

TEST(TeardownConnection, BringDownRetriedOnce) {
  struct Case {
    std::string label;
    std::function<void(fixture::SimulatedHost&)> arrange;
    std::optional<bool> result;  // nullopt: the second failure is thrown
    size_t downs;
    std::vector<std::string> errors;
  };
  const std::string retry_line = "Shutdown interface down error. Please run as admin/sudo. Error: Error: device busy";
  const std::vector<Case> cases = {
      {"down at once", [](fixture::SimulatedHost&) {}, true, 1, {}},
      {"first bring-down fails", [](fixture::SimulatedHost& h) { h.failing_downs = 1; }, true, 2, {retry_line}},
      {"both fail", [](fixture::SimulatedHost& h) { h.failing_downs = 2; }, std::nullopt, 2, {retry_line}},
      // A complaint without the word "error" counts as done, but the
      // interface is still there.
      {"still up afterwards", [](fixture::SimulatedHost& h) { h.next("wg-quick down", {1, "", "device busy"}); },
       false, 1, {"Failed to down interface wg0 for connection office"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Controller controller;
    fixture::Site site;
    site.write_clientpack("192.0.2.1:51820", kVip);
    auto run = site.make_run();
    fixture::SimulatedHost host;
    host.up = true;
    c.arrange(host);
    fixture::StdoutCapture out;
    if (c.result) {
      EXPECT_EQ(teardown_connection(run->env, run->props), c.result);
    } else {
      try {
        teardown_connection(run->env, run->props);
        ADD_FAILURE() << "no exception";
      } catch (const ClientException& e) {
        EXPECT_EQ(std::string(e.what()), "Error: device busy");
      }
    }
    EXPECT_EQ(host.commands_with("wg-quick down").size(), c.downs);
    EXPECT_EQ(site.log.at("error"), c.errors);
    // A failed bring-down is reported on standard output as well.
    EXPECT_EQ(out.text().empty(), c.downs == 1);
    // The controller was told before the interface went down.
    EXPECT_EQ(controller.count("PUT", fixture::kConnectPath), 1u);
    EXPECT_THAT(site.log.at("debug"), Contains("Shutting down Wireguard interface wg0"));
  }
}

TEST(TeardownConnection, WhatIsRemovedAndWhom) {
  struct Case {
    std::string label;
    std::string endpoint;
    std::vector<std::string> properties;
    std::string type;
    size_t goodbyes;
    Goodbye goodbye = Goodbye::send;
  };
  const std::vector<Case> cases = {
      {"with a VIP the VIP is told", "192.0.2.1:51820", kVip, "wg-tarnwick", 1},
      // The teardown before a reset: the tunnel is down or the controller
      // did not answer. Routes and interface go all the same.
      {"before a reset nobody is told", "192.0.2.1:51820", kVip, "wg-tarnwick", 0, Goodbye::skip},
      {"before a reset, without a VIP, nobody is told", "127.0.0.1:51820", {"#Secret = " + fixture::kSecret},
       "wg-tarnwick", 0, Goodbye::skip},
      {"without, the endpoint is told", "127.0.0.1:51820", {"#Secret = " + fixture::kSecret}, "wg-tarnwick", 1},
      {"an unreachable controller does not stop the teardown", "192.0.2.1:51820",
       {"#ControllerVIP = 127.0.0.3", "#Secret = s"}, "wg-tarnwick", 0},
      {"wg-native tells nobody", "127.0.0.1:51820", {}, "wg-native", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Controller controller;
    fixture::Site site;
    site.write_clientpack(c.endpoint, c.properties);
    auto run = site.make_run(c.type);
    fixture::SimulatedHost host;
    host.up = true;
    EXPECT_EQ(teardown_connection(run->env, run->props, true, c.goodbye), true);
    EXPECT_EQ(controller.count("PUT", fixture::kConnectPath), c.goodbyes);
    if (c.goodbyes) {
      auto put = controller.server.requests("PUT", fixture::kConnectPath)[0];
      EXPECT_EQ(put.header("api-token"), fixture::kSecret);
    }
    // The endpoint route goes, by its bare address.
    const std::string host_part = c.endpoint.substr(0, c.endpoint.find(':'));
    EXPECT_THAT(host.commands(), Contains("ip route del " + host_part + " proto 183"));
    EXPECT_FALSE(host.up);
  }
}

TEST(TeardownConnection, RoutePollingEndsBeforeTheRoutesGo) {
  // A listing applied after the routes were removed would add routes back
  // that nothing removes any more.
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", {"#ControllerVIP = 127.0.0.1", "#Secret = " + fixture::kSecret,
                                            "#RoutePolling = V1_RoutePolling"});
  auto run = site.make_run();
  run->props.set("do_route_polling", true);
  run->props.set("ConnectionStatus", "up");
  fixture::SimulatedHost host;
  host.up = true;
  routing_agent::start_route_polling(run->env, run->props);
  ASSERT_TRUE(routing_agent::route_fetcher_registered(run->props));
  std::vector<bool> polling_at_route_removal;
  host.on_command = [&](const std::string& command) {
    if (command.find("route del") != std::string::npos) {
      polling_at_route_removal.push_back(routing_agent::route_fetcher_registered(run->props));
    }
  };
  EXPECT_EQ(teardown_connection(run->env, run->props), true);
  ASSERT_FALSE(polling_at_route_removal.empty());
  EXPECT_THAT(polling_at_route_removal, ::testing::Each(false));
}

TEST(TeardownConnection, ForgetsTheAnnouncedRoutes) {
  // The announced routes go down with the interface; a listener started
  // after a reset compares against the record, which must not claim them
  // any more (else an unchanged route list is never installed again).
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", kVip);
  auto run = site.make_run();
  run->props.set(routing_agent::PREVIOUS_API_ROUTES, Record::parse(R"([["10.77.0.0/24", "100.64.0.1"]])"));
  ASSERT_EQ(routing_agent::recorded_routes(run->props).size(), 1u);
  fixture::SimulatedHost host;
  host.up = true;
  EXPECT_EQ(teardown_connection(run->env, run->props), true);
  EXPECT_FALSE(run->props.contains(routing_agent::PREVIOUS_API_ROUTES));
  EXPECT_THAT(routing_agent::recorded_routes(run->props), IsEmpty());
}

TEST(TeardownConnection, GoodbyeSurvivesARequestedStop) {
  // The stop sequence runs after the run's stop was requested; its call to
  // the controller is made all the same.
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", kVip);
  auto run = site.make_run();
  fixture::SimulatedHost host;
  host.up = true;
  os_utils::StopSignal stop;
  stop.request();
  os_utils::StopScope scope(&stop);
  EXPECT_EQ(teardown_connection(run->env, run->props), true);
  EXPECT_EQ(controller.count("PUT", fixture::kConnectPath), 1u);
}

TEST(TeardownConnection, NothingWithoutAnActiveInterface) {
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", kVip);
  auto run = site.make_run();
  run->props.set("ActiveInterface", nullptr);
  fixture::SimulatedHost host;
  EXPECT_EQ(teardown_connection(run->env, run->props), std::nullopt);
  EXPECT_THAT(host.commands(), IsEmpty());
  EXPECT_EQ(controller.count("PUT", fixture::kConnectPath), 0u);
}

TEST(ExitHandler, StopsWhatIsUpAndAlwaysRecordsTheEnd) {
  struct Case {
    std::string label;
    std::string platform;
    bool up;
    bool interface_kept;
  };
  const std::vector<Case> cases = {
      {"linux, interface up", "linux", true, true},
      {"linux, interface down", "linux", false, true},
      {"macos, interface up", "darwin", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Controller controller;
    fixture::Site site(c.platform);
    site.write_clientpack("192.0.2.1:51820", {"#ControllerVIP = 127.0.0.1", "#Secret = " + fixture::kSecret,
                                              "#OpenIdCallbackHost = login.example.test"});
    files::update_data_file(site.data_file, Record{{"status", "connected"},
                                                   {"pid", "4242"},
                                                   {"runtime", "subprocess"},
                                                   {"token", "t"},
                                                   {"openid", "o"},
                                                   {"refresh_token", "r"},
                                                   {"last_connect", "2024-01-01 00:00:00"}});
    auto run = site.make_run();
    run->props.set("ActiveInterface", "wg0");
    // A pending login's hosts-file entry, as kestrel writes it.
    net::add_endpoint_to_host_file(run->env, run->props);
    ASSERT_EQ(testing::read_file(site.hosts_file), "::1 localhost\n127.0.0.1  login.example.test\n");
    fixture::SimulatedHost host;
    host.up = c.up;

    exit_handler(run->env, run->props);

    const Record record = site.record();
    EXPECT_EQ(text_or_empty(record, "status"), "disconnected");
    EXPECT_EQ(text_or_empty(record, "last_disconnect").size(), 19u);
    for (const char* key : {"pid", "runtime", "token", "openid", "refresh_token"}) {
      EXPECT_FALSE(record.contains(key)) << key;
    }
    EXPECT_EQ(text_or_empty(record, "last_connect"), "2024-01-01 00:00:00");
    EXPECT_EQ(record.contains("interface"), c.interface_kept);
    EXPECT_THAT(testing::read_file(site.hosts_file), Not(HasSubstr("login.example.test")));
    const auto info = site.log.at("info");
    EXPECT_EQ(count_of(info, "Stopping connection office"), 1u);
    EXPECT_EQ(host.commands_with("wg-quick down").size(), c.up ? 1u : 0u);
    EXPECT_EQ(controller.count("PUT", fixture::kConnectPath), c.up ? 1u : 0u);
  }
}

TEST(ExitHandler, UndoesDnsAndRoutesAlsoWhenTheInterfaceIsGone) {
  // DNS settings and the routes through the local gateway outlive the
  // interface: after an interface brought down by hand, a crashed userspace
  // implementation or a bring-up that failed after the controller accepted,
  // they are removed all the same. Only the goodbye and the bring-down need
  // the interface.
  struct Case {
    std::string label;
    std::string endpoint;
    std::vector<std::string> properties;
    bool up;
  };
  const std::vector<std::string> host_settings = {"DNS = 10.9.0.53", "#LocalRoutes = 10.1.0.0/16"};
  auto with = [&](std::vector<std::string> properties) {
    properties.insert(properties.end(), host_settings.begin(), host_settings.end());
    return properties;
  };
  const std::vector<Case> cases = {
      {"VIP, interface up", "192.0.2.1:51820", with(kVip), true},
      {"VIP, interface gone", "192.0.2.1:51820", with(kVip), false},
      {"no VIP, interface up", "127.0.0.1:51820", with({"#Secret = " + fixture::kSecret}), true},
      {"no VIP, interface gone", "127.0.0.1:51820", with({"#Secret = " + fixture::kSecret}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Controller controller;
    fixture::Site site;
    site.use_dns_files();
    const std::string resolv_before = testing::read_file(site.resolv_conf);
    site.write_clientpack(c.endpoint, c.properties);
    auto run = site.make_run();
    fixture::SimulatedHost host;
    host.up = true;
    net::add_clientpack_dns(run->env, run->props);
    ASSERT_THAT(testing::read_file(site.resolv_conf), HasSubstr("10.9.0.53"));
    ASSERT_EQ(testing::read_file(site.registry), "[\"wg0\"]");
    host.up = c.up;

    exit_handler(run->env, run->props);

    EXPECT_EQ(testing::read_file(site.resolv_conf), resolv_before);
    EXPECT_EQ(testing::read_file(site.registry), "[]");
    EXPECT_FALSE(fixture::exists(site.dir.file("dns_snapshot.json")));
    const std::string endpoint_host = c.endpoint.substr(0, c.endpoint.find(':'));
    EXPECT_THAT(host.commands(), Contains("ip route del 10.1.0.0/16 proto 183"));
    EXPECT_THAT(host.commands(), Contains("ip route del " + endpoint_host + " proto 183"));
    EXPECT_EQ(host.commands_with("wg-quick down").size(), c.up ? 1u : 0u);
    EXPECT_EQ(controller.count("PUT", fixture::kConnectPath), c.up ? 1u : 0u);
    EXPECT_EQ(site.status(), "disconnected");
    EXPECT_EQ(count_of(site.log.at("info"), "Stopping connection office"), 1u);
  }
}

TEST(ExitHandler, AStopAfterTheRuntimesOwnLeavesOtherTunnelsDnsAlone) {
  // The stopper runs the stop sequence once more after the runtime's own;
  // this connection's DNS is no longer registered, and another tunnel's
  // registration and resolver file stay as they are.
  fixture::Controller controller;
  fixture::Site site;
  site.use_dns_files();
  site.write_clientpack("192.0.2.1:51820", [] {
    std::vector<std::string> p = kVip;
    p.push_back("DNS = 10.9.0.53");
    return p;
  }());
  site.dir.write("resolv.conf", "nameserver 10.7.0.53\n");
  site.dir.write("active_tunnels.json", "[\"wg1\"]");
  auto run = site.make_run();
  fixture::SimulatedHost host;

  exit_handler(run->env, run->props);

  EXPECT_EQ(testing::read_file(site.registry), "[\"wg1\"]");
  EXPECT_EQ(testing::read_file(site.resolv_conf), "nameserver 10.7.0.53\n");
  EXPECT_THAT(site.log.text(), Not(HasSubstr("Removing DNS servers")));
  EXPECT_EQ(site.status(), "disconnected");
}

// The runtime died halfway through its DNS removal: out of the registry
// already, its block still in resolv.conf. The stopper's undo finds the
// change in the journal and removes it.
TEST(ExitHandler, AHalfDoneDnsRemovalIsFinishedFromTheJournal) {
  fixture::Controller controller;
  fixture::Site site;
  site.use_dns_files();
  const std::string resolv_before = testing::read_file(site.resolv_conf);
  site.write_clientpack("192.0.2.1:51820", [] {
    std::vector<std::string> p = kVip;
    p.push_back("DNS = 10.9.0.53");
    return p;
  }());
  auto run = site.make_run();
  fixture::SimulatedHost host;
  host.up = true;
  net::add_clientpack_dns(run->env, run->props);
  ASSERT_THAT(testing::read_file(site.resolv_conf), HasSubstr("10.9.0.53"));
  ASSERT_TRUE(net::journal_has_entry(run->env, run->props, net::JOURNAL_RESOLV_CONF));
  ASSERT_THAT(host_changes_left(run->env, run->props), Contains("DNS settings of wg0"));
  site.dir.write("active_tunnels.json", "[]");  // unregistered, then the runtime died

  exit_handler(run->env, run->props);

  EXPECT_EQ(testing::read_file(site.resolv_conf), resolv_before);
  EXPECT_FALSE(net::journal_has_entry(run->env, run->props, net::JOURNAL_RESOLV_CONF));
  EXPECT_THAT(host_changes_left(run->env, run->props), IsEmpty());
}

// What of a connection is still on the host, as a stop or a status check
// asks after its undo.
TEST(HostChangesLeft, WhatIsStillThere) {
  struct Case {
    std::string label;
    std::function<void(fixture::Site&, fixture::SimulatedHost&)> arrange;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"nothing", [](fixture::Site&, fixture::SimulatedHost&) {}, {}},
      {"the interface", [](fixture::Site&, fixture::SimulatedHost& h) { h.up = true; }, {"interface wg0"}},
      {"an interface that cannot be read counts as there",
       [](fixture::Site&, fixture::SimulatedHost& h) {
         h.read_errors = {"Unable to access interface: Permission denied"};
       },
       {"interface wg0"}},
      {"a registered tunnel", [](fixture::Site& s, fixture::SimulatedHost&) { s.dir.write("active_tunnels.json", "[\"wg0\"]"); },
       {"DNS settings of wg0"}},
      {"an unreadable registry counts as listing it",
       [](fixture::Site& s, fixture::SimulatedHost&) { s.dir.write("active_tunnels.json", "{not json"); },
       {"DNS settings of wg0"}},
      {"an endpoint route", [](fixture::Site&, fixture::SimulatedHost& h) { h.extra_routes.push_back({"192.0.2.1", 32, 183}); },
       {"route 192.0.2.1/32"}},
      {"a local route", [](fixture::Site&, fixture::SimulatedHost& h) { h.extra_routes.push_back({"10.1.0.0", 16, 183}); },
       {"route 10.1.0.0/16"}},
      {"the host's own route for the prefix is not kestrel's",
       [](fixture::Site&, fixture::SimulatedHost& h) { h.extra_routes.push_back({"10.1.0.0", 16, 4}); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Site site;
    site.use_dns_files();
    site.write_clientpack("192.0.2.1:51820", {"#ControllerVIP = 10.0.0.1", "DNS = 10.9.0.53",
                                              "#LocalRoutes = 10.1.0.0/16"});
    auto run = site.make_run();
    fixture::SimulatedHost host;
    c.arrange(site, host);
    EXPECT_EQ(host_changes_left(run->env, run->props), c.left);
  }
}

TEST(Disconnect, WhichDataFile) {
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", kVip);
  auto run = site.make_run();
  fixture::SimulatedHost host;

  // Without the settings' data file, props' is used.
  run->env.state_file.reset();
  disconnect(run->env, run->props);
  EXPECT_EQ(site.status(), "disconnected");
  EXPECT_TRUE(site.record().contains("last_disconnect"));

  // A data file that is gone (the connection was deleted) is not created
  // again.
  std::remove(site.data_file.c_str());
  EXPECT_NO_THROW(disconnect(run->env, run->props));
  EXPECT_TRUE(site.record().is_null());
}

}  // namespace
}  // namespace kestrel::runtime
