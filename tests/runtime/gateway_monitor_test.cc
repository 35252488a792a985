// The gateway monitor: one check at a time, and the worker of a run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "net/connection_routes.h"
#include "runtime/gateway_monitor.h"
#include "runtime_fixture.h"
#include "support/fake_reads.h"
#include "support/netlab.h"

namespace kestrel::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Step {
  std::string connection_status;
  std::optional<std::string> gateway;  // nullopt: the routing table cannot be read; "": no default route
};

TEST(CheckLocalGatewayChange, Sequences) {
  struct Case {
    std::string label;
    std::optional<std::string> installed;  // the gateway the endpoint routes went in through
    std::vector<Step> steps;
    std::vector<std::string> changes;  // gateways reported, in order
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"A then B while up", "10.0.0.1", {{"up", "10.0.0.1"}, {"up", "10.0.0.1"}, {"up", "10.0.0.2"}, {"up", "10.0.0.2"}},
       {"10.0.0.2"}, "10.0.0.2"},
      {"back and forth", "10.0.0.1", {{"up", "10.0.0.1"}, {"up", "10.0.0.2"}, {"up", "10.0.0.1"}},
       {"10.0.0.2", "10.0.0.1"}, "10.0.0.1"},
      // The routes went in through A; the first look already sees B (the
      // machine slept, or the gateway moved before the connection was up).
      {"a change before the first look", "10.0.0.1", {{"up", "10.0.0.2"}}, {"10.0.0.2"}, "10.0.0.2"},
      {"not up: nothing asked", "10.0.0.1", {{"", "10.0.0.2"}, {"", "10.0.0.3"}}, {}, "10.0.0.1"},
      {"no endpoint routes: nothing to follow", std::nullopt, {{"up", "10.0.0.1"}, {"up", "10.0.0.2"}}, {},
       std::nullopt},
      {"a failed read changes nothing", "10.0.0.1", {{"up", std::nullopt}, {"up", "10.0.0.1"}}, {}, "10.0.0.1"},
      // Between two networks there is no default route for a while: the
      // routes stay, and the next gateway is a change.
      {"no default route for a while", "10.0.0.1", {{"up", ""}, {"up", ""}, {"up", "10.0.0.2"}}, {"10.0.0.2"},
       "10.0.0.2"},
      {"a change while down is seen once up again", "10.0.0.1", {{"up", "10.0.0.1"}, {"", "10.0.0.2"}, {"up", "10.0.0.2"}},
       {"10.0.0.2"}, "10.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Site site;
    site.write_clientpack("192.0.2.1:51820", {"#ControllerVIP = 10.0.0.100", "#SecondaryEndpoints = 192.0.2.2"});
    auto run = site.make_run();
    fixture::SimulatedHost host;
    if (c.installed) run->props.set("local_gateway", *c.installed);
    for (const Step& step : c.steps) {
      run->props.set("ConnectionStatus", step.connection_status);
      if (step.gateway) {
        host.gateway = *step.gateway;
      } else {
        host.failing_route_reads = 1;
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
      EXPECT_THAT(host.commands(), IsEmpty());
    }
  }
}

// The endpoint routes installed through a gateway make it the one the
// monitor compares with.
TEST(CheckLocalGatewayChange, TheInstalledGatewayIsTheBaseline) {
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", {"#ControllerVIP = 10.0.0.100"});
  auto run = site.make_run();
  fixture::SimulatedHost host;
  host.gateway = "10.0.0.1";
  ASSERT_EQ(net::add_controller_routes(run->env, run->props), std::nullopt);
  EXPECT_EQ(run->props.text("local_gateway"), "10.0.0.1");
  host.gateway = "10.0.0.2";
  run->props.set("ConnectionStatus", "up");
  check_local_gateway_change(run->env, run->props);
  EXPECT_THAT(site.log.at("info"), ::testing::Contains("Local gateway change detected: 10.0.0.2"));
}

// A routing table whose default gateway the test sets, and whose watch
// reports a change only when told (never by the time alone).
class SignalledRoutes : public net::RouteReader {
 public:
  explicit SignalledRoutes(std::string gateway) : gateway_(std::move(gateway)), scope_(this) {}

  std::optional<std::vector<net::RouteEntry>> main_routes(int family) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++reads_;
    cv_.notify_all();
    return std::vector<net::RouteEntry>{testing::FakeRouteReader::route(family, "0.0.0.0", 0, gateway_, "eth0")};
  }
  std::unique_ptr<net::DefaultRouteWatch> watch_default_routes() override {
    struct Watch : net::DefaultRouteWatch {
      SignalledRoutes* owner;
      explicit Watch(SignalledRoutes* o) : owner(o) {}
      bool wait(double, const os_utils::StopSignal* stop) override {
        std::unique_lock<std::mutex> lock(owner->mu_);
        while (!owner->changed_) {
          if (stop && stop->requested()) return false;
          owner->cv_.wait_for(lock, std::chrono::milliseconds(20));
        }
        owner->changed_ = false;
        return true;
      }
    };
    return std::make_unique<Watch>(this);
  }
  void move_to(const std::string& gateway) {
    std::lock_guard<std::mutex> lock(mu_);
    gateway_ = gateway;
    changed_ = true;
    cv_.notify_all();
  }
  bool wait_reads(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return reads_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string gateway_;
  bool changed_ = false;
  int reads_ = 0;
  net::ScopedRouteReader scope_;
};

TEST(GatewayMonitor, WorkerChecksAtOnceThenOnEachChangeAndEndsWithTheRun) {
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", {"#ControllerVIP = 10.0.0.100"});
  auto run = site.make_run();
  run->props.set("ConnectionStatus", "up");
  run->props.set("local_gateway", "10.0.0.1");
  fixture::SimulatedHost host;
  SignalledRoutes routes("10.0.0.1");
  auto worker = start_gateway_monitor(*run);
  ASSERT_TRUE(worker->running());
  // The first check runs as soon as the worker starts.
  ASSERT_TRUE(routes.wait_reads(1));
  EXPECT_EQ(run->props.text("local_gateway"), "10.0.0.1");
  // A change of the default route wakes it: the watch here never wakes by
  // the time alone.
  routes.move_to("10.0.0.2");
  EXPECT_TRUE(testing::wait_until([&] { return run->props.text("local_gateway") == "10.0.0.2"; },
                                  std::chrono::seconds(30)));
  EXPECT_THAT(site.log.at("info"), ::testing::Contains("Local gateway change detected: 10.0.0.2"));
  // Stopping the run ends the worker's wait at once.
  run->stop.request();
  worker->stop();
  EXPECT_FALSE(worker->running());
}

}  // namespace
}  // namespace kestrel::runtime
