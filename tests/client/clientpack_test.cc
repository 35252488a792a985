/*
 * Checks how clientpack text becomes a set of properties and how those are then validated,
 * converted and read. Text is first parsed line by line into a record, which is wrapped in Props.
 * Validation then returns messages grouped by connection type and rewrites the properties in place
 * with defaults and typed values. The accessor tests start from properties in that converted form.
 * Validation can also change the controller timeout of the whole process, so the tests that
 * validate hold a guard that puts it back.
 */
#include "client/clientpack.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <system_error>

#include "client/timeouts.h"
#include "config/lib_config.h"
#include "files/text.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "client/test_keys.h"

namespace kestrel::client {
namespace {

using test_keys::PRIVATE_KEY;
using test_keys::PSK;
using test_keys::PUBLIC_KEY;

// Restores the process-wide controller timeout after a test changes it.
struct TimeoutGuard {
  // Read when the guard is created, so the guard must be declared before anything that validates a
  // pack or sets the timeout. The destructor also runs when an ASSERT leaves the test early.
  int saved = controller_timeout();
  ~TimeoutGuard() { set_controller_timeout(saved); }
};

std::vector<std::string> lines_of(const std::string& content) { return text::split(content, "\n"); }

// A valid clientpack: the WireGuard essentials and an endpoint, no properties.
std::string base_pack(const std::string& interface_extra = "", const std::string& peer_extra = "") {
  // Extra lines follow the standard ones of their section. Since a later line wins for keys such
  // as Address, Endpoint and AllowedIPs, a test replaces a standard value by passing the same key
  // again.
  return "[Interface]\nPrivateKey = " + PRIVATE_KEY + "\nAddress = 100.64.0.2/32\n" + interface_extra +
         "[Peer]\nPublicKey = " + PUBLIC_KEY + "\nAllowedIPs = 10.0.0.0/8\nEndpoint = 192.0.2.1:51820\n" +
         peer_extra;
}

Props validated(const std::string& pack, const std::string& type, Record& result, testing::LogCapture* log = nullptr) {
  Record data = parse_clientpack_lines(lines_of(pack));
  // The type cannot come from the clientpack text, because parsing drops that key, so it is added
  // between parsing and validation.
  data["type"] = type;
  Props props(data);
  // Validation changes props in place. The messages go out through result and the converted
  // properties are returned, so a test can look at either.
  result = validate_clientpack(props, log ? log->logger : nullptr);
  return props;
}

// ---------------------------------------------------------------- reading

struct ParseCase {
  const char* name;
  std::string content;
  std::vector<std::pair<std::string, Record>> expected;
  // Keys that must not exist at all, which is stricter than having an empty or null value.
  std::vector<std::string> absent;
};

TEST(ParseClientpack, LineRules) {
  const ParseCase cases[] = {
      {"dns in interface wins over commented dns after peer",
       "[Interface]\nDNS = 10.0.0.53\n[Peer]\n#DNS = 1.1.1.1\n", {{"DNS", "10.0.0.53"}}, {}},
      {"commented dns before dns line wins", "#DNS = 1.1.1.1\nDNS = 10.0.0.53\n", {{"DNS", "1.1.1.1"}}, {}},
      {"peer section closes the dns window", "[Interface]\n[Peer]\nDNS = 10.0.0.53\n", {}, {"DNS"}},
      {"policy marker closes the dns window", "# BEGIN POLICY INSERT\n#DNS = 10.0.0.53\n", {}, {"DNS"}},
      {"peer text inside a key-value line keeps the window open", "#Note = [Peer]\nDNS = 10.0.0.53\n",
       {{"DNS", "10.0.0.53"}, {"Note", "[Peer]"}}, {}},
      {"leading hashes of the dns value are dropped", "DNS = ##10.0.0.53\n", {{"DNS", "10.0.0.53"}}, {}},
      {"keys starting with DNS never stored under their own name", "DNSServers = 1.1.1.1\n#DNSx = 2\n",
       {{"DNS", "1.1.1.1"}}, {"DNSServers", "DNSx", "#DNSx"}},
      {"commented endpoint and mtu are ignored", "#Endpoint = 192.0.2.9:51820\n#MTU = 1400\nEndpoint = 192.0.2.1:1\n",
       {{"Endpoint", "192.0.2.1:1"}}, {"MTU", "#Endpoint", "#MTU"}},
      {"plain mtu is stored", "MTU = 1420\n", {{"MTU", "1420"}}, {}},
      {"base64 value keeps its trailing equals", "PrivateKey = " + PRIVATE_KEY + "\n",
       {{"PrivateKey", PRIVATE_KEY}}, {}},
      {"split at the first equals", "#Secret = a=b=\n", {{"Secret", "a=b="}}, {}},
      {"one leading hash dropped", "##Foo = x\n#Bar=y\n", {{"#Foo", "x"}, {"Bar", "y"}}, {"Foo"}},
      {"later line wins across sections", "[Interface]\nListenPort = 1\n[Peer]\n#ListenPort = 2\n",
       {{"ListenPort", "2"}}, {}},
      {"blanks around key and value removed", "  #ControllerVIP   =   10.1.0.1  \r\n",
       {{"ControllerVIP", "10.1.0.1"}}, {}},
      {"address keeps first element with prefix",
       "Address = 10.0.0.2/32, fd00::2/128\n", {{"Address", "10.0.0.2"}, {"ClientpackId", "10_0_0_2"}}, {}},
      {"address element without prefix is skipped", "Address = 10.0.0.2, 10.0.0.3/24\n",
       {{"Address", "10.0.0.3"}, {"ClientpackId", "10_0_0_3"}}, {}},
      {"ipv6 address", "Address = fd00::2/128\n", {{"Address", "fd00::2"}, {"ClientpackId", "fd00::2"}}, {}},
      {"address without any prefix leaves no address", "Address = 10.0.0.2\n", {}, {"Address", "ClientpackId"}},
      {"runtime keys cannot be set by the clientpack",
       "#wg_cp_file = /etc/shadow\n#wg_conf_file = /etc/passwd\n#interface = eth0\n#type = wg-native\n#name = x\n"
       "#state_file = /x\n#routes_file = /y\n",
       {}, {"wg_cp_file", "wg_conf_file", "interface", "type", "name", "state_file", "routes_file"}},
      {"login state starts empty", "#token = abc\n#ConnectionStatus = up\n",
       {{"openid", ""}, {"token", ""}, {"refresh_token", ""}, {"ConnectionStatus", ""}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record props = parse_clientpack_lines(lines_of(c.content));
    for (const auto& [key, value] : c.expected) {
      // A missing key ends the test here, before its value is read.
      ASSERT_TRUE(props.contains(key)) << key;
      EXPECT_EQ(props[key], value) << key;
    }
    for (const auto& key : c.absent) EXPECT_FALSE(props.contains(key)) << key;
    // Parsing bare lines never sets the file path, whatever the text says. Only parsing from a
    // path does, as the next test shows.
    EXPECT_FALSE(props.contains("wg_cp_file"));
  }
}

TEST(ParseClientpack, FromPathSetsFileAndInterface) {
  testing::TempDir dir;
  struct Case {
    const char* file;
    // The interface is the file name up to its first dot, so wg.prod.conf gives wg and not
    // wg.prod. A name without a dot is used whole.
    const char* interface;
  } cases[] = {{"wg2.conf", "wg2"}, {"wg.prod.conf", "wg"}, {"tunnel", "tunnel"}};
  for (const auto& c : cases) {
    std::string path = dir.write(c.file, base_pack());
    Record props = parse_clientpack(path);
    EXPECT_EQ(props["wg_cp_file"], path);
    EXPECT_EQ(props["interface"], c.interface);
    EXPECT_EQ(props["PublicKey"], PUBLIC_KEY);
  }
}

TEST(ParseClientpack, MissingFileFails) {
  testing::TempDir dir;
  // A file that cannot be read is an exception, not an empty set of properties that would fail
  // later in validation.
  EXPECT_THROW(parse_clientpack(dir.file("absent.conf")), std::system_error);
}

TEST(BuildClientProps, CompletesFromConnectionData) {
  testing::TempDir dir;
  std::string path = dir.write("wg0.conf", base_pack());
  struct Case {
    // What is stored about the connection. A type that is missing or empty becomes wg-tarnwick,
    // while one that is set is kept.
    Record conn_data;
    Record state_file;
    Record routes_file;
    std::string type;
  } cases[] = {
      {{{"name", "office"}}, nullptr, nullptr, "wg-tarnwick"},
      {{{"name", "office"}, {"type", ""}}, nullptr, nullptr, "wg-tarnwick"},
      {{{"name", "office"}, {"type", "wg-native"}, {"state_file", "/d/connection.office"}, {"routes_file", "/d/r"}},
       "/d/connection.office", "/d/r", "wg-native"},
  };
  for (const auto& c : cases) {
    Props props = build_client_props(path, c.conn_data);
    EXPECT_EQ(props.get("name"), "office");
    // At this stage the configuration path and the clientpack path are both the file that was
    // read.
    EXPECT_EQ(props.get("wg_conf_file"), path);
    EXPECT_EQ(props.get("wg_cp_file"), path);
    EXPECT_EQ(props.get("interface"), "wg0");
    EXPECT_EQ(props.get("state_file"), c.state_file);
    // The key must be present even where its value is null, as in the first two cases.
    EXPECT_TRUE(props.contains("state_file"));
    EXPECT_EQ(props.get("routes_file"), c.routes_file);
    EXPECT_EQ(props.get("type"), c.type);
  }
}

// ---------------------------------------------------------------- validation

struct ValidationCase {
  const char* name;
  std::string pack;
  std::string type;
  // Messages expected under "wg-native". An empty list means that the result must not have that
  // key.
  std::vector<std::string> native;
  // Messages expected under "wg-tarnwick", with the same meaning for an empty list.
  std::vector<std::string> tarnwick;
};

TEST(ValidateClientpack, Messages) {
  TimeoutGuard guard;
  // The peer half of a valid pack, for cases that leave out or spoil a line of the interface half.
  // Section headings are not needed for these keys, so several cases omit them.
  const std::string peer_lines = "[Peer]\nPublicKey = " + PUBLIC_KEY + "\nAllowedIPs = 10.0.0.0/8\nEndpoint = 192.0.2.1:51820\n";
  const ValidationCase cases[] = {
      {"valid clientpack", base_pack(), "wg-tarnwick", {}, {}},
      {"no address", "PrivateKey = " + PRIVATE_KEY + "\n" + peer_lines, "wg-tarnwick",
       {"Address must be specified and be a network cidr in conf file"}, {}},
      {"address without prefix", "Address = 100.64.0.2\nPrivateKey = " + PRIVATE_KEY + "\n" + peer_lines,
       "wg-tarnwick", {"Address must be specified and be a network cidr in conf file"}, {}},
      {"address that is not an ip", "Address = 100.64.0.2;reboot/32\nPrivateKey = " + PRIVATE_KEY + "\n" + peer_lines,
       "wg-tarnwick", {"Address must be specified and be a network cidr in conf file"}, {}},
      {"no private key", "Address = 100.64.0.2/32\n" + peer_lines, "wg-native",
       {"PrivateKey must be specified in conf file"}, {}},
      {"no public key", "Address = 100.64.0.2/32\nPrivateKey = k\nAllowedIPs = 10.0.0.0/8\nEndpoint = 192.0.2.1:1\n",
       "wg-tarnwick", {"PublicKey must be specified in conf file"}, {}},
      {"public key that is not a key",
       "Address = 100.64.0.2/32\nPrivateKey = k\nPublicKey = abc; reboot\nAllowedIPs = 10.0.0.0/8\nEndpoint = h:1\n",
       "wg-tarnwick", {"PublicKey must be a base64 WireGuard key (32 bytes) in conf file"}, {}},
      {"public key of 31 bytes",
       "Address = 100.64.0.2/32\nPrivateKey = k\nPublicKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==\n"
       "AllowedIPs = 10.0.0.0/8\nEndpoint = h:1\n",
       "wg-tarnwick", {"PublicKey must be a base64 WireGuard key (32 bytes) in conf file"}, {}},
      {"no allowed ips",
       "Address = 100.64.0.2/32\nPrivateKey = k\nPublicKey = " + PUBLIC_KEY + "\nEndpoint = 192.0.2.1:1\n",
       "wg-tarnwick", {"AllowedIPs must be specified and be a network cidr in conf file"}, {}},
      {"allowed ips elements as written", base_pack("", "AllowedIPs = 10.0.0.0/8, 10.0.0.0/33,010.1.0.0/16, fd00::/64\n"),
       "wg-tarnwick",
       {"AllowedIPs must be specified in a network cidr format:  10.0.0.0/33",
        "AllowedIPs must be specified in a network cidr format: 010.1.0.0/16"},
       {}},
      {"allowed ips with a command", base_pack("", "AllowedIPs = 10.0.0.0/8;reboot, fd00::/64;reboot\n"),
       "wg-tarnwick",
       {"AllowedIPs must be specified in a network cidr format: 10.0.0.0/8;reboot",
        "AllowedIPs must be specified in a network cidr format:  fd00::/64;reboot"},
       {}},
      {"allowed ips with trailing comma", base_pack("", "AllowedIPs = 10.0.0.0/8,\n"), "wg-tarnwick",
       {"AllowedIPs must be specified in a network cidr format: "}, {}},
      {"save config true with tarnwick", base_pack("SaveConfig = true\n"), "wg-tarnwick", {},
       {"SaveConfig=true is not supported for tarnwick wireguard connection type. Please use native connection type "
        "to set SaveConfig=true"}},
      {"save config true with native", base_pack("SaveConfig = true\n"), "wg-native", {}, {}},
      {"save config yes", base_pack("SaveConfig = yes\n"), "wg-tarnwick", {}, {}},
      {"tunnel all traffic yes", base_pack("#TunnelAllTraffic = yes\n"), "wg-tarnwick", {},
       {"TunnelAllTraffic misconfigured, must be True or False"}},
      {"tunnel all traffic yes in native run", base_pack("#TunnelAllTraffic = yes\n"), "wg-native", {},
       {"TunnelAllTraffic misconfigured, must be True or False"}},
      {"route polling other text", base_pack("#RoutePolling = sometimes\n"), "wg-tarnwick", {},
       {"RoutePolling misconfigured, must be True or False"}},
      {"route polling v1", base_pack("#RoutePolling = V1_RoutePolling\n"), "wg-tarnwick", {}, {}},
      {"route polling interval abc is no error", base_pack("#RoutePollingInterval = abc\n"), "wg-tarnwick", {}, {}},
      {"handshake unit only", base_pack("#HandshakeTimeout = m\n"), "wg-tarnwick", {},
       {"HandshakeTimeout misconfigured, must be integer ending with 's, m, or h'"}},
      {"handshake 90x", base_pack("#HandshakeTimeout = 90x\n"), "wg-tarnwick", {},
       {"HandshakeTimeout misconfigured, must be integer ending with 's, m, or h'"}},
      {"local routes", base_pack("#LocalRoutes = 192.168.1.0/24, 10.1.2.3/40, fd00::/64, host\n"), "wg-tarnwick", {},
       {"Local route not in CIDR format:  10.1.2.3/40", "Local route not in CIDR format:  host"}},
      // A local route beside the host's default route would take its place.
      {"local routes covering the default route",
       base_pack("#LocalRoutes = 0.0.0.0/0, 10.0.0.0/8, ::/0, 10.9.9.9/0, 0.0.0.0/1\n"), "wg-tarnwick", {},
       {"Local route covers the default route: 0.0.0.0/0", "Local route covers the default route:  ::/0",
        "Local route covers the default route:  10.9.9.9/0"}},
      {"no endpoint",
       "Address = 100.64.0.2/32\nPrivateKey = k\nPublicKey = " + PUBLIC_KEY + "\nAllowedIPs = 10.0.0.0/8\n",
       "wg-tarnwick", {}, {"Endpoint must be specified in conf file"}},
      {"endpoint with bad port", base_pack("", "Endpoint = 192.0.2.1:99999\n"), "wg-tarnwick", {},
       {"Endpoint must be a host name or IP address followed by ':' and a port: 192.0.2.1:99999"}},
      {"endpoint with shell text", base_pack("", "Endpoint = $(reboot):51820\n"), "wg-tarnwick", {},
       {"Endpoint must be a host name or IP address followed by ':' and a port: $(reboot):51820"}},
      {"secondary endpoint that is no host", base_pack("#SecondaryEndpoints = 192.0.2.2, a b\n"), "wg-tarnwick", {},
       {"SecondaryEndpoints entry is not a host name or IP address: a b"}},
      {"callback host that is no host", base_pack("#OpenIdCallbackHost = login.example.com/x\n"), "wg-tarnwick", {},
       {"OpenIdCallbackHost must be a host name or IP address: login.example.com/x"}},
      {"vip that is no host", base_pack("#ControllerVIP = 10.1.0.1 extra.example\n"), "wg-tarnwick", {},
       {"ControllerVIP must be an IP address or host name: 10.1.0.1 extra.example"}},
      {"blanks anywhere in a network",
       base_pack("#LocalRoutes = 192.168.1.0 / 24,10.1.0.0/ 16\n", "AllowedIPs = 10.0.0.0 /8, fd00:: /64\n"),
       "wg-tarnwick", {}, {}},
      {"blanks do not join two networks", base_pack("", "AllowedIPs = 10.0.0.0/8 10.1.0.0/16\n"), "wg-tarnwick",
       {"AllowedIPs must be specified in a network cidr format: 10.0.0.0/8 10.1.0.0/16"}, {}},
      {"host names with underscores",
       base_pack("#SecondaryEndpoints = vpn_gw2.corp.example, 192.0.2.7\n#ControllerVIP = ctl_vip.corp.example\n"
                 "#OpenIdCallbackHost = login_cb.corp.example\n",
                 "Endpoint = vpn_gw.corp.example:51820\n"),
       "wg-tarnwick", {}, {}},
      {"host name beginning with a hyphen", base_pack("#ControllerVIP = -oops.example\n"), "wg-tarnwick", {},
       {"ControllerVIP must be an IP address or host name: -oops.example"}},
      {"api timeout invalid", base_pack("#APItimeout = soon\n"), "wg-tarnwick", {},
       {"APItimeout misconfigured, must be integer ending with 's, m, or h'"}},
      {"empty api timeout is ignored", base_pack("#APItimeout =\n"), "wg-tarnwick", {}, {}},
      {"everything missing", "", "wg-tarnwick",
       {"Address must be specified and be a network cidr in conf file", "PrivateKey must be specified in conf file",
        "PublicKey must be specified in conf file",
        "AllowedIPs must be specified and be a network cidr in conf file"},
       {"Endpoint must be specified in conf file"}},
  };
  // The whole result is compared, so an extra message fails a case just as a missing one does. The
  // order of messages within a group counts as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record result;
    validated(c.pack, c.type, result);
    // Starts as an empty object, because that and not null is what a valid pack returns.
    Record expected = Record::object();
    if (!c.native.empty()) expected["wg-native"] = c.native;
    if (!c.tarnwick.empty()) expected["wg-tarnwick"] = c.tarnwick;
    EXPECT_EQ(result, expected) << result.dump();
  }
}

struct NormalisedCase {
  const char* name;
  std::string pack;
  // Values after validation, compared with their types: 120 is a number and "90x" is text.
  std::vector<std::pair<std::string, Record>> expected;
  // Keys that validation must not leave in the properties.
  std::vector<std::string> absent;
};

TEST(ValidateClientpack, DefaultsAndConversions) {
  TimeoutGuard guard;
  const NormalisedCase cases[] = {
      {"defaults of a clientpack without properties", base_pack(),
       {{"Secret", ""},
        {"TunnelAllTraffic", false},
        {"RoutePolling", false},
        {"RoutePollingInterval", 30},
        {"HandshakeTimeout", 180},
        {"LocalRoutes", ""},
        {"SecondaryEndpoints", ""},
        {"OpenIdCallbackHost", ""},
        {"ControllerVIP", ""},
        {"NoVIPIncluded", true},
        {"overlay_ip", "100.64.0.2"},
        {"Endpoint", "192.0.2.1:51820"}},
       {"SaveConfig"}},
      {"dual-stack address", base_pack("Address = 10.0.0.2/32, fd00::2/128\n"),
       {{"Address", "10.0.0.2"}, {"ClientpackId", "10_0_0_2"}, {"overlay_ip", "10.0.0.2"}}, {}},
      {"ipv6 overlay address", base_pack("Address = fd00::2/128\n"), {{"overlay_ip", "fd00::2"}}, {}},
      {"bracketed endpoint", base_pack("", "Endpoint = [fd00::1]:51820\n"), {{"Endpoint", "fd00::1:51820"}}, {}},
      {"save config true", base_pack("SaveConfig = true\n"), {{"SaveConfig", true}}, {}},
      {"save config yes becomes null", base_pack("SaveConfig = yes\n"), {{"SaveConfig", nullptr}}, {}},
      {"booleans in any case", base_pack("#TunnelAllTraffic = TRUE\n#RoutePolling = False\n"),
       {{"TunnelAllTraffic", true}, {"RoutePolling", false}}, {}},
      {"misconfigured booleans keep their text", base_pack("#TunnelAllTraffic = yes\n#RoutePolling = on\n"),
       {{"TunnelAllTraffic", "yes"}, {"RoutePolling", "on"}}, {}},
      {"v1 route polling kept", base_pack("#RoutePolling = V1_RoutePolling\n"),
       {{"RoutePolling", "V1_RoutePolling"}}, {}},
      {"handshake 5 raised to minimum", base_pack("#HandshakeTimeout = 5\n"), {{"HandshakeTimeout", 10}}, {}},
      {"handshake 2m", base_pack("#HandshakeTimeout = 2m\n"), {{"HandshakeTimeout", 120}}, {}},
      {"handshake invalid text remains", base_pack("#HandshakeTimeout = 90x\n"), {{"HandshakeTimeout", "90x"}}, {}},
      {"polling 10s raised to minimum", base_pack("#RoutePollingInterval = 10s\n"), {{"RoutePollingInterval", 30}},
       {}},
      {"polling abc gives default", base_pack("#RoutePollingInterval = abc\n"), {{"RoutePollingInterval", 30}}, {}},
      {"polling 2m", base_pack("#RoutePollingInterval = 2m\n"), {{"RoutePollingInterval", 120}}, {}},
      {"secondary endpoints get the primary in front", base_pack("#SecondaryEndpoints = 10.0.0.10\n", "Endpoint = 10.0.0.1:51820\n"),
       {{"SecondaryEndpoints", "10.0.0.1, 10.0.0.10"}}, {}},
      {"secondary endpoints naming the primary stay", base_pack("#SecondaryEndpoints = 10.0.0.1, 10.0.0.2\n", "Endpoint = 10.0.0.1:51820\n"),
       {{"SecondaryEndpoints", "10.0.0.1, 10.0.0.2"}}, {}},
      {"empty secondary endpoints stay empty", base_pack("#SecondaryEndpoints =\n"), {{"SecondaryEndpoints", ""}}, {}},
      {"vip present", base_pack("#ControllerVIP = 10.1.0.1\n"),
       {{"ControllerVIP", "10.1.0.1"}, {"NoVIPIncluded", false}}, {}},
      {"api timeout stays text", base_pack("#APItimeout = 10s\n"), {{"APItimeout", "10s"}}, {}},
      {"overlay ip from a long dotted address", base_pack("Address = " + [] {
         // Makes 20000 groups of "1.", a text of 40000 characters. The search for the overlay
         // address must cope with that length and take just four groups, giving 1.1.1.1.
         std::string dotted;
         for (int i = 0; i < 20000; ++i) dotted += "1.";
         return dotted;
       }() + "/32\n"),
       {{"overlay_ip", "1.1.1.1"}}, {}},
      {"overlay ip after other text", base_pack("Address = x 10.0.0.7y, 10.0.0.8 z/32\n"), {{"overlay_ip", "10.0.0.8"}},
       {}},
      {"a group of four digits is no ipv4 address", base_pack("Address = 1234.1.1.1/32\n"), {}, {"overlay_ip"}},
      {"an address glued to a word is none", base_pack("Address = 10.0.0.1x/32\n"), {}, {"overlay_ip"}},
      {"ipv6 overlay ip takes at most four trailing digits", base_pack("Address = fd00:0:0::12345/64\n"),
       {{"overlay_ip", "fd00:0:0::1234"}}, {}},
      {"stale overlay ip from the clientpack is not kept", base_pack("#overlay_ip = 1.2.3.4\nAddress = zz/32\n"), {},
       {"overlay_ip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record result;
    Props props = validated(c.pack, "wg-tarnwick", result);
    // Taken after validation, so it holds the converted values and not the text of the pack.
    Record snap = props.snapshot();
    for (const auto& [key, value] : c.expected) {
      ASSERT_TRUE(snap.contains(key)) << key;
      EXPECT_EQ(snap[key], value) << key;
    }
    for (const auto& key : c.absent) EXPECT_FALSE(snap.contains(key)) << key;
  }
}

struct LogCase {
  const char* name;
  std::string pack;
  // Each entry is the level, a blank and the message.
  std::vector<std::string> expected;
};

TEST(ValidateClientpack, LogLines) {
  TimeoutGuard guard;
  // A key that is missing and a key that is present but empty have different messages, as
  // SecondaryEndpoints and OpenIdCallbackHost show in the first and third cases. Times are logged
  // in seconds after conversion, so 5m appears as 300 and 1m as 60. A raised value logs two lines,
  // the notice about the minimum and then the value in use. The peered endpoints are logged with
  // the primary already in front.
  const LogCase cases[] = {
      {"defaults", base_pack(),
       {"info Secret must be specified in conf file to use Meshgate Wireguard vpn connections",
        "info TunnelAllTraffic not configured, can be True or False, setting to 'False'",
        "info RoutePolling not configured, can be True or False, setting to 'False'",
        "info RoutePollingInterval not configured, setting to '30' seconds",
        "info HandshakeTimeout not configured, setting to '180'", "info No local routes specified in LocalRoutes",
        "info Secondary endpoints not configured, assuming None",
        "debug OpenIdCallbackHost not specified, will use default endpoint if needed",
        "info ControllerVIP not specified, controller port 8000 access required", "debug Config properties validated"}},
      {"configured values",
       base_pack("#Secret = s\n#TunnelAllTraffic = true\n#RoutePolling = FALSE\n#RoutePollingInterval = 5m\n"
                 "#HandshakeTimeout = 1m\n#SecondaryEndpoints = 192.0.2.2\n#OpenIdCallbackHost = login.example\n"
                 "#ControllerVIP = 10.1.0.1\n"),
       {"info TunnelAllTraffic configured to 'True'", "info RoutePolling configured to 'False'",
        "info RoutePollingInterval configured to '300' seconds", "info HandshakeTimeout configured to: '60'",
        "info Peered endpoints configured: 192.0.2.1, 192.0.2.2", "info OpenIdCallbackHost configured for OIDC: login.example",
        "info ControllerVIP: 10.1.0.1, controller port 8000 access not required"}},
      {"minimums and fallbacks",
       base_pack("#RoutePollingInterval = 10s\n#HandshakeTimeout = 5\n#SecondaryEndpoints =\n#OpenIdCallbackHost =\n"),
       {"info RoutePollingInterval less than minimum value. Using min: 30",
        "info RoutePollingInterval configured to '30' seconds",
        "info HandshakeTimeout less than minimum value. Using min: 10", "info HandshakeTimeout configured to: '10'",
        "info No secondary controller endpoints specified in SecondaryEndpoints",
        "debug OpenIdCallbackHost not configured"}},
      {"invalid polling interval", base_pack("#RoutePollingInterval = abc\n"),
       {"info RoutePollingInterval is not specified, using default: 30",
        "info RoutePollingInterval configured to '30' seconds"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    Record result;
    validated(c.pack, "wg-tarnwick", result, &log);
    // Only the listed lines are looked for, so other log lines neither fail a case nor need to be
    // listed.
    for (const auto& line : c.expected) EXPECT_TRUE(log.has(line)) << line << "\n" << log.out.str();
  }
}

TEST(ValidateClientpack, ApiTimeoutSetsProcessWideTimeout) {
  TimeoutGuard guard;
  // Gives the rows a known start, whatever earlier tests in this process left behind.
  set_controller_timeout(config::LibConfig::DEFAULT_CONNECT_TIMEOUT);
  struct Case {
    const char* line;
    int expected;
    bool warned;
  } cases[] = {{"#APItimeout = 10\n", 10, false}, {"#APItimeout = 2m\n", 120, false},
               {"#APItimeout = bad\n", 120, false}, {"", 120, false},
               {"#APItimeout = 5s\n", 5, false},
               // Zero would mean "no limit" to the HTTP library: every call of
               // the process could wait forever.
               {"#APItimeout = 0s\n", 1, true}, {"#APItimeout = 0\n", 1, true}, {"#APItimeout = 0m\n", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testing::LogCapture log;
    Record result;
    validated(base_pack(c.line), "wg-tarnwick", result, &log);
    if (c.warned) {
      EXPECT_EQ(result, Record::object()) << "a zero is no error";
    }
    EXPECT_EQ(controller_timeout(), c.expected);
    // The exact count matters: one warning when a zero is raised, and none for a value that is
    // usable, bad or missing.
    EXPECT_EQ(log.at("warning").size(), c.warned ? 1u : 0u) << log.text();
  }
  // Calls the setter directly, without validation, to show that the lower limit is kept by the
  // setter itself.
  set_controller_timeout(0);
  EXPECT_EQ(controller_timeout(), MIN_CONTROLLER_TIMEOUT) << "no caller can store a zero";
}

// SaveConfig = true is a tarnwick error only where the type says so.
TEST(ValidateClientpack, SaveConfigWithoutTypeIsNoTarnwickError) {
  TimeoutGuard guard;
  // Built without the validated helper, because that helper would add a type.
  Props props(parse_clientpack_lines(lines_of(base_pack("SaveConfig = true\n"))));
  EXPECT_EQ(validate_clientpack(props), Record::object());
  // The text is still converted to a boolean when there is no type, so only the error depends on
  // it.
  EXPECT_EQ(props.get("SaveConfig"), Record(true));
}

TEST(ValidateClientpack, SecretsNeverLogged) {
  TimeoutGuard guard;
  testing::TempDir dir;
  // Puts three kinds of secret in the pack: the private key from the standard lines, the API
  // secret and the preshared key.
  std::string path = dir.write("wg0.conf", base_pack("#Secret = api-token-value\n", "PresharedKey = " + PSK + "\n"));
  Props props = build_client_props(path, {{"name", "c"}});
  testing::LogCapture log;
  validate_clientpack(props, log.logger);
  // The log of validation and the printable form of the properties are searched together, so a
  // secret in either one fails the test.
  std::string logged = log.out.str() + props.to_log_text();
  for (const auto& secret : {PRIVATE_KEY, PSK, std::string("api-token-value")})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  // The printable form must parse as a record, and the hidden keys must still be in it, so a
  // reader can see that they were set.
  Record shown = Record::parse(props.to_log_text());
  for (const char* key : {"PrivateKey", "Secret", "PresharedKey"}) EXPECT_EQ(shown[key], "<hidden>") << key;
  // Hiding applies to the printed text only. The stored key has to stay whole for later use.
  EXPECT_EQ(props.get("PrivateKey"), PRIVATE_KEY);
}

// ---------------------------------------------------------------- helpers

TEST(CalcStringSeconds, TimeStrings) {
  struct Case {
    Record value;
    // The unit for a value without a suffix: "10" is 10 seconds with "s" and 600 with "m".
    std::string unit;
    // No value means that the input is not a time. This differs from "0", which gives a valid 0.
    std::optional<long long> expected;
  } cases[] = {
      {"5min", "s", 300},  {"2h", "s", 7200},       {"10", "s", 10},         {"10", "m", 600},
      {"30s", "s", 30},    {"0", "s", 0},           {"5M", "s", std::nullopt}, {"30S", "s", std::nullopt},
      {"", "s", std::nullopt},  {"m", "s", std::nullopt}, {"90x", "s", std::nullopt}, {" 30", "s", std::nullopt},
      {"30 ", "s", std::nullopt}, {"-5", "s", std::nullopt}, {"1h30m", "s", 3600}, {"007s", "s", 7},
      {"99999999999999999999", "s", std::nullopt}, {"9999999999999999h", "s", std::nullopt},
      {45, "s", 45},       {12.9, "s", 12},         {true, "s", std::nullopt}, {nullptr, "s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump() + " " + c.unit);
    EXPECT_EQ(calc_string_seconds(c.value, c.unit), c.expected);
  }
}

TEST(StringToBoolean, Values) {
  struct Case {
    Record value;
    // No value marks input that is neither true nor false, so a caller can tell a wrong setting
    // from false. Case is ignored, but blanks are not trimmed, and 1 is rejected both as text and
    // as a number.
    std::optional<bool> expected;
  } cases[] = {{"true", true},   {"TRUE", true},        {"False", false}, {"false", false},
               {true, true},     {false, false},        {"", std::nullopt}, {"yes", std::nullopt},
               {"1", std::nullopt}, {1, std::nullopt}, {" true", std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(string_to_boolean(c.value), c.expected);
  }
}

TEST(Accessors, PureFunctionsOfProps) {
  struct Case {
    // Properties as they are after validation, where a recognised boolean is no longer text. Text
    // left from a bad setting, such as "yes" for TunnelAllTraffic or "on" for RoutePolling, counts
    // as off.
    Record data;
    // Needs a real true: the text "True" in the last row does not count. The type plays no part,
    // so the wg-native row still gives true.
    bool no_vip;
    bool tunnel_all;
    // Compared as text in any case but without trimming, so "YES" counts and "yes " does not. It
    // is off for wg-native, yet on in the last row, which has no type at all.
    bool strict_dns;
    // On for a real true or the text V1_RoutePolling. Tunnelling all traffic turns it off, as the
    // third row shows, and so does wg-native.
    bool route_polling;
  } cases[] = {
      {{{"type", "wg-tarnwick"}}, false, false, false, false},
      {{{"type", "wg-tarnwick"}, {"NoVIPIncluded", true}, {"StrictDNS", "YES"}, {"RoutePolling", true}}, true,
       false, true, true},
      {{{"type", "wg-tarnwick"}, {"TunnelAllTraffic", true}, {"RoutePolling", true}, {"StrictDNS", "no"}}, false,
       true, false, false},
      {{{"type", "wg-tarnwick"}, {"RoutePolling", "V1_RoutePolling"}, {"StrictDNS", "yes "}}, false, false, false,
       true},
      {{{"type", "wg-tarnwick"}, {"TunnelAllTraffic", "yes"}, {"RoutePolling", "on"}}, false, false, false, false},
      {{{"type", "wg-native"}, {"TunnelAllTraffic", true}, {"StrictDNS", "yes"}, {"RoutePolling", true},
        {"NoVIPIncluded", true}},
       true, false, false, false},
      {{{"NoVIPIncluded", "True"}, {"StrictDNS", "Yes"}}, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    Props props(c.data);
    EXPECT_EQ(no_vip_included(props), c.no_vip);
    EXPECT_EQ(tunnel_all_traffic(props), c.tunnel_all);
    EXPECT_EQ(strict_dns_mode(props), c.strict_dns);
    EXPECT_EQ(do_route_polling(props), c.route_polling);
  }
}

TEST(Accessors, RoutePollingLogsTunnelAllTraffic) {
  testing::LogCapture log;
  Props props(Record{{"type", "wg-tarnwick"}, {"TunnelAllTraffic", true}, {"RoutePolling", true}});
  // Polling is enabled in the properties, so the false result comes from TunnelAllTraffic alone,
  // and the log line must give that as the reason.
  EXPECT_FALSE(do_route_polling(props, log.logger));
  EXPECT_TRUE(log.has("info TunnelAllTraffic True, no route polling required"));
}

TEST(Accessors, UpdateOpenidCallbackHost) {
  struct Case {
    Record data;
    // The given host is only a fallback. It fills a value that is missing or empty, as validation
    // leaves it when nothing is configured, and never replaces login.example.
    std::string expected;
  } cases[] = {{Record::object(), "gw.example"},
               {{{"OpenIdCallbackHost", ""}}, "gw.example"},
               {{{"OpenIdCallbackHost", "login.example"}}, "login.example"}};
  for (const auto& c : cases) {
    Props props(c.data);
    update_openid_callback_host(props, "gw.example");
    EXPECT_EQ(props.get("OpenIdCallbackHost"), c.expected);
  }
}

}  // namespace
}  // namespace kestrel::client
