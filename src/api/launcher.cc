#include "api/launcher.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "api/client_thread.h"
#include "api/connection_paths.h"
#include "api/record_props.h"
#include "api/record_rules.h"
#include "api/registry.h"
#include "api/wait_connected.h"
#include "client/clientpack.h"
#include "client/props.h"
#include "files/atomic_file.h"
#include "files/exception.h"
#include "files/folder.h"
#include "files/state_file.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/host_recovery.h"
#include "os_utils/clock.h"
#include "os_utils/process.h"
#include "os_utils/spawn.h"
#include "runtime/login.h"
#include "runtime/stop_sequence.h"

namespace kestrel::api {

namespace {

// A keyword parameter that counts as on unless falsy.
bool flag(const Record& params, const std::string& key, bool fallback) {
  if (!params.is_object() || !params.contains(key) || params[key].is_null()) return fallback;
  return !is_falsy(params[key]);
}

std::string record_name(const Record& record) { return text_or_empty(record, "name"); }

// The record's data file: its `state_file`, else the one of its name.
std::string data_file_of(EnvConfig& env, const Record& record) {
  auto path = get_text(record, "state_file");
  return path && !path->empty() ? *path : connection_paths(env, record_name(record)).data_file;
}

// A `pid` worth acting on (present and not empty).
std::optional<std::string> pid_of(const Record& record) {
  if (!record.is_object() || !record.contains("pid") || record["pid"].is_null()) return std::nullopt;
  std::string pid = value_text(record["pid"]);
  if (pid.empty()) return std::nullopt;
  return pid;
}

// The stop sequence of the connection, run in this process.
void run_stop_sequence(EnvConfig& env, const Record& record, std::vector<std::string>* left) {
  logutil::Logger logger = logger_from_record(env, record);
  ScopedSettingsLogger scope(env, logger);
  client::Props props = props_from_record(env, record);
  runtime::exit_handler(env, props);
  if (left) *left = runtime::host_changes_left(env, props);
  if (get_text(record, runtime::CALLBACK_HOST_KEY)) {
    try {
      files::remove_key(data_file_of(env, record), runtime::CALLBACK_HOST_KEY);
    } catch (const std::exception& e) {
      logutil::debug(logger, std::string("Could not remove the login callback host: ") + e.what());
    }
  }
}

// Raises the stop request of a thread runtime of this process and waits
// for the run to finish its own stop sequence.
bool stop_thread_runtime(EnvConfig& env, const Record& ident) {
  std::shared_ptr<ClientThread> thread = ClientThread::find_thread(ident);
  bool stopped = ClientThread::stop_by_id(ident);
  if (stopped && thread && !thread->wait_for(RUNTIME_STOP_WAIT)) {
    logutil::warning(logutil::logger_for(env),
                     text::format("Connection thread %s [thread=%s] has not ended %s seconds after its stop request",
                                  {thread->name(), std::to_string(thread->ident()),
                                   std::to_string(static_cast<int>(RUNTIME_STOP_WAIT))}));
  }
  return stopped;
}

}  // namespace

std::vector<std::string> runtime_command(EnvConfig& env, const std::string& name) {
  std::vector<std::string> command;
  std::string cli = env.get_text("CLI_PATH");
  Record interpreter = env.get("INTERPRETER_PATH");
  if (!is_falsy(interpreter)) {
    const std::string interp = value_text(interpreter);
    if (env.is_windows() && text::starts_with(interp, "&")) command.push_back("powershell");
    command.push_back(interp);
    if (cli.find(' ') != std::string::npos) cli = "'" + cli + "'";
  }
  command.push_back(cli);
  Record proxy = env.get("CLI_PROXY_ARGS");
  if (proxy.is_array()) {
    for (const auto& arg : proxy) command.push_back(value_text(arg));
  } else if (!is_falsy(proxy)) {
    for (const auto& arg : text::split(text::trim(value_text(proxy)), " "))
      if (!arg.empty()) command.push_back(arg);
  }
  command.insert(command.end(), {"run", "--name", "'" + name + "'"});
  return command;
}

namespace {

// A runtime launched for a connection, not yet watched.
struct Launched {
  Record record;  // as read before the launch
  std::string name;
  std::string data_file;
  std::shared_ptr<ClientThread> thread;
  long pid = 0;
  std::optional<std::string> warning;  // what the save noted about the clientpack
};

// `wait` of the parameters: seconds (a number, or a text of one).
std::optional<double> wait_of(const Record& params) {
  if (!params.is_object() || !params.contains("wait") || params["wait"].is_null()) return std::nullopt;
  const Record& v = params["wait"];
  if (v.is_number()) return std::max(0.0, v.get<double>());
  try {
    return std::max(0.0, std::stod(value_text(v)));
  } catch (const std::exception&) {
    throw ClientException(text::format("Invalid wait: %s is no number of seconds", {value_text(v)}));
  }
}

// The steps of a start up to the launch: register or read the connection,
// stop its runtime, save what was passed, clear a stale status, launch.
Launched launch(EnvConfig& env, const std::optional<std::string>& name, const std::optional<std::string>& clientpack,
                const std::optional<std::string>& conn_type, const Record& params) {
  const logutil::Logger logger = logutil::logger_for(env);
  std::optional<ConnectionPaths> given;
  if (name) given = connection_paths(env, *name);
  const bool is_new = !given || !files::exists(given->data_file);
  if (!env.is_admin()) throw ClientException("Start must be run with admin/sudo permissions");
  net::recover_host_changes(env);
  if (is_new && !clientpack) {
    throw ClientException(
        "Invalid args. clientpack and/or name is required to create new connection or start an existing "
        "connection.");
  }
  // Record fields the caller asked to store with the connection.
  Record fields = Record::object();
  if (params.is_object() && params.contains("reconnect") && params["reconnect"].is_string()) {
    fields["reconnect"] = params["reconnect"];
  }
  Launched l;
  l.record = is_new ? save_connection(env, name, clientpack, conn_type, fields)
                    : parse_connection_data_file(given->data_file);
  if (l.record.is_null()) throw ClientException(text::format("Connection %s does not exist", {name.value_or("")}));
  if (auto warning = get_text(l.record, "warning")) l.warning = *warning;
  l.name = record_name(l.record);
  l.data_file = connection_paths(env, l.name).data_file;

  Record updates = Record::object();
  std::vector<std::string> remove;
  bool restarted = false;
  if (pid_of(l.record)) {
    restarted = kill_connection(env, l.record);
    if (restarted) logutil::debug(logger, "Connection was already running. Restarting.");
    remove.push_back("pid");
  }
  if (clientpack || conn_type || !fields.empty()) {
    Record saved = save_connection(env, l.name, clientpack, conn_type, fields);
    if (auto warning = get_text(saved, "warning")) l.warning = *warning;
  }
  if (text_or_empty(l.record, "status") == "connected" && !restarted) updates["status"] = "disconnected";
  if (!updates.empty() || !remove.empty()) files::update_data_file(l.data_file, updates, remove);

  // A thread runtime that outlived its stop would undo the new run's state
  // when its own stop sequence ends.
  if (ClientThread::find_running(l.data_file)) {
    const std::string message = text::format(
        "Failed to start client connection: the previous runtime of %s is still stopping in a thread of this process",
        {l.name});
    logutil::error(logger, message);
    throw ClientException(message);
  }
  logutil::debug(logger, text::format("Starting%s client connection %s", {is_new ? " new" : "", l.name}));
  if (flag(params, "thread", false)) {
    l.thread = ClientThread::create(l.name, env);
    l.thread->start();
  } else {
    l.pid = os_utils::process_control().spawn(runtime_command(env, l.name));
  }
  return l;
}

StartWatch watch_of(const Launched& l) {
  StartWatch w{l.name, l.data_file, nullptr};
  if (l.thread) {
    std::shared_ptr<ClientThread> thread = l.thread;
    // A thread runtime that is no longer alive has ended as a failure.
    w.exit_status = [thread]() -> std::optional<int> {
      if (thread->alive()) return std::nullopt;
      return 1;
    };
  } else {
    // The status is collected once: remembered for the later looks.
    auto status = std::make_shared<std::optional<int>>();
    const long pid = l.pid;
    w.exit_status = [status, pid]() {
      if (!*status) *status = os_utils::process_control().reap(pid);
      return *status;
    };
  }
  return w;
}

// The checks of a start: `wait` seconds when given, else the start
// verification. Throws the start's failures.
Record watch_started(EnvConfig& env, const Launched& l, const Record& params, const logutil::Logger& logger,
                     std::ostream* progress) {
  const std::optional<double> wait = wait_of(params);
  StartSeen seen;
  if (wait || flag(params, "verify_up", true)) {
    const double seconds = wait ? *wait : START_CHECKS * START_CHECK_PAUSE;
    seen = watch_start(watch_of(l), seconds, logger, wait ? progress : nullptr);
    if (seen.outcome == StartOutcome::failed) {
      const std::string message = text::format("Failed to start client connection. See log file for more details: %s",
                                               {text_or_empty(l.record, "log_file")});
      logutil::error(logger, message);
      throw ClientException(message);
    }
    if (wait && seen.outcome != StartOutcome::connected) {
      throw ClientException(not_connected_message(env, l.name, seen, *wait));
    }
  }
  Record result = seen.record.is_object() ? seen.record : parse_connection_data_file(l.data_file);
  if (result.is_null()) result = l.record;
  if (l.warning) result["warning"] = *l.warning;
  // With -p wait the record as it came up; otherwise the start result.
  if (wait) return result;
  result["status"] = "connecting";
  if (l.thread) {
    result["thread"] = l.thread->ident();
  } else {
    result["pid"] = l.pid;
  }
  return result;
}

}  // namespace

Record start_connection(EnvConfig& env, const std::optional<std::string>& name,
                        const std::optional<std::string>& clientpack, const std::optional<std::string>& conn_type,
                        const Record& params, std::ostream* progress) {
  const Launched launched = launch(env, name, clientpack, conn_type, params);
  return watch_started(env, launched, params, logutil::logger_for(env), progress);
}

Record start_all_connections(EnvConfig& env, const Record& params) {
  const bool reconnect_only = flag(params, "reconnect_only", false);
  const bool as_threads = flag(params, "as_threads", false);
  const logutil::Logger logger = logutil::logger_for(env);
  Record listing = list_records(env);
  std::vector<Launched> launched;
  {
    // The records are compared with each other once for all the launches.
    RecordSnapshot snapshot(env);
    for (const auto& record : listing) {
      if (reconnect_only && text::lower(text_or_empty(record, "reconnect")) != "true") continue;
      const std::string name = record_name(record);
      try {
        launched.push_back(launch(env, name, std::nullopt, std::nullopt, Record{{"thread", as_threads}}));
      } catch (const ClientException& e) {
        logutil::error(logger, text::format("Failed to start connection %s: %s", {name, e.what()}));
      }
    }
  }
  // The start checks of all of them at once, each in a thread of its own,
  // all joined before the results are put together.
  std::vector<std::optional<Record>> results(launched.size());
  std::vector<std::exception_ptr> failures(launched.size());
  std::vector<std::thread> watchers;
  for (size_t i = 0; i < launched.size(); ++i) {
    watchers.emplace_back([&, i] {
      try {
        results[i] = watch_started(env, launched[i], Record::object(), logger, nullptr);
      } catch (const ClientException& e) {
        logutil::error(logger, text::format("Failed to start connection %s: %s", {launched[i].name, e.what()}));
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  }
  for (auto& watcher : watchers) watcher.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  Record out = Record::array();
  for (auto& result : results) {
    if (result) out.push_back(std::move(*result));
  }
  return out;
}

Record stop_connection(EnvConfig& env, const std::optional<std::string>& name) {
  if (!name || name->empty()) throw ClientException("name is required to stop client connection");
  if (!env.is_admin()) throw ClientException("Stop must be run with admin/sudo permissions");
  const ConnectionPaths paths = connection_paths(env, *name);
  const std::string& data_file = paths.data_file;
  Record record = parse_connection_data_file(data_file);
  if (record.is_null()) {
    // A runtime whose data file was deleted still runs its tunnel: it is
    // found by the process table and ended.
    Record ended = stop_runtimes_without_record(env, paths.name);
    if (ended.empty()) throw ClientException(text::format("Connection %s does not exist", {*name}));
    Record result = ended[0];
    result["name"] = *name;
    return result;
  }

  logutil::debug(logutil::logger_for(env), text::format("Stopping client connection %s", {*name}));
  std::vector<std::string> left;
  const bool stopped = kill_connection(env, record, &left);
  // Nothing of the connection may stay behind a stop that says it is done
  // (a runtime that died halfway through its own stop sequence, an undo
  // that failed): the stop fails and names what is left.
  if (!left.empty()) {
    throw ClientException(
        text::format("Connection %s is not stopped completely: %s left", {*name, text::join(left, ", ")}));
  }

  Record result = parse_connection_data_file(data_file);
  if (result.is_null()) result = record;
  if (env.is_macos() && result.contains("interface") && files::exists(data_file)) {
    files::remove_key(data_file, "interface");
    result.erase("interface");
  }
  result["action"] = stopped ? "stopped" : "noop";
  return result;
}

Record stop_all_connections(EnvConfig& env) {
  Record results = Record::array();
  Record listing = list_records(env);
  // The records are compared with each other once for all the stops.
  RecordSnapshot snapshot(env);
  for (const auto& record : listing) {
    const std::string name = record_name(record);
    try {
      results.push_back(stop_connection(env, name));
    } catch (const ClientException& e) {
      logutil::error(logutil::logger_for(env), text::format("Failed to stop connection %s: %s", {name, e.what()}));
    }
  }
  for (const auto& ended : stop_runtimes_without_record(env, std::nullopt)) results.push_back(ended);
  return results;
}

Record stop_runtimes_without_record(EnvConfig& env, const std::optional<std::string>& cleaned_name) {
  const logutil::Logger logger = logutil::logger_for(env);
  Record results = Record::array();
  for (const auto& runtime : os_utils::process_control().find_runtimes(env)) {
    if (cleaned_name && runtime.name != *cleaned_name) continue;
    const ConnectionPaths paths = connection_paths(env, runtime.name);
    if (files::exists(paths.data_file)) continue;
    // Only a runtime of this data folder: it holds this folder's log file
    // of its name open (the very file: the same path may name another one
    // in another mount namespace). Runtimes of other folders (another
    // user's, another container's) are not ours to end.
    std::optional<struct stat> st;
    try {
      const files::FileAt log = files::locate(paths.log_file);
      st = log.folder.stat(log.name);
    } catch (const std::exception&) {
      // No logs folder, or one that may not be entered: no runtime of ours.
    }
    const std::pair<unsigned long, unsigned long> log_id =
        st ? std::pair<unsigned long, unsigned long>(st->st_dev, st->st_ino) : std::pair<unsigned long, unsigned long>();
    if (!st || std::find(runtime.open_file_ids.begin(), runtime.open_file_ids.end(), log_id) ==
                   runtime.open_file_ids.end()) {
      continue;
    }
    const std::string pid = std::to_string(runtime.pid);
    logutil::warning(logger, text::format("Stopping the runtime of connection %s [pid=%s]: its data file is gone",
                                          {runtime.name, pid}));
    if (os_utils::process_control().kill(env, pid, false) == os_utils::KillResult::unknown) {
      throw ClientException(
          "Permission error: cannot determine process state. Stopping a client process requires admin "
          "permissions.");
    }
    if (!os_utils::process_control().wait_end(env, pid, RUNTIME_STOP_WAIT)) {
      logutil::debug(logger, text::format("Client non-responsive to SIGTERM. Killing %s [pid=%s]", {runtime.name, pid}));
      os_utils::process_control().kill(env, pid, true);
    }
    results.push_back(Record{{"name", runtime.name}, {"pid", pid}, {"action", "stopped"}});
  }
  return results;
}

Record delete_connection(EnvConfig& env, const std::optional<std::string>& name) {
  if (!name || name->empty()) throw ClientException("name required for delete connection");
  Record stopped = stop_connection(env, name);
  if (stopped.is_object() && stopped.value("action", "") == "stopped") os_utils::sleep_seconds(2);
  Record record = parse_connection_data_file(connection_paths(env, *name).data_file);
  if (record.is_null()) return record;
  // Every path is checked before anything is removed; each file goes
  // through its folder, as the folder's owner.
  const auto paths =
      check_record_files(env, record, {"log_file", "conf", "interface_file", "routes_file", "state_file"});
  for (const auto& [key, path] : paths) {
    if (key == "log_file") logutil::close_log_file(path);
  }
  for (const auto& [key, path] : paths) {
    try {
      remove_connection_file(path);
    } catch (const files::FileRefused& e) {
      refuse_path(record, key, path, refusal_reason(e));
    } catch (const std::system_error& e) {
      throw ClientException(text::format("Cannot remove %s of connection %s: %s", {path, *name, e.what()}));
    }
  }
  return record;
}

bool kill_connection(EnvConfig& env, const Record& record, std::vector<std::string>* left) {
  const std::string runtime = get_text(record, "runtime").value_or("subprocess");
  bool stopped = false;
  if (runtime == "thread") {
    if (record.contains("thread") && !record["thread"].is_null()) {
      stopped = stop_thread_runtime(env, record["thread"]);
    } else if (auto pid = pid_of(record)) {
      stopped = stop_thread_runtime(env, *pid);
    }
  } else if (pid_of(record)) {
    stopped = kill_subprocess_connection(env, record);
  }
  run_stop_sequence(env, record, left);
  return stopped;
}

bool kill_subprocess_connection(EnvConfig& env, const Record& record) {
  auto pid = pid_of(record);
  if (!pid) return false;
  const logutil::Logger logger = logutil::logger_for(env);
  const std::string name = record_name(record);

  // The pid comes from a file its user may write: only the runtime of this
  // very connection is signalled. A process that is gone is simply gone;
  // any other (a pid taken over by another program, another connection's
  // runtime, one written by hand) is left alone and counts as gone too.
  if (os_utils::process_control().is_runtime(env, *pid, record_connection_name(record)) == false) {
    if (os_utils::process_control().exists(env, *pid) == os_utils::ProcessState::missing) {
      logutil::debug(logger, text::format("Process %s of connection %s is gone", {*pid, name}));
    } else {
      logutil::warning(logger,
                       text::format("Process %s is no runtime of connection %s: it is not stopped", {*pid, name}));
    }
    return true;
  }
  if (os_utils::process_control().kill(env, *pid, false) == os_utils::KillResult::unknown) {
    throw ClientException(
        "Permission error: cannot determine process state. Stopping a client process requires admin permissions.");
  }
  logutil::debug(logger, text::format("Stopping process [connection=%s] [pid=%s]", {name, *pid}));
  const bool ended = os_utils::process_control().wait_end(env, *pid, RUNTIME_STOP_WAIT);

  Record current = record;
  if (ended) {
    Record reread = parse_connection_data_file(data_file_of(env, record));
    if (reread.is_null() || !pid_of(reread)) return true;
    current = reread;
    logutil::debug(logger, "Client process killed but exit handler not called");
  } else {
    logutil::debug(logger, text::format("Client non-responsive to SIGTERM. Killing %s [pid=%s]", {name, *pid}));
  }
  if (!get_text(current, "interface")) {
    logutil::warning(logger, text::format("Unexpected state: cannot determine interface: Tried to kill subprocess "
                                          "client connection [name=%s] [pid=%s]",
                                          {name, *pid}));
  }
  if (!ended) os_utils::process_control().kill(env, *pid, true);
  return true;
}

bool find_thread(const std::string& ident) { return ClientThread::find_thread(ident) != nullptr; }

}  // namespace kestrel::api
