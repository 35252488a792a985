// A running connection that loses its controller or its gateway: failover
// to the second controller endpoint and back, and the controller endpoint
// routes following a move of the default gateway.

#include <signal.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "e2e/kestrel_lab.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kHandshakeTimeout = 10;  // the smallest a clientpack may ask for
constexpr int kMonitorInterval = 2;    // CONN_MONITOR_INTERVAL of the fixture
constexpr int kApiTimeout = 3;

class TwoControllers : public KestrelEndToEnd {
 protected:
  LabTopologyOptions topology() const override {
    LabTopologyOptions options = KestrelEndToEnd::topology();
    options.controllers = 2;
    options.routers = 2;
    return options;
  }

  // A token-login clientpack with the first controller as its endpoint and
  // the second as its secondary endpoint.
  std::string failover_clientpack() {
    for (const auto& site : t_.controllers) site.controller->call({{"cmd", "login"}, {"api_token", kE2eToken}});
    return write_clientpack(t_.client_config(
        0, {"#ControllerVIP = " + t_.controller_overlay_ip, std::string("#Secret = ") + kE2eToken,
            "#APItimeout = " + std::to_string(kApiTimeout) + "s",
            "#HandshakeTimeout = " + std::to_string(kHandshakeTimeout) + "s",
            "#SecondaryEndpoints = " + t_.controllers[1].endpoint_ip}));
  }

  std::string peer_endpoint() { return wg_show(interface_, "endpoints"); }

  // Connected through controller i: the record, the peer's endpoint and an
  // accepted connect call seen by that controller.
  bool connected_through(size_t i) {
    Record r = data("office");
    return r.is_object() && r.value("status", "") == "connected" &&
           peer_endpoint().find(t_.endpoint(i)) != std::string::npos;
  }

  // The route of a controller endpoint through the local gateway.
  std::string endpoint_route(size_t i) {
    return lab_->ip_output(t_.client_ns, {"-4", "route", "show", t_.controllers[i].endpoint_ip + "/32"});
  }

  // Both endpoint routes go through router i.
  bool routes_through(size_t i) {
    return endpoint_route(0).find("via " + t_.router_ips[i]) != std::string::npos &&
           endpoint_route(1).find("via " + t_.router_ips[i]) != std::string::npos;
  }

  // The wireguard-go processes of the interface in the client namespace.
  std::vector<pid_t> userspace_wireguard(const std::string& interface) {
    std::vector<pid_t> out;
    for (pid_t pid : lab_->processes_in_namespace(t_.client_ns)) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<std::string> args = text::split(cmdline, std::string(1, '\0'));
      if (args.empty() || args[0].find("wireguard-go") == std::string::npos) continue;
      if (std::find(args.begin(), args.end(), interface) != args.end()) out.push_back(pid);
    }
    return out;
  }
};

