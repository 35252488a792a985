#pragma once

// The Windows side of the DNS manager. It sets the clientpack's servers on
// the tunnel adapter and gives that adapter interface metric 1. Strict mode
// adds a name-resolution policy rule for the root namespace, tagged with
// the comment "TarnwickVPN", that sends every query to the tunnel's
// servers, and switches off smart multi-homed name resolution and parallel
// queries through two registry values. The first tunnel snapshots the
// physical adapters' servers and metrics and the existing root rules; the
// last one removes its rule and values and writes the snapshot back.
//
// Every script runs as "powershell", "-NoProfile", "-Command", <script>
// through the runtime runner (no shell, no console window) with the
// connection logger. Values placed into scripts are checked first: servers
// are IP literals (also those read back from the snapshot), the tunnel's
// name an interface name, and adapter aliases from the system or the
// snapshot must pass os_utils::is_adapter_alias.

#include <optional>
#include <string>
#include <vector>

#include "client/props.h"
#include "config/env_config.h"
#include "net/dns_registry.h"

namespace kestrel::net {

// The server literal of the scripts: @("10.0.0.2","fd00::53") without the
// "@(" and ")".
std::string windows_server_list(const std::vector<std::string>& servers);

// Aliases of the physical adapters that are up.
std::vector<std::string> windows_get_all_interfaces(const config::EnvConfig& env);
// Whether the adapter exists; false for an alias that is refused.
bool windows_interface_exists(const config::EnvConfig& env, const std::string& alias);
// The registered interfaces among `names` whose adapters are known to be
// gone (a failed query counts as present).
std::vector<std::string> windows_gone_interfaces(const config::EnvConfig& env, const std::vector<std::string>& names);

// Register step; the first tunnel takes the snapshot.
void windows_snapshot_dns(config::EnvConfig& env, client::Props& props, DnsRegistry& registry);
// Sets the servers (IPv4 first) and metric 1 on the adapter and the strict
// or split policy; nothing without servers. The strict rule and values are
// set only once their journal entry is on disk. Split mode removes the tagged
// rule and the two registry values only when `other_tunnels` (the other
// registered tunnels) is empty: a strict tunnel among them keeps them.
void apply_dns_windows(config::EnvConfig& env, const std::string& iface, const std::vector<std::string>& ipv4_servers,
                       const std::vector<std::string>& ipv6_servers, client::Props& props,
                       const std::vector<std::string>& other_tunnels = {});
void set_interface_metric(config::EnvConfig& env, const std::string& iface, int metric = 1);
// Removes the tagged rule and the two registry values when this tunnel is
// strict or the journal holds a strict tunnel's entry, unless `live` names
// other tunnels that are registered and up (they may be theirs); then
// flushes the cache. (cleanup_dns_windows of net/dns.h is this under the
// registry lock, with the live tunnels of the registry.)
void remove_dns_overrides_windows(config::EnvConfig& env, client::Props& props,
                                  const std::vector<std::string>& live = {});
// The unregister step; the last tunnel cleans up (the strict rule and
// values when any tunnel set them, and every strict tunnel's journal entry
// with them) and restores the snapshot. Returns whether it was the last.
bool windows_restore_dns(config::EnvConfig& env, client::Props& props, DnsRegistry& registry);

}  // namespace kestrel::net
