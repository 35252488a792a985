#include "net/dns_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "net/dns.h"
#include "net/dns_fixture.h"

namespace kestrel::net {
namespace {

using dnstest::answer;
using dnstest::dns_props;
using dnstest::DnsHost;
using dnstest::has_line;
using dnstest::read_file;
using Lines = std::vector<std::string>;

// A host whose resolver is driven by resolvectl: eth0 (two servers,
// domains corp.lan ~., default route) and wlan0 (nothing), both up.
void resolvectl_host(DnsHost& host) {
  host.add_interface("eth0");
  host.add_interface("wlan0");
  host.runner.always("which resolvectl", answer("/usr/bin/resolvectl"));
  host.runner.always("ls " + host.net_dir, answer("eth0\nlo\nwlan0"));
  host.runner.always("resolvectl dns eth0", answer("Link 2 (eth0): 192.168.1.1 fd00::1"));
  host.runner.always("resolvectl dns wlan0", answer("Link 3 (wlan0):"));
  host.runner.always("resolvectl domain eth0", answer("Link 2 (eth0): corp.lan ~."));
  host.runner.always("resolvectl domain wlan0", answer("Link 3 (wlan0):"));
  host.runner.always("resolvectl status eth0",
                     answer("Link 2 (eth0)\n    Current Scopes: DNS\n         Protocols: +DefaultRoute -LLMNR"));
  host.runner.always("resolvectl status wlan0", answer("Link 3 (wlan0)\n         Protocols: -DefaultRoute -LLMNR"));
}

// A host without resolvectl.
void plain_host(DnsHost& host, const std::string& resolv_conf) {
  host.add_interface("eth0");
  host.runner.always("which resolvectl", answer("", 1));
  if (!resolv_conf.empty()) host.dir().write("resolv.conf", resolv_conf);
}

const Lines kSnapshotCommands = {
    "which resolvectl",        "ls NET",
    "resolvectl dns eth0",     "resolvectl domain eth0",
    "resolvectl status eth0",  "resolvectl dns wlan0",
    "resolvectl domain wlan0", "resolvectl status wlan0",
};

Lines with_net(Lines lines, const DnsHost& host) {
  for (std::string& line : lines) {
    if (line == "ls NET") line = "ls " + host.net_dir;
  }
  return lines;
}

std::string text_without(std::string text, const std::string& part) {
  size_t at = text.find(part);
  if (at != std::string::npos) text.erase(at, part.size());
  return text;
}

Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const char* const kResolvectlSnapshot = R"({
  "interfaces": {
    "eth0": [
      "192.168.1.1",
      "fd00::1"
    ],
    "wlan0": []
  },
  "domains": {
    "eth0": "corp.lan ~.",
    "wlan0": ""
  },
  "default_routes": {
    "eth0": "true",
    "wlan0": "false"
  },
  "using_resolvectl": true
})";

const char* const kStrictSnapshot = R"({
  "interfaces": {
    "eth0": [
      "192.168.1.1",
      "fd00::1"
    ],
    "wlan0": []
  },
  "domains": {
    "eth0": "corp.lan ~.",
    "wlan0": ""
  },
  "default_routes": {
    "eth0": "true",
    "wlan0": "false"
  },
  "using_resolvectl": true,
  "default_routes_off": [
    "eth0"
  ]
})";

struct TwoTunnelCase {
  std::string name;
  bool strict;
  Lines first_up, second_up, last_down;
  std::string snapshot;
};

