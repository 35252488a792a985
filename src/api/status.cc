#include "api/status.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "api/interface_probe.h"
#include "api/launcher.h"
#include "api/connection_paths.h"
#include "api/record_props.h"
#include "api/record_rules.h"
#include "api/registry.h"
#include "api/terminal.h"
#include "files/exception.h"
#include "files/folder.h"
#include "files/state_file.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/dns.h"
#include "net/host_journal_store.h"
#include "net/host_recovery.h"
#include "net/route_reads.h"
#include "os_utils/process.h"
#include "os_utils/spawn.h"
#include "os_utils/value_rules.h"
#include "runtime/stop_sequence.h"
#include "wireguard/wireguard.h"

namespace kestrel::api {

namespace {

enum class Running { yes, no, unknown };

Running runtime_running(EnvConfig& env, const Record& record) {
  if (!record.contains("pid") || is_falsy(record["pid"])) return Running::no;
  const std::string pid = value_text(record["pid"]);
  if (text_or_empty(record, "runtime") == config::LibConfig::THREAD) {
    return find_thread(pid) ? Running::yes : Running::no;
  }
  logutil::debug(logutil::logger_for(env), text::format("Verifying pid %s exists", {pid}));
  switch (os_utils::process_exists(env, pid)) {
    case os_utils::ProcessState::exists:
      // A live process that is not this connection's runtime (a pid reused,
      // or written by hand) is no runtime of it.
      return os_utils::process_control().is_runtime(env, pid, record_connection_name(record)) == false
                 ? Running::no
                 : Running::yes;
    case os_utils::ProcessState::missing: return Running::no;
    case os_utils::ProcessState::unknown: break;
  }
  return Running::unknown;
}

std::optional<std::string> optional_text(const Record& record, const std::string& key) {
  auto v = get_text(record, key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// PowerShell expands "$" and "`" inside double quotation marks.
void validate_log_path_for_powershell(const std::string& path) {
  if (!os_utils::is_powershell_double_quotable(path)) {
    throw ClientException(text::format("Invalid log file path %s.", {path}));
  }
}

// A runtime that died without its stop sequence (killed outright) left its
// DNS settings and the routes through the local gateway, which outlive the
// interface, whether or not the interface is still up. Undo them as its
// stop sequence would have, then bring the interface down when it is
// there; the record itself is corrected by the caller. A clientpack that
// is gone leaves the record: it names the interface, the primary endpoint
// and the routes file, and the DNS registry and the journal the rest.
// Returns what is still left afterwards (host_changes_left), and sets
// `clientpack_gone` when the record alone was used.
std::vector<std::string> undo_dead_runtime(EnvConfig& env, const Record& record, std::optional<bool> interface_there,
                                           std::string& clientpack_gone) {
  ScopedSettingsLogger scope(env, logger_from_record(env, record));
  const std::string conf = record_path(env, record, "conf").value_or("");
  std::error_code ec;
  const bool have_clientpack = !conf.empty() && std::filesystem::exists(conf, ec);
  if (!have_clientpack && !ec) clientpack_gone = conf;
  client::Props props = have_clientpack || ec ? props_from_record(env, record) : props_from_record_alone(env, record);
  logutil::info(env.logger, text::format("Undoing the host changes of the ended runtime of connection %s",
                                         {text_or_empty(record, "name")}));
  try {
    runtime::undo_host_changes(env, props, interface_there);
  } catch (const std::exception& e) {
    logutil::error(env.logger, text::format("Could not undo the host changes of connection %s: %s",
                                            {text_or_empty(record, "name"), e.what()}));
  }
  // An interface that was not there is not there after the undo either.
  std::vector<std::string> left =
      runtime::host_changes_left(env, props, interface_there == false ? std::optional<bool>(false) : std::nullopt);
  if (!left.empty()) {
    logutil::warning(env.logger, text::format("Host changes of connection %s left: %s",
                                              {text_or_empty(record, "name"), text::join(left, ", ")}));
  }
  return left;
}

// Whether a regular file stands at the conf path (through its folder).
bool conf_exists(const std::string& conf) {
  try {
    files::FileAt at = files::locate(conf);
    auto st = at.folder.stat(at.name);
    return st && S_ISREG(st->st_mode);
  } catch (const std::system_error&) {
    return false;
  }
}

// The log file opened through its folder, as the folder's owner.
files::UniqueFd open_log(const std::string& log_file) {
  files::FileAt at = files::locate(log_file);
  return at.folder.open_file(at.name, O_RDONLY);
}

// Who follows the log: the owner of its folder when root works for a
// user, so that `tail` reaches only what she could read.
std::optional<files::Identity> log_reader(const std::string& log_file) {
  try {
    return files::locate(log_file).folder.identity();
  } catch (const std::system_error&) {
    // No folder to follow in: tail says so, as whoever runs it.
    return std::nullopt;
  }
}

}  // namespace

std::pair<Record, std::optional<std::string>> verify_connection_state(EnvConfig& env, const Record& record,
                                                                      bool interface_up,
                                                                      std::optional<bool> interface_there) {
  const Running running = runtime_running(env, record);
  const std::string status = text_or_empty(record, "status");
  const std::string type = get_text(record, "type").value_or(config::ConnectionTypes::DEFAULT);
  Record updates = Record::object();
  std::optional<std::string> message;

  if (type == config::ConnectionTypes::WIREGUARD_NATIVE) {
    if (status == "connected" && !interface_up) {
      updates["status"] = "disconnected";
      message = "Status connected but interface not up. Status should be disconnected.";
    } else if (status == "disconnected" && interface_up) {
      updates["status"] = "connected";
      message = "Status disconnected but interface is up. Status should be connected.";
    }
  } else if (type == config::ConnectionTypes::WIREGUARD_TARNWICK) {
    if (running == Running::no) {
      if (status == "connected" || status == "connecting") {
        message = "Status connected/connecting but client is not running";
        std::vector<std::string> left;
        std::string clientpack_gone;
        if (optional_text(record, "interface")) {
          left = undo_dead_runtime(env, record, interface_there, clientpack_gone);
        }
        if (!clientpack_gone.empty()) {
          *message += text::format(". Its clientpack %s is gone: its host changes were undone from its record",
                                   {clientpack_gone});
        }
        // The record says "disconnected" only once nothing of the
        // connection is left: a check that could not undo everything (a
        // user's, for root's connection) leaves it to the next one.
        if (left.empty()) {
          updates["status"] = "disconnected";
        } else {
          *message += text::format(". Its host changes could not all be undone (left: %s)",
                                   {text::join(left, ", ")});
        }
      }
    } else if (running == Running::unknown) {
      message = text::format("Process %s might be running but os pid query not permitted. Invalid permissions.",
                             {value_text(record["pid"])});
    }
  }

  if (running != Running::no) return {Record::object(), message};

  Record remove = Record::array();
  std::vector<std::string> keys = {"pid", "runtime"};
  if (env.is_macos()) keys.push_back("interface");
  for (const auto& key : keys) remove.push_back(key);
  updates["remove"] = remove;
  return {updates, message};
}

namespace {

// What a record's interface says: its details or the reason there are
// none, whether it counts as up, and whether the probe knows it absent.
struct InterfaceReport {
  std::optional<Record> details;
  std::optional<std::string> error;
  bool up = false;
  std::optional<bool> there;
};

InterfaceReport report_interface(EnvConfig& env, const Record& record, InterfaceProbe* probe) {
  InterfaceReport report;
  const auto interface = optional_text(record, "interface");
  if (interface) {
    // An interface name the adapter refuses is this record's error text,
    // like any other reason the report cannot be had.
    try {
      auto [d, e] = probe ? probe->details(env, *interface)
                          : wireguard::get_interface_details(env, env.get_text("WG_PATH"), *interface, 0);
      report.details = d;
      report.error = e;
    } catch (const ClientException& e) {
      report.error = e.what();
    }
  } else {
    report.error = "no interface found";
  }
  report.up = report.details.has_value() || (report.error && text::icontains(*report.error, "invalid permissions"));
  if (interface && probe) {
    try {
      if (probe->absent(env, *interface)) report.there = false;
    } catch (const ClientException&) {
    }
  }
  return report;
}

// The record as corrected: `remove_keys` gone and the status of `updates`,
// in one locked read-change-write. The correction applies only to the
// runtime the check found not running: a runtime that recorded itself
// since then keeps its record, returned as it is now (nullopt otherwise).
// A correction that changes nothing (keys already absent) is no change:
// nothing is written or reported.
std::optional<Record> write_correction(EnvConfig& env, const Record& record, const Record& updates,
                                       const std::vector<std::string>& remove_keys,
                                       const std::optional<std::string>& message, Record& result) {
  const std::string name = text_or_empty(record, "name");
  const std::string state_file = record_path(env, record, "state_file").value_or("");
  const auto checked_pid = get_text(record, "pid");
  const auto checked_runtime = get_text(record, "runtime");
  bool same_runtime = false;
  bool changed = false;
  Record current = files::modify_data_file(state_file, [&](Record& map) {
    if (get_text(map, "pid") != checked_pid || get_text(map, "runtime") != checked_runtime) return false;
    same_runtime = true;
    const Record before = map;
    for (const auto& key : remove_keys) map.erase(key);
    if (updates.contains("status")) map["status"] = updates["status"];
    changed = map != before;
    return changed;
  });
  auto logger = logutil::logger_for(env);
  if (current.is_null()) {
    logutil::debug(logger, text::format("Connection %s data file is gone; nothing corrected", {name}));
  } else if (!same_runtime) {
    logutil::debug(logger, text::format("Connection %s changed while it was checked; left as it is", {name}));
    if (!current.contains("type")) current["type"] = config::ConnectionTypes::DEFAULT;
    current["state_file"] = state_file;
    return current;
  } else if (changed) {
    result = current;
    result["operation"] = "update";
    logutil::debug(logger, text::format("Connection %s state out of date. Updating. Reason: %s. updates: %s",
                                        {name, message.value_or("None"), logutil::json_stringify(updates)}));
  }
  return std::nullopt;
}

}  // namespace

Record check_connection_state(EnvConfig& env, const Record& record, InterfaceProbe* probe) {
  // Route removals of an undo consult the routing table read once (the
  // probe's, for a whole listing).
  std::optional<net::RouteListing> routes;
  if (!probe) routes.emplace();
  const InterfaceReport report = report_interface(env, record, probe);
  auto [updates, message] = verify_connection_state(env, record, report.up, report.there);

  Record result = record;
  std::vector<std::string> remove_keys;
  if (updates.value("status", "") == "disconnected") {
    remove_keys = {"pid", "runtime"};
  } else if (updates.contains("remove")) {
    for (const auto& key : updates["remove"]) remove_keys.push_back(key.get<std::string>());
  }
  // A record the correction would leave as it is (no runtime keys to
  // remove, the status it has) is not written.
  const bool changes =
      std::any_of(remove_keys.begin(), remove_keys.end(), [&](const std::string& key) { return record.contains(key); }) ||
      (updates.contains("status") && updates["status"] != record.value("status", Record()));
  if (changes) {
    if (auto now = write_correction(env, record, updates, remove_keys, message, result)) return *now;
  }
  if (message) result["message"] = *message;
  if (report.error && text_or_empty(result, "status") != "disconnected") {
    result["interface_details"] = Record{{"error", *report.error}};
  } else if (report.details) {
    result["interface_details"] = *report.details;
  }
  return result;
}

Record get_connection_data(EnvConfig& env, const std::optional<std::string>& name, bool verify_state) {
  if (!name || name->empty()) throw ClientException("name is required");
  Record record = parse_connection_data_file(connection_paths(env, *name).data_file, true);
  if (record.is_null()) throw ClientException(text::format("Connection %s does not exist", {*name}));
  if (!verify_state) return record;
  net::recover_host_changes(env);
  return check_connection_state(env, record);
}

namespace {

// A record whose status could not be checked, listed as read with the
// reason; a data file that cannot be read at all still fails the listing.
void list_unchecked(EnvConfig& env, const files::Folder& data, const std::string& listed, const std::string& reason,
                    Record& out) {
  Record record = read_listed_record(env, data, listed, false);
  if (record.is_null()) return;
  record["message"] = reason;
  out.push_back(std::move(record));
}

}  // namespace

Record list_connections(EnvConfig& env, const std::optional<std::vector<std::string>>& names, bool name_only,
                        bool verify_state) {
  if (!verify_state || name_only) return list_records(env, names, name_only);
  Record out = Record::array();
  // Host changes left by a power cut are undone, which interfaces exist is
  // asked, and the records are compared with each other, once for the
  // whole listing.
  net::recover_host_changes(env);
  // The corrections of a listing are worked out again by the next one: the
  // records' folders are opened once and synced once, at the end.
  files::FolderBatch batch;
  // The journal is consulted for every dead runtime's undo: its folder too
  // is opened once.
  net::JournalReads journal_reads;
  InterfaceProbe probe;
  RecordSnapshot snapshot(env);
  const files::Folder data = env.data_folder();
  for (const std::string& listed : record_names(data, names)) {
    // One record that cannot be checked does not hide the others: it is
    // listed as read, with the reason. A file that cannot be read at all
    // still fails the listing.
    try {
      Record record = read_listed_record(env, data, listed, true);
      if (!record.is_null()) out.push_back(check_connection_state(env, record, &probe));
    } catch (const ClientException& e) {
      list_unchecked(env, data, listed, e.what(), out);
    } catch (const std::system_error& e) {
      // A file the check needs (its clientpack, say) is gone or refused.
      list_unchecked(env, data, listed, e.what(), out);
    }
  }
  batch.finish();
  return out;
}

Record down_interface(EnvConfig& env, const std::optional<std::string>& name) {
  if (!name || name->empty()) throw ClientException("name is required to down interface");
  auto logger = logutil::logger_for(env);
  Record record = parse_connection_data_file(connection_paths(env, *name).data_file);
  if (record.is_null()) {
    logutil::debug(logger, text::format("No connection data for %s", {*name}));
    return nullptr;
  }
  auto interface = optional_text(record, "interface");
  if (!interface) {
    logutil::debug(logger, text::format("No interface for connection %s", {*name}));
    return nullptr;
  }
  if (wireguard::is_interface_down(env, *interface)) {
    logutil::debug(logger, text::format("Connection %s interface (%s) already down", {*name, *interface}));
    return nullptr;
  }
  const std::string conf = record_path(env, record, "conf").value_or("");
  if (conf.empty() || !conf_exists(conf)) {
    logutil::debug(logger, text::format("Connection %s conf (%s) does not exist", {*name, conf}));
    return nullptr;
  }
  wireguard::wg_quick_down(env, interface, conf);
  if (env.is_macos()) {
    record.erase("interface");
    files::put_data_file(text_or_empty(record, "state_file"), record);
  }
  return true;
}

void get_logs(EnvConfig& env, const std::optional<std::string>& name, std::optional<long long> lines, bool tail,
              std::ostream& out) {
  if (!name || name->empty()) throw ClientException("name is required");
  Record record = parse_connection_data_file(connection_paths(env, *name).data_file);
  if (record.is_null()) throw ClientException(text::format("%s does not exist", {*name}));
  const std::string log_file = record_path(env, record, "log_file").value_or("");
  // A count of 0 counts as none given.
  const long long given = lines.value_or(0);

  if (tail) {
    std::vector<std::string> argv;
    if (env.is_windows()) {
      validate_log_path_for_powershell(log_file);
      argv = {"powershell",
              "Get-Content \"" + log_file + "\" -Tail " + std::to_string(given != 0 ? given : 50) + " -Wait"};
    } else {
      argv = {"tail"};
      if (given != 0) argv.insert(argv.end(), {"-n", std::to_string(given)});
      argv.insert(argv.end(), {"-F", log_file});
    }
    run_terminal_command(argv, log_reader(log_file));
    return;
  }

  const long long count = given != 0 ? given : 25;
  // A file that cannot be read fails with the system's reason, naming it.
  long long printed = 0;
  files::UniqueFd fd = open_log(log_file);
  os_utils::reverse_readline(fd.get(), log_file, [&](const std::string& line) {
    if (printed >= count) return false;
    // A log's lines are text its user may have written: no control
    // character reaches the terminal.
    out << escape_for_terminal(line) << "\n";
    return ++printed < count;
  });
  out.flush();
}

Record inspect_self(EnvConfig& env) {
  Record result = Record::object();
  result["version"] = config::VERSION;
  Record settings = env.settings();
  if (settings.contains("OVERLAY_API_SECRET")) settings["OVERLAY_API_SECRET"] = "<hidden>";
  result["env"] = settings;
  result["username"] = env.username();
  if (Record build = env.get("BUILD"); !is_falsy(build)) result["build"] = build;

  wireguard::VerifyResult wg = wireguard::verify_wg(env);
  if (wg.version) result["wg_version"] = *wg.version;
  if (!wg.errors.empty()) {
    std::vector<std::string> entries;
    for (const auto& [tool, text] : wg.errors) entries.push_back(text::format("%s: %s", {tool, text}));
    const std::string message = "wireguard errors: " + text::join(entries, ".");
    logutil::error(logutil::logger_for(env), bracket_list({message}));
  }
  return result;
}

}  // namespace kestrel::api
