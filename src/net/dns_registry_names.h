#pragma once

// The active-tunnel registry of each platform read and written on its own,
// outside a register or unregister step: a thin layer over DnsRegistry
// (net/dns_registry.h), each call holding the registry's lock for its one
// read or write.

#include <string>
#include <vector>

#include "config/env_config.h"

namespace kestrel::net {

// The registered interfaces of the platform's registry, in the order of
// registration. A missing file is an empty registry; content that is not a
// JSON array throws std::runtime_error on Linux and Windows and counts as
// empty on macOS.
std::vector<std::string> linux_active_tunnels(const config::EnvConfig& env);
std::vector<std::string> macos_active_tunnels(const config::EnvConfig& env);
std::vector<std::string> windows_active_tunnels(const config::EnvConfig& env);

// Replaces the platform's registry by the list.
void linux_set_active_tunnels(const config::EnvConfig& env, const std::vector<std::string>& tunnels);
void macos_set_active_tunnels(const config::EnvConfig& env, const std::vector<std::string>& tunnels);
void windows_set_active_tunnels(const config::EnvConfig& env, const std::vector<std::string>& tunnels);

// The registry of the settings' platform (Linux, macOS, else Windows).
std::vector<std::string> active_tunnels(const config::EnvConfig& env);

}  // namespace kestrel::net
