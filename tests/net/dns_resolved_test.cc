// The DNS manager against a real systemd-resolved (in a namespace of its
// own, see tests/support/resolved_lab.h): what resolvectl really prints and
// how the daemon really keeps link settings. Host links are veth ends: one
// whose manager set six servers (the list wraps) and a search domain, one
// without DNS, one with a server and no default route; the tunnels' links
// are veth ends made only when their tunnel comes up.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "client/props.h"
#include "config/env_config.h"
#include "files/text.h"
#include "net/dns.h"
#include "net/dns_linux.h"
#include "net/dns_registry.h"
#include "support/build_tree.h"
#include "support/log_capture.h"
#include "support/netlab.h"
#include "support/resolved_lab.h"

namespace kestrel::net {
namespace {

using testing::NetLab;
using testing::ResolvedLab;

const char* const kManyServers[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "2606:4700:4700::1111",
                                    "2606:4700:4700::1001", "fd00::53"};

std::string cache_folder() {
  return (std::filesystem::canonical("/proc/self/exe").parent_path() / "resolved-lab").string();
}

client::Props tunnel_props(const std::string& iface, const std::string& dns, bool strict) {
  Record r = Record::object();
  r["ActiveInterface"] = iface;
  r["interface"] = iface;
  r["DNS"] = dns;
  r["StrictDNS"] = strict ? "yes" : "no";
  r["type"] = "wg-tarnwick";
  return client::Props(r);
}

// What a link's settings look like to a user: its servers, its domains and
// whether it is a default route for DNS.
struct LinkState {
  std::string servers, domains, default_route;
  bool operator==(const LinkState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LinkState& s) {
  return out << "{servers: " << s.servers << "; domains: " << s.domains << "; " << s.default_route << "}";
}

class ResolvedDns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::netlab_unavailable_reason({"dbus-daemon", "unshare", "nsenter"}); !why.empty()) {
      GTEST_SKIP() << why;
    }
    lab_ = std::make_unique<NetLab>();
    resolved_ = std::make_unique<ResolvedLab>(*lab_, testing::source_dir() + "/tests/support/resolved_lab.sh",
                                              cache_folder(), networkd_);
    if (!resolved_->unavailable().empty()) GTEST_SKIP() << resolved_->unavailable();
    const std::string ns = resolved_->ns();
    NetLab::Veth one = lab_->add_veth(ns, "192.168.50.1/24", ns, "192.168.50.2/24");
    NetLab::Veth two = lab_->add_veth(ns, "192.168.51.1/24", ns, "192.168.51.2/24");
    wired_ = one.if_a;
    bare_ = one.if_b;
    quiet_ = two.if_a;
    spare_ = two.if_b;
    std::vector<std::string> set = {"dns", wired_};
    set.insert(set.end(), std::begin(kManyServers), std::end(kManyServers));
    resolvectl(set);
    resolvectl({"domain", wired_, "corp.example"});
    resolvectl({"dns", quiet_, "192.168.51.53"});
    resolvectl({"default-route", quiet_, "false"});

    env_ = std::make_unique<config::EnvConfig>(
        config::Overrides{{"PLATFORM", "linux"}, {"DATA_DIR", lab_->dir() + "/data"}});
    env_->logger = log_.logger;
    env_->set(LINUX_ACTIVE_TUNNELS_FILE_SETTING, lab_->dir() + "/active_tunnels.json");
    env_->set(LINUX_SNAPSHOT_FILE_SETTING, lab_->dir() + "/dns_snapshot.json");
    env_->set(SYS_CLASS_NET_SETTING, resolved_->sys_class_net());
    runner_ = std::make_unique<ResolvedLab::Runner>(*resolved_);
    scope_ = std::make_unique<os_utils::ScopedCommandRunner>(runner_.get());
  }

  void TearDown() override {
    scope_.reset();
    if (lab_) {
      if (HasFailure() && resolved_) {
      std::cerr << "--- resolved log (tail) ---\n" << tail(resolved_->log()) << "\n";
      if (networkd_) std::cerr << "--- networkd log (tail) ---\n" << tail(resolved_->networkd_log()) << "\n";
    }
      lab_->cleanup();
    }
  }

