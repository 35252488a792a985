/*
 * Checks the predicates that decide whether a text may be used as an address, network, host, key,
 * interface name or path. Each test hands one predicate a table of values with the expected
 * verdict, and check runs through the table. The refused values mark the edges of a rule: ranges,
 * leading zeros, stray blanks, line breaks, and characters that a shell or PowerShell would
 * interpret.
 */
#include "os_utils/value_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel::os_utils {
namespace {

// The value is a std::string and not a C string so that a row can hold a NUL byte, given an
// explicit length.
struct Case {
  std::string value;
  bool ok;
};

using Rule = bool (*)(std::string_view);

// A failed row doesn't end the loop, so one run reports each wrong verdict. The brackets in the
// message make leading or trailing blanks and the empty value visible.
void check(Rule rule, std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(rule(c.value), c.ok) << "[" << c.value << "]";
}

TEST(ValueRules, IpAddresses) {
  // A bare address only: a prefix length, brackets, a port or a zone makes it fail. The last row
  // is 10 bytes long, the 8 of the address, a NUL and an x; a check that stopped at the NUL would
  // accept it.
  check(is_ip_address, {{"10.0.0.1", true},
                        {"fd00::1", true},
                        {"::", true},
                        {"10.0.0.1/32", false},
                        {"[fd00::1]", false},
                        {"10.0.0.1:80", false},
                        {"fe80::1%eth0", false},
                        {"", false},
                        {"10.0.0.1 ", false},
                        {std::string("10.0.0.1\0x", 10), false}});
}

TEST(ValueRules, IpNetworksAllowHostBitsAndMasks) {
  check(is_ip_network, {{"10.0.0.0/8", true},
                        {"10.0.0.1/24", true},
                        {"10.0.0.1", true},
                        {"10.0.0.0/255.255.0.0", true},
                        {"fd00::/64", true},
                        {"10.0.0.0/33", false},
                        {"fd00::/129", false},
                        {"10.0.0.0/8;reboot", false},
                        {"host/8", false},
                        {"", false}});
}

TEST(ValueRules, StrictIpv4Cidr) {
  // Numbers must be in their plain decimal form, so 010 and /08 are refused: a leading zero can be
  // read as octal elsewhere, which would turn 010 into 8. The prefix may be left out, but a slash
  // with nothing after it is an error.
  check(is_ipv4_cidr, {{"10.0.0.0/8", true},
                       {"0.0.0.0/0", true},
                       {"255.255.255.255/32", true},
                       {"192.168.1.1", true},
                       {"010.0.0.0/8", false},
                       {"10.0.0.0/08", false},
                       {"10.0.0.0/33", false},
                       {"256.0.0.0", false},
                       {"10.0.0", false},
                       {"10.0.0.0.0", false},
                       {"10.0.0.0/", false},
                       {" 10.0.0.0/8", false},
                       {"10.0.0.0/8/8", false},
                       {"", false}});
}

TEST(ValueRules, Ipv6Cidr) {
  check(is_ipv6_cidr, {{"fd00::/64", true},
                       {"::/0", true},
                       {"fd00::1", true},
                       {"fd00::/128", true},
                       {"fd00::/129", false},
                       {"fd00::/064", false},
                       {"fd00::/64;reboot", false},
                       {"10.0.0.0/8", false}});
}

TEST(ValueRules, HostNamesAllowUnderscores) {
  // A label may have up to 63 characters: 63 pass and 64 fail. One trailing dot is allowed, but an
  // empty label is not. A label must not start with a hyphen, which also keeps a name from being
  // taken for a command option; ending with one is accepted, as in a-b.c-.
  check(is_host_name, {{"vpn-login", true},
                       {"login.example.com", true},
                       {"login.example.com.", true},
                       {"vpn_gw.corp.example", true},
                       {"_srv.example.com", true},
                       {"", false},
                       {".", false},
                       {"vpn login", false},
                       {"vpn\nlogin", false},
                       {"a..b", false},
                       {".a", false},
                       {"a/b", false},
                       {"a:b", false},
                       {"-oProxyCommand=x", false},
                       {"a.-b", false},
                       {"a-b.c-", true},
                       {std::string(64, 'a') + ".com", false},
                       {std::string(63, 'a') + ".com", true},
                       {std::string(100000, 'a'), false}});
  // Either form is enough here. The last value is neither: x is no hex digit, and a host name has
  // no colons.
  check(is_host, {{"10.0.0.1", true}, {"fd00::1", true}, {"gw1", true}, {"gw 1", false}, {"fd00::1:51820x", false}});
}

TEST(ValueRules, ControllerAddressesStayOffThisHostAndItsLink) {
  check(is_controller_address, {{"100.64.0.1", true},
                                {"198.51.100.7", true},
                                {"192.168.1.1", true},
                                {"fd00::1", true},
                                {"2001:db8::1", true},
                                {"::ffff:100.64.0.1", true},
                                {"0.0.0.1", true},
                                {"223.255.255.255", true},
                                {"240.0.0.1", true},
                                {"127.0.0.1", false},       // loopback
                                {"127.255.0.9", false},
                                {"::1", false},
                                {"::ffff:127.0.0.1", false},
                                {"169.254.169.254", false},  // link-local
                                {"169.254.0.1", false},
                                {"fe80::1", false},
                                {"febf::1", false},
                                {"224.0.0.1", false},        // multicast
                                {"224.99.102.116", false},
                                {"239.255.255.250", false},
                                {"ff02::1", false},
                                {"::ffff:224.0.0.1", false},
                                {"0.0.0.0", false},          // unspecified
                                {"::", false},
                                {"::ffff:0.0.0.0", false},
                                {"login.example.test", false},
                                {"", false}});
  check(is_controller_host, {{"login.example.test", true},
                             {"100.64.0.1", true},
                             {"fd00::1", true},
                             {"10.1", true},  // 10.0.0.1
                             {"localhost.example", true},
                             {"127.0.0.1", false},
                             {"127.1", false},
                             {"0x7f000001", false},
                             {"2130706433", false},
                             {"0177.0.0.1", false},
                             {"127.0.0.1.", false},
                             {"169.254.169.254", false},
                             {"0", false},
                             {"fe80::1", false},
                             {"ff02::1", false},
                             {"::", false},
                             {"a b", false},
                             {"", false}});
}

TEST(ValueRules, WireGuardKeys) {
  // A key is 32 bytes, or 256 bits. 43 characters of 6 bits carry 258, so two bits are left over
  // and one "=" fills the text up to 44. A final 0 (value 52) or A (value 0) ends in two zero
  // bits; B (value 1) does not.
  check(is_wireguard_key, {{"aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gdw0=", true},
                           {"aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gdwA=", true},
                           // the last character before "=" must leave two zero bits
                           {"aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gdwB=", false},
                           {"aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd0=", false},
                           {"aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gdw0", false},
                           {"aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8g'w0=", false},
                           {"", false}});
  // Looser than the key rule: the accepted text has 45 characters, no multiple of four, so the
  // characters count and not the grouping.
  check(is_base64_text, {{"aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gdw+/=", true},
                         {"", false},
                         {"abc def", false},
                         {"abc'", false},
                         {"abc\"; reboot", false}});
}

TEST(ValueRules, InterfaceNames) {
  // A leading hyphen is refused because a command would read the name as an option; inside the
  // name, as in wg-0, it does no harm.
  check(is_interface_name, {{"wg0", true},
                            {"utun3", true},
                            {"wg_home-1.a+b=", true},
                            {"", false},
                            {"wg 0", false},
                            {"wg'0", false},
                            {"wg0;reboot", false},
                            {"wg0\n", false},
                            {"$(x)", false},
                            {"wg0/1", false},
                            {"Ethernet 2", false},
                            {"-wg0", false},
                            {"wg-0", true}});
}

TEST(ValueRules, AdapterAliases) {
  // Blanks are fine here, unlike in interface names. The last row holds the typographic quote
  // U+2019, which PowerShell treats like a plain single quote. Its literal is split because a hex
  // escape takes in all hex digits that follow, including the 0.
  check(is_adapter_alias, {{"Ethernet 2", true},
                           {"Wi-Fi", true},
                           {"wg0", true},
                           {"", false},
                           {"Eth'0", false},
                           {"Eth\"0", false},
                           {"Eth`0", false},
                           {"Eth\n0", false},
                           {"Eth\xE2\x80\x99"
                            "0",
                            false}});
}

TEST(ValueRules, PowershellDoubleQuotable) {
  // Within double quotes PowerShell still expands $ and the backtick, and it lets the typographic
  // quotes U+201C, U+201D and U+201E end the string like a plain one. A single quote has no
  // meaning there, so it passes.
  check(is_powershell_double_quotable, {{"C:\\Users\\Jo Smith\\AppData\\Local\\Tarnwick\\logs\\c.log", true},
                                        {"C:\\it's\\fine.log", true},
                                        {"", false},
                                        {"C:\\$(evil).log", false},
                                        {"C:\\a`b.log", false},
                                        {"C:\\a\"b.log", false},
                                        {"C:\\a\xE2\x80\x9D; evil; \xE2\x80\x9C.log", false},
                                        {"C:\\a\xE2\x80\x9E.log", false},
                                        {"C:\\a\nb.log", false}});
}

TEST(ValueRules, SafePaths) {
  // A blank is allowed, so callers still have to quote the path in a shell command.
  check(is_safe_path, {{"/etc/wireguard/wg0.conf", true},
                       {"/tmp/my vpn/wg0.conf", true},
                       {"", false},
                       {"/tmp/a'b.conf", false},
                       {"/tmp/$(reboot).conf", false},
                       {"/tmp/a;b", false},
                       {"/tmp/a|b", false},
                       {"/tmp/a\nb", false}});
}

TEST(ValueRules, SingleLine) {
  // The empty text counts as a single line. Other line breaks would let a value add a line of its
  // own to line-based text, as the pid row tries to.
  check(is_single_line, {{"", true},
                         {"office vpn", true},
                         {"inj\npid:1", false},
                         {"a\rb", false},
                         {std::string("a\0b", 3), false}});
}

}  // namespace
}  // namespace kestrel::os_utils
