#pragma once

// The macOS side of the DNS manager. The resolver configuration lives in
// the System Configuration dynamic store, edited with scutil scripts given
// on standard input: DNS entries under keys tagged "TarnwickVPN_<name>"
// (the clientpack's interface name), and in strict mode the global DNS
// key. Nothing is snapshotted: removing the client's keys lets the
// system's own configuration take effect again. Every scutil run is
// followed by the cache flush "dscacheutil -flushcache" and
// "killall -HUP mDNSResponder".
//
// Every command is an argument list run without a shell through the
// runtime runner with the connection logger; failures are only logged.
// Interface names, servers and the keys read back from scutil are checked
// before they reach a script.

#include <string>
#include <vector>

#include "client/props.h"
#include "config/env_config.h"
#include "net/dns_registry.h"

namespace kestrel::net {

// RULE_TAG + "_" + the clientpack's interface name: "TarnwickVPN_wg0".
std::string macos_dns_tag(const client::Props& props);

// The registered interfaces among `names` that "ifconfig -u" no longer
// lists (none when the query fails).
std::vector<std::string> macos_gone_interfaces(const config::EnvConfig& env, const std::vector<std::string>& names);

// The register step (no snapshot).
void macos_snapshot_dns(config::EnvConfig& env, client::Props& props, DnsRegistry& registry);
// Writes the tagged keys for the servers (IPv4 first); nothing without
// servers; an error line and nothing else when the interface is not up.
void apply_dns_macos(config::EnvConfig& env, const std::string& iface, const std::vector<std::string>& ipv4_servers,
                     const std::vector<std::string>& ipv6_servers, client::Props& props);
// Removes this connection's keys and the global DNS key.
void cleanup_dns_macos(config::EnvConfig& env, client::Props& props);
// Removes the tagged keys of this connection and those of connections that
// are gone, and the global DNS key. With `live` (the ActiveInterface names
// of other tunnels that are registered and up), a key whose InterfaceName
// ("scutil" "show <key>") is one of them stays, and so does the global key
// when any key stayed. (cleanup_orphaned_dns_macos of net/dns.h is this
// under the registry lock, with the live tunnels of the registry.)
void remove_orphaned_dns_macos(config::EnvConfig& env, client::Props& props,
                               const std::vector<std::string>& live = {});
// The unregister step; the last tunnel removes every tagged key and the
// registry file.
void macos_restore_dns(config::EnvConfig& env, client::Props& props, DnsRegistry& registry);

// The keys an scutil "list" output names: the text after the first '=' of
// each line, trimmed, when it contains the tag; each once, in order.
std::vector<std::string> parse_scutil_keys(const std::string& output);
// The InterfaceName of an scutil "show" output; "" when it has none.
std::string parse_scutil_interface_name(const std::string& output);

}  // namespace kestrel::net
