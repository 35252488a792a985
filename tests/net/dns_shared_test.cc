/*
 * Checks how the names of interfaces that are up are obtained: the two parsers run on sample `ip`
 * and `ifconfig` text, then get_active_interfaces runs against a scripted host, where the platform
 * decides the command and excluded names are left out of the parsed result.
 */
#include "net/dns_shared.h"

#include <gtest/gtest.h>

#include "net/dns_fixture.h"

namespace kestrel::net {
namespace {

using dnstest::answer;
using dnstest::DnsHost;
using Lines = std::vector<std::string>;

TEST(ActiveInterfaces, Parsing) {
  // The index and the "@if7" peer suffix are cut, so "3: veth1@if7:" gives "veth1"; blank and
  // colon-less lines are skipped, and names keep the output's order, not index order.
  EXPECT_EQ(parse_ip_link_names("3: veth1@if7: <BROADCAST,MULTICAST,UP> mtu 1500\n"
                                "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536\n\nno colon here\n"
                                "12: wg0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420"),
            (Lines{"veth1", "lo", "wg0"}));
  // Tab-indented detail lines give no name.
  EXPECT_EQ(parse_ifconfig_names("lo0: flags=8049<UP,LOOPBACK> mtu 16384\n\tinet 127.0.0.1\n"
                                 "en0: flags=8863<UP,BROADCAST> mtu 1500\n\toptions=400<CHANNEL_IO>\n\n"
                                 "utun4: flags=8051<UP,POINTOPOINT> mtu 1420\n"),
            (Lines{"lo0", "en0", "utun4"}));
}

TEST(ActiveInterfaces, QueryPerPlatform) {
  struct Case {
    std::string platform;
    std::string command;
    std::string output;
    Lines exclude;
    Lines names;
  };
  // The two Linux rows differ only in the exclude list: with an empty one, "lo" stays.
  const Case cases[] = {
      {"linux",
       "ip -o link show up",
       "1: lo: <UP>\n3: veth1@if7: <UP> mtu 1500\n4: wg0: <UP>",
       {"lo", "lo0"},
       {"veth1", "wg0"}},
      {"linux",
       "ip -o link show up",
       "1: lo: <UP>\n3: veth1@if7: <UP> mtu 1500\n4: wg0: <UP>",
       {},
       {"lo", "veth1", "wg0"}},
      {"darwin", "ifconfig -u", "lo0: flags=1\n\tinet 127.0.0.1\nutun4: flags=2\n", {"lo", "lo0"}, {"utun4"}},
  };
  for (const auto& c : cases) {
    DnsHost host(c.platform);
    host.runner.live = false;
    host.runner.always(c.command, answer(c.output));
    EXPECT_EQ(get_active_interfaces(host.env(), c.exclude), c.names) << c.platform;
    // Exactly one command may run per query.
    EXPECT_EQ(host.take_commands(), Lines{c.command});
  }
}

TEST(ActiveInterfaces, QueryFailure) {
  DnsHost host;
  host.runner.live = false;
  // A non-zero exit yields an empty list and a logged error, not an exception.
  host.runner.always("ip -o link show up", answer("1: lo: <UP>", 1, "boom"));
  EXPECT_EQ(get_active_interfaces(host.env()), Lines{});
  EXPECT_TRUE(host.log().has("error Failed to query network interfaces: boom"));
}

}  // namespace
}  // namespace kestrel::net
