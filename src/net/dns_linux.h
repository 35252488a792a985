#pragma once

// The Linux side of the DNS manager. With resolvectl it gives the tunnel's
// interface the clientpack's servers and the routing domain "~.", makes it
// a default route for DNS (strict mode takes that role from every other
// interface and records in the snapshot which flags it changed), and on
// the last disconnect reverts the interface and gives back exactly those
// flags: other links end as they were, and links systemd-networkd manages
// are reverted so that they keep following their configuration. Without resolvectl the servers go into /etc/resolv.conf
// (net/resolv_conf_text.h), written in place, and the last disconnect takes
// kestrel's lines out again: the file is then byte for byte what it was
// when the first tunnel came up, unless someone else changed it meanwhile,
// in which case that change is kept.
//
// Every command is an argument list run without a shell through the
// runtime runner with the connection logger; failures are only logged.
// Interface names and servers are checked before they reach a command.

#include <optional>
#include <string>
#include <vector>

#include "client/props.h"
#include "config/env_config.h"
#include "net/dns_registry.h"

namespace kestrel::net {

// A setting naming another folder of the host's network interfaces than
// the host's (set with EnvConfig::set; read from no environment variable).
// The resolver file's setting is RESOLV_CONF_FILE_SETTING
// (net/resolv_conf_file.h).
inline constexpr const char* SYS_CLASS_NET_SETTING = "SYS_CLASS_NET_DIR";
inline constexpr const char* SYS_CLASS_NET_DIR = "/sys/class/net";
// The folder of systemd-networkd's per-link state files (named by ifindex).
inline constexpr const char* NETIF_LINKS_DIR_SETTING = "NETIF_LINKS_DIR";
inline constexpr const char* NETIF_LINKS_DIR = "/run/systemd/netif/links";

// ActiveInterface, or the clientpack's interface when that has no value.
std::string linux_dns_interface(const client::Props& props);

// True when "which resolvectl" prints anything.
bool linux_uses_resolvectl(const config::EnvConfig& env);
// The names "ls /sys/class/net" lists, except "lo".
std::vector<std::string> linux_get_all_interfaces(const config::EnvConfig& env);

// The registered interfaces among `names` that /sys/class/net no longer
// has.
std::vector<std::string> linux_gone_interfaces(const config::EnvConfig& env, const std::vector<std::string>& names);

// Whether systemd-networkd manages the link: its state file names a set-up
// state other than pending, initialized or unmanaged.
bool linux_networkd_manages(const config::EnvConfig& env, const std::string& name);

// Register step; the first tunnel takes the snapshot of every link but the
// tunnels'. A snapshot left by tunnels that are gone is replaced, after the
// default routes it records as turned off are given back.
void linux_snapshot_dns(config::EnvConfig& env, client::Props& props, DnsRegistry& registry);
// Points the resolver at the servers (IPv4 first) for `iface`. Nothing
// without servers; an error line and nothing else when the interface is
// not up.
void apply_dns_linux(config::EnvConfig& env, const std::string& iface, const std::vector<std::string>& ipv4_servers,
                     const std::vector<std::string>& ipv6_servers, client::Props& props, DnsRegistry& registry);
// Reverts the tunnel's resolvectl settings when its link still exists,
// gives the links the snapshot records as turned off by strict mode their
// default route back (reverting those systemd-networkd manages), then
// flushes the caches.
void cleanup_dns_linux(config::EnvConfig& env, client::Props& props,
                       const std::optional<Record>& snapshot = std::nullopt);
// Unregister step; the last tunnel cleans up, restores the snapshot and
// deletes it.
void linux_restore_dns(config::EnvConfig& env, client::Props& props, DnsRegistry& registry);

}  // namespace kestrel::net
