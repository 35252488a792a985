#pragma once

// The journal of host changes that outlive a reboot.
//
// A runtime changes files of the host that stay on disk when the machine
// loses power: the tunnel's block in /etc/resolv.conf, the hosts-file
// entry of a pending browser login, and on Windows the strict-mode NRPT
// rule and resolver registry values (the macOS dynamic store, resolvectl's
// link settings, routes and interfaces do not outlive a reboot). What is needed to undo them (the DNS
// registry and snapshot in /tmp, the runtime itself) does not survive a
// reboot. So each such change is written down before it is made, in
// DATA_DIR/journal/<connection>.<kind>.json, together with what it takes
// to undo it, and the entry goes once the change is undone.
//
// An entry is a JSON object:
//   "kind"        "resolv_conf", "hosts" or "windows_dns"
//   "connection"  the connection's name
//   "interface"   the tunnel interface (may be empty)
//   "pid", "boot_id", "start_time"
//                 the runtime that made the change: its process, the boot
//                 it ran in and its start time (Linux; empty elsewhere)
//   "undo"        per kind: "resolv_conf": {"original": the file before the
//                 first tunnel (null when unknown), "servers", "strict"};
//                 "hosts": {"line": the exact line written};
//                 "windows_dns": {"strict": true}
//
// The folder and its entries belong to the user kestrel runs as (root):
// the folder is created with mode 0700, and a folder or entry of another
// user, or a symbolic link, is never used. Entries are written by a
// temporary file, fsync and rename, and the folder is synced after each
// write and removal, so an entry is on disk before its change is made.
// No path is taken from an entry: the undo works on the files the settings
// name now.

#include <optional>
#include <string>

#include "client/props.h"
#include "config/env_config.h"
#include "files/record.h"

namespace kestrel::net {

inline constexpr const char* JOURNAL_RESOLV_CONF = "resolv_conf";
inline constexpr const char* JOURNAL_HOSTS = "hosts";
inline constexpr const char* JOURNAL_WINDOWS_DNS = "windows_dns";

// DATA_DIR/journal.
std::string journal_folder(const config::EnvConfig& env);

// Writes the entry of a change of this runtime (this process) before the
// change is made; an entry that already says the same is left as it is.
// A journal that cannot be written is logged at warning level and the
// change goes ahead (false is returned): losing the undo after a power cut
// is better than a tunnel without DNS.
bool journal_change(const config::EnvConfig& env, const client::Props& props, const std::string& kind,
                    const Record& undo);

// Removes the entry once its change is undone (nothing when there is
// none, or no journal folder of this user). A failed removal is logged at
// warning level.
void journal_undone(const config::EnvConfig& env, const client::Props& props, const std::string& kind);

// Whether an entry of this kind is there for the props' connection. A
// journal folder or entry that cannot be read counts as holding one:
// nothing is known to be undone.
bool journal_has_entry(const config::EnvConfig& env, const client::Props& props, const std::string& kind);

// Undoes the journalled changes whose runtime is gone: its process no
// longer runs (or the machine was rebooted since), and for a resolv.conf
// block its interface is gone too (while the interface is up the status
// check undoes a dead runtime's DNS with the rest of its host changes;
// the same holds for the Windows DNS settings).
// Each undone change loses its entry; a change that cannot be undone now
// keeps it for the next command. A damaged entry (not JSON, not an entry,
// or a link or a file of another user) is renamed to "<entry>.damaged"
// with a warning. Never throws: nothing here may keep a command from
// running.
void recover_host_changes(config::EnvConfig& env);

// The runtime facts of this process as entries record them.
struct RuntimeIdentity {
  long pid = 0;
  std::string boot_id;
  std::string start_time;
};
RuntimeIdentity current_runtime_identity();

// Whether the runtime an entry names still runs: same boot, its process
// exists and (where known) started when the entry says. A process whose
// state cannot be learnt counts as running.
bool journal_runtime_alive(config::EnvConfig& env, const Record& entry);

}  // namespace kestrel::net
