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

struct TwoTunnelCase {
  std::string name;
  bool strict;
  Lines first_up, second_up, last_down;
};

// wg0 then wg1 come up, wg0 then wg1 go down: the first up takes the
// snapshot, the second shares it, the first down changes nothing on the
// host, the last down cleans up and restores.
TEST(LinuxDns, TwoTunnelsWithResolvectl) {
  const Lines restore = {
      "resolvectl dns eth0 192.168.1.1 fd00::1",
      "resolvectl dns wlan0 ",
      "resolvectl domain eth0 corp.lan ~.",
      "resolvectl domain wlan0 ",
      "resolvectl default-route eth0 true",
      "resolvectl default-route wlan0 false",
      "resolvectl flush-caches",
  };
  const TwoTunnelCase cases[] = {
      {"strict",
       true,
       concat({kSnapshotCommands,
               {"ip -o link show up", "resolvectl dns wg0 10.0.0.2 fd00::53", "resolvectl domain wg0 ~.",
                "resolvectl default-route wg0 true", "ip -o link show up", "resolvectl default-route eth0 false",
                "resolvectl default-route wlan0 false", "resolvectl flush-caches"}}),
       {"ip -o link show up", "resolvectl dns wg1 10.1.0.2", "resolvectl domain wg1 ~.",
        "resolvectl default-route wg1 true", "ip -o link show up", "resolvectl default-route eth0 false",
        "resolvectl default-route wg0 false", "resolvectl default-route wlan0 false", "resolvectl flush-caches"},
       concat({{"resolvectl revert wg1", "resolvectl default-route wg1 false", "ip -o link show up",
                "resolvectl default-route eth0 true", "resolvectl default-route wlan0 true",
                "resolvectl flush-caches"},
               restore})},
      {"split",
       false,
       concat({kSnapshotCommands,
               {"ip -o link show up", "resolvectl dns wg0 10.0.0.2 fd00::53", "resolvectl domain wg0 ~.",
                "resolvectl default-route wg0 true", "ip -o link show up", "resolvectl default-route eth0 true",
                "resolvectl default-route wlan0 true", "resolvectl flush-caches"}}),
       {"ip -o link show up", "resolvectl dns wg1 10.1.0.2", "resolvectl domain wg1 ~.",
        "resolvectl default-route wg1 true", "ip -o link show up", "resolvectl default-route eth0 true",
        "resolvectl default-route wg0 true", "resolvectl default-route wlan0 true", "resolvectl flush-caches"},
       concat({{"resolvectl revert wg1", "resolvectl default-route wg1 false", "resolvectl flush-caches"}, restore})},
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
    EXPECT_EQ(read_file(host.snapshot), kResolvectlSnapshot);

    host.add_interface("wg1");
    add_clientpack_dns(host.env(), wg1);
    EXPECT_EQ(host.take_commands(), c.second_up);
    EXPECT_EQ(host.registry_content(), R"(["wg0", "wg1"])");
    EXPECT_EQ(read_file(host.snapshot), kResolvectlSnapshot);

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

// Arguments that are empty or hold blanks only show in the argument list.
TEST(LinuxDns, RestoreArguments) {
  DnsHost host;
  resolvectl_host(host);
  host.add_interface("wg0");
  client::Props props = dns_props("wg0", "10.0.0.2");
  add_clientpack_dns(host.env(), props);
  host.take_commands();
  remove_clientpack_dns(host.env(), props);
  std::vector<Lines> lists;
  for (const auto& inv : host.take_invocations()) lists.push_back(inv.command.args);
  EXPECT_TRUE(std::find(lists.begin(), lists.end(), Lines{"resolvectl", "dns", "wlan0", ""}) != lists.end());
  EXPECT_TRUE(std::find(lists.begin(), lists.end(), Lines{"resolvectl", "domain", "eth0", "corp.lan", "~."}) !=
              lists.end());
  EXPECT_TRUE(std::find(lists.begin(), lists.end(), Lines{"resolvectl", "domain", "wlan0", ""}) != lists.end());
  for (const auto& inv : host.runner.invocations()) {
    EXPECT_TRUE(inv.command.is_list) << kestrel::testing::command_text(inv.command);
    EXPECT_FALSE(inv.shell);
  }
  EXPECT_TRUE(host.log().has("info Restored default-route on wlan0 to false"));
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

// Values read back from the snapshot are checked before they reach a
// command: a link whose entry is refused is skipped, the rest restored.
TEST(LinuxDns, RefusedSnapshotValuesAreSkipped) {
  DnsHost host;
  resolvectl_host(host);
  host.add_interface("wg0");
  client::Props props = dns_props("wg0", "10.0.0.2");
  add_clientpack_dns(host.env(), props);
  host.dir().write("dns_snapshot.json", R"({
  "interfaces": {"eth0": ["192.168.1.1", "--dangerous"], "-x": [], "wlan0": ["10.9.9.9"]},
  "domains": {"eth0": "corp.lan --flag", "wlan0": "~."},
  "default_routes": {"eth0": "maybe", "wlan0": "TRUE"},
  "using_resolvectl": true
})");
  host.take_commands();
  remove_clientpack_dns(host.env(), props);
  Lines commands = host.take_commands();
  EXPECT_EQ(Lines(commands.end() - 4, commands.end()),
            (Lines{"resolvectl dns wlan0 10.9.9.9", "resolvectl domain wlan0 ~.", "resolvectl default-route wlan0 true",
                   "resolvectl flush-caches"}));
  for (const std::string& command : commands) {
    EXPECT_EQ(command.find("eth0"), std::string::npos) << command;
    EXPECT_EQ(command.find("-x"), std::string::npos) << command;
  }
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
       "# from DHCP\nsearch lan\noptions edns0\n"},
      {"split", false,
       "# Managed by kestrel for wg0 (split DNS: 10.0.0.2 10.0.0.3)\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n"
       "# from DHCP\nnameserver 192.168.1.1\nsearch lan\noptions edns0\n"},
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
  const std::string wg0_strict = "# Managed by kestrel for wg0 (strict DNS: 10.0.0.2)\nnameserver 10.0.0.2\n";
  const std::string wg0_split = "# Managed by kestrel for wg0 (split DNS: 10.0.0.2)\nnameserver 10.0.0.2\n";
  const std::string wg1_split = "# Managed by kestrel for wg1 (split DNS: 10.1.0.2)\nnameserver 10.1.0.2\n";
  const std::string host_without_servers = "# from DHCP\nsearch lan\noptions edns0\n";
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
  EXPECT_EQ(read_file(host.resolv_conf),
            "# Managed by kestrel for wg1 (split DNS: 10.1.0.2)\nnameserver 10.1.0.2\n" + std::string(kHostResolvConf));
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
      {"administrator added an option (strict)", true,
       [](const std::string& now) { return now + "options rotate\n"; },
       "nameserver 192.168.1.1\n# from DHCP\nsearch lan\noptions edns0\noptions rotate\n"},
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

// The file is written in place: through a symbolic link to its target,
// keeping the inode (a bind-mounted file keeps working).
TEST(LinuxResolvConf, WrittenInPlaceThroughLink) {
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
  EXPECT_EQ(before.st_ino, after.st_ino);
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