// wg0 then wg1 come up, wg0 then wg1 go down: the first up takes the
// snapshot, the second shares it, the first down changes nothing on the
// host, the last down reverts the tunnel's link and gives back only what
// strict mode turned off. Servers and domains of the other links are never
// written: they were never changed.
TEST(LinuxDns, TwoTunnelsWithResolvectl) {
  const TwoTunnelCase cases[] = {
      {"strict",
       true,
       concat({kSnapshotCommands,
               {"ip -o link show up", "resolvectl dns wg0 10.0.0.2 fd00::53", "resolvectl domain wg0 ~.",
                "resolvectl default-route wg0 true", "ip -o link show up", "resolvectl default-route eth0 false",
                "resolvectl status wlan0", "resolvectl flush-caches"}}),
       // The other tunnel's link is no host link: it is left alone.
       {"ip -o link show up", "resolvectl dns wg1 10.1.0.2", "resolvectl domain wg1 ~.",
        "resolvectl default-route wg1 true", "ip -o link show up", "resolvectl default-route eth0 false",
        "resolvectl status wlan0", "resolvectl flush-caches"},
       {"resolvectl revert wg1", "resolvectl default-route wg1 false", "resolvectl default-route eth0 true",
        "resolvectl flush-caches"},
       kStrictSnapshot},
      {"split",
       false,
       concat({kSnapshotCommands,
               {"ip -o link show up", "resolvectl dns wg0 10.0.0.2 fd00::53", "resolvectl domain wg0 ~.",
                "resolvectl default-route wg0 true", "resolvectl flush-caches"}}),
       {"ip -o link show up", "resolvectl dns wg1 10.1.0.2", "resolvectl domain wg1 ~.",
        "resolvectl default-route wg1 true", "resolvectl flush-caches"},
       {"resolvectl revert wg1", "resolvectl default-route wg1 false", "resolvectl flush-caches"},
       kResolvectlSnapshot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dnstest::ScopedIpv6 ipv6(true);
    DnsHost host;
    resolvectl_host(host);
    host.add_interface("wg0");
    client::Props wg0 = dns_props("wg0", "10.0.0.2, fd00::53", c.strict);
    client::Props wg1 = dns_props("wg1", "10.1.0.2", c.strict);

    add_clientpack_dns(host.env(), wg0);
    EXPECT_EQ(host.take_commands(), with_net(c.first_up, host));
    EXPECT_EQ(host.registry_content(), R"(["wg0"])");
    EXPECT_EQ(read_file(host.snapshot), c.snapshot);

    host.add_interface("wg1");
    add_clientpack_dns(host.env(), wg1);
    EXPECT_EQ(host.take_commands(), c.second_up);
    EXPECT_EQ(host.registry_content(), R"(["wg0", "wg1"])");
    EXPECT_EQ(read_file(host.snapshot), c.snapshot);

    remove_clientpack_dns(host.env(), wg0);
    EXPECT_EQ(host.take_commands(), Lines{});
    EXPECT_EQ(host.registry_content(), R"(["wg1"])");
    EXPECT_TRUE(host.has_snapshot());
    host.drop_interface("wg0");

    remove_clientpack_dns(host.env(), wg1);
    EXPECT_EQ(host.take_commands(), c.last_down);
    EXPECT_EQ(host.registry_content(), "[]");
    EXPECT_FALSE(host.has_snapshot());
  }
}

// What strict mode turns off and records, by the link's state: a default
// route is turned off; a link with servers that is no default route is left
// alone; a link without servers (no DNS scope, so no default route) is left
// alone until it becomes a default route, which every apply asks. The last
// tunnel gives back exactly the recorded ones; nothing else is pinned.
TEST(LinuxDns, StrictTurnsOffAndGivesBackOnlyWhatItChanged) {
  DnsHost host;
  host.add_interface("eth0");
  host.add_interface("eth1");
  host.add_interface("wlan0");
  host.add_interface("wg0");
  host.runner.always("which resolvectl", answer("/usr/bin/resolvectl"));
  host.runner.always("ls " + host.net_dir, answer("eth0\neth1\nlo\nwg0\nwlan0"));
  host.runner.always("resolvectl dns eth0", answer("Link 2 (eth0): 192.168.1.1"));
  host.runner.always("resolvectl dns eth1", answer("Link 3 (eth1): 10.20.0.1"));
  host.runner.always("resolvectl dns wlan0", answer("Link 4 (wlan0):"));
  host.runner.always("resolvectl status eth0", answer("Protocols: +DefaultRoute"));
  host.runner.always("resolvectl status eth1", answer("Protocols: -DefaultRoute"));
  // wlan0 gets a server from its manager after the first apply.
  host.runner.expect("resolvectl status wlan0", answer("Protocols: -DefaultRoute"));
  host.runner.expect("resolvectl status wlan0", answer("Protocols: -DefaultRoute"));
  host.runner.always("resolvectl status wlan0", answer("Protocols: +DefaultRoute"));
  client::Props props = dns_props("wg0", "10.0.0.2", true);
  add_clientpack_dns(host.env(), props);
  Lines up = host.take_commands();
  EXPECT_TRUE(has_line(up, "resolvectl default-route eth0 false"));
  EXPECT_FALSE(has_line(up, "resolvectl default-route eth1 false"));
  EXPECT_FALSE(has_line(up, "resolvectl default-route wlan0 false"));
  // The tunnel's own link is no part of the snapshot.
  EXPECT_FALSE(has_line(up, "resolvectl dns wg0"));
  EXPECT_EQ(read_file(host.snapshot).find("\"wg0\""), std::string::npos);
  EXPECT_NE(read_file(host.snapshot).find("\"default_routes_off\": [\n    \"eth0\"\n  ]"), std::string::npos)
      << read_file(host.snapshot);

  // A re-apply (handshake check) turns eth0 off again and now wlan0 too.
  add_clientpack_dns(host.env(), props);
  Lines again = host.take_commands();
  EXPECT_TRUE(has_line(again, "resolvectl default-route eth0 false"));
  EXPECT_TRUE(has_line(again, "resolvectl default-route wlan0 false"));
  EXPECT_NE(read_file(host.snapshot).find("\"default_routes_off\": [\n    \"eth0\",\n    \"wlan0\"\n  ]"),
            std::string::npos)
      << read_file(host.snapshot);

  remove_clientpack_dns(host.env(), props);
  EXPECT_EQ(host.take_commands(), (Lines{"resolvectl revert wg0", "resolvectl default-route wg0 false",
                                         "resolvectl default-route eth0 true", "resolvectl default-route wlan0 true",
                                         "resolvectl flush-caches"}));
  for (const auto& inv : host.runner.invocations()) {
    EXPECT_TRUE(inv.command.is_list) << kestrel::testing::command_text(inv.command);
    EXPECT_FALSE(inv.shell);
  }
}

// A link systemd-networkd manages is reverted, not pinned: its
// configuration applies again, also after a later reload.
TEST(LinuxDns, NetworkdLinkIsReverted) {
  DnsHost host;
  resolvectl_host(host);
  host.add_interface("wg0");
  std::filesystem::remove(host.net_dir + "/eth0");
  host.dir().write("net/eth0/ifindex", "2\n");
  host.dir().write("netif/links/2", "# This is private data. Do not parse.\nADMIN_STATE=configured\nOPER_STATE=routable\n");
  host.env().set(NETIF_LINKS_DIR_SETTING, host.dir().file("netif/links"));
  EXPECT_TRUE(linux_networkd_manages(host.env(), "eth0"));
  EXPECT_FALSE(linux_networkd_manages(host.env(), "wlan0"));
  EXPECT_FALSE(linux_networkd_manages(host.env(), "nosuch"));

  client::Props props = dns_props("wg0", "10.0.0.2", true);
  add_clientpack_dns(host.env(), props);
  host.take_commands();
  remove_clientpack_dns(host.env(), props);
  Lines down = host.take_commands();
  EXPECT_EQ(down, (Lines{"resolvectl revert wg0", "resolvectl default-route wg0 false", "resolvectl revert eth0",
                         "resolvectl flush-caches"}));
  EXPECT_TRUE(host.log().has("info Reverting DNS settings of eth0 to its network configuration"));
}

// The set-up states systemd-networkd writes for links it does not (yet)
// manage.
TEST(LinuxDns, NetworkdStates) {
  struct Case {
    std::string state_file;
    bool managed;
  };
  const Case cases[] = {
      {"ADMIN_STATE=configured\n", true},   {"ADMIN_STATE=configuring\n", true},
      {"ADMIN_STATE=failed\n", true},       {"ADMIN_STATE=unmanaged\n", false},
      {"ADMIN_STATE=pending\n", false},     {"ADMIN_STATE=initialized\n", false},
      {"OPER_STATE=routable\n", false},     {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state_file);
    DnsHost host;
    host.dir().write("net/eth0/ifindex", "7\n");
    host.dir().write("netif/7", c.state_file);
    host.env().set(NETIF_LINKS_DIR_SETTING, host.dir().file("netif"));
    EXPECT_EQ(linux_networkd_manages(host.env(), "eth0"), c.managed);
  }
}

// The clean-up before the tunnel exists (at a runtime's start, or after a
// failed bring-up) with nothing registered: no command for the missing
// link, and no link of the host changed, in either mode.
TEST(LinuxDns, CleanupBeforeTheTunnelExists) {
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "split");
    DnsHost host;
    resolvectl_host(host);
    client::Props props = dns_props("wg0", "10.0.0.2", strict);
    remove_clientpack_dns(host.env(), props);
    EXPECT_EQ(host.take_commands(), (Lines{"which resolvectl", "resolvectl flush-caches"}));
    EXPECT_FALSE(host.has_snapshot());
  }
}

