#pragma once

// DNS servers of a connection's clientpack on the host's resolver.

#include "client/props.h"
#include "config/env_config.h"

namespace kestrel::net {

// Registers the connection's interface (ActiveInterface) and points the
// resolver at the clientpack's DNS servers; nothing when DNS is absent or
// blank.
void add_clientpack_dns(config::EnvConfig& env, client::Props& props);
// Unregisters the interface; the last tunnel down restores the host's DNS.
void remove_clientpack_dns(config::EnvConfig& env, client::Props& props);
// Runtime start-up clean-up on macOS and Windows.
void cleanup_orphaned_dns_macos(config::EnvConfig& env, client::Props& props);
void cleanup_dns_windows(config::EnvConfig& env, client::Props& props);

}  // namespace kestrel::net
