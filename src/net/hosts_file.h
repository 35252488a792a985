#pragma once

// The hosts-file entry that maps the controller's login callback host to
// its overlay address while a browser login is pending.
//
// Every read-change-write holds an exclusive advisory lock (flock) on the
// hosts file itself, so runtimes of several connections on one host never
// lose each other's edits. The file is changed in place (appended to, or
// overwritten and truncated), never replaced, so a bind-mounted hosts file
// keeps working.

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

// Appends the entry line "<ip>  <hostname>\n" unless the file holds that
// line already (a line break is written first when the file lacks a final
// one). Other lines for the same address or name (an administrator's own
// mapping, localhost) are no concern of the entry and stay as they are.
// Nothing happens when either value is empty. An `ip` that is no IP address
// literal or a `hostname` that is no DNS name or IP literal is refused: a
// warning is logged and the file is not touched. File errors throw
// std::system_error.
void add_hosts_entry(const config::EnvConfig& env, const std::string& ip, const std::string& hostname);

// Drops exactly the entry line "<ip>  <hostname>" (wherever it stands,
// with either line ending); every other line stays. The file is rewritten
// only when a line was dropped and the remaining text is not empty (a
// removal never empties the file). Same value checks and errors as
// add_hosts_entry.
void remove_hosts_entry(const config::EnvConfig& env, const std::string& ip, const std::string& hostname);

// Drops exactly this line (one line with its line break, as an entry was
// written), as remove_hosts_entry does. Returns whether the file no longer
// holds it; a removal that would empty the file leaves it and returns
// false. Errors as add_hosts_entry.
bool remove_hosts_line(const config::EnvConfig& env, const std::string& line);

// add_hosts_entry / remove_hosts_entry of (ControllerVIP,
// OpenIdCallbackHost) when props has both keys. The addition is written in
// the host-change journal (net/host_journal.h) before the file changes;
// the entry goes from the journal once the line is out of the file.
void add_endpoint_to_host_file(const config::EnvConfig& env, const client::Props& props);
void remove_endpoint_from_host_file(const config::EnvConfig& env, const client::Props& props);

}  // namespace kestrel::net
