#pragma once

// The hosts-file entry that maps the controller's login callback host to
// its overlay address while a browser login is pending.
//
// Every read-change-write holds an exclusive advisory lock (flock) on the
// hosts file itself, so runtimes of several connections on one host never
// lose each other's edits, and the file is written whole
// (net/host_file_write.h). Every byte that is not kestrel's line stays as
// it was, line ends included: to a file whose last line has no line break
// the entry is added as a line break and the entry without one, and its
// removal takes exactly that out again.
//
// kestrel removes only the line it added: the connection's journal entry
// (net/host_journal_store.h) names it, and the entry is written before the
// line. A line that is there already (an administrator's own) is neither
// added again nor removed.

#include <string>

#include "client/props.h"
#include "config/env_config.h"

namespace kestrel::net {

// Setting that names the hosts file instead of the platform's own (set with
// EnvConfig::set by a host program or a test; read from no environment
// variable).
inline constexpr const char* HOSTS_FILE_SETTING = "HOSTS_FILE";

// The hosts file: the HOSTS_FILE setting when set, else "/etc/hosts" on
// Linux and macOS, else on Windows the first existing of
// "<SYSTEMDRIVE>\windows\system32\drivers\etc\hosts",
// "<SYSTEMDRIVE>\winnt\system32\drivers\etc\hosts",
// "<SYSTEMDRIVE>\windows\hosts". Throws ClientException("Could not find
// hosts file, this is needed for OIDC authentication. Please contact
// support.") when the file does not exist.
std::string find_hosts_file(const config::EnvConfig& env);

// Appends the entry line "<ip>  <hostname>" unless the file holds that
// line already. Other lines for the same address or name (an
// administrator's own mapping, localhost) are no concern of the entry and
// stay as they are. Nothing happens when either value is empty. An `ip`
// that is no IP address literal or a `hostname` that is no DNS name or IP
// literal is refused: a warning is logged and the file is not touched.
// File errors throw std::system_error.
void add_hosts_entry(const config::EnvConfig& env, const std::string& ip, const std::string& hostname);

// Drops the entry line "<ip>  <hostname>" (wherever it stands, with either
// line ending); every other byte stays. The file is rewritten only when a
// line was dropped and the remaining text is not empty (a removal never
// empties the file). Same value checks and errors as add_hosts_entry.
void remove_hosts_entry(const config::EnvConfig& env, const std::string& ip, const std::string& hostname);

// Drops the line kestrel added (`line`, an entry line with its line
// break, as the journal keeps it): its first copy, and with it the line
// break before it when it is the last line and has none. Returns whether
// the file no longer holds it. Errors as add_hosts_entry.
bool remove_hosts_line(const config::EnvConfig& env, const std::string& line);

// The entry of (ControllerVIP, OpenIdCallbackHost) when props has both
// keys: added after its journal entry is on disk (without it nothing is
// written, see net/host_journal_store.h); removed only when the
// connection's journal entry shows kestrel added it, and then the line the
// entry names.
void add_endpoint_to_host_file(const config::EnvConfig& env, const client::Props& props);
void remove_endpoint_from_host_file(const config::EnvConfig& env, const client::Props& props);

// Puts back a write of the file that was cut short (net/host_file_write.h),
// with the file locked. Throws when the file cannot be found or opened.
void settle_hosts_file_writes(const config::EnvConfig& env);

}  // namespace kestrel::net