// A strict runtime that died left its registry entry and snapshot: the
// next first tunnel gives back the default routes the snapshot records as
// turned off, then takes a new snapshot of the host as it now is.
TEST(LinuxDns, StaleStrictSnapshotIsUndoneAndReplaced) {
  DnsHost host;
  resolvectl_host(host);
  host.dir().write("active_tunnels.json", R"(["wg7"])");
  host.dir().write("dns_snapshot.json", R"({"interfaces": {}, "domains": {}, "default_routes": {"eth0": "true"},
    "using_resolvectl": true, "default_routes_off": ["eth0"]})");
  host.add_interface("wg1");
  client::Props props = dns_props("wg1", "10.1.0.2");
  add_clientpack_dns(host.env(), props);
  Lines commands = host.take_commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], "resolvectl default-route eth0 true");
  EXPECT_EQ(commands[1], "which resolvectl");
  EXPECT_EQ(read_file(host.snapshot), kResolvectlSnapshot);
  EXPECT_EQ(host.registry_content(), R"(["wg1"])");
}

// resolvectl wraps its lists at 80 columns, also when its output is not a
// terminal: the continuation lines are read whole.
TEST(LinuxDns, WrappedServerListsAreReadWhole) {
  DnsHost host;
  host.runner.always("resolvectl dns eth0",
                     answer("Link 2 (eth0): 10.0.0.1 10.0.0.2 10.0.0.3 2606:4700:4700::1111\n"
                            "        2606:4700:4700::1001 fd00::53\n"));
  host.runner.always("resolvectl domain eth0",
                     answer("Link 2 (eth0): a-very-long-domain.corp.example b-very-long-domain.corp.example\n"
                            "               ~c.example\n"));
  resolvectl_host(host);
  host.add_interface("wg0");
  client::Props props = dns_props("wg0", "10.0.0.2");
  add_clientpack_dns(host.env(), props);
  const std::string snapshot = read_file(host.snapshot);
  EXPECT_NE(snapshot.find(R"("eth0": [
      "10.0.0.1",
      "10.0.0.2",
      "10.0.0.3",
      "2606:4700:4700::1111",
      "2606:4700:4700::1001",
      "fd00::53"
    ])"),
            std::string::npos)
      << snapshot;
  EXPECT_NE(snapshot.find(R"("eth0": "a-very-long-domain.corp.example b-very-long-domain.corp.example ~c.example")"),
            std::string::npos)
      << snapshot;
}

