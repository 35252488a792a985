// The gateway monitor: one check at a time, and the worker of a run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/gateway_monitor.h"
#include "runtime_fixture.h"

namespace kestrel::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Step {
  std::string connection_status;
  std::optional<std::string> gateway;  // nullopt: the query fails
};

TEST(CheckLocalGatewayChange, Sequences) {
  struct Case {
    std::string label;
    std::vector<Step> steps;
    std::vector<std::string> changes;  // gateways reported, in order
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"A then B while up", {{"up", "10.0.0.1"}, {"up", "10.0.0.1"}, {"up", "10.0.0.2"}, {"up", "10.0.0.2"}},
       {"10.0.0.2"}, "10.0.0.2"},
      {"back and forth", {{"up", "10.0.0.1"}, {"up", "10.0.0.2"}, {"up", "10.0.0.1"}}, {"10.0.0.2", "10.0.0.1"},
       "10.0.0.1"},
      {"not up: nothing asked", {{"", "10.0.0.1"}, {"", "10.0.0.2"}}, {}, std::nullopt},
      {"first reading empty: no change ever", {{"up", ""}, {"up", "10.0.0.2"}, {"up", "10.0.0.3"}}, {}, ""},
      {"a failed query changes nothing", {{"up", "10.0.0.1"}, {"up", std::nullopt}, {"up", "10.0.0.1"}}, {},
       "10.0.0.1"},
      {"a change while down is seen once up again", {{"up", "10.0.0.1"}, {"", "10.0.0.2"}, {"up", "10.0.0.2"}},
       {"10.0.0.2"}, "10.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Site site;
    site.write_clientpack("192.0.2.1:51820", {"#ControllerVIP = 10.0.0.100", "#SecondaryEndpoints = 192.0.2.2"});
    auto run = site.make_run();
    fixture::SimulatedHost host;
    std::vector<std::string> expected_routes;
    for (const Step& step : c.steps) {
      run->props.set("ConnectionStatus", step.connection_status);
      if (step.gateway) {
        host.gateway = *step.gateway;
      } else {
        host.next("route show default", {2, "", "RTNETLINK answers: Operation not permitted"});
      }
      check_local_gateway_change(run->env, run->props);
    }
    std::vector<std::string> reported;
    for (const auto& line : site.log.at("info")) {
      const std::string prefix = "Local gateway change detected: ";
      if (text::starts_with(line, prefix)) reported.push_back(line.substr(prefix.size()));
    }
    EXPECT_EQ(reported, c.changes);
    if (c.stored) {
      EXPECT_EQ(run->props.text("local_gateway"), *c.stored);
    } else {
      EXPECT_FALSE(run->props.contains("local_gateway"));
    }
    // Each change routes both controller endpoints through the new gateway.
    for (const auto& gw : c.changes) {
      EXPECT_EQ(host.commands_with("ip route add 192.0.2.1/32 via " + gw + " dev eth0").size(), 1u) << gw;
      EXPECT_EQ(host.commands_with("ip route add 192.0.2.2/32 via " + gw + " dev eth0").size(), 1u) << gw;
    }
    if (c.changes.empty()) {
      EXPECT_THAT(host.commands_with("route add"), IsEmpty());
    }
    if (c.steps[0].connection_status.empty() && c.changes.empty() && !c.stored) {
      EXPECT_THAT(host.commands(), IsEmpty());
    }
  }
}

TEST(GatewayMonitor, WorkerChecksAtOnceAndEndsWithTheRun) {
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", {"#ControllerVIP = 10.0.0.100"});
  auto run = site.make_run();
  run->props.set("ConnectionStatus", "up");
  fixture::SimulatedHost host;
  auto worker = start_gateway_monitor(*run);
  ASSERT_TRUE(worker->running());
  // The first check runs as soon as the worker starts.
  for (int i = 0; i < 500 && !run->props.contains("local_gateway"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(run->props.text("local_gateway"), "192.168.1.1");
  // Stopping the run ends the worker's pause at once.
  run->stop.request();
  const auto before = std::chrono::steady_clock::now();
  worker->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::duration<double>(GATEWAY_MONITOR_INTERVAL));
  EXPECT_FALSE(worker->running());
}

}  // namespace
}  // namespace kestrel::runtime
