// The resolv.conf side of the DNS manager for real: a network namespace
// whose /etc/netns/<ns>/resolv.conf "ip netns exec" bind-mounts over
// /etc/resolv.conf, a veth pair in it standing for the tunnels, and a driver
// program taking the DNS steps inside with the real paths (on a /tmp of its
// own, so no other run's registry is shared).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "files/text.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"

namespace kestrel::net {
namespace {

namespace fs = std::filesystem;
using kestrel::testing::ProgramResult;
using kestrel::testing::read_file;
using kestrel::testing::run_program;

const char* const kOriginal = "# resolver of the namespace\nnameserver 192.0.2.53\nsearch example.test\noptions ndots:2\n";

ProgramResult sh(const std::string& line) { return run_program({"sh", "-c", line}); }

// The blocks the driver's "show" steps printed.
std::vector<std::string> shown(const std::string& out) {
  std::vector<std::string> blocks;
  const std::string begin = "----- resolv.conf -----\n", end = "----- end -----\n";
  for (size_t at = out.find(begin); at != std::string::npos; at = out.find(begin, at)) {
    at += begin.size();
    size_t stop = out.find(end, at);
    if (stop == std::string::npos) break;
    blocks.push_back(out.substr(at, stop - at));
    at = stop;
  }
  return blocks;
}

class DnsNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (sh("command -v resolvectl").status == 0) {
      GTEST_SKIP() << "this host has resolvectl: the driver would change the host's resolver, not the namespace's";
    }
    static std::atomic<int> counter{0};
    const std::string id = std::to_string(::getpid()) + std::to_string(counter++ % 10);
    ns_ = "kdns" + id;
    tun_a_ = "kda" + id;
    tun_b_ = "kdb" + id;
    folder_ = "/etc/netns/" + ns_;
    ProgramResult add = sh("ip netns add " + ns_);
    if (add.status != 0) GTEST_SKIP() << "ip netns is not available: " << add.err;
    created_ = true;
    fs::create_directories(folder_);
    resolv_conf_ = folder_ + "/resolv.conf";
    std::ofstream(resolv_conf_) << kOriginal;
    ASSERT_EQ(sh("ip link add " + tun_a_ + " netns " + ns_ + " type veth peer name " + tun_b_ + " netns " + ns_ +
                 " && ip -n " + ns_ + " link set " + tun_a_ + " up && ip -n " + ns_ + " link set " + tun_b_ + " up")
                  .status,
              0);
    struct stat st;
    ASSERT_EQ(::stat(resolv_conf_.c_str(), &st), 0);
    inode_ = st.st_ino;
  }

  void TearDown() override {
    if (created_) sh("ip netns del " + ns_);
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }

  // Runs the driver's steps in the namespace; returns the shown blocks.
  std::vector<std::string> drive(const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_, testing::dns_driver_program(), "--private-tmp"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    ProgramResult r = run_program(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return shown(r.out);
  }

  void expect_untouched() {
    EXPECT_EQ(read_file(resolv_conf_), kOriginal);
    struct stat st;
    ASSERT_EQ(::stat(resolv_conf_.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode_);
  }

  std::string ns_, tun_a_, tun_b_, folder_, resolv_conf_;
  ino_t inode_ = 0;
  bool created_ = false;
};

TEST_F(DnsNamespace, StrictThenRestored) {
  std::vector<std::string> blocks =
      drive({"add", tun_a_, "10.0.0.2, fd00::53", "strict", "show", "remove", tun_a_, "10.0.0.2, fd00::53", "strict",
             "show"});
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], "# Managed by kestrel for " + tun_a_ +
                           " (strict DNS: 10.0.0.2 fd00::53)\nnameserver 10.0.0.2\nnameserver fd00::53\n"
                           "# resolver of the namespace\nsearch example.test\noptions ndots:2\n");
  EXPECT_EQ(blocks[1], kOriginal);
  expect_untouched();
}

TEST_F(DnsNamespace, TwoSplitTunnels) {
  std::vector<std::string> blocks =
      drive({"add", tun_a_, "10.0.0.2", "split", "add", tun_b_, "10.1.0.2", "split", "show", "remove", tun_a_,
             "10.0.0.2", "split", "show", "remove", tun_b_, "10.1.0.2", "split", "show"});
  ASSERT_EQ(blocks.size(), 3u);
  const std::string block_a = "# Managed by kestrel for " + tun_a_ + " (split DNS: 10.0.0.2)\nnameserver 10.0.0.2\n";
  const std::string block_b = "# Managed by kestrel for " + tun_b_ + " (split DNS: 10.1.0.2)\nnameserver 10.1.0.2\n";
  // Each tunnel has its own block; the first to leave takes only its own.
  EXPECT_EQ(blocks[0], block_a + block_b + kOriginal);
  EXPECT_EQ(blocks[1], block_b + kOriginal);
  EXPECT_EQ(blocks[2], kOriginal);
  expect_untouched();
}

// An administrator's line added while the tunnel was up stays.
TEST_F(DnsNamespace, ChangeMadeMeanwhileIsKept) {
  std::vector<std::string> blocks = drive(
      {"add", tun_a_, "10.0.0.2", "split", "append", "options rotate", "remove", tun_a_, "10.0.0.2", "split", "show"});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], std::string(kOriginal) + "options rotate\n");
  EXPECT_EQ(read_file(resolv_conf_), std::string(kOriginal) + "options rotate\n");
}

}  // namespace
}  // namespace kestrel::net