TEST(LinuxDns, InterfaceNotUpStaysRegistered) {
  DnsHost host;
  resolvectl_host(host);
  client::Props props = dns_props("wg0", "10.0.0.2");
  add_clientpack_dns(host.env(), props);
  EXPECT_TRUE(host.log().has("error Interface 'wg0' not active. Aborting."));
  EXPECT_EQ(host.registry_content(), R"(["wg0"])");
  for (const std::string& command : host.take_commands()) {
    EXPECT_NE(command.rfind("resolvectl dns wg0", 0), 0u) << command;
  }
}

TEST(LinuxDns, UnregisterFallsBackToClientpackInterface) {
  DnsHost host;
  resolvectl_host(host);
  host.add_interface("wg0");
  client::Props props = dns_props("wg0", "10.0.0.2");
  add_clientpack_dns(host.env(), props);
  props.set("ActiveInterface", nullptr);
  host.take_commands();
  remove_clientpack_dns(host.env(), props);
  EXPECT_EQ(host.registry_content(), "[]");
  EXPECT_TRUE(has_line(host.take_commands(), "resolvectl revert wg0"));
}

// Names read back from the snapshot are checked before they reach a
// command: a refused one is skipped, the rest given back.
TEST(LinuxDns, RefusedSnapshotNamesAreSkipped) {
  DnsHost host;
  resolvectl_host(host);
  host.add_interface("wg0");
  host.add_interface("-x");
  client::Props props = dns_props("wg0", "10.0.0.2");
  add_clientpack_dns(host.env(), props);
  host.dir().write("dns_snapshot.json", R"({
  "interfaces": {},
  "default_routes": {},
  "using_resolvectl": true,
  "default_routes_off": ["-x", "eth0", 7, "wlan0"]
})");
  host.take_commands();
  remove_clientpack_dns(host.env(), props);
  EXPECT_EQ(host.take_commands(), (Lines{"resolvectl revert wg0", "resolvectl default-route wg0 false",
                                         "resolvectl default-route eth0 true", "resolvectl default-route wlan0 true",
                                         "resolvectl flush-caches"}));
}

