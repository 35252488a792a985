#pragma once

// DNS servers of a connection's clientpack on the host's resolver.
//
// Several connections may be up at once, each in its own runtime (process
// or thread), and they share the host's one resolver configuration. An
// active-tunnel registry file lists the interfaces whose DNS is applied:
// the first connection to register takes a snapshot of the host's DNS
// settings, later ones share it, and only the last one to leave cleans up
// and restores the snapshot. The registry and snapshot files and their
// locking are in net/dns_registry.h; the platform sides in
// net/dns_linux.h, net/dns_macos.h and net/dns_windows.h, and what they
// share in net/dns_shared.h. The platform is
// the settings' platform (EnvConfig::is_linux, is_macos, otherwise
// Windows).

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/props.h"
#include "config/env_config.h"

namespace kestrel::net {

// Registers the connection's interface (ActiveInterface) and points the
// resolver at the clientpack's DNS servers; nothing when DNS is absent or
// blank. The register step runs even when no server is left or the
// interface is not up. An interface name that is missing or fails
// os_utils::is_interface_name is refused with a warning and nothing is
// done. A registry that is not valid JSON (Linux, Windows) and file-system
// errors on the registry or snapshot files throw.
void add_clientpack_dns(config::EnvConfig& env, client::Props& props);
// Unregisters the interface; the last tunnel down removes the client's
// DNS settings and restores the snapshot. Nothing when DNS is absent or
// blank. Throws as add_clientpack_dns.
void remove_clientpack_dns(config::EnvConfig& env, client::Props& props);
// Runtime start-up clean-up on macOS and Windows: removes every DNS
// setting the client tagged, whichever connection made it.
void cleanup_orphaned_dns_macos(config::EnvConfig& env, client::Props& props);
void cleanup_dns_windows(config::EnvConfig& env, client::Props& props);

// The servers of a DNS value: comma-separated, each entry trimmed, empty
// entries dropped, order kept. An entry that is not an IP address literal
// is dropped with an info line.
std::vector<std::string> dns_server_list(const config::EnvConfig& env, const std::string& dns);

// (IPv4 servers, IPv6 servers), each in the order given.
std::pair<std::vector<std::string>, std::vector<std::string>> classify_dns_servers(
    const std::vector<std::string>& servers);

// Whether the host can open an IPv6 datagram socket (closed again at
// once); false on any error. Asks the installed probe (set_ipv6_probe).
bool is_ipv6_supported();
using Ipv6Probe = std::function<bool()>;
// Installs the probe is_ipv6_supported asks (an empty function restores
// the socket probe); returns the previous one.
Ipv6Probe set_ipv6_probe(Ipv6Probe probe);

}  // namespace kestrel::net
