#pragma once

// Starting and stopping connection runtimes.
//
// A runtime is either this program started again in the background as
// `<CLI_PATH> [CLI_PROXY_ARGS] run --name '<name>'` (runtime "subprocess")
// or a ClientThread of this process (runtime "thread"). The runtime records
// itself (`runtime`, `pid`, status) in the connection data file; the
// launcher only clears a stale `pid` and a stale "connected" before a
// start, and the stop sequence writes the final state of a stop.
//
// Outside effects go through seams: processes through
// os_utils::process_control() (spawn, reap, probes, signals), pauses
// through os_utils::sleep_seconds(), commands through the command runner.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/controller_api.h"
#include "config/env_config.h"
#include "files/record.h"

namespace kestrel::api {

using config::EnvConfig;

// Pauses of the start verification.
inline constexpr int START_CHECKS = 9;
inline constexpr double START_CHECK_PAUSE = 0.5;
// How long a stop waits for a runtime (process or thread) to finish its own
// stop sequence before it forces the end: that sequence's own bounds, its
// controller goodbye (client::DISCONNECT_TIMEOUT) and an allowance for its
// commands (DNS and route removal, bringing the interface down, a few
// seconds at most on a busy host). The wait returns as soon as the runtime
// has ended.
inline constexpr double STOP_COMMANDS_ALLOWANCE = 8.0;
inline constexpr double RUNTIME_STOP_WAIT = client::DISCONNECT_TIMEOUT + STOP_COMMANDS_ALLOWANCE;

// Registers a new connection (name and/or clientpack) or takes an existing
// one, stops its runtime when one is recorded, saves a given clientpack or
// type, launches the runtime and, with verify_up, watches it for the start
// checks: 4.5 seconds (START_CHECKS pauses of START_CHECK_PAUSE) that end
// as soon as the record says "connected" (watch_start, api/
// wait_connected.h). `params` carries the accepted keyword parameters:
// `thread` (default false: a background process), `verify_up` (default
// true; their values count as on unless falsy) and `wait` (seconds): with
// it, the checks last `wait` seconds in all, the result is the record once
// it says "connected", and time running out fails with
// not_connected_message (api/wait_connected.h); `progress` then shows the
// wait. `reconnect` ("true" or "false") is stored in the record, for
// start_all_connections with reconnect_only.
//
// The result is the record re-read after the start, with `status`
// "connecting" and `pid` (the process id, a number) or `thread` (the
// thread's identifier, a number; ClientThread::find_thread gives the
// thread); with `wait`, the record as it is. A `warning` of the save
// (save_connection) is passed on. Throws ClientException: "Start must be
// run with admin/sudo permissions"; "Invalid args. clientpack and/or name is
// required to create new connection or start an existing connection.";
// "Failed to start client connection. See log file for more details:
// <log_file>" when the runtime ended during the checks; the time-up of
// `wait`; and the failures of save_connection. A program that cannot be
// started throws std::system_error.
Record start_connection(EnvConfig& env, const std::optional<std::string>& name,
                        const std::optional<std::string>& clientpack, const std::optional<std::string>& conn_type,
                        const Record& params = Record::object(), std::ostream* progress = nullptr);

// Starts every listed connection (directory order, no status check) by its
// record's name; `params`: `reconnect_only` (only records whose
// `reconnect` is "true" in any letter case) and `as_threads`. The runtimes
// are launched one after the other, then their start checks run at once,
// each in a thread of its own (all joined before it returns), so that ten
// connections take about as long as one. A ClientException is logged
// ("Failed to start connection %s: %s") and the others go on; other
// failures end it. A list of the start results, in listing order.
Record start_all_connections(EnvConfig& env, const Record& params = Record::object());

// Stops the connection's runtime (kill_connection) and returns the record
// re-read, with `action` "stopped" or "noop". On macOS `interface` is
// removed from the data file. Without administrator rights it fails before
// anything is read. Without a data file, a runtime of that name still in
// the process table is ended (stop_runtimes_without_record) and its result
// returned. Throws ClientException: "name is required to stop client
// connection"; "Stop must be run with admin/sudo permissions";
// "Connection <name> does not exist"; "Connection <name> is not stopped
// completely: <what> left" when its host changes could not all be undone
// (runtime::host_changes_left; a second stop tries again); and the
// failures of kill_connection.
Record stop_connection(EnvConfig& env, const std::optional<std::string>& name);

// stop_connection for every listed connection; a ClientException is logged
// ("Failed to stop connection %s: %s") and the loop goes on. Then the
// runtimes without a data file (stop_runtimes_without_record). A list of
// the stop results.
Record stop_all_connections(EnvConfig& env);

// Ends the runtimes in the process table (os_utils::ProcessControl::
// find_runtimes) whose connection has no data file any more: all of them,
// or those of one cleaned name. A runtime counts as one of this data
// folder when it holds the folder's log file of its name open. Each gets
// the termination request and runs its own stop sequence (nothing is left
// here to rebuild one from); it is waited for as long as that may take
// (RUNTIME_STOP_WAIT), then forced. Results: {name, pid, action "stopped"}.
// Throws ClientException when a termination request is refused.
Record stop_runtimes_without_record(EnvConfig& env, const std::optional<std::string>& cleaned_name);

// Stops the connection (stop_connection), then removes its files: the
// record's own files (record_path, api/record_rules.h), each checked
// before any is removed. The record as it was before removal, or null.
// Throws ClientException "name required for delete connection".
Record delete_connection(EnvConfig& env, const std::optional<std::string>& name);

// Stops the runtime the record names (a thread of this process by its
// `thread` or `pid`, after which its end is awaited up to
// THREAD_STOP_WAIT; otherwise the process `pid`), then always runs the stop
// sequence here, with props rebuilt from the record's `conf` and the
// connection logger as the settings' logger for its duration. true when a
// runtime was stopped. With `left`, what of the connection is still on the
// host afterwards (runtime::host_changes_left).
bool kill_connection(EnvConfig& env, const Record& record, std::vector<std::string>* left = nullptr);

// SIGTERM to the record's `pid` (termination on Windows), up to five checks
// 0.5 s apart for it to end, then SIGKILL when it has not. false without
// `pid`, else true (also for a process that was gone already). Throws
// ClientException when the signal or a check is refused for lack of rights.
bool kill_subprocess_connection(EnvConfig& env, const Record& record);

// The runtime's argument list for the connection name.
std::vector<std::string> runtime_command(EnvConfig& env, const std::string& name);

// True when a live runtime thread with this identifier exists here.
bool find_thread(const std::string& ident);

}  // namespace kestrel::api