// A snapshot that cannot be parsed: the tunnel's own settings are still
// reverted, then the error reaches the caller.
TEST(LinuxDns, BrokenSnapshotFailsAfterCleanup) {
  DnsHost host;
  resolvectl_host(host);
  host.add_interface("wg0");
  client::Props props = dns_props("wg0", "10.0.0.2");
  add_clientpack_dns(host.env(), props);
  host.dir().write("dns_snapshot.json", "{not json");
  host.take_commands();
  EXPECT_THROW(remove_clientpack_dns(host.env(), props), std::runtime_error);
  EXPECT_TRUE(has_line(host.take_commands(), "resolvectl revert wg0"));
  EXPECT_EQ(host.registry_content(), "[]");
}

TEST(LinuxDns, MissingSnapshotIsLogged) {
  DnsHost host;
  resolvectl_host(host);
  host.add_interface("wg0");
  client::Props props = dns_props("wg0", "10.0.0.2");
  add_clientpack_dns(host.env(), props);
  std::filesystem::remove(host.snapshot);
  remove_clientpack_dns(host.env(), props);
  EXPECT_TRUE(host.log().has("warning No Linux DNS snapshot found — cannot restore"));
}

// ---- hosts without resolvectl: /etc/resolv.conf ----

const char* const kHostResolvConf = "# from DHCP\nnameserver 192.168.1.1\nsearch lan\noptions edns0\n";

TEST(LinuxResolvConf, ApplyAndRestore) {
  struct Case {
    std::string name;
    bool strict;
    std::string applied;
  };
  const Case cases[] = {
      {"strict", true,
       "# Managed by kestrel for wg0 (strict DNS: 10.0.0.2 10.0.0.3)\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n"
       "# End of kestrel's lines for wg0\n# from DHCP\n"
       "# Hidden by kestrel while strict DNS is on: nameserver 192.168.1.1\nsearch lan\noptions edns0\n"},
      {"split", false,
       "# Managed by kestrel for wg0 (split DNS: 10.0.0.2 10.0.0.3)\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n"
       "# End of kestrel's lines for wg0\n# from DHCP\nnameserver 192.168.1.1\nsearch lan\noptions edns0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsHost host;
    plain_host(host, kHostResolvConf);
    host.add_interface("wg0");
    client::Props props = dns_props("wg0", "10.0.0.2,10.0.0.3", c.strict);
    add_clientpack_dns(host.env(), props);
    EXPECT_EQ(read_file(host.resolv_conf), c.applied);
    EXPECT_EQ(read_file(host.snapshot), R"({
  "interfaces": {},
  "domains": {},
  "default_routes": {},
  "using_resolvectl": false,
  "resolv_conf": "# from DHCP\nnameserver 192.168.1.1\nsearch lan\noptions edns0\n"
})");
    Lines commands = host.take_commands();
    EXPECT_EQ(commands, (Lines{"which resolvectl", "ip -o link show up"}));

    // The handshake checks apply again with the same values.
    add_clientpack_dns(host.env(), props);
    EXPECT_EQ(read_file(host.resolv_conf), c.applied);

    remove_clientpack_dns(host.env(), props);
    EXPECT_EQ(read_file(host.resolv_conf), kHostResolvConf);
    EXPECT_FALSE(host.has_snapshot());
    EXPECT_TRUE(host.log().has("info Restored /etc/resolv.conf from snapshot"));
    // No resolvectl command is run on such a host.
    for (const std::string& command : host.take_commands()) EXPECT_NE(command.rfind("resolvectl", 0), 0u) << command;
  }
}

