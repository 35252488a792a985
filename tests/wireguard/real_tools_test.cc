// The adapter against the real WireGuard tools: two network namespaces joined
// by a veth pair, one WireGuard interface in each. The adapter's interface is
// brought up and down by wg-quick inside its namespace (the tool settings are
// "ip netns exec <ns> wg" and "ip netns exec <ns> wg-quick"); the peer is set
// up directly. Without the kernel module the userspace implementation runs.
// The namespaces, links and left-over processes belong to a NetLab.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "files/text.h"
#include "support/netlab.h"
#include "support/temp_dir.h"
#include "wireguard/wireguard.h"

namespace kestrel::wireguard {
namespace {

namespace fs = std::filesystem;
using kestrel::testing::make_wg_keys;
using kestrel::testing::NetLab;
using kestrel::testing::netlab_unavailable_reason;
using kestrel::testing::read_file;
using kestrel::testing::RunResult;
using kestrel::testing::TempDir;
using kestrel::testing::WgKeys;

// Pids of userspace WireGuard processes serving the interface.
std::vector<pid_t> userspace_pids(const std::string& interface) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (!text::is_digits(name)) continue;
    std::vector<std::string> args = text::split(read_file(entry.path() / "cmdline"), std::string(1, '\0'));
    if (!args.empty() && args.back().empty()) args.pop_back();
    if (args.size() < 2 || fs::path(args.front()).filename() != "wireguard-go") continue;
    if (args.back() == interface) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

bool gone(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class WireguardRealTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netlab_unavailable_reason({"wg-quick"}); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<NetLab>();
    ns_a_ = lab_->add_namespace("a");
    ns_b_ = lab_->add_namespace("b");
    if_a_ = lab_->unique_name("wa");
    if_b_ = lab_->unique_name("wb");
    lab_->add_veth(ns_a_, "10.213.0.1/24", ns_b_, "10.213.0.2/24");
    // Kernel WireGuard when the module is there, else the userspace one.
    kernel_ = lab_->run("", {"ip", "-n", ns_a_, "link", "add", "kwprobe", "type", "wireguard"}).status == 0;
    if (kernel_) lab_->ip(ns_a_, {"link", "del", "kwprobe"});
    keys_a_ = make_wg_keys();
    keys_b_ = make_wg_keys();
  }

  // The lab stops the WireGuard processes left in its namespaces, removes
  // their sockets and the namespaces.
  void TearDown() override { lab_.reset(); }

  // Configuration of one side; the peer is reached over the veth pair.
  std::string conf(const std::string& interface, const WgKeys& own, const WgKeys& peer, const std::string& address,
                   int port, const std::string& peer_address, int peer_port) {
    std::string text = "[Interface]\nPrivateKey = " + own.private_key + "\nAddress = 10.214.0." + address +
                       "/24\nListenPort = " + std::to_string(port) + "\n\n[Peer]\nPublicKey = " + peer.public_key +
                       "\nEndpoint = 10.213.0." + peer_address + ":" + std::to_string(peer_port) +
                       "\nAllowedIPs = 10.214.0." + peer_address + "/32\nPersistentKeepalive = 1\n";
    return dir_.write(interface + ".conf", text, 0600);
  }

  config::EnvConfig adapter_env() {
    config::EnvConfig env(config::Overrides{{"PLATFORM", "linux"},
                                            {"DATA_DIR", dir_.path()},
                                            {"WG_PATH", "ip netns exec " + ns_a_ + " wg"},
                                            {"WG_QUICK_PATH", "ip netns exec " + ns_a_ + " wg-quick"}});
    if (!kernel_) env.set("WG_IMPL_BINARY", "wireguard-go");
    return env;
  }

  void bring_up_peer(const std::string& conf_path) {
    NetLab::Env env;
    if (!kernel_) env = {{"WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go"}};
    RunResult up = lab_->run(ns_b_, {"wg-quick", "up", conf_path}, env);
    ASSERT_EQ(up.status, 0) << up.err;
  }

  // The adapter reads interfaces in-process: from the namespace the
  // tunnel lives in (for the kernel's; userspace sockets are global).
  template <class F>
  auto in_a(F&& fn) {
    return lab_->in_namespace(ns_a_, std::forward<F>(fn));
  }