TEST_F(TwoControllers, FailoverToTheSecondControllerAndBackToTheFirstAtTheNextReset) {
  const std::string clientpack = failover_clientpack();
  const HostState before = host_state();
  start({"start", "-cp", clientpack, "-n", "office"}, "office");
  ASSERT_TRUE(wait_until([&] { return connected_through(0); }, 10s)) << peer_endpoint();
  EXPECT_FALSE(requests_to(*t_.controllers[0].controller, "GET", "/api/wg-connection/100_64_0_2").empty());
  EXPECT_TRUE(requests_to(*t_.controllers[1].controller, "GET", "/api/wg-connection/100_64_0_2").empty())
      << "the second controller is not asked while the first answers";
  // Both endpoints are routed through the local gateway while up.
  EXPECT_THAT(endpoint_route(0), HasSubstr("via " + t_.router_ips[0]));
  EXPECT_THAT(endpoint_route(1), HasSubstr("via " + t_.router_ips[0]));

  // The first controller goes silent: its API holds every request and its
  // WireGuard interface goes down, so neither answers.
  t_.controllers[0].controller->call({{"cmd", "stop_answering"}, {"mode", "hang"}});
  lab_->set_link(t_.controllers[0].ns, t_.controllers[0].wg.name, false);
  const auto outage = std::chrono::steady_clock::now();

  // The handshake ages past the timeout, a monitor cycle finds the
  // controller unreachable, and the reset tries the second endpoint first,
  // without a goodbye to the first. The limit is generous (the benchmark
  // measures the time): the timeout plus two monitor cycles, plus the
  // bounded waits of such a reset: the failed ping, two bring-ups and the
  // connect call.
  const auto limit = std::chrono::seconds(kHandshakeTimeout + 2 * kMonitorInterval + kApiTimeout + 2 * 5 +
                                          kApiTimeout + 2);
  // The record says "connected" from before while the reset has already
  // pointed the peer at the second endpoint: wait for its connect call.
  ASSERT_TRUE(wait_until(
      [&] {
        return connected_through(1) &&
               !requests_to(*t_.controllers[1].controller, "GET", "/api/wg-connection/100_64_0_2").empty();
      },
      limit, 200ms))
      << "not connected through the second controller within " << limit.count() << " s: " << peer_endpoint()
      << data("office").dump();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - outage);
  std::cerr << "failover took " << took.count() << " ms\n";

  auto accepted = requests_to(*t_.controllers[1].controller, "GET", "/api/wg-connection/100_64_0_2");
  ASSERT_FALSE(accepted.empty()) << "the second controller was never asked";
  EXPECT_EQ(accepted.back()["remote_addr"], t_.client_overlay_ip) << "asked through the tunnel";
  EXPECT_TRUE(wait_until([&] { return ping(t_.controller_overlay_ip); }, 10s, 200ms))
      << "no traffic through the tunnel to the second controller";
  EXPECT_GT(lab_->latest_handshake(t_.controllers[1].wg.name, t_.client_keys.public_key), 0);
  const std::string log = connection_log("office");
  const size_t reset = log.find("No connectivity to controller, reset");
  ASSERT_NE(reset, std::string::npos) << log;
  const std::string failover = log.substr(reset);
  // The endpoint that failed goes last; the failed controller is not told
  // goodbye through the tunnel that just failed.
  EXPECT_THAT(failover, HasSubstr("Trying to connect via endpoints: ['" + t_.controllers[1].endpoint_ip + "', '" +
                                  t_.controllers[0].endpoint_ip + "']"));
  EXPECT_THAT(failover.substr(0, failover.find("Connecting to controller: ")), Not(HasSubstr("Disconnecting from")));
  EXPECT_THAT(failover, HasSubstr("Connecting to controller: " + t_.controllers[1].endpoint_ip));
  EXPECT_THAT(failover, Not(HasSubstr("Connecting to controller: " + t_.controllers[0].endpoint_ip)));

  // The first controller comes back; a reset (the interface found down)
  // starts again with it, although the second still answers: the endpoint
  // the connection went through when it failed goes last.
  lab_->set_link(t_.controllers[0].ns, t_.controllers[0].wg.name, true);
  t_.controllers[0].controller->call({{"cmd", "resume"}});
  t_.controllers[0].controller->call({{"cmd", "clear_requests"}});
  t_.controllers[1].controller->call({{"cmd", "clear_requests"}});
  lab_->set_link(t_.client_ns, interface_, false);
  // The record may still say "connected" from before while the reset has
  // already pointed the peer at the first endpoint: wait for its connect
  // call as well.
  ASSERT_TRUE(wait_until(
      [&] {
        return connected_through(0) &&
               !requests_to(*t_.controllers[0].controller, "GET", "/api/wg-connection/100_64_0_2").empty();
      },
      30s, 200ms))
      << "the next reset did not start with the first endpoint: " << peer_endpoint();
  EXPECT_FALSE(requests_to(*t_.controllers[0].controller, "GET", "/api/wg-connection/100_64_0_2").empty());
  EXPECT_TRUE(requests_to(*t_.controllers[1].controller, "GET", "/api/wg-connection/100_64_0_2").empty())
      << "the second controller was tried before the first";
  expect_traffic_through_tunnel(0);

  expect_stopped("office", before);
}

