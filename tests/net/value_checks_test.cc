/*
 * Runs the text checks for interface names, keys and host names over tables of good and bad
 * values. Each check looks at the whole value, so one bad character, even a trailing newline, is
 * enough to fail it.
 */
#include "net/value_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "wireguard/wireguard.h"

namespace kestrel::net {
namespace {

struct NameCase {
  std::string value;
  bool ok;
};

// The interface-name rule is the WireGuard adapter's; route commands use it.
TEST(ValueChecks, InterfaceNames) {
  const NameCase cases[] = {
      {"wg0", true},   {"utun3", true},  {"wg_home-1.a+b=", true}, {"", false},
      {"wg 0", false}, {"wg'0", false},  {"wg0;reboot", false},    {"wg0\n", false},
      {"$(x)", false}, {"wg0/1", false}, {"Ethernet 2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wireguard::is_valid_interface_name(c.value), c.ok) << c.value;
}

// The alphabet is checked, not whether the text decodes: the accepted value has 45 characters,
// which is no multiple of four.
TEST(ValueChecks, Base64Keys) {
  const NameCase cases[] = {
      {"aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gdw+/=", true},
      {"", false},
      {"abc def", false},
      {"abc'", false},
      {"abc\"; reboot", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_base64_text(c.value), c.ok) << c.value;
}

// Address literals pass as well as names. A label may have 63 characters but not 64, and one dot
// may end the name while an empty label elsewhere fails. A colon is accepted in an IPv6 address,
// so "a:b" fails.
TEST(ValueChecks, HostNames) {
  const NameCase cases[] = {
      {"vpn-login", true},
      {"login.example.com", true},
      {"login.example.com.", true},
      {"_srv.example.com", true},
      {"10.0.0.1", true},
      {"fd00::1", true},
      {"", false},
      {"vpn login", false},
      {"vpn\tlogin", false},
      {"vpn\nlogin", false},
      {"a..b", false},
      {".a", false},
      {"a/b", false},
      {std::string(64, 'a') + ".com", false},
      {std::string(63, 'a') + ".com", true},
      {"a:b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_host_name(c.value), c.ok) << c.value;
}

}  // namespace
}  // namespace kestrel::net