  TempDir dir_;
  std::unique_ptr<NetLab> lab_;
  std::string ns_a_, ns_b_, if_a_, if_b_;
  bool kernel_ = false;
  WgKeys keys_a_, keys_b_;
};

TEST_F(WireguardRealTools, UpDetailsAndDownInANamespace) {
  config::EnvConfig env = adapter_env();
  const std::string wg = env.get_text("WG_PATH");
  const std::string conf_a = conf(if_a_, keys_a_, keys_b_, "1", 51820, "2", 51821);
  const std::string conf_b = conf(if_b_, keys_b_, keys_a_, "2", 51821, "1", 51820);
  const std::string tail = " [interface=" + if_a_ + "] [wg=" + wg + "]";

  EXPECT_TRUE(in_a([&] { return is_interface_down(env, if_a_); }));
  auto [missing, missing_error] = in_a([&] { return get_interface_details(env, wg, if_a_); });
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing_error, "Interface does not exist" + tail);
  EXPECT_EQ(in_a([&] { return wg_quick_down(env, if_a_, conf_a); }), (TextPair{std::nullopt, std::nullopt}));

  TextPair up = in_a([&] { return wg_quick_up(env, if_a_, conf_a); });
  ASSERT_EQ(up.second, std::nullopt);
  ASSERT_TRUE(in_a([&] { return is_interface_up(env, if_a_); }));
  EXPECT_FALSE(in_a([&] { return is_interface_up(env, if_b_); }));  // not up yet
  EXPECT_EQ(in_a([&] { return wg_quick_up(env, if_a_, conf_a); }), (TextPair{std::nullopt, std::nullopt}));

  // Up, but the peer is not there yet: no handshake, no details.
  auto [early, early_error] = in_a([&] { return get_interface_details(env, wg, if_a_); });
  EXPECT_FALSE(early);
  EXPECT_EQ(early_error, tail);

  bring_up_peer(conf_b);
  // Polls for the handshake: 80 attempts a quarter second apart.
  auto [details, error] = in_a([&] { return get_interface_details(env, wg, if_a_, 79, 0.25); });
  ASSERT_TRUE(details) << error.value_or("");
  EXPECT_EQ(details->at("interface"), if_a_);
  EXPECT_EQ(details->at("public_key"), keys_a_.public_key);
  EXPECT_EQ(details->at("listening_port"), "51820");
  const Record& peer = details->at("peers").at(keys_b_.public_key);
  EXPECT_EQ(peer.at("public_key"), keys_b_.public_key);
  EXPECT_EQ(peer.at("endpoint"), "10.213.0.2");
  EXPECT_EQ(peer.at("allowed_ips"), "10.214.0.2/32");
  EXPECT_TRUE(peer.contains("latest_handshake"));
  EXPECT_EQ(details->at("peers").size(), 1u);

  TextPair down = in_a([&] { return wg_quick_down(env, if_a_, conf_a); });
  EXPECT_TRUE(down.first.has_value());
  EXPECT_EQ(down.second, std::nullopt);
  EXPECT_TRUE(in_a([&] { return is_interface_down(env, if_a_); }));
  EXPECT_EQ(in_a([&] { return wg_quick_down(env, if_a_, conf_a); }), (TextPair{std::nullopt, std::nullopt}));
  if (!kernel_) {
    EXPECT_TRUE(testing::wait_until(
        [&] {
          for (pid_t pid : userspace_pids(if_a_)) {
            if (!gone(pid)) return false;
          }
          return true;
        },
        std::chrono::seconds(10)))
        << "the userspace process outlived its interface";
  }
}

TEST_F(WireguardRealTools, UpByInterfaceNameFailsWithoutConfiguration) {
  config::EnvConfig env = adapter_env();
  // wg-quick looks for /etc/wireguard/<name>.conf, which does not exist.
  TextPair up = in_a([&] { return wg_quick_up(env, if_a_, std::nullopt); });
  ASSERT_TRUE(up.second.has_value());
  EXPECT_THAT(*up.second, ::testing::HasSubstr(if_a_ + ".conf"));
  EXPECT_TRUE(in_a([&] { return is_interface_down(env, if_a_); }));
}

TEST(WireguardInstalledTools, VerifyInstallation) {
  TempDir dir;
  config::EnvConfig env(config::Overrides{
      {"PLATFORM", "linux"}, {"DATA_DIR", dir.path()}, {"WG_PATH", "wg"}, {"WG_QUICK_PATH", "wg-quick"}});
  VerifyResult r = verify_wg(env);
  EXPECT_TRUE(r.valid) << (r.errors.empty() ? "" : r.errors.begin()->second);
  ASSERT_TRUE(r.version);
  EXPECT_THAT(*r.version, ::testing::MatchesRegex("[0-9]+(\\.[0-9]+)+"));
}

}  // namespace
}  // namespace kestrel::wireguard
