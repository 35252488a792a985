// The WireGuard state read from the interface itself: the userspace
// control socket's answer, the text `wg show` prints for a state, and a
// stand-in control socket served from a temporary folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/temp_dir.h"
#include "support/uapi_stand_in.h"
#include "wireguard/device.h"
#include "wireguard/wireguard.h"

namespace kestrel::wireguard {
namespace {

using ::testing::ElementsAre;
using kestrel::testing::TempDir;

// RFC 7748's first X25519 key pair, and two keys of repeated bytes.
const std::string kPrivateHex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const std::string kPublicBase64 = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
// The byte 0x02 repeated 32 times, which the answer below writes as 64 hex digits.
const std::string kTwos = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
// The same key as kThrees in the other notation, so the two have to change together.
const std::string kThreesHex = "0303030303030303030303030303030303030303030303030303030303030303";
const std::string kThrees = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";

// A complete answer as the control socket gives it: the interface's own lines, then the peers,
// each begun by a public_key line that the following lines belong to, then errno and an empty
// line. The peers differ on purpose. The first has a zero preshared key, traffic, a keepalive and
// two allowed addresses. The second has a real preshared key, an IPv6 endpoint, the later
// handshake and none of the rest.
std::string two_peer_answer() {
  return "private_key=" + kPrivateHex + "\nlisten_port=51820\nfwmark=0\n" +
         "public_key=0202020202020202020202020202020202020202020202020202020202020202\n"
         "preshared_key=0000000000000000000000000000000000000000000000000000000000000000\n"
         "protocol_version=1\nendpoint=203.0.113.9:51820\nlast_handshake_time_sec=1700000000\n"
         "last_handshake_time_nsec=5\ntx_bytes=3482\nrx_bytes=1229\npersistent_keepalive_interval=25\n"
         "allowed_ip=100.64.0.0/24\nallowed_ip=fd00::/64\n"
         "public_key=" + kThreesHex + "\npreshared_key=" + kThreesHex + "\nendpoint=[fd00::9]:51821\n"
         "last_handshake_time_sec=1700000100\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
         "persistent_keepalive_interval=0\nerrno=0\n\n";
}

TEST(UapiAnswer, DeviceAndPeers) {
  DeviceRead read = parse_uapi_answer("wg0", two_peer_answer());
  ASSERT_TRUE(read.device) << read.error;
  const DeviceState& d = *read.device;
  EXPECT_EQ(d.name, "wg0");
  EXPECT_TRUE(d.private_key);
  EXPECT_EQ(d.listen_port, 51820);
  EXPECT_EQ(d.fwmark, 0u);
  ASSERT_EQ(d.peers.size(), 2u);
  EXPECT_EQ(d.peers[0].public_key, kTwos);
  EXPECT_FALSE(d.peers[0].preshared_key) << "a key of zeros is none";
  EXPECT_EQ(d.peers[0].endpoint, "203.0.113.9:51820");
  // Whole seconds only: the 5 nanoseconds in the answer do not show.
  EXPECT_EQ(d.peers[0].last_handshake, 1700000000);
  // The answer gives tx before rx, and the amounts differ, so a swap of the two would show here.
  EXPECT_EQ(d.peers[0].rx_bytes, 1229u);
  EXPECT_EQ(d.peers[0].tx_bytes, 3482u);
  EXPECT_EQ(d.peers[0].persistent_keepalive, 25);
  EXPECT_THAT(d.peers[0].allowed_ips, ElementsAre("100.64.0.0/24", "fd00::/64"));
  EXPECT_EQ(d.peers[1].public_key, kThrees);
  EXPECT_TRUE(d.peers[1].preshared_key);
  EXPECT_EQ(d.peers[1].endpoint, "[fd00::9]:51821");
  // The second public_key line must begin an empty peer, or the first peer's two addresses would
  // turn up here.
  EXPECT_TRUE(d.peers[1].allowed_ips.empty());
}

TEST(UapiAnswer, TheInterfacesOwnPublicKeyFromItsPrivateKey) {
  DeviceRead read = parse_uapi_answer("wg0", "private_key=" + kPrivateHex + "\nerrno=0\n\n");
  ASSERT_TRUE(read.device) << read.error;
  // Derived by the system's crypto library where it can be loaded.
  if (read.device->public_key.empty()) GTEST_SKIP() << "no crypto library to derive the public key";
  EXPECT_EQ(read.device->public_key, kPublicBase64);
}

TEST(UapiAnswer, ErrorsAndDamage) {
  struct Case {
    std::string label;
    std::string answer;
    std::string error;  // "" when the answer is read
  };
  // An answer counts as complete only with its errno line, so one cut off before it is refused
  // even if its other lines are well formed. A nonzero errno becomes the system's text for that
  // number, and damage of any of these kinds is reported as a protocol error.
  const std::vector<Case> cases = {
      {"the implementation's error", "errno=19\n\n", "Unable to access interface: No such device"},
      {"an interface without key or peer", "listen_port=0\nerrno=0\n\n", ""},
      {"no errno line", "listen_port=1\n\n", "Unable to access interface: Protocol error"},
      {"a line without =", "listen_port\nerrno=0\n\n", "Unable to access interface: Protocol error"},
      {"a peer key that is no key", "public_key=zz\nerrno=0\n\n", "Unable to access interface: Protocol error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DeviceRead read = parse_uapi_answer("wg0", c.answer);
    // Exactly one side is filled: a device with an empty error, or an error without a device.
    EXPECT_EQ(read.device.has_value(), c.error.empty());
    EXPECT_EQ(read.error, c.error);
  }
}

// The text `wg show` prints, which the rest of the program parses.
TEST(ShowText, AsTheToolPrintsIt) {
  DeviceState d = *parse_uapi_answer("wg0", two_peer_answer()).device;
  // Set by hand so that the expected text does not depend on whether a crypto library could derive
  // the key.
  d.public_key = kPublicBase64;
  // Fixes the clock for the ages: 1700000170 less 1700000100 is 70 seconds, or 1 minute, 10
  // seconds, and less 1700000000 it is 170, or 2 minutes, 50 seconds.
  d.read_at = 1700000170;
  // The peer with the latest handshake comes first, although it is second in the answer. Its zero
  // traffic and zero keepalive print no line, while missing addresses print (none). Amounts are
  // divided by 1024: 1229 bytes give 1.20 KiB and 3482 give 3.40 KiB.
  EXPECT_EQ(show_text(d),
            "interface: wg0\n"
            "  public key: " + kPublicBase64 + "\n"
            "  private key: (hidden)\n"
            "  listening port: 51820\n"
            "\n"
            "peer: " + kThrees + "\n"
            "  preshared key: (hidden)\n"
            "  endpoint: [fd00::9]:51821\n"
            "  allowed ips: (none)\n"
            "  latest handshake: 1 minute, 10 seconds ago\n"
            "\n"
            "peer: " + kTwos + "\n"
            "  endpoint: 203.0.113.9:51820\n"
            "  allowed ips: 100.64.0.0/24, fd00::/64\n"
            "  latest handshake: 2 minutes, 50 seconds ago\n"
            "  transfer: 1.20 KiB received, 3.40 KiB sent\n"
            "  persistent keepalive: every 25 seconds\n");
  EXPECT_EQ(latest_peer(d)->public_key, kThrees);
  // What the program reads back from it.
  Details details = parse_show_output(show_text(d));
  EXPECT_EQ(details["listening_port"], "51820");
  EXPECT_EQ(details["peers"][kTwos]["endpoint"], "203.0.113.9");
  EXPECT_EQ(details["peers"][kTwos]["latest_handshake"], "2 minutes, 50 seconds ago");
}

TEST(ShowText, AgesAndAmounts) {
  // Units that are zero are left out, a count of 1 takes the singular, and a year is 365 days, so
  // 367 days read as 1 year, 2 days.
  const std::vector<std::pair<long long, std::string>> ages = {
      {0, "Now"},
      {1, "1 second"},
      {60, "1 minute"},
      {3600 + 120 + 1, "1 hour, 2 minutes, 1 second"},
      {2 * 86400, "2 days"},
      {365 * 86400 + 2 * 86400, "1 year, 2 days"},
  };
  for (const auto& [seconds, text] : ages) EXPECT_EQ(duration_text(seconds), text) << seconds;
  // The unit changes at exactly 1024, and 1023 is still plain bytes. The ull suffix is needed
  // because shifts such as 3 << 30 do not fit an int.
  const std::vector<std::pair<uint64_t, std::string>> amounts = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.00 KiB"}, {1536, "1.50 KiB"},
      {5ull << 20, "5.00 MiB"}, {3ull << 30, "3.00 GiB"}, {7ull << 40, "7.00 TiB"},
  };
  for (const auto& [bytes, text] : amounts) EXPECT_EQ(bytes_text(bytes), text) << bytes;
}

// Fields left at their defaults print nothing, so a bare interface is one line. A peer always gets
// its allowed ips line, even when it has no addresses.
TEST(ShowText, NoHandshakeNoTransferNoPeers) {
  DeviceState d;
  d.name = "wg5";
  EXPECT_EQ(show_text(d), "interface: wg5\n");
  PeerState peer;
  peer.public_key = kTwos;
  d.peers.push_back(peer);
  EXPECT_EQ(show_text(d), "interface: wg5\n\npeer: " + kTwos + "\n  allowed ips: (none)\n");
  // A peer that never had a handshake is still returned, with 0 as its time.
  EXPECT_EQ(latest_peer(d)->last_handshake, 0);
}

TEST(UserspaceSocket, ReadsThroughTheControlSocket) {
  TempDir dir;
  std::optional<DeviceRead> read;
  {
    testing::UapiStandIn socket(dir.path() + "/wgt0.sock", [] { return two_peer_answer(); });
    // The outer optional tells whether a userspace interface of that name answers at all, and the
    // DeviceRead inside tells how the reading went. The name comes from the socket's file name,
    // without .sock.
    read = read_uapi(dir.path(), "wgt0");
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->device) << read->error;
    EXPECT_EQ(read->device->peers.size(), 2u);
    EXPECT_EQ(read->device->name, "wgt0");
  }
  // A socket file nobody serves any more, or none at all: no userspace
  // interface of that name.
  {
    // Closing a bound socket leaves its file in the folder, which is how an ended process leaves
    // one behind.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated even if it
    // had to be cut.
    std::strncpy(address.sun_path, (dir.path() + "/wgt2.sock").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // bound, never listening: connections are refused
  }
  EXPECT_FALSE(read_uapi(dir.path(), "wgt2").has_value());
  EXPECT_FALSE(read_uapi(dir.path(), "wgt1").has_value());
}

TEST(UserspaceSocket, ListsTheSocketsOnly) {
  TempDir dir;
  testing::UapiStandIn a(dir.path() + "/wga.sock", [] { return std::string("errno=0\n\n"); });
  testing::UapiStandIn b(dir.path() + "/wgb.sock", [] { return std::string("errno=0\n\n"); });
  // Has the right ending but is a regular file, so the listing has to look at the file type as
  // well as the name.
  dir.write("wgc.sock", "not a socket");
  dir.write("wgd.name", "wgd");
  std::vector<std::string> names = uapi_interfaces(dir.path());
  // A folder is listed in no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("wga", "wgb"));
  EXPECT_TRUE(uapi_interfaces(dir.path() + "/missing").empty());
}

// A key is exactly 64 hex digits for 32 bytes: "03" is too short, and 64 times g has the right
// length but no valid digit.
TEST(Keys, HexAndBase64) {
  uint8_t key[32];
  ASSERT_TRUE(key_from_hex(kThreesHex, key));
  EXPECT_EQ(key_base64(key), kThrees);
  EXPECT_FALSE(key_from_hex("03", key));
  EXPECT_FALSE(key_from_hex(std::string(64, 'g'), key));
}

}  // namespace
}  // namespace kestrel::wireguard
