// The routing table read over netlink in a network namespace, and the
// watch that wakes the gateway monitor when a default route changes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "net/route_reads.h"
#include "os_utils/stop_signal.h"
#include "support/netlab.h"

namespace kestrel::net {
namespace {

using kestrel::testing::NetLab;

class RouteReads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::netlab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<NetLab>();
    ns_ = lab_->add_namespace("r");
    peer_ = lab_->add_namespace("p");
    first_ = lab_->add_veth(ns_, "10.231.0.1/24", peer_, "10.231.0.2/24");
    lab_->add_veth(ns_, "10.232.0.1/24", peer_, "10.232.0.2/24");
  }
  void TearDown() override { lab_.reset(); }

  std::optional<std::vector<RouteEntry>> read(int family) {
    return lab_->in_namespace(ns_, [&] { return SystemRouteReader().main_routes(family); });
  }

  std::unique_ptr<NetLab> lab_;
  std::string ns_, peer_;
  NetLab::Veth first_;
};

TEST_F(RouteReads, MainTableAndItsDefaultRoute) {
  lab_->ip(ns_, {"route", "add", "default", "via", "10.231.0.2", "metric", "100"});
  lab_->ip(ns_, {"route", "add", "default", "via", "10.232.0.2", "metric", "200"});
  lab_->ip(ns_, {"route", "add", "203.0.113.7/32", "via", "10.231.0.2", "proto", "183"});
  // Another table's default route is not the main table's.
  lab_->ip(ns_, {"route", "add", "default", "via", "10.232.0.2", "table", "77"});
  auto routes = read(AF_INET);
  ASSERT_TRUE(routes.has_value());
  std::vector<RouteEntry> defaults;
  for (const auto& r : *routes) {
    if (r.is_default()) defaults.push_back(r);
  }
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults[0].gateway, "10.231.0.2") << "the lower metric first, as ip route lists them";
  EXPECT_EQ(defaults[0].metric, 100);
  EXPECT_EQ(defaults[1].gateway, "10.232.0.2");
  bool marked = false;
  for (const auto& r : *routes) {
    if (r.network() == "203.0.113.7/32") {
      marked = true;
      EXPECT_EQ(r.protocol, 183);
      EXPECT_EQ(r.gateway, "10.231.0.2");
      EXPECT_FALSE(r.dev.empty());
    }
  }
  EXPECT_TRUE(marked);
  const std::string listed = lab_->ip_output(ns_, {"route", "show", "default"});
  EXPECT_EQ(listed.find("default via 10.231.0.2"), 0u) << listed;
}

TEST_F(RouteReads, Ipv6DefaultRoute) {
  lab_->ip(ns_, {"-6", "address", "add", "fd31::1/64", "dev", first_.if_a, "nodad"});
  lab_->ip(ns_, {"-6", "route", "add", "default", "via", "fd31::2"});
  auto routes = read(AF_INET6);
  ASSERT_TRUE(routes.has_value());
  bool found = false;
  for (const auto& r : *routes) {
    if (r.is_default()) {
      found = true;
      EXPECT_EQ(r.gateway, "fd31::2");
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(RouteReads, TheWatchWakesOnADefaultRouteChangeOnly) {
  lab_->ip(ns_, {"route", "add", "default", "via", "10.231.0.2"});
  os_utils::StopSignal stop;
  // Made in the namespace: its subscription is that namespace's.
  std::unique_ptr<DefaultRouteWatch> watch =
      lab_->in_namespace(ns_, [] { return SystemRouteReader().watch_default_routes(); });
  // Another route changes: no wake within the wait.
  lab_->ip(ns_, {"route", "add", "203.0.113.7/32", "via", "10.231.0.2"});
  EXPECT_FALSE(watch->wait(0.3, &stop));
  // The default route moves: a wake, well before the wait's end.
  lab_->ip(ns_, {"route", "replace", "default", "via", "10.232.0.2"});
  EXPECT_TRUE(watch->wait(60, &stop));
  // A stop ends a wait at once.
  stop.request();
  EXPECT_FALSE(watch->wait(60, &stop));
}

}  // namespace
}  // namespace kestrel::net
