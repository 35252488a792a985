#include "net/dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "net/dns_fixture.h"
#include "net/dns_registry.h"

namespace kestrel::net {
namespace {

using dnstest::answer;
using dnstest::dns_props;
using dnstest::DnsHost;
using dnstest::exists;
using dnstest::read_file;
using Lines = std::vector<std::string>;

const char* const kHostResolvConf = "nameserver 192.168.1.1\nsearch lan\n";

// A Linux host without resolvectl whose resolv.conf is kHostResolvConf.
void plain_host(DnsHost& host) {
  host.runner.always("which resolvectl", answer("", 1));
  host.dir().write("resolv.conf", kHostResolvConf);
}

TEST(DnsServers, ListAndClasses) {
  struct Case {
    std::string dns;
    Lines ipv4, ipv6;
    size_t dropped;
  };
  const Case cases[] = {
      {"10.0.0.2, fd00::53", {"10.0.0.2"}, {"fd00::53"}, 0},
      {" fd00::1 ,,10.0.0.3 , 10.0.0.2,", {"10.0.0.3", "10.0.0.2"}, {"fd00::1"}, 0},
      {",", {}, {}, 0},
      {"dns.example.com, 10.0.0.2", {"10.0.0.2"}, {}, 1},
      {"10.0.0.2/32,[fd00::1],fe80::1%eth0,10.0.0.2 -x,10.0.0.256", {}, {}, 5},
  };
  for (const auto& c : cases) {
    DnsHost host;
    auto [ipv4, ipv6] = classify_dns_servers(dns_server_list(host.env(), c.dns));
    EXPECT_EQ(ipv4, c.ipv4) << c.dns;
    EXPECT_EQ(ipv6, c.ipv6) << c.dns;
    EXPECT_EQ(host.log().at("info").size(), c.dropped) << c.dns;
  }
}

TEST(DnsServers, Ipv6Probe) {
  {
    dnstest::ScopedIpv6 none(false);
    EXPECT_FALSE(is_ipv6_supported());
  }
  // The socket probe answers for the host; it must not throw.
  (void)is_ipv6_supported();
}

// No DNS value: nothing runs and no file is made.
TEST(DnsManager, NothingWithoutServers) {
  for (const char* dns : {"", "   "}) {
    for (const char* platform : {"linux", "darwin", "windows"}) {
      DnsHost host(platform);
      client::Props props = dns_props("wg0", dns);
      if (std::string(dns).empty()) props.erase("DNS");
      add_clientpack_dns(host.env(), props);
      remove_clientpack_dns(host.env(), props);
      EXPECT_EQ(host.take_commands(), Lines{}) << platform;
      EXPECT_FALSE(exists(host.registry)) << platform;
      EXPECT_FALSE(exists(host.registry + ".lock")) << platform;
    }
  }
}

// A DNS value without a server still registers (and takes the snapshot)
// but applies nothing.
TEST(DnsManager, RegisterStepRunsWithoutServers) {
  DnsHost host;
  plain_host(host);
  host.add_interface("wg0");
  client::Props props = dns_props("wg0", ",");
  add_clientpack_dns(host.env(), props);
  EXPECT_EQ(host.take_commands(), Lines{"which resolvectl"});
  EXPECT_EQ(host.registry_content(), R"(["wg0"])");
  EXPECT_TRUE(host.has_snapshot());
  EXPECT_EQ(read_file(host.resolv_conf), kHostResolvConf);
}

TEST(DnsManager, Ipv6ServersWithoutIpv6) {
  dnstest::ScopedIpv6 none(false);
  DnsHost host;
  plain_host(host);
  host.add_interface("wg0");
  client::Props props = dns_props("wg0", "10.0.0.2, fd00::53");
  add_clientpack_dns(host.env(), props);
  EXPECT_TRUE(host.log().has(
      "warning IPv6 DNS servers specified but IPv6 is not supported on this host — skipping: ['fd00::53']"));
  EXPECT_TRUE(host.log().has("info DNS servers — IPv4: ['10.0.0.2'], IPv6: []"));
  EXPECT_EQ(read_file(host.resolv_conf),
            "# Managed by kestrel for wg0 (split DNS: 10.0.0.2)\nnameserver 10.0.0.2\n# End of kestrel's lines for wg0\n" +
                std::string(kHostResolvConf));
  remove_clientpack_dns(host.env(), props);
  EXPECT_TRUE(host.log().has(
      "warning IPv6 DNS servers specified but IPv6 is not supported on this host — skipping removal: ['fd00::53']"));
  EXPECT_TRUE(host.log().has("info Removing DNS servers — IPv4: ['10.0.0.2'], IPv6: []"));
}

TEST(DnsManager, RefusedInterfaceNames) {
  for (const char* name : {"", "wg0 x", "-wg0", "wg0;reboot", "../x"}) {
    for (const char* platform : {"linux", "darwin", "windows"}) {
      DnsHost host(platform);
      client::Props props = dns_props(name, "10.0.0.2");
      props.set("interface", name);
      add_clientpack_dns(host.env(), props);
      EXPECT_EQ(host.take_commands(), Lines{}) << name << " " << platform;
      EXPECT_FALSE(exists(host.registry)) << name << " " << platform;
    }
  }
}

// Removal of an interface that is not listed warns, and when no tunnel is
// left still cleans up and restores.
TEST(DnsManager, UnlistedRemovalStillRestores) {
  DnsHost host;
  plain_host(host);
  host.add_interface("wg0");
  client::Props props = dns_props("wg0", "10.0.0.2");
  add_clientpack_dns(host.env(), props);
  host.dir().write("active_tunnels.json", "[]");
  remove_clientpack_dns(host.env(), props);
  EXPECT_TRUE(host.log().has("warning Tunnel wg0 wasn't in active tunnel list"));
  EXPECT_EQ(read_file(host.resolv_conf), kHostResolvConf);
  EXPECT_FALSE(host.has_snapshot());
}

// ---- registry and snapshot files ----

TEST(DnsFiles, BrokenRegistry) {
  const std::pair<std::string, std::string> cases[] = {
      {"linux", "not json"},
      {"linux", R"({"wg0": 1})"},
      {"linux", ""},
      {"windows", "[\"wg0\""},
  };
  for (const auto& [platform, content] : cases) {
    DnsHost host(platform);
    host.dir().write("active_tunnels.json", content);
    host.add_interface("wg0");
    client::Props props = dns_props("wg0", "10.0.0.2");
    EXPECT_THROW(add_clientpack_dns(host.env(), props), std::runtime_error) << platform << " " << content;
    EXPECT_EQ(read_file(host.registry), content);
  }
}

// A link planted at any of the paths is neither followed nor written
// through: the path ends up holding our own file, the link's target is
// untouched.
TEST(DnsFiles, PlantedLinksAreReplaced) {
  for (std::string planted : {"active_tunnels.json", "dns_snapshot.json", "active_tunnels.json.lock"}) {
    for (bool dangling : {false, true}) {
      SCOPED_TRACE(planted + (dangling ? " (dangling)" : ""));
      DnsHost host;
      plain_host(host);
      host.add_interface("wg0");
      std::string victim = host.dir().file("victim");
      if (!dangling) host.dir().write("victim", "precious\n", 0666);
      std::filesystem::create_symlink(victim, host.dir().file(planted));
      client::Props props = dns_props("wg0", "10.0.0.2");
      add_clientpack_dns(host.env(), props);
      EXPECT_EQ(host.registry_content(), R"(["wg0"])");
      struct stat st;
      ASSERT_EQ(::lstat(host.dir().file(planted).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      if (dangling) {
        EXPECT_FALSE(exists(victim));
      } else {
        EXPECT_EQ(read_file(victim), "precious\n");
      }
      remove_clientpack_dns(host.env(), props);
      EXPECT_EQ(read_file(host.resolv_conf), kHostResolvConf);
      if (!dangling) {
        EXPECT_EQ(read_file(victim), "precious\n");
      }
    }
  }
}

// Another user's file at a path counts as absent: it is neither believed
// nor deleted, and a write replaces it by our own.
TEST(DnsFiles, ForeignFilesCountAsAbsent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  DnsHost host;
  plain_host(host);
  host.add_interface("wg0");
  host.add_interface("wg7");
  std::string foreign = host.dir().write("active_tunnels.json", R"(["wg7"])");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  std::string lock = host.dir().write("active_tunnels.json.lock", "");
  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
  client::Props props = dns_props("wg0", "10.0.0.2");
  add_clientpack_dns(host.env(), props);
  EXPECT_EQ(host.registry_content(), R"(["wg0"])");
  EXPECT_TRUE(host.has_snapshot());
  struct stat st;
  ASSERT_EQ(::stat(host.registry.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // A foreign snapshot is no snapshot: it is removed unread.
  std::filesystem::remove(host.snapshot);
  host.dir().write("dns_snapshot.json", R"({"using_resolvectl": false, "resolv_conf": "nameserver 6.6.6.6\n"})");
  ASSERT_EQ(::chown(host.snapshot.c_str(), 65534, 65534), 0);
  remove_clientpack_dns(host.env(), props);
  EXPECT_TRUE(host.log().has("warning No Linux DNS snapshot found — cannot restore"));
  EXPECT_FALSE(exists(host.snapshot));
  EXPECT_EQ(read_file(host.resolv_conf).find("6.6.6.6"), std::string::npos);
}

// Whatever another user puts at a path (a folder, a FIFO, a link to a
// folder, a file of theirs) is moved out of the way with a warning and
// never stops the DNS set-up: a folder is renamed beside it with its
// content, anything else unlinked; nothing is read from it or written
// into it.
TEST(DnsFiles, ForeignThingsAreMovedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const std::string kinds[] = {"folder", "fifo", "link to a folder", "file of another user"};
  for (std::string planted : {"active_tunnels.json", "dns_snapshot.json", "active_tunnels.json.lock"}) {
    for (const std::string& kind : kinds) {
      SCOPED_TRACE(planted + ": " + kind);
      DnsHost host;
      plain_host(host);
      host.add_interface("wg0");
      const std::string path = host.dir().file(planted);
      const std::string elsewhere = host.dir().file("elsewhere");
      std::filesystem::create_directories(elsewhere);
      if (kind == "folder") {
        std::filesystem::create_directories(path);
        host.dir().write(planted + "/kept", "theirs\n");
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      } else if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
      } else if (kind == "link to a folder") {
        std::filesystem::create_directory_symlink(elsewhere, path);
      } else {
        host.dir().write(planted, planted == "dns_snapshot.json"
                                      ? R"({"using_resolvectl": false, "resolv_conf": "nameserver 6.6.6.6\n"})"
                                      : R"(["wg7"])");
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      }
      client::Props props = dns_props("wg0", "10.0.0.2");
      ASSERT_NO_THROW(add_clientpack_dns(host.env(), props)) << host.log().text();
      EXPECT_EQ(host.registry_content(), R"(["wg0"])");
      EXPECT_TRUE(host.has_snapshot());
      const Lines warnings = host.log().at("warning");
      EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                              [&](const std::string& w) { return w.find(path) != std::string::npos; }))
          << host.log().text();
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
      }
      EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
      if (kind == "folder") {
        std::vector<std::string> moved;
        for (const auto& entry : std::filesystem::directory_iterator(host.dir().path())) {
          if (entry.path().filename().string().rfind(planted + ".moved-", 0) == 0) moved.push_back(entry.path());
        }
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(read_file(moved[0] + "/kept"), "theirs\n");
      }
      ASSERT_NO_THROW(remove_clientpack_dns(host.env(), props)) << host.log().text();
      EXPECT_EQ(read_file(host.resolv_conf), kHostResolvConf);
      EXPECT_EQ(host.registry_content(), "[]");
    }
  }
}

// ---- interfaces that no longer exist ----

// A runtime that died without its stop sequence left wg0 listed. The next
// tunnel drops the entry and, as the registry is then empty, first undoes
// what the gone tunnel changed (from its snapshot), then takes a new
// snapshot of the host.
TEST(DnsStaleEntries, CrashedRuntimeIsForgotten) {
  DnsHost host;
  plain_host(host);
  host.add_interface("wg0");
  client::Props crashed = dns_props("wg0", "10.0.0.2", true);
  add_clientpack_dns(host.env(), crashed);
  host.drop_interface("wg0");
  host.take_commands();

  host.add_interface("wg1");
  client::Props next = dns_props("wg1", "10.1.0.2");
  add_clientpack_dns(host.env(), next);
  EXPECT_TRUE(host.log().has("info Dropping tunnel(s) ['wg0'] from the DNS registry: their interfaces no longer exist"));
  EXPECT_EQ(host.registry_content(), R"(["wg1"])");
  EXPECT_TRUE(host.log().has("info Replacing the DNS snapshot taken before the tunnel(s) that are gone"));
  EXPECT_TRUE(dnstest::has_line(host.take_commands(), "which resolvectl"));  // a new snapshot
  EXPECT_EQ(read_file(host.resolv_conf),
            "# Managed by kestrel for wg1 (split DNS: 10.1.0.2)\nnameserver 10.1.0.2\n# End of kestrel's lines for wg1\n" +
                std::string(kHostResolvConf));

  remove_clientpack_dns(host.env(), next);
  EXPECT_EQ(host.registry_content(), "[]");
  EXPECT_EQ(read_file(host.resolv_conf), kHostResolvConf);
  EXPECT_FALSE(host.has_snapshot());
}

// The unregister step drops gone or invalid entries too, so the last real
// tunnel down restores.
TEST(DnsStaleEntries, LastRealTunnelRestores) {
  const std::string registries[] = {R"(["wg9", "wg0"])", R"(["wg0", "../../etc", "wg9", "wg9"])"};
  for (const std::string& registry : registries) {
    DnsHost host;
    plain_host(host);
    host.add_interface("wg0");
    client::Props props = dns_props("wg0", "10.0.0.2");
    add_clientpack_dns(host.env(), props);
    host.dir().write("active_tunnels.json", registry);
    remove_clientpack_dns(host.env(), props);
    EXPECT_EQ(host.registry_content(), "[]") << registry;
    EXPECT_EQ(read_file(host.resolv_conf), kHostResolvConf) << registry;
    EXPECT_FALSE(host.has_snapshot()) << registry;
  }
}

// The departing tunnel's own entry is removed as usual even when its
// interface is already gone; live entries stay.
TEST(DnsStaleEntries, OwnAndLiveEntries) {
  DnsHost host;
  plain_host(host);
  host.add_interface("wg0");
  host.add_interface("wg1");
  client::Props wg0 = dns_props("wg0", "10.0.0.2");
  client::Props wg1 = dns_props("wg1", "10.1.0.2");
  add_clientpack_dns(host.env(), wg0);
  add_clientpack_dns(host.env(), wg1);
  host.drop_interface("wg0");
  remove_clientpack_dns(host.env(), wg0);
  EXPECT_EQ(host.registry_content(), R"(["wg1"])");
  EXPECT_EQ(host.log().at("warning"), Lines{});
  EXPECT_TRUE(host.has_snapshot());
}

TEST(DnsStaleEntries, OtherPlatformsAskTheHost) {
  struct Case {
    std::string platform;
    bool query_fails;
    std::string after;
  };
  const Case cases[] = {
      {"darwin", false, R"(["utun4"])"},
      {"darwin", true, R"(["utun9", "utun4"])"},
      {"windows", false, R"(["utun4"])"},
      {"windows", true, R"(["utun9", "utun4"])"},
  };
  for (const auto& c : cases) {
    DnsHost host(c.platform);
    host.add_interface("utun4");
    host.dir().write("active_tunnels.json", R"(["utun9"])");
    if (c.query_fails) {
      host.runner.live = false;
      host.runner.always("ifconfig -u", answer("utun4: flags=1", 1, "failed"));
      host.runner.always("Get-NetAdapter -InterfaceAlias 'utun9'", answer("", 1, "failed"));
    }
    client::Props props = dns_props("utun4", "10.0.0.2");
    add_clientpack_dns(host.env(), props);
    EXPECT_EQ(host.registry_content(), c.after) << c.platform << (c.query_fails ? " failing" : "");
  }
}

// ---- many runtimes at once ----

// Threads of several processes register and unregister different
// interfaces at the same time. Every one ends with its "b" interface up:
// the registry then lists exactly those, one snapshot was taken in all,
// and when they all go down one restore brings resolv.conf back.
TEST(DnsConcurrency, ThreadsAndProcesses) {
  constexpr int kProcesses = 3;
  constexpr int kThreads = 4;
  DnsHost host;
  plain_host(host);
  auto name = [](int process, int thread, char which) {
    return "p" + std::to_string(process) + "t" + std::to_string(thread) + which;
  };
  std::set<std::string> expected_up;
  for (int p = 0; p <= kProcesses; ++p) {
    for (int t = 0; t < kThreads; ++t) {
      host.add_interface(name(p, t, 'a'));
      host.add_interface(name(p, t, 'b'));
      expected_up.insert(name(p, t, 'b'));
    }
  }
  auto count = [&](const std::string& line) {
    Lines lines = host.log().lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  };
  // Runs one phase on this process's threads; returns how many failed.
  auto phase = [&](int process, bool up) {
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        try {
          client::Props a = dns_props(name(process, t, 'a'), "10.0.0." + std::to_string(t + 2));
          client::Props b = dns_props(name(process, t, 'b'), "10.1.0." + std::to_string(t + 2));
          if (up) {
            add_clientpack_dns(host.env(), a);
            add_clientpack_dns(host.env(), b);
            remove_clientpack_dns(host.env(), a);
            add_clientpack_dns(host.env(), a);
            remove_clientpack_dns(host.env(), a);
          } else {
            remove_clientpack_dns(host.env(), b);
          }
        } catch (const std::exception&) {
          ++failures;
        }
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    return failures.load();
  };
  const std::string snapshot_line = "debug Linux DNS snapshot saved";
  const std::string restore_line = "debug Linux DNS state restored from snapshot";

  // Children wait for a byte before each phase and answer with the number
  // of snapshots (phase 1) or restores (phase 2) they made, or 99 after a
  // failure. Forked before any thread exists.
  struct Child {
    pid_t pid;
    int go;
    int done;
  };
  std::vector<Child> children;
  for (int p = 1; p <= kProcesses; ++p) {
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(done[0]);
      for (bool up : {true, false}) {
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(2);
        const std::string& line = up ? snapshot_line : restore_line;
        int before = count(line);
        char result = static_cast<char>(phase(p, up) ? 99 : count(line) - before);
        if (::write(done[1], &result, 1) != 1) ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    children.push_back({pid, go[1], done[0]});
  }
  auto run_phase = [&](bool up) {
    const std::string& line = up ? snapshot_line : restore_line;
    int before = count(line);
    for (const Child& child : children) EXPECT_EQ(::write(child.go, "g", 1), 1);
    int total = 0;
    EXPECT_EQ(phase(0, up), 0);
    total += count(line) - before;
    for (const Child& child : children) {
      char result = 99;
      EXPECT_EQ(::read(child.done, &result, 1), 1);
      EXPECT_NE(result, 99) << "a child's thread failed";
      total += result;
    }
    return total;
  };

  EXPECT_EQ(run_phase(true), 1) << "snapshots taken";
  Json listed = Json::parse(read_file(host.registry));
  std::set<std::string> names(listed.begin(), listed.end());
  EXPECT_EQ(names, expected_up);
  EXPECT_EQ(listed.size(), expected_up.size());
  EXPECT_TRUE(host.has_snapshot());

  EXPECT_EQ(run_phase(false), 1) << "restores";
  EXPECT_EQ(host.registry_content(), "[]");
  EXPECT_FALSE(host.has_snapshot());
  EXPECT_EQ(read_file(host.resolv_conf), kHostResolvConf);
  for (const Child& child : children) {
    int status = -1;
    ::close(child.go);
    ::close(child.done);
    EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // No temporary file is left behind.
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(host.dir().path())) {
    left.insert(entry.path().filename());
  }
  EXPECT_EQ(left, (std::set<std::string>{"active_tunnels.json", "active_tunnels.json.lock", "data", "net",
                                         "resolv.conf", "state"}));
}

}  // namespace
}  // namespace kestrel::net
