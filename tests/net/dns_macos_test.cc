/*
 * Checks the macOS DNS code by comparing the exact commands and scutil scripts it issues on a
 * faked darwin host. A host test builds a DnsHost, sets up live interfaces and canned scutil
 * output, calls the add, remove or orphan-cleanup function, and compares recorded commands, log
 * lines and the registry file of active tunnels. Taking the recorded commands empties the list, so
 * a test sees just what ran since the last take. Expected scripts are literal text, so a change in
 * indentation or blank lines fails too.
 */
#include "net/dns_macos.h"

#include <gtest/gtest.h>

#include "net/dns.h"
#include "net/dns_fixture.h"

namespace kestrel::net {
namespace {

using dnstest::answer;
using dnstest::dns_props;
using dnstest::DnsHost;
using Lines = std::vector<std::string>;

// A recorded command: its text, then its standard input when it had one.
Lines recorded(DnsHost& host) {
  Lines out;
  for (const auto& inv : host.take_invocations()) {
    out.push_back(kestrel::testing::command_text(inv.command) + (inv.input ? "<<" + *inv.input : ""));
  }
  return out;
}

// Both flushes are expected after each script that changes keys, in this order; a scan that
// removes nothing runs neither.
const std::string kFlush1 = "dscacheutil -flushcache";
const std::string kFlush2 = "killall -HUP mDNSResponder";

std::string strict_script(const std::string& servers, const std::string& iface, const std::string& tag) {
  return "scutil<<open\nd.init\nd.add ServerAddresses * " + servers +
         "\nd.add SearchDomains * .\nd.add DomainName .\nset State:/Network/Global/DNS\n\nd.init\n"
         "d.add ServerAddresses * " +
         servers + "\nd.add SupplementalMatchDomains * \"\"\nd.add InterfaceName " + iface +
         "\nset State:/Network/Service/" + tag + "/DNS\nclose\n";
}

// Split mode removes the global key instead of setting it, which clears an override a strict
// tunnel may have set, and writes the same dictionary under both State and Setup.
std::string split_script(const std::string& servers, const std::string& iface, const std::string& tag) {
  return "scutil<<open\nremove State:/Network/Global/DNS\n\nd.init\nd.add ServerAddresses * " + servers +
         "\nd.add SupplementalMatchDomains * \"\"\nd.add InterfaceName " + iface + "\nset State:/Network/Service/" +
         tag + "/DNS\n\nd.init\nd.add ServerAddresses * " + servers +
         "\nd.add SupplementalMatchDomains * \"\"\nd.add InterfaceName " + iface + "\nset Setup:/Network/Service/" +
         tag + "/DNS\nclose\n";
}

std::string cleanup_script(const std::string& tag) {
  return "scutil<<open\n        remove State:/Network/Global/DNS\n        remove State:/Network/Service/" + tag +
         "/DNS\n        remove Setup:/Network/Service/" + tag + "/DNS\n        close\n        ";
}

// Both State and Setup are listed, since split mode writes under both; scutil takes the argument
// of list as a pattern.
const std::string kListScript =
    "scutil<<open\n        list State:/Network/Service/TarnwickVPN.*\n        list "
    "Setup:/Network/Service/TarnwickVPN.*\n        close\n        ";

TEST(MacosDns, ApplyScripts) {
  struct Case {
    std::string name;
    bool strict;
    std::string script;
  };
  const Case cases[] = {
      {"strict", true, strict_script("10.0.0.2 10.0.0.3", "utun4", "TarnwickVPN_wg0")},
      {"split", false, split_script("10.0.0.2 10.0.0.3", "utun4", "TarnwickVPN_wg0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsHost host("darwin");
    host.add_interface("utun4");
    client::Props props = dns_props("utun4", "10.0.0.2,10.0.0.3", c.strict, "wg0");
    add_clientpack_dns(host.env(), props);
    // The interface check comes first, then the script, then the flushes. The comma list in props
    // reaches the script joined by spaces.
    EXPECT_EQ(recorded(host), (Lines{"ifconfig -u", c.script, kFlush1, kFlush2}));
    EXPECT_EQ(host.registry_content(), R"(["utun4"])");
    EXPECT_TRUE(host.log().has("info Applying dynamic DNS on utun4 via scutil (TarnwickVPN_wg0): 10.0.0.2, 10.0.0.3"));
    EXPECT_EQ(host.log().has("info StrictDNS detected — applying full-tunnel DNS override"), c.strict);
  }
}

// Two tunnels: the first removal leaves both tags; the last removes its
// own keys directly and the first tunnel's through the orphan scan, then
// deletes the registry file.
TEST(MacosDns, TwoTunnels) {
  DnsHost host("darwin");
  host.add_interface("utun4");
  host.add_interface("utun5");
  client::Props wg0 = dns_props("utun4", "10.0.0.2", false, "wg0");
  client::Props wg1 = dns_props("utun5", "10.1.0.2", false, "wg1");
  add_clientpack_dns(host.env(), wg0);
  EXPECT_TRUE(host.log().has("debug First tunnel bringing up dynamic scutil DNS override."));
  add_clientpack_dns(host.env(), wg1);
  EXPECT_TRUE(host.log().has("debug Tunnel(s) ['utun4'] already active — sharing dynamic DNS state."));
  EXPECT_EQ(host.registry_content(), R"(["utun4", "utun5"])");
  host.take_invocations();

  remove_clientpack_dns(host.env(), wg0);
  EXPECT_EQ(recorded(host), Lines{"ifconfig -u"});  // is utun5 still there?
  EXPECT_EQ(host.registry_content(), R"(["utun5"])");
  EXPECT_TRUE(host.log().has("info Tunnel(s) ['utun5'] still active — leaving scutil DNS in place"));
  // With utun4 gone and its keys still set, the keys of wg0 become orphans for the last removal to
  // find.
  host.drop_interface("utun4");

  // Two keys should come out of this: the array line has no equals sign, subKey [2] repeats subKey
  // [0], and the last line belongs to another client.
  host.runner.scutil_listing =
      "<array> {\n  0 : State:/Network/Service/TarnwickVPN_wg0/DNS\n}\n"
      "  subKey [0] = State:/Network/Service/TarnwickVPN_wg0/DNS\n"
      "  subKey [1] = Setup:/Network/Service/TarnwickVPN_wg0/DNS\n"
      "  subKey [2] = State:/Network/Service/TarnwickVPN_wg0/DNS\n"
      "  subKey [3] = State:/Network/Service/OtherVPN/DNS\n";
  remove_clientpack_dns(host.env(), wg1);
  // The last removal cleans its own tag without checking interfaces, flushes, then scans and
  // flushes again. Orphans are removed in sorted order, Setup before State, and the global key
  // goes last because no key is being kept for a live tunnel.
  EXPECT_EQ(recorded(host), (Lines{cleanup_script("TarnwickVPN_wg1"), kFlush1, kFlush2, kListScript,
                                   "scutil<<open\n        remove Setup:/Network/Service/TarnwickVPN_wg0/DNS\n"
                                   "        remove State:/Network/Service/TarnwickVPN_wg0/DNS\n"
                                   "        remove State:/Network/Global/DNS\n        close\n        ",
                                   kFlush1, kFlush2}));
  EXPECT_TRUE(host.log().has(
      "info Removing 2 orphaned scutil entrie(s): ['Setup:/Network/Service/TarnwickVPN_wg0/DNS', "
      "'State:/Network/Service/TarnwickVPN_wg0/DNS']"));
  EXPECT_FALSE(dnstest::exists(host.registry));
}

TEST(MacosDns, OrphanScanWithoutKeysRemovesNothing) {
  DnsHost host("darwin");
  client::Props props = dns_props("utun4", "10.0.0.2", false, "wg0");
  host.runner.scutil_listing = "  subKey [0] = State:/Network/Service/OtherVPN/DNS\n";
  cleanup_orphaned_dns_macos(host.env(), props);
  EXPECT_EQ(recorded(host), Lines{kListScript});
  EXPECT_TRUE(host.log().has("info No orphaned TarnwickVPN DNS entries found."));
}

TEST(MacosDns, OrphanKeysThatCouldChangeTheScriptAreRefused) {
  DnsHost host("darwin");
  client::Props props = dns_props("utun4", "10.0.0.2", false, "wg0");
  host.runner.scutil_listing =
      "  subKey [0] = State:/Network/Service/TarnwickVPN_wg0/DNS\n"
      "  subKey [1] = State:/Network/Service/TarnwickVPN x; remove State:/Network/Global/IPv4\n";
  cleanup_orphaned_dns_macos(host.env(), props);
  Lines commands = recorded(host);
  // The four commands are the listing, one removal script and two flushes. The refused key costs
  // one warning and does not stop the good key from being removed.
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[1],
            "scutil<<open\n        remove State:/Network/Service/TarnwickVPN_wg0/DNS\n"
            "        remove State:/Network/Global/DNS\n        close\n        ");
  EXPECT_EQ(host.log().at("warning").size(), 1u);
}

// "scutil" "show <key>" output of a key the client wrote.
std::string shown_key(const std::string& iface) {
  // The InterfaceName entry ties a key to a tunnel: the key path has the tag, such as wg1, while a
  // tunnel is found to be up by its interface, such as utun5.
  return "<dictionary> {\n  InterfaceName : " + iface +
         "\n  ServerAddresses : <array> {\n    0 : 10.1.0.2\n  }\n  SupplementalMatchDomains : <array> {\n"
         "    0 : \n  }\n}\n";
}

// A runtime starting while another connection is up: the other one's keys
// and the global key stay; this connection's own keys and those of a
// tunnel that is gone (or whose owner cannot be told) are removed.
TEST(MacosDns, StartupScanSparesLiveTunnels) {
  DnsHost host("darwin");
  host.add_interface("utun5");
  // Both names are registered but just utun5 is up, so being in the registry is not enough to keep
  // the keys of utun9.
  host.dir().write("active_tunnels.json", R"(["utun5", "utun9"])");
  host.runner.scutil_listing =
      "  subKey [0] = State:/Network/Service/TarnwickVPN_wg0/DNS\n"
      "  subKey [1] = State:/Network/Service/TarnwickVPN_wg1/DNS\n"
      "  subKey [2] = Setup:/Network/Service/TarnwickVPN_wg1/DNS\n"
      "  subKey [3] = State:/Network/Service/TarnwickVPN_wg9/DNS\n"
      "  subKey [4] = State:/Network/Service/TarnwickVPN_wgx/DNS\n";
  // No answer is set for the wg0 key, which is removed without a show. The wg9 key names an
  // interface that is down and wgx has no owner to read, so both count as orphans.
  host.runner.scutil_shows = {{"State:/Network/Service/TarnwickVPN_wg1/DNS", shown_key("utun5")},
                              {"Setup:/Network/Service/TarnwickVPN_wg1/DNS", shown_key("utun5")},
                              {"State:/Network/Service/TarnwickVPN_wg9/DNS", shown_key("utun9")},
                              {"State:/Network/Service/TarnwickVPN_wgx/DNS", "  No such key\n"}};
  client::Props props = dns_props("utun4", "10.0.0.2", true, "wg0");
  cleanup_orphaned_dns_macos(host.env(), props);
  Lines commands = recorded(host);
  ASSERT_FALSE(commands.empty());
  // The own key is removed without asking whose it is.
  EXPECT_FALSE(dnstest::has_line(
      commands, "scutil<<open\n        show State:/Network/Service/TarnwickVPN_wg0/DNS\n        close\n        "));
  // The script has no line for the global key while the tunnel on utun5 is live; the second scan
  // below does remove it.
  EXPECT_TRUE(dnstest::has_line(
      commands,
      "scutil<<open\n        remove State:/Network/Service/TarnwickVPN_wg0/DNS\n"
      "        remove State:/Network/Service/TarnwickVPN_wg9/DNS\n"
      "        remove State:/Network/Service/TarnwickVPN_wgx/DNS\n        close\n        "))
      << ::testing::PrintToString(commands);
  EXPECT_TRUE(host.log().has("info Keeping scutil entrie(s) of tunnel(s) still up: "
                             "['State:/Network/Service/TarnwickVPN_wg1/DNS', 'Setup:/Network/Service/TarnwickVPN_wg1/DNS']"))
      << host.log().text();

  // Once the other tunnel is down, its leftovers are orphans too.
  host.drop_interface("utun5");
  // The listing is canned and earlier removals do not alter it, so this scan meets all five keys
  // again.
  cleanup_orphaned_dns_macos(host.env(), props);
  commands = recorded(host);
  EXPECT_TRUE(dnstest::has_line(
      commands,
      "scutil<<open\n        remove Setup:/Network/Service/TarnwickVPN_wg1/DNS\n"
      "        remove State:/Network/Service/TarnwickVPN_wg0/DNS\n"
      "        remove State:/Network/Service/TarnwickVPN_wg1/DNS\n"
      "        remove State:/Network/Service/TarnwickVPN_wg9/DNS\n"
      "        remove State:/Network/Service/TarnwickVPN_wgx/DNS\n"
      "        remove State:/Network/Global/DNS\n        close\n        "))
      << ::testing::PrintToString(commands);
}

TEST(MacosDns, ParseScutilKeys) {
  struct Case {
    std::string output;
    Lines keys;
  };
  // The value starts after the first equals sign and is trimmed, so "k = x = TarnwickVPN_y  "
  // gives "x = TarnwickVPN_y". Values without the client's name are dropped and repeats collapse
  // to one.
  const Case cases[] = {
      {"", {}},
      {"  subKey [0] = State:/Network/Service/TarnwickVPN_wg0/DNS",
       {"State:/Network/Service/TarnwickVPN_wg0/DNS"}},
      {"a = TarnwickVPN_x\nb = TarnwickVPN_x\nc = other", {"TarnwickVPN_x"}},
      {"no equals sign TarnwickVPN", {}},
      {"k = x = TarnwickVPN_y  ", {"x = TarnwickVPN_y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_scutil_keys(c.output), c.keys) << c.output;
}

TEST(MacosDns, InterfaceNotUp) {
  DnsHost host("darwin");
  client::Props props = dns_props("utun4", "10.0.0.2", true, "wg0");
  add_clientpack_dns(host.env(), props);
  EXPECT_EQ(recorded(host), Lines{"ifconfig -u"});
  EXPECT_TRUE(host.log().has("error Interface 'utun4' not active. Aborting."));
  // The name is already in the registry when the interface check fails, so it stays listed after
  // the abort, though no script or flush has run.
  EXPECT_EQ(host.registry_content(), R"(["utun4"])");
}

// The registry is read leniently: content that is no JSON array is an
// empty registry, and empty or null elements are dropped.
TEST(MacosDns, LenientRegistry) {
  // An unusable file is replaced by a list of the new name alone, while in the last case utun5
  // survives and utun4 is appended after it.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", R"(["utun4"])"},
      {R"({"utun9": 1})", R"(["utun4"])"},
      {"", R"(["utun4"])"},
      {R"(["", null, "utun5"])", R"(["utun5", "utun4"])"},
  };
  for (const auto& [before, after] : cases) {
    DnsHost host("darwin");
    host.add_interface("utun4");
    host.add_interface("utun5");
    host.dir().write("active_tunnels.json", before);
    client::Props props = dns_props("utun4", "10.0.0.2", false, "wg0");
    add_clientpack_dns(host.env(), props);
    EXPECT_EQ(host.registry_content(), after) << before;
  }
}

// The last removal stores the interface name as the clientpack's when
// props has none, so the tag can be composed.
TEST(MacosDns, LastRemovalNamesTheInterface) {
  DnsHost host("darwin");
  host.add_interface("utun4");
  client::Props props = dns_props("utun4", "10.0.0.2");
  add_clientpack_dns(host.env(), props);
  props.erase("interface");
  host.take_invocations();
  remove_clientpack_dns(host.env(), props);
  EXPECT_EQ(props.text("interface"), "utun4");
  // With "interface" erased, the tag is built from the stored name, giving TarnwickVPN_utun4. The
  // cleanup script is the first command because the last removal runs no interface check before
  // it.
  EXPECT_EQ(recorded(host).front(), cleanup_script("TarnwickVPN_utun4"));
}

}  // namespace
}  // namespace kestrel::net
