#pragma once

// The action table ApiActions and the dispatch of one parsed command line to
// a connection operation.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/args.h"
#include "config/env_config.h"
#include "files/record.h"

namespace kestrel::cli {

using config::EnvConfig;

// A call that does not fit the operation (missing or surplus positional
// arguments, an unknown keyword parameter, a value of the wrong kind). Not a
// user-facing ClientException: the command line reports it as an unexpected
// failure.
class CallError : public std::invalid_argument {
 public:
  explicit CallError(const std::string& message) : std::invalid_argument(message) {}
};

// The connection operations the command line calls. default_operations()
// binds them to the api; tests bind recording fakes.
struct Operations {
  std::function<Record(EnvConfig&)> inspect_self;
  // `fields`: record fields to store as well (reconnect).
  std::function<Record(EnvConfig&, const std::optional<std::string>& name,
                       const std::optional<std::string>& clientpack, const std::optional<std::string>& conn_type,
                       const Record& fields)>
      save_connection;
  // Blocks for the life of the runtime; returns its exit status (a number).
  std::function<Record(EnvConfig&, const std::optional<std::string>& name,
                       const std::optional<std::string>& clientpack, const std::optional<std::string>& conn_type)>
      run_connection;
  // Prints to standard output itself.
  std::function<void(EnvConfig&, const std::optional<std::string>& name, std::optional<long long> lines, bool tail)>
      get_logs;
  std::function<void(EnvConfig&, const Record& target, const Record& user)> set_file_permissions;
  std::function<Record(EnvConfig&, const std::optional<std::string>& name)> delete_connection;
  std::function<Record(EnvConfig&, const std::optional<std::vector<std::string>>& names, bool verify_state)>
      list_connections;
  std::function<Record(EnvConfig&, const std::optional<std::string>& name, bool verify_state)> get_connection_data;
  std::function<Record(EnvConfig&, const std::optional<std::string>& name)> down_interface;
  // `params`: the accepted keyword parameters (thread, verify_up, wait as
  // a number of seconds) and the record fields to save (reconnect, as
  // "true"/"false").
  std::function<Record(EnvConfig&, const std::optional<std::string>& name,
                       const std::optional<std::string>& clientpack, const std::optional<std::string>& conn_type,
                       const Record& params)>
      start_connection;
  // `params`: reconnect_only, as_threads.
  std::function<Record(EnvConfig&, const Record& params)> start_all_connections;
  std::function<Record(EnvConfig&, const std::optional<std::string>& name)> stop_connection;
  std::function<Record(EnvConfig&)> stop_all_connections;
};

// The operations of the api (registry, launcher, status).
Operations default_operations();

// Positional values and keyword values (without env) of one call.
using Positionals = std::vector<Record>;
using OperationCall = std::function<Record(EnvConfig&, const Positionals&, const Record& keyword)>;
using ActionHandler = std::function<Record(EnvConfig&, const ParsedArgs&)>;

// One entry of ApiActions: either a handler of its own (start, stop) or an
// operation with the names of its positional arguments and of the keyword
// arguments it takes from the command line.
struct ActionEntry {
  std::string action;
  ActionHandler handler;
  OperationCall operation;
  std::vector<std::string> positional_names;
  std::vector<std::string> keyword_names;
};

// ApiActions in its fixed order: inspect, start, save, run, logs,
// set-ownership, stop, delete, list, show, interface-down.
std::vector<ActionEntry> api_actions(const Operations& ops);

// The entry of that action, or null.
const ActionEntry* find_action(const std::vector<ActionEntry>& table, const std::string& action);

// "Unknown action "<action>". Valid actions: [...]".
std::string unknown_action_message(const std::vector<ActionEntry>& table, const std::string& action);

// Calls the entry's handler or operation with the arguments the command line
// gives it. Throws ClientException for "Invalid un-named params provided"
// and CallError for calls that do not fit; its messages name the action and
// what the user gives, never an operation of the program.
Record dispatch(const ParsedArgs& args, EnvConfig& env, const ActionEntry& entry);

// The entry of the reference table (cli/reference.h) whose -p parameters
// the command line takes: the action, or "start all" for start with the
// name all.
std::string parameters_action(const ParsedArgs& args);

// Handlers of start and stop.
Record start_action(EnvConfig& env, const ParsedArgs& args, const Operations& ops);
Record stop_action(EnvConfig& env, const ParsedArgs& args, const Operations& ops);

}  // namespace kestrel::cli
