#pragma once

// Read-side operations that look at the real state: the status check of
// show/list, interface-down, logs and inspect.

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "config/env_config.h"
#include "files/record.h"

namespace kestrel::api {

using config::EnvConfig;

// (updates, message): updates may hold "status" and "remove" (list of keys).
// `interface_there`: whether the record's interface exists, when the caller
// knows it already (a listing's probe); the undo of a dead runtime then
// does not ask again.
std::pair<Record, std::optional<std::string>> verify_connection_state(
    EnvConfig& env, const Record& record, bool interface_up, std::optional<bool> interface_there = std::nullopt);

// The status check of get_connection_data applied to a record read with its
// sub-files; returns the (possibly corrected) record. An interface name the
// adapter refuses is the check's error text. The correction is one locked
// read-change-write of the data file, made only while the file still holds
// the pid and runtime that were checked.
// With a probe (one for a whole listing), the interface is asked about
// through it.
class InterfaceProbe;
Record check_connection_state(EnvConfig& env, const Record& record, InterfaceProbe* probe = nullptr);

// The record of the connection with its sub-files; with verify_state,
// host changes left by a power cut are undone first and the record is the
// result of check_connection_state. Throws ClientException "name is
// required" and "Connection <name> does not exist".
Record get_connection_data(EnvConfig& env, const std::optional<std::string>& name, bool verify_state = true);

// A JSON array of records (or of names with name_only), as list_records
// (registry.h) gives them; with verify_state, each record is the result of
// check_connection_state, and a record whose check fails is listed as read
// with the failure in `message`.
Record list_connections(EnvConfig& env, const std::optional<std::vector<std::string>>& names = std::nullopt,
                        bool name_only = false, bool verify_state = true);

// true when the interface was taken down, else null. Paths taken from the
// record (conf, log_file, state_file) must pass record_path (record_rules.h).
Record down_interface(EnvConfig& env, const std::optional<std::string>& name);

// Prints the newest lines first to `out`, each through escape_for_terminal
// (a log file that cannot be read is a std::system_error naming it and the
// reason), or follows the file, oldest first, through
// run_terminal_command (api/terminal.h): "tail [-n N] -F <file>", on Windows
// powershell with Get-Content "<file>" -Tail N -Wait (a path holding quotes,
// backquotes or "$" is refused there).
void get_logs(EnvConfig& env, const std::optional<std::string>& name, std::optional<long long> lines, bool tail,
              std::ostream& out);

Record inspect_self(EnvConfig& env);

}  // namespace kestrel::api