// The gateway monitor compares with the gateway the endpoint routes went in
// through, so a move at any time after that is followed: 1 s after
// "connected" (before the monitor's first period has passed).
TEST_F(TwoControllers, ControllerEndpointRoutesFollowTheDefaultGateway) {
  const std::string clientpack = failover_clientpack();
  const HostState before = host_state();
  start({"start", "-cp", clientpack, "-n", "office"}, "office");
  ASSERT_TRUE(wait_until([&] { return connected_through(0); }, 10s));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_THAT(endpoint_route(i), HasSubstr("via " + t_.router_ips[0] + " dev " + t_.client_links[0]));
  }

  std::this_thread::sleep_for(1s);
  // The default gateway moves to the second router: both endpoint routes
  // go through it, and only through it.
  t_.use_router(*lab_, 1);
  const auto moved = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until([&] { return routes_through(1); }, 15s, 100ms)) << endpoint_route(0) << endpoint_route(1);
  std::cerr << "endpoint routes followed the gateway after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - moved).count()
            << " ms\n";
  for (size_t i = 0; i < 2; ++i) {
    const std::string route = endpoint_route(i);
    EXPECT_THAT(route, HasSubstr("dev " + t_.client_links[1]));
    EXPECT_THAT(route, Not(HasSubstr(t_.router_ips[0]))) << "the route through the old gateway is left: " << route;
  }
  EXPECT_THAT(connection_log("office"), HasSubstr("Local gateway change detected: " + t_.router_ips[1]));

  // The tunnel goes on through the new gateway and stays connected.
  EXPECT_THAT(route_to(t_.controllers[0].endpoint_ip), HasSubstr("via " + t_.router_ips[1]));
  EXPECT_TRUE(wait_until([&] { return ping(t_.controller_overlay_ip); }, 15s, 300ms))
      << "no traffic through the tunnel after the gateway moved";
  EXPECT_EQ(data("office").value("status", ""), "connected");

  // The host as it was, but with the new default route.
  t_.use_router(*lab_, 0);
  expect_stopped("office", before);
}

// A laptop's sleep: the runtime and wireguard-go are stopped, the default
// gateway moves (another network), and they run again. The move is
// noticed at once, not only after a reset moves the routes by another path.
TEST_F(TwoControllers, AGatewayThatMovedDuringASleepIsFollowed) {
  const std::string clientpack = failover_clientpack();
  const HostState before = host_state();
  start({"start", "-cp", clientpack, "-n", "office"}, "office");
  ASSERT_TRUE(wait_until([&] { return connected_through(0); }, 10s));
  const pid_t runtime = static_cast<pid_t>(std::stol(data("office").value("pid", "0")));
  ASSERT_GT(runtime, 0);
  std::vector<pid_t> sleepers = {runtime};
  for (pid_t pid : userspace_wireguard(interface_)) sleepers.push_back(pid);
  ASSERT_EQ(sleepers.size(), 2u) << "the runtime and its wireguard-go";

  for (pid_t pid : sleepers) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  t_.use_router(*lab_, 1);
  std::this_thread::sleep_for(2s);
  for (pid_t pid : sleepers) ASSERT_EQ(::kill(pid, SIGCONT), 0);
  const auto woke = std::chrono::steady_clock::now();

  EXPECT_TRUE(wait_until([&] { return routes_through(1); }, 15s, 100ms)) << endpoint_route(0) << endpoint_route(1);
  std::cerr << "endpoint routes followed the gateway " 
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - woke).count()
            << " ms after the wake\n";
  EXPECT_THAT(connection_log("office"), HasSubstr("Local gateway change detected: " + t_.router_ips[1]));
  EXPECT_TRUE(wait_until([&] { return ping(t_.controller_overlay_ip); }, 20s, 300ms))
      << "no traffic through the tunnel after the wake";

  t_.use_router(*lab_, 0);
  expect_stopped("office", before);
}

}  // namespace
}  // namespace kestrel::testing
