// Ten tunnels with split DNS at once on a host without resolvectl: each has
// its block in resolv.conf, the host's own first server stays among the
// three "nameserver" lines the resolver reads, and once every tunnel is
// stopped (in any order) the host is byte for byte as before.

#include <random>

#include "e2e/kestrel_lab.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kManyTunnelsResolvConf = "# the host's resolver\nnameserver 127.0.0.1\nsearch lab.test";

class ManyTunnels : public KestrelEndToEnd {
 protected:
  void SetUp() override {
    KestrelEndToEnd::SetUp();
    if (IsSkipped()) return;
    lab_->write_etc_file(t_.client_ns, "resolv.conf", kManyTunnelsResolvConf);
  }

  std::string resolv_conf() { return lab_->read_etc_file(t_.client_ns, "resolv.conf"); }

  // A wg-native tunnel (fresh keys, overlay 100.65.<n>.0/24, a peer that
  // never answers) with the DNS server 100.65.<n>.53, started; waits until
  // its server is in resolv.conf.
  void start_native(int n) {
    const std::string iface = lab_->unique_name("km");
    const WgKeys keys = make_wg_keys();
    const WgKeys peer = make_wg_keys();
    const std::string net = "100.65." + std::to_string(n);
    const std::string pack = write_clientpack("[Interface]\nPrivateKey = " + keys.private_key + "\nAddress = " + net +
                                                  ".2/32\nDNS = " + net + ".53\n\n[Peer]\nPublicKey = " +
                                                  peer.public_key + "\nAllowedIPs = " + net +
                                                  ".0/24\nEndpoint = 198.18.1.77:51820\n",
                                              iface);
    const std::string name = "t" + std::to_string(n);
    started_.push_back(name);
    RunResult r = kestrel({"start", "-cp", pack, "-n", name, "--type", "wg-native"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(wait_until([&] { return text::contains(resolv_conf(), "nameserver " + net + ".53\n"); }, 60s))
        << resolv_conf();
  }

  // The host's server is among the first three "nameserver" lines.
  bool host_server_within_reach() {
    const std::vector<std::string> servers = nameservers();
    const auto reach = servers.begin() + static_cast<long>(std::min<size_t>(3, servers.size()));
    return std::find(servers.begin(), reach, "127.0.0.1") != reach;
  }

  // The addresses of the "nameserver" lines, in order.
  std::vector<std::string> nameservers() {
    std::vector<std::string> out;
    std::istringstream in(resolv_conf());
    for (std::string line; std::getline(in, line);) {
      if (text::starts_with(line, "nameserver ")) out.push_back(text::trim(line.substr(11)));
    }
    return out;
  }
};

TEST_F(ManyTunnels, TenSplitTunnelsKeepTheHostsServerWithinReachAndLeaveNothing) {
  const HostState before = host_state();
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    start_native(n);
    if (HasFailure()) return;
    EXPECT_TRUE(host_server_within_reach()) << "the host's server is beyond the resolver's reach:\n" << resolv_conf();
  }
  EXPECT_EQ(nameservers().size(), 12u) << "ten tunnels' servers, a copy of the host's and its own line";
  // The tunnels whose servers the resolver does not read are named.
  bool named = false;
  for (int n = 1; n <= 10; ++n) {
    named = named || text::contains(connection_log("t" + std::to_string(n)),
                                    "The resolver reads only the first three nameserver lines");
  }
  EXPECT_TRUE(named);
  EXPECT_THAT(connection_log("t10"), HasSubstr("come after them"));

  // Stopped in an order of their own: only each one's lines go each time,
  // and the host's file is whole again at the end.
  std::vector<int> order = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::shuffle(order.begin(), order.end(), std::mt19937(20261218));
  for (int n : order) {
    SCOPED_TRACE(n);
    RunResult r = kestrel({"stop", "-n", "t" + std::to_string(n)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(resolv_conf(), ::testing::Not(HasSubstr("nameserver 100.65." + std::to_string(n) + ".53\n")));
    EXPECT_TRUE(host_server_within_reach()) << resolv_conf();
  }
  EXPECT_EQ(resolv_conf(), kManyTunnelsResolvConf);
  expect_host_state(before, "after every tunnel stopped");
  EXPECT_TRUE(client_processes().empty());
}

}  // namespace
}  // namespace kestrel::testing
