#pragma once

// The recovery of host changes that outlive a reboot, from their journal.
//
// A runtime changes files of the host that stay on disk when the machine
// loses power: the tunnel's block in /etc/resolv.conf, the hosts-file
// entry of a pending browser login, and on Windows the strict-mode NRPT
// rule and resolver registry values (the macOS dynamic store, resolvectl's
// link settings, routes and interfaces do not outlive a reboot). What is
// needed to undo them (the DNS registry and snapshot in /tmp, the runtime
// itself) does not survive a reboot. So each such change is written down
// before it is made, in root's journal (net/host_journal_store.h: where it
// lives, how it is written), together with what it takes to undo it, and
// the entry goes once the change is undone.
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
//                 "hosts": {"line": the line written, with its line break};
//                 "windows_dns": {"strict": true}
//
// No path is taken from an entry: the undo works on the files the settings
// name now, and takes out only what kestrel's marks (resolv.conf) or the
// entry (the hosts file) show it added.

#include "config/env_config.h"
#include "net/host_journal_store.h"

namespace kestrel::net {

// Undoes the journalled changes whose runtime is gone: its process no
// longer runs (or the machine was rebooted since), and for a resolv.conf
// block its interface is gone too (while the interface is up the status
// check undoes a dead runtime's DNS with the rest of its host changes;
// the same holds for the Windows DNS settings, which moreover stay while
// another tunnel is registered). First a write of resolv.conf or the hosts
// file that was cut short is put back (net/host_file_write.h), and
// temporary files of processes that are gone are removed.
// Each undone change loses its entry; a change that cannot be undone now
// keeps it for the next command. A damaged entry (not JSON, not an entry,
// or a link or a file of another user) is renamed to "<entry>.damaged"
// with a warning. Only root's commands recover: for any other user this
// does nothing. Never throws: nothing here may keep a command from
// running.
void recover_host_changes(config::EnvConfig& env);

// What a recovery did, for the boot-time recovery to report.
struct RecoveryReport {
  std::vector<std::string> undone;  // entry names
  std::vector<std::string> kept;    // entries whose change could not be undone now
  bool journal_refused = false;     // the journal folder was refused (see the log)
};
RecoveryReport recover_host_changes_with_report(config::EnvConfig& env);

}  // namespace kestrel::net
