#pragma once

// What the platform sides of the DNS manager share: the interfaces that are
// up, and the servers an apply step sets.

#include <optional>
#include <string>
#include <vector>

#include "config/env_config.h"

namespace kestrel::net {

// Names of the interfaces that are up, in the order the host lists them,
// skipping those in `exclude`. Linux: "ip -o link show up"; macOS:
// "ifconfig -u". When the query reports an error: logged at error level
// and an empty list.
std::vector<std::string> get_active_interfaces(const config::EnvConfig& env,
                                               const std::vector<std::string>& exclude = {"lo", "lo0"});

// The names in a listing of "ip -o link show up": the second ':' field of
// each line, trimmed, up to any '@'.
std::vector<std::string> parse_ip_link_names(const std::string& output);
// The names in a listing of "ifconfig -u": the text before the first ':'
// of each line that does not begin with a tab.
std::vector<std::string> parse_ifconfig_names(const std::string& output);

// The servers an apply step sets (the IPv4 list, then the IPv6 list), or
// nullopt when there are none or the interface is not among the active
// ones (logged at error: "Interface '<iface>' not active. Aborting.").
std::optional<std::vector<std::string>> servers_to_apply(const config::EnvConfig& env, const std::string& iface,
                                                         const std::vector<std::string>& ipv4_servers,
                                                         const std::vector<std::string>& ipv6_servers);

}  // namespace kestrel::net
