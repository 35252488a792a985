// The adapter against the real WireGuard tools: two network namespaces joined
// by a veth pair, one WireGuard interface in each. The adapter's interface is
// brought up and down by wg-quick inside its namespace (the tool settings are
// "ip netns exec <ns> wg" and "ip netns exec <ns> wg-quick"); the peer is set
// up directly. Without the kernel module the userspace implementation runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "files/text.h"
#include "support/temp_dir.h"
#include "wireguard/wireguard.h"

namespace kestrel::wireguard {
namespace {

namespace fs = std::filesystem;
using kestrel::testing::ProgramResult;
using kestrel::testing::read_file;
using kestrel::testing::run_program;
using kestrel::testing::TempDir;

ProgramResult sh(const std::string& line) { return run_program({"sh", "-c", line}); }

std::string must(const std::string& line) {
  ProgramResult r = sh(line);
  EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
  return text::trim(r.out);
}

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

template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

struct Keys {
  std::string priv;
  std::string pub;
};

Keys make_keys() {
  Keys k;
  k.priv = must("wg genkey");
  k.pub = must("printf '%s\\n' '" + k.priv + "' | wg pubkey");
  return k;
}

class WireguardRealTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    static std::atomic<int> counter{0};
    const std::string id = std::to_string(getpid()) + std::to_string(counter++ % 10);
    ns_a_ = "kwgna" + id;
    ns_b_ = "kwgnb" + id;
    if_a_ = "kwa" + id;
    if_b_ = "kwb" + id;
    ProgramResult add = sh("ip netns add " + ns_a_);
    if (add.status != 0) GTEST_SKIP() << "ip netns is not available: " << add.err;
    created_.push_back(ns_a_);
    ASSERT_EQ(sh("ip netns add " + ns_b_).status, 0);
    created_.push_back(ns_b_);
    const std::string va = "kva" + id, vb = "kvb" + id;
    must("ip link add " + va + " netns " + ns_a_ + " type veth peer name " + vb + " netns " + ns_b_);
    must("ip -n " + ns_a_ + " addr add 10.213.0.1/24 dev " + va + " && ip -n " + ns_a_ + " link set " + va +
         " up && ip -n " + ns_a_ + " link set lo up");
    must("ip -n " + ns_b_ + " addr add 10.213.0.2/24 dev " + vb + " && ip -n " + ns_b_ + " link set " + vb +
         " up && ip -n " + ns_b_ + " link set lo up");
    // Kernel WireGuard when the module is there, else the userspace one.
    ProgramResult probe = sh("ip -n " + ns_a_ + " link add kwprobe type wireguard");
    kernel_ = probe.status == 0;
    if (kernel_) sh("ip -n " + ns_a_ + " link del kwprobe");
    keys_a_ = make_keys();
    keys_b_ = make_keys();
  }

  void TearDown() override {
    for (const std::string& interface : {if_a_, if_b_}) {
      if (interface.empty()) continue;
      std::vector<pid_t> pids = userspace_pids(interface);
      for (pid_t pid : pids) kill(pid, SIGTERM);
      for (pid_t pid : pids) {
        if (!wait_until([&] { return gone(pid); }, std::chrono::seconds(3))) kill(pid, SIGKILL);
      }
      std::error_code ec;
      fs::remove("/var/run/wireguard/" + interface + ".sock", ec);
    }
    for (const std::string& ns : created_) sh("ip netns del " + ns);
  }

  // Configuration of one side; the peer is reached over the veth pair.
  std::string conf(const std::string& interface, const Keys& own, const Keys& peer, const std::string& address,
                   int port, const std::string& peer_address, int peer_port) {
    std::string text = "[Interface]\nPrivateKey = " + own.priv + "\nAddress = 10.214.0." + address +
                       "/24\nListenPort = " + std::to_string(port) + "\n\n[Peer]\nPublicKey = " + peer.pub +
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
    std::string prefix = kernel_ ? "" : "WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go ";
    must(prefix + "ip netns exec " + ns_b_ + " wg-quick up '" + conf_path + "'");
  }

  TempDir dir_;
  std::string ns_a_, ns_b_, if_a_, if_b_;
  std::vector<std::string> created_;
  bool kernel_ = false;
  Keys keys_a_, keys_b_;
};

TEST_F(WireguardRealTools, UpDetailsAndDownInANamespace) {
  config::EnvConfig env = adapter_env();
  const std::string wg = env.get_text("WG_PATH");
  const std::string conf_a = conf(if_a_, keys_a_, keys_b_, "1", 51820, "2", 51821);
  const std::string conf_b = conf(if_b_, keys_b_, keys_a_, "2", 51821, "1", 51820);
  const std::string tail = " [interface=" + if_a_ + "] [wg=" + wg + "]";

  EXPECT_TRUE(is_interface_down(env, if_a_));
  auto [missing, missing_error] = get_interface_details(env, wg, if_a_);
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing_error, "Interface does not exist" + tail);
  EXPECT_EQ(wg_quick_down(env, if_a_, conf_a), (TextPair{std::nullopt, std::nullopt}));

  TextPair up = wg_quick_up(env, if_a_, conf_a);
  ASSERT_EQ(up.second, std::nullopt);
  ASSERT_TRUE(is_interface_up(env, if_a_));
  EXPECT_FALSE(is_interface_up(env, if_b_));  // lives in the other namespace
  EXPECT_EQ(wg_quick_up(env, if_a_, conf_a), (TextPair{std::nullopt, std::nullopt}));

  // Up, but the peer is not there yet: no handshake, no details.
  auto [early, early_error] = get_interface_details(env, wg, if_a_);
  EXPECT_FALSE(early);
  EXPECT_EQ(early_error, tail);

  bring_up_peer(conf_b);
  // Polls for the handshake: 80 attempts a quarter second apart.
  auto [details, error] = get_interface_details(env, wg, if_a_, 79, 0.25);
  ASSERT_TRUE(details) << error.value_or("");
  EXPECT_EQ(details->at("interface"), if_a_);
  EXPECT_EQ(details->at("public_key"), keys_a_.pub);
  EXPECT_EQ(details->at("listening_port"), "51820");
  const Record& peer = details->at("peers").at(keys_b_.pub);
  EXPECT_EQ(peer.at("public_key"), keys_b_.pub);
  EXPECT_EQ(peer.at("endpoint"), "10.213.0.2");
  EXPECT_EQ(peer.at("allowed_ips"), "10.214.0.2/32");
  EXPECT_TRUE(peer.contains("latest_handshake"));
  EXPECT_EQ(details->at("peers").size(), 1u);

  TextPair down = wg_quick_down(env, if_a_, conf_a);
  EXPECT_TRUE(down.first.has_value());
  EXPECT_EQ(down.second, std::nullopt);
  EXPECT_TRUE(is_interface_down(env, if_a_));
  EXPECT_EQ(wg_quick_down(env, if_a_, conf_a), (TextPair{std::nullopt, std::nullopt}));
  if (!kernel_) {
    EXPECT_TRUE(wait_until(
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
  TextPair up = wg_quick_up(env, if_a_, std::nullopt);
  ASSERT_TRUE(up.second.has_value());
  EXPECT_THAT(*up.second, ::testing::HasSubstr(if_a_ + ".conf"));
  EXPECT_TRUE(is_interface_down(env, if_a_));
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