// Each tunnel has its own block; a tunnel that leaves takes only its own
// out, whichever leaves first, and the host's servers come back once no
// strict tunnel is left.
TEST(LinuxResolvConf, TwoTunnels) {
  const std::string wg0_strict = "# Managed by kestrel for wg0 (strict DNS: 10.0.0.2)\nnameserver 10.0.0.2\n"
                                 "# End of kestrel's lines for wg0\n";
  const std::string wg0_split = "# Managed by kestrel for wg0 (split DNS: 10.0.0.2)\nnameserver 10.0.0.2\n"
                                "# End of kestrel's lines for wg0\n";
  const std::string wg1_split = "# Managed by kestrel for wg1 (split DNS: 10.1.0.2)\nnameserver 10.1.0.2\n"
                                "# End of kestrel's lines for wg1\n";
  const std::string host_without_servers =
      "# from DHCP\n# Hidden by kestrel while strict DNS is on: nameserver 192.168.1.1\nsearch lan\noptions edns0\n";
  struct Case {
    std::string name;
    bool wg0_strict;
    bool later_leaves_first;
    std::string both;
    std::string after_first_leaves;
  };
  const Case cases[] = {
      {"split, later leaves first", false, true, wg0_split + wg1_split + kHostResolvConf,
       wg0_split + kHostResolvConf},
      {"split, earlier leaves first", false, false, wg0_split + wg1_split + kHostResolvConf,
       wg1_split + kHostResolvConf},
      {"strict and split, later leaves first", true, true, wg0_strict + wg1_split + host_without_servers,
       wg0_strict + host_without_servers},
      {"strict and split, strict leaves first: the host's servers come back", true, false,
       wg0_strict + wg1_split + host_without_servers, wg1_split + kHostResolvConf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsHost host;
    plain_host(host, kHostResolvConf);
    host.add_interface("wg0");
    host.add_interface("wg1");
    client::Props wg0 = dns_props("wg0", "10.0.0.2", c.wg0_strict);
    client::Props wg1 = dns_props("wg1", "10.1.0.2", false);
    add_clientpack_dns(host.env(), wg0);
    add_clientpack_dns(host.env(), wg1);
    EXPECT_EQ(read_file(host.resolv_conf), c.both);
    // The health checks apply again: nothing moves.
    add_clientpack_dns(host.env(), wg0);
    add_clientpack_dns(host.env(), wg1);
    EXPECT_EQ(read_file(host.resolv_conf), c.both);

    remove_clientpack_dns(host.env(), c.later_leaves_first ? wg1 : wg0);
    EXPECT_EQ(read_file(host.resolv_conf), c.after_first_leaves);
    EXPECT_TRUE(host.has_snapshot());
    remove_clientpack_dns(host.env(), c.later_leaves_first ? wg0 : wg1);
    EXPECT_EQ(read_file(host.resolv_conf), kHostResolvConf);
    EXPECT_FALSE(host.has_snapshot());
    EXPECT_TRUE(host.log().at("warning").empty()) << host.log().text();
  }
}

// A tunnel whose interface vanished without its clean-up: the next apply
// of a live tunnel takes the dead one's block out with its registry entry.
TEST(LinuxResolvConf, BlockOfAGoneTunnelGoesAtTheNextApply) {
  DnsHost host;
  plain_host(host, kHostResolvConf);
  host.add_interface("wg0");
  host.add_interface("wg1");
  client::Props wg0 = dns_props("wg0", "10.0.0.2");
  client::Props wg1 = dns_props("wg1", "10.1.0.2");
  add_clientpack_dns(host.env(), wg0);
  add_clientpack_dns(host.env(), wg1);
  host.drop_interface("wg0");
  add_clientpack_dns(host.env(), wg1);
  EXPECT_EQ(read_file(host.resolv_conf), "# Managed by kestrel for wg1 (split DNS: 10.1.0.2)\nnameserver 10.1.0.2\n"
                                         "# End of kestrel's lines for wg1\n" +
                                             std::string(kHostResolvConf));
  EXPECT_EQ(host.registry_content(), "[\"wg1\"]");
  remove_clientpack_dns(host.env(), wg1);
  EXPECT_EQ(read_file(host.resolv_conf), kHostResolvConf);
}

// Someone else changes the file while the tunnel is up: the restore keeps
// that change and takes out only kestrel's lines.
TEST(LinuxResolvConf, ChangesOfOthersAreKept) {
  struct Case {
    std::string name;
    bool strict;
    std::function<std::string(const std::string&)> change;
    std::string after;
  };
  const Case cases[] = {
      {"DHCP rewrote the file", true, [](const std::string&) { return std::string("nameserver 192.168.7.1\n"); },
       "nameserver 192.168.7.1\n"},
      {"administrator added an option (split)", false,
       [](const std::string& now) { return now + "options rotate\n"; }, std::string(kHostResolvConf) + "options rotate\n"},
      {"administrator added an option (strict): the host's server comes back where it stood", true,
       [](const std::string& now) { return now + "options rotate\n"; },
       std::string(kHostResolvConf) + "options rotate\n"},
      {"administrator added a server while strict: it stays", true,
       [](const std::string& now) { return now + "nameserver 9.9.9.9\n"; },
       std::string(kHostResolvConf) + "nameserver 9.9.9.9\n"},
      {"administrator removed the search line", false,
       [](const std::string& now) { return text_without(now, "search lan\n"); },
       "# from DHCP\nnameserver 192.168.1.1\noptions edns0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsHost host;
    plain_host(host, kHostResolvConf);
    host.add_interface("wg0");
    client::Props props = dns_props("wg0", "10.0.0.2", c.strict);
    add_clientpack_dns(host.env(), props);
    host.dir().write("resolv.conf", c.change(read_file(host.resolv_conf)));
    remove_clientpack_dns(host.env(), props);
    EXPECT_EQ(read_file(host.resolv_conf), c.after);
    EXPECT_EQ(host.log().at("warning").size(), 1u) << host.log().text();
  }
}

// Through a symbolic link, the link's target is written (replaced whole);
// the link stays, and no temporary file is left beside the target.
TEST(LinuxResolvConf, WrittenThroughLinkToItsTarget) {
  DnsHost host;
  plain_host(host, "");
  std::string target = host.dir().write("run/resolv.conf", kHostResolvConf);
  std::filesystem::create_symlink(target, host.resolv_conf);
  struct stat before;
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  host.add_interface("wg0");
  client::Props props = dns_props("wg0", "10.0.0.2");
  add_clientpack_dns(host.env(), props);
  EXPECT_TRUE(std::filesystem::is_symlink(host.resolv_conf));
  EXPECT_NE(read_file(target).find("nameserver 10.0.0.2\n"), std::string::npos);
  remove_clientpack_dns(host.env(), props);
  EXPECT_TRUE(std::filesystem::is_symlink(host.resolv_conf));
  EXPECT_EQ(read_file(target), kHostResolvConf);
  struct stat after;
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  size_t files = 0;
  for (const auto& item : std::filesystem::directory_iterator(host.dir().file("run"))) files += !item.is_directory();
  EXPECT_EQ(files, 1u);
}

TEST(LinuxResolvConf, UnreadableFileLeavesNothingToRestore) {
  DnsHost host;
  plain_host(host, "");
  std::filesystem::create_directories(host.resolv_conf);  // a folder cannot be read as the file
  host.add_interface("wg0");
  client::Props props = dns_props("wg0", "10.0.0.2");
  add_clientpack_dns(host.env(), props);
  EXPECT_NE(read_file(host.snapshot).find(R"("resolv_conf": "")"), std::string::npos);
  EXPECT_EQ(host.log().at("warning").size(), 2u) << host.log().text();  // read for the snapshot, then apply
  remove_clientpack_dns(host.env(), props);
  EXPECT_TRUE(std::filesystem::is_directory(host.resolv_conf));
  EXPECT_FALSE(host.log().has("info Restored /etc/resolv.conf from snapshot"));
}

// Lines a crashed runtime left behind are no part of the host's own
// configuration: the next snapshot leaves them out.
TEST(LinuxResolvConf, SnapshotLeavesOutStaleLines) {
  DnsHost host;
  plain_host(host,
             "# Managed by kestrel for wg7 (split DNS: 10.7.0.2)\nnameserver 10.7.0.2\n" + std::string(kHostResolvConf));
  host.add_interface("wg0");
  client::Props props = dns_props("wg0", "10.0.0.2");
  add_clientpack_dns(host.env(), props);
  remove_clientpack_dns(host.env(), props);
  EXPECT_EQ(read_file(host.resolv_conf), kHostResolvConf);
}

}  // namespace
}  // namespace kestrel::net
