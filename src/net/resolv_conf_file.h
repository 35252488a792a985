#pragma once

// /etc/resolv.conf as the tunnels without resolvectl share it: each tunnel
// puts its own block in (net/dns_resolv_conf.h) and takes only that block
// out again, so the other tunnels' servers stay; the last one out leaves
// the file as the snapshot holds it. Every edit is made in place under an
// exclusive lock on the file (through a symbolic link to its target), and
// a block is written only after the journal (net/host_journal.h) holds
// what it takes to undo it.

#include <optional>
#include <string>
#include <vector>

#include "client/props.h"
#include "config/env_config.h"
#include "net/dns_resolv_conf.h"

namespace kestrel::net {

// The resolver file: the RESOLV_CONF_FILE setting, else /etc/resolv.conf.
std::string resolv_conf_path(const config::EnvConfig& env);

// Puts the tunnel's block into the file: in place of its former block,
// else after the other tunnels' blocks; blocks of tunnels that are not in
// `registered` are taken out. `original` is the file before the first
// tunnel (the snapshot), nullopt when unknown. A file that cannot be read
// or written is logged at warning level.
void apply_resolv_conf(const config::EnvConfig& env, const client::Props& props, const ResolvConfDns& dns,
                       const std::optional<std::string>& original, const std::vector<std::string>& registered);

// Takes the tunnel's block out of the file, and the blocks of tunnels that
// are not in `registered`. With no block left, the file is `original`
// again, byte for byte, unless someone else changed it meanwhile: then only
// kestrel's lines go (warning). A file that cannot be read now is written
// back as `original` when that is known. Returns true when the file no
// longer holds the block (the journal entry is then removed); failures are
// logged at warning level.
bool leave_resolv_conf(const config::EnvConfig& env, const client::Props& props, const std::string& iface,
                       const std::optional<std::string>& original, const std::vector<std::string>& registered);

}  // namespace kestrel::net
