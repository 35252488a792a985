/*
 * Checks two steps behind the skipping of routes that would capture the tunnel's own traffic:
 * whether a network contains an address, and which addresses have to stay outside the tunnel. Name
 * lookup and the host's route table are replaced by fakes, which work by being alive during the
 * call, as they are not passed to it.
 */
#include "routing_agent/route_guard.h"

#include <gtest/gtest.h>

#include "os_utils/process.h"
#include "support/fake_reads.h"
#include "support/log_capture.h"
#include "support/recording_runner.h"

namespace kestrel::routing_agent {
namespace {

std::vector<std::string> texts(const std::vector<os_utils::IpAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.str());
  return out;
}

TEST(RouteGuard, NetworkCovers) {
  const struct {
    const char* network;
    const char* address;
    bool covers;
  } cases[] = {
      {"0.0.0.0/1", "127.0.0.1", true},      {"0.0.0.0/1", "198.51.100.7", false},
      {"128.0.0.0/1", "198.51.100.7", true}, {"0.0.0.0/0", "203.0.113.9", true},
      {"192.168.1.0/25", "192.168.1.1", true}, {"192.168.1.128/25", "192.168.1.1", false},
      {"192.168.1.1/32", "192.168.1.1", true}, {"192.168.1.0/32", "192.168.1.1", false},
      {"10.0.0.0/8", "fd00::1", false},      {"::/0", "10.0.0.1", false},
      {"2000::/3", "2001:db8::7", true},     {"fd00::/8", "2001:db8::7", false},
      {"::/1", "2001:db8::7", true},         {"8000::/1", "2001:db8::7", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_covers(os_utils::parse_ip_network(c.network, false), *os_utils::parse_ip_address(c.address)),
              c.covers)
        << c.network << " " << c.address;
  }
}

// The order counts: endpoint, secondaries, gateway, with a repeat dropped. The port follows the
// last colon, so 2001:db8::7:51820 gives 2001:db8::7.
TEST(RouteGuard, UnderlayAddresses) {
  // Gives two addresses for one name, of which the expected result has just the first. Other hosts
  // throw, so the literal addresses in the results cannot come from here.
  os_utils::ScopedResolver resolver([](const std::string& host) -> std::vector<std::string> {
    if (host == "vpn.example.test") return {"198.51.100.20", "198.51.100.21"};
    throw os_utils::ResolveError("[Errno -2] Name or service not known");
  });
  config::EnvConfig env(config::Overrides{{"PLATFORM", "linux"}});
  const struct {
    const char* name;
    Record props;
    std::vector<std::string> addresses;
    std::string host_gateway = "";  // the host's default gateway ("": none)
  } cases[] = {
      {"endpoint, secondaries and gateway",
       {{"Endpoint", "198.51.100.7:51820"}, {"SecondaryEndpoints", "198.51.100.8, vpn.example.test"},
        {"local_gateway", "192.168.1.1"}},
       {"198.51.100.7", "198.51.100.8", "198.51.100.20", "192.168.1.1"}},
      {"IPv6 endpoint", {{"Endpoint", "2001:db8::7:51820"}}, {"2001:db8::7"}},
      {"a name that cannot be resolved is left out",
       {{"Endpoint", "gone.example.test:51820"}, {"SecondaryEndpoints", "198.51.100.8"}}, {"198.51.100.8"}},
      {"the gateway twice", {{"Endpoint", "192.168.1.1:51820"}, {"local_gateway", "192.168.1.1"}},
       {"192.168.1.1"}},
      {"nothing known", {{"local_gateway", ""}}, {}},
      // Before the gateway monitor's first reading, the host is asked.
      {"gateway not read yet: the host's", {{"Endpoint", "198.51.100.7:51820"}}, {"198.51.100.7", "10.1.0.1"},
       "10.1.0.1"},
      {"gateway not read yet and the host has none", {{"Endpoint", "198.51.100.7:51820"}}, {"198.51.100.7"}, ""},
      {"the monitor's reading wins", {{"Endpoint", "198.51.100.7:51820"}, {"local_gateway", "192.168.1.1"}},
       {"198.51.100.7", "192.168.1.1"}, "10.1.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingRunner runner;
    testing::FakeRouteReader table;
    // Removes whatever routes the fake starts with, so a default gateway exists just when the case
    // names one.
    table.routes.clear();
    if (!c.host_gateway.empty()) {
      table.routes.push_back(testing::FakeRouteReader::route(AF_INET, "0.0.0.0", 0, c.host_gateway, "eth0"));
    }
    client::Props props(c.props);
    testing::LogCapture log;
    EXPECT_EQ(texts(underlay_addresses(env, props, log.logger)), c.addresses);
  }
}

}  // namespace
}  // namespace kestrel::routing_agent
