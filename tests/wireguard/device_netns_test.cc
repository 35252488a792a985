// The in-process reads against real interfaces in network namespaces:
// wireguard-go's control socket, and the kernel's generic netlink family
// where the module is there. Each read is compared with what `wg show`
// prints for the same interface.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "files/text.h"
#include "support/netlab.h"
#include "wireguard/device.h"
#include "wireguard/wireguard.h"

namespace kestrel::wireguard {
namespace {

using kestrel::testing::NetLab;
using kestrel::testing::netlab_unavailable_reason;
using kestrel::testing::WgKeys;

class DeviceReads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netlab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<NetLab>();
    a_ = lab_->add_namespace("a");
    b_ = lab_->add_namespace("b");
    lab_->add_veth(a_, "10.223.0.1/24", b_, "10.223.0.2/24");
    keys_a_ = testing::make_wg_keys();
    keys_b_ = testing::make_wg_keys();
    psk_ = testing::make_wg_psk();
  }
  void TearDown() override { lab_.reset(); }

  // Two interfaces of one kind (wireguard-go, or the kernel's) that
  // handshake with each other over the veth pair.
  std::pair<std::string, std::string> connect(bool kernel) {
    std::string wa, wb;
    if (kernel) {
      wa = lab_->unique_name("ka");
      wb = lab_->unique_name("kb");
      for (auto [ns, name, keys, address, port] :
           {std::tuple{a_, wa, keys_a_, "10.224.0.1/24", 51830}, std::tuple{b_, wb, keys_b_, "10.224.0.2/24", 51831}}) {
        lab_->ip(ns, {"link", "add", name, "type", "wireguard"});
        lab_->run(ns, {"wg", "set", name, "listen-port", std::to_string(port), "private-key", "/dev/stdin"}, {},
                  std::chrono::seconds(10), keys.private_key + "\n");
        lab_->ip(ns, {"address", "add", address, "dev", name});
        lab_->set_link(ns, name, true);
      }
    } else {
      wa = lab_->add_wireguard(a_, "ua", keys_a_, "10.224.0.1/24", 51830).name;
      wb = lab_->add_wireguard(b_, "ub", keys_b_, "10.224.0.2/24", 51831).name;
    }
    NetLab::WgInterface ia{a_, wa, keys_a_, "10.224.0.1/24", 51830};
    NetLab::WgInterface ib{b_, wb, keys_b_, "10.224.0.2/24", 51831};
    lab_->set_wireguard_peer(ia, {keys_b_.public_key, {"10.224.0.2/32", "fd10::/64"}, "10.223.0.2:51831", psk_, 1});
    lab_->set_wireguard_peer(ib, {keys_a_.public_key, {"10.224.0.1/32"}, "10.223.0.1:51830", psk_, 1});
    return {wa, wb};
  }

  void expect_reads(const std::string& wa, const std::string& wb) {
    // Read from inside namespace a, where wa lives.
    auto handshake_seen = [&] {
      DeviceRead r = lab_->in_namespace(a_, [&] { return SystemDeviceReader().read(wa); });
      return r.device && !r.device->peers.empty() && r.device->peers[0].last_handshake > 0;
    };
    EXPECT_TRUE(testing::wait_until(handshake_seen, std::chrono::seconds(30))) << "no handshake";
    DeviceRead read = lab_->in_namespace(a_, [&] { return SystemDeviceReader().read(wa); });
    ASSERT_TRUE(read.device) << read.error;
    const DeviceState& d = *read.device;
    EXPECT_EQ(d.name, wa);
    EXPECT_EQ(d.public_key, keys_a_.public_key);
    EXPECT_TRUE(d.private_key);
    EXPECT_EQ(d.listen_port, 51830);
    ASSERT_EQ(d.peers.size(), 1u);
    const PeerState& p = d.peers[0];
    EXPECT_EQ(p.public_key, keys_b_.public_key);
    EXPECT_TRUE(p.preshared_key);
    EXPECT_EQ(p.endpoint, "10.223.0.2:51831");
    EXPECT_THAT(p.allowed_ips, ::testing::UnorderedElementsAre("10.224.0.2/32", "fd10::/64"));
    EXPECT_EQ(p.persistent_keepalive, 1);
    EXPECT_GT(p.last_handshake, 0);
    EXPECT_LE(p.last_handshake, static_cast<long long>(std::time(nullptr)));
    EXPECT_GT(p.tx_bytes, 0u);
    // What `wg show` prints for the interface, but for the ages and amounts
    // that moved on in between: the same lines.
    const std::string tool = lab_->run(a_, {"wg", "show", wa}).out;
    auto keys = [](const std::string& text) {
      std::vector<std::string> lines;
      for (const auto& line : text::split(text, "\n")) {
        const std::string t = text::trim(line);
        if (t.empty() || text::starts_with(t, "latest handshake") || text::starts_with(t, "transfer")) continue;
        lines.push_back(t);
      }
      return lines;
    };
    EXPECT_EQ(keys(show_text(d)), keys(tool));
    // Listed, and the other namespace's interface of the kernel is not
    // there (userspace sockets are shared by all namespaces).
    auto names = lab_->in_namespace(a_, [] { return SystemDeviceReader().interfaces(); });
    ASSERT_TRUE(names.has_value());
    EXPECT_THAT(*names, ::testing::Contains(wa));
    (void)wb;
  }

  std::unique_ptr<NetLab> lab_;
  std::string a_, b_;
  WgKeys keys_a_, keys_b_;
  std::string psk_;
};

TEST_F(DeviceReads, UserspaceControlSocket) {
  if (auto why = netlab_unavailable_reason({"wireguard-go"}); !why.empty()) GTEST_SKIP() << why;
  auto [wa, wb] = connect(false);
  expect_reads(wa, wb);
  // Gone with its process: no such interface, as the tool says it.
  lab_->ip(a_, {"link", "del", wa});
  EXPECT_TRUE(testing::wait_until(
      [&] { return !lab_->in_namespace(a_, [&] { return SystemDeviceReader().read(wa).device.has_value(); }); },
      std::chrono::seconds(10)));
  DeviceRead gone = lab_->in_namespace(a_, [&] { return SystemDeviceReader().read(wa); });
  EXPECT_EQ(parse_show_error(gone.error), "Interface does not exist") << gone.error;
}

TEST_F(DeviceReads, KernelGenericNetlink) {
  const bool kernel = lab_->run("", {"ip", "-n", a_, "link", "add", "kwprobe", "type", "wireguard"}).status == 0;
  if (!kernel) GTEST_SKIP() << "no WireGuard module in this kernel: only wireguard-go's interfaces can be read here";
  lab_->ip(a_, {"link", "del", "kwprobe"});
  auto [wa, wb] = connect(true);
  expect_reads(wa, wb);
  // The kernel's interface of the other namespace is not this one's.
  DeviceRead other = lab_->in_namespace(a_, [&, name = wb] { return SystemDeviceReader().read(name); });
  EXPECT_FALSE(other.device);
}

TEST_F(DeviceReads, NoSuchInterface) {
  DeviceRead read = lab_->in_namespace(a_, [] { return SystemDeviceReader().read("kestrelnone0"); });
  EXPECT_FALSE(read.device);
  EXPECT_EQ(parse_show_error(read.error), "Interface does not exist") << read.error;
}

}  // namespace
}  // namespace kestrel::wireguard
