// The registry of each platform read and written on its own.

#include "net/dns_registry_names.h"

#include <gtest/gtest.h>

#include "dns_fixture.h"

namespace kestrel::net {
namespace {

using dnstest::DnsHost;

// The read and write functions of each platform are called by pointer, so one table runs the same
// steps on all three.
TEST(ActiveTunnelNames, EachPlatformReadsAndWritesItsOwnRegistry) {
  struct Case {
    const char* platform;
    std::vector<std::string> (*read)(const config::EnvConfig&);
    void (*write)(const config::EnvConfig&, const std::vector<std::string>&);
    bool lenient;  // unreadable content counts as empty
  } cases[] = {
      {"linux", linux_active_tunnels, linux_set_active_tunnels, false},
      {"darwin", macos_active_tunnels, macos_set_active_tunnels, true},
      {"windows", windows_active_tunnels, windows_set_active_tunnels, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    DnsHost host(c.platform);
    EXPECT_TRUE(c.read(host.env()).empty()) << "no file: an empty registry";
    c.write(host.env(), {"wg0", "wg1"});
    EXPECT_EQ(host.registry_content(), "[\"wg0\", \"wg1\"]");
    EXPECT_EQ(c.read(host.env()), (std::vector<std::string>{"wg0", "wg1"}));
    // The platform-neutral reader has to pick the registry of the host's platform and agree with
    // the direct one.
    EXPECT_EQ(active_tunnels(host.env()), (std::vector<std::string>{"wg0", "wg1"}));
    // Broken content separates the platforms: macOS reads it as an empty registry, while Linux and
    // Windows throw std::runtime_error, so their callers must expect that.
    host.dir().write("active_tunnels.json", "not json", 0600);
    if (c.lenient) {
      EXPECT_TRUE(c.read(host.env()).empty());
    } else {
      EXPECT_THROW(c.read(host.env()), std::runtime_error);
    }
  }
}

}  // namespace
}  // namespace kestrel::net
