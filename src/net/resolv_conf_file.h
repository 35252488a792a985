#pragma once

// /etc/resolv.conf as the tunnels without resolvectl share it: each tunnel
// puts its own block in (net/resolv_conf_text.h) and takes only that block
// out again, so the other tunnels' servers and the host's own lines stay.
// Every edit is made under an exclusive lock on the file (through a
// symbolic link to its target) and written whole (net/host_file_write.h),
// and a block is written only after the journal (net/host_journal_store.h)
// holds what it takes to undo it: without that entry the file is left as
// it is (error level, and the connection's `problem`).

#include <optional>
#include <string>
#include <vector>

#include "client/props.h"
#include "config/env_config.h"
#include "net/resolv_conf_text.h"

namespace kestrel::net {

// A setting naming another resolver file than the host's (set with
// EnvConfig::set; read from no environment variable).
inline constexpr const char* RESOLV_CONF_FILE_SETTING = "RESOLV_CONF_FILE";
inline constexpr const char* RESOLV_CONF_FILE = "/etc/resolv.conf";

// The resolver file: the RESOLV_CONF_FILE setting, else /etc/resolv.conf.
std::string resolv_conf_path(const config::EnvConfig& env);

// Puts the tunnel's block into the file: in place of its former block,
// else after the other tunnels' blocks; blocks of tunnels that are not in
// `registered` are taken out. `original` is the file before the first
// tunnel (the snapshot), nullopt when unknown. A file that cannot be read
// or written is logged at warning level. In split mode the tunnels whose
// servers fall beyond the three the resolver reads are named in a warning.
void apply_resolv_conf(const config::EnvConfig& env, const client::Props& props, const ResolvConfDns& dns,
                       const std::optional<std::string>& original, const std::vector<std::string>& registered);

// Takes the tunnel's block out of the file, and the blocks of tunnels that
// are not in `registered`: only kestrel's own lines go, every other byte
// stays (a change someone else made meanwhile is kept, with a warning when
// the file is not `original` again). A file that cannot be read now is written
// back as `original` when that is known. Returns true when the file no
// longer holds the block (the journal entry is then removed); failures are
// logged at warning level.
bool leave_resolv_conf(const config::EnvConfig& env, const client::Props& props, const std::string& iface,
                       const std::optional<std::string>& original, const std::vector<std::string>& registered);

// Puts back a write of the file that was cut short (net/host_file_write.h),
// with the DNS registry and the file locked. Throws when the file cannot be
// opened.
void settle_resolv_conf_writes(const config::EnvConfig& env);

}  // namespace kestrel::net