  static std::string tail(const std::string& text) {
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

  std::string resolvectl(const std::vector<std::string>& args) { return resolved_->resolvectl(args); }

  LinkState state(const std::string& link) {
    std::string status = resolvectl({"status", link});
    std::string flag = text::contains(status, "+DefaultRoute")   ? "+DefaultRoute"
                       : text::contains(status, "-DefaultRoute") ? "-DefaultRoute"
                                                                  : "?";
    return {text::trim(resolvectl({"dns", link})), text::trim(resolvectl({"domain", link})), flag};
  }

  std::map<std::string, LinkState> host_links() {
    return {{wired_, state(wired_)}, {bare_, state(bare_)}, {quiet_, state(quiet_)}, {spare_, state(spare_)}};
  }

  // A tunnel's link: a veth pair whose first end stands for the tunnel.
  std::string add_tunnel_link() {
    NetLab::Veth v = lab_->add_veth(resolved_->ns(), "10.77." + std::to_string(++tunnels_) + ".1/24",
                                    resolved_->ns(), "");
    return v.if_a;
  }

  void expect_no_device_errors() {
    EXPECT_EQ(log_.text().find("No such device"), std::string::npos) << log_.text();
  }

  std::unique_ptr<NetLab> lab_;
  std::unique_ptr<ResolvedLab> resolved_;
  std::unique_ptr<config::EnvConfig> env_;
  std::unique_ptr<ResolvedLab::Runner> runner_;
  std::unique_ptr<os_utils::ScopedCommandRunner> scope_;
  testing::LogCapture log_;
  std::string wired_, bare_, quiet_, spare_;
  int tunnels_ = 0;
  bool networkd_ = false;
};

// The daemon prints a link with six servers on two lines, even into a
// pipe: the snapshot holds all six whole.
TEST_F(ResolvedDns, WrappedListIsSnapshottedWhole) {
  std::string listing = resolvectl({"dns", wired_});
  ASSERT_NE(listing.find("\n "), std::string::npos) << "the daemon no longer wraps: " << listing;
  std::string tunnel = add_tunnel_link();
  client::Props props = tunnel_props(tunnel, "10.77.1.53", false);
  add_clientpack_dns(*env_, props);
  Record snapshot = Record::parse(testing::read_file(lab_->dir() + "/dns_snapshot.json"));
  Record expected = Record::array();
  for (const char* server : kManyServers) expected.push_back(server);
  EXPECT_EQ(snapshot["interfaces"][wired_], expected);
  EXPECT_EQ(snapshot["domains"][wired_], "corp.example");
  EXPECT_FALSE(snapshot["interfaces"].contains(tunnel));
  remove_clientpack_dns(*env_, props);
}

// A tiny DNS server on UDP port 53 of an address in a namespace: every A
// query is answered with `answer`, other types with no record. Stops and
// joins its thread when destroyed.
class DnsResponder {
 public:
  DnsResponder(NetLab& lab, const std::string& ns, const std::string& address, const std::string& answer) {
    fd_ = lab.in_namespace(ns, [&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(53);
      ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fd = -1;
      }
      return fd;
    });
    ::inet_pton(AF_INET, answer.c_str(), &answer_);
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~DnsResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int queries() const { return queries_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      size_t end = 12;
      while (end < static_cast<size_t>(n) && q[end] != 0) end += q[end] + 1;
      end += 5;  // the root label, type and class
      if (end > static_cast<size_t>(n)) continue;
      ++queries_;
      const bool a_record = q[end - 4] == 0 && q[end - 3] == 1;
      std::vector<unsigned char> r(q, q + end);
      r[2] = 0x81;
      r[3] = 0x80;
      r[4] = 0;
      r[5] = 1;
      r[6] = 0;
      r[7] = a_record ? 1 : 0;
      r[8] = r[9] = r[10] = r[11] = 0;
      if (a_record) {
        const unsigned char* ip = reinterpret_cast<const unsigned char*>(&answer_);
        r.insert(r.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, ip[0], ip[1], ip[2], ip[3]});
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  in_addr answer_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// Which server answers a name, with a DNS server of its own behind the
// host's link and behind the tunnel's: in either mode the tunnel's routing
// domain "~." takes every name except those of the host link's own search
// domain (a more specific match). After the stop the host's server answers
// everything again.
TEST_F(ResolvedDns, QueriesGoWhereTheModeSays) {
  const std::string host_ns = lab_->add_namespace("hdns");
  const std::string tunnel_ns = lab_->add_namespace("tdns");
  NetLab::Veth host_link = lab_->add_veth(resolved_->ns(), "192.168.70.1/24", host_ns, "192.168.70.53/24");
  NetLab::Veth tunnel_link = lab_->add_veth(resolved_->ns(), "10.78.0.1/24", tunnel_ns, "10.78.0.53/24");
  DnsResponder host_server(*lab_, host_ns, "192.168.70.53", "192.0.2.1");
  DnsResponder tunnel_server(*lab_, tunnel_ns, "10.78.0.53", "198.51.100.1");
  ASSERT_TRUE(host_server.ok() && tunnel_server.ok());
  resolvectl({"dns", host_link.if_a, "192.168.70.53"});
  resolvectl({"domain", host_link.if_a, "home.example"});
  auto answer_of = [&](const std::string& name) {
    resolvectl({"flush-caches"});
    std::string out = resolved_->run({"resolvectl", "query", "--cache=no", "-4", name}).out;
    return text::contains(out, "198.51.100.1") ? "tunnel" : text::contains(out, "192.0.2.1") ? "host" : out;
  };
  ASSERT_EQ(answer_of("www.example.org"), "host");

  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "split");
    client::Props props = tunnel_props(tunnel_link.if_a, "10.78.0.53", strict);
    add_clientpack_dns(*env_, props);
    EXPECT_EQ(answer_of("www.example.org"), "tunnel");
    EXPECT_EQ(answer_of("nas.home.example"), "host");
    remove_clientpack_dns(*env_, props);
    EXPECT_EQ(answer_of("www.example.org"), "host");
    EXPECT_EQ(answer_of("nas.home.example"), "host");
  }
  EXPECT_GT(tunnel_server.queries(), 0);
}

struct ModeCase {
  const char* name;
  bool strict;
};

class ResolvedDnsModes : public ResolvedDns, public ::testing::WithParamInterface<ModeCase> {};

// Start-up clean-up before the tunnel exists, two tunnels up, both down:
// every host link ends exactly as it was, and nothing is pinned.
TEST_P(ResolvedDnsModes, TwoTunnelsLeaveTheHostAsItWas) {
  const bool strict = GetParam().strict;
  const std::map<std::string, LinkState> before = host_links();
  ASSERT_EQ(before.at(wired_).default_route, "+DefaultRoute") << before.at(wired_);
  ASSERT_EQ(before.at(quiet_).default_route, "-DefaultRoute") << before.at(quiet_);

  // A runtime's start: its clean-up runs while its link does not exist yet.
  client::Props first = tunnel_props(lab_->unique_name("tun"), "10.77.1.53", strict);
  remove_clientpack_dns(*env_, first);
  EXPECT_EQ(host_links(), before);
  expect_no_device_errors();

  first.set("ActiveInterface", add_tunnel_link());
  first.set("interface", first.text("ActiveInterface"));
  add_clientpack_dns(*env_, first);
  const std::string t0 = first.text("ActiveInterface");
  EXPECT_NE(resolvectl({"dns", t0}).find("10.77.1.53"), std::string::npos);
  EXPECT_NE(resolvectl({"domain", t0}).find("~."), std::string::npos);
  EXPECT_EQ(state(t0).default_route, "+DefaultRoute");
  EXPECT_EQ(state(wired_).default_route, strict ? "-DefaultRoute" : "+DefaultRoute");
  EXPECT_EQ(state(quiet_), before.at(quiet_));
  EXPECT_EQ(state(wired_).servers, before.at(wired_).servers);

  client::Props second = tunnel_props(add_tunnel_link(), "10.77.2.53", strict);
  add_clientpack_dns(*env_, second);
  const std::string t1 = second.text("ActiveInterface");
  EXPECT_NE(resolvectl({"dns", t1}).find("10.77.2.53"), std::string::npos);
  EXPECT_EQ(state(wired_).default_route, strict ? "-DefaultRoute" : "+DefaultRoute");

  remove_clientpack_dns(*env_, first);
  EXPECT_EQ(state(wired_).default_route, strict ? "-DefaultRoute" : "+DefaultRoute");
  EXPECT_NE(resolvectl({"dns", t1}).find("10.77.2.53"), std::string::npos);

  remove_clientpack_dns(*env_, second);
  EXPECT_EQ(host_links(), before);
  EXPECT_EQ(resolvectl({"dns", t1}).find("10.77.2.53"), std::string::npos) << "the tunnel's link is reverted";
  expect_no_device_errors();
  EXPECT_EQ(log_.at("error"), std::vector<std::string>{}) << log_.text();

  // Not pinned: the link that had no DNS becomes a default route once its
  // manager gives it a server, as it would have without the tunnels.
  resolvectl({"dns", bare_, "192.168.50.53"});
  EXPECT_EQ(state(bare_).default_route, "+DefaultRoute") << log_.text();
}

INSTANTIATE_TEST_SUITE_P(Modes, ResolvedDnsModes,
                         ::testing::Values(ModeCase{"strict", true}, ModeCase{"split", false}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

// With systemd-networkd beside the resolver: a link it manages (servers and
// a domain from its .network file).
class ResolvedNetworkd : public ResolvedDns {
 protected:
  ResolvedNetworkd() { networkd_ = true; }

  void write_network(const std::string& link, const std::string& server) {
    std::ofstream(resolved_->network_dir() + "/50-kestrel-test.network")
        << "[Match]\nName=" << link << "\n\n[Network]\nAddress=192.168.60.1/24\nDNS=" << server
        << "\nDomains=lan.example\n";
  }

  // networkctl reload, then waits until the link shows `server`.
  bool reload_until(const std::string& link, const std::string& server) {
    testing::RunResult r = resolved_->run({"networkctl", "reload"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The link's DNS scope comes once networkd has configured it.
    return testing::wait_until(
        [&] {
          return resolvectl({"dns", link}).find(server) != std::string::npos &&
                 state(link).default_route == "+DefaultRoute";
        },
        std::chrono::seconds(20), std::chrono::milliseconds(200));
  }
};

// After the stop the managed link is as before and still follows its
// configuration: a changed .network file and a reload apply.
TEST_F(ResolvedNetworkd, ManagedLinkKeepsFollowingItsConfiguration) {
  NetLab::Veth pair = lab_->add_veth(resolved_->ns(), "192.168.60.1/24", resolved_->ns(), "192.168.60.2/24");
  const std::string managed = pair.if_a;
  write_network(managed, "192.168.60.53");
  ASSERT_TRUE(reload_until(managed, "192.168.60.53")) << resolvectl({"status", managed});
  env_->set(NETIF_LINKS_DIR_SETTING, resolved_->netif_links());
  ASSERT_TRUE(linux_networkd_manages(*env_, managed));
  ASSERT_FALSE(linux_networkd_manages(*env_, wired_));
  const LinkState before = state(managed);
  ASSERT_EQ(before.default_route, "+DefaultRoute") << before;

  client::Props props = tunnel_props(add_tunnel_link(), "10.77.1.53", true);
  add_clientpack_dns(*env_, props);
  EXPECT_EQ(state(managed).default_route, "-DefaultRoute");
  remove_clientpack_dns(*env_, props);
  EXPECT_EQ(state(managed), before);
  EXPECT_EQ(state(wired_).default_route, "+DefaultRoute");
  EXPECT_TRUE(log_.has("info Reverting DNS settings of " + managed + " to its network configuration"))
      << log_.text();

  write_network(managed, "192.168.60.54");
  EXPECT_TRUE(reload_until(managed, "192.168.60.54")) << resolvectl({"status", managed});
  EXPECT_EQ(resolvectl({"dns", managed}).find("192.168.60.53"), std::string::npos);
  EXPECT_EQ(state(managed).default_route, "+DefaultRoute");
}

}  // namespace
}  // namespace kestrel::net
