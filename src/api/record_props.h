#pragma once

// What a process other than the runtime needs to undo a connection's host
// changes: its props and logger rebuilt from the connection record.
//
// The record may be writable by its user while root acts on it: only the
// files kestrel derives for that connection are used (record_path,
// registry.h), each reached through its folder as the folder's owner.

#include <optional>
#include <string>
#include <vector>

#include "client/props.h"
#include "config/env_config.h"
#include "files/record.h"
#include "logutil/logging.h"

namespace kestrel::api {

using config::EnvConfig;

// The cleaned name a record belongs to: the name of its data file after
// "connection." (a data file names its connection, whatever the record's
// own `name` says), else the record's `name` cleaned.
std::string record_connection_name(const Record& record);

// The path kestrel derives for the record's connection under `key`:
// DATA_DIR/connection.<cleaned> (state_file), DATA_DIR/routes.<cleaned>
// (routes_file), DATA_DIR/logs/connection.<cleaned>.log (log_file), and
// WG_DIR/<interface>.conf (conf; interface_file, which kestrel never
// writes, may name that file only). nullopt for any other key.
std::optional<std::string> derived_record_path(EnvConfig& env, const Record& record, const std::string& key);

// The WireGuard interface a record stands for: the base name of its `conf`
// on macOS (where `interface` is the utun of a running tunnel), else its
// `interface`, else the base name of its `conf`; "" when it has neither.
std::string record_interface(EnvConfig& env, const Record& record);

// Refuses (ClientException "Refusing to use connection record <path>: ...")
// a record whose data file is not DATA_DIR/connection.<cleaned name>, whose
// `name` cleans to another connection's name, or whose interface another
// record in DATA_DIR uses too. Of two records sharing an interface, one of
// our own keeps it against one of another user; otherwise both are
// refused.
void check_record_identity(EnvConfig& env, const Record& record);

// A record of DATA_DIR as check_record_identity() compares it.
struct OtherRecord {
  std::string path;       // its data file, lexically normal
  std::string name;       // after "connection."
  std::string interface;  // record_interface(); never ""
  bool ours = false;      // the data file is the running user's
};

// While one lives (in this thread), check_record_identity() compares with
// the records of DATA_DIR as they were read on its first call, instead of
// reading them all again on every call: a listing that checks each of n
// records reads the folder once rather than n times.
class RecordSnapshot {
 public:
  explicit RecordSnapshot(EnvConfig& env);
  ~RecordSnapshot();
  RecordSnapshot(const RecordSnapshot&) = delete;
  RecordSnapshot& operator=(const RecordSnapshot&) = delete;

  // The records of the innermost live snapshot of this data folder in
  // this thread (read now when not yet read), or null.
  static const std::vector<OtherRecord>* current_for(const std::string& data_dir);

 private:
  EnvConfig& env_;
  std::string data_dir_;
  std::optional<std::vector<OtherRecord>> records_;
  RecordSnapshot* previous_;
};

// Props of the record's clientpack, normalised by validate_clientpack
// without endpoint checks (its messages go to the connection's log file,
// never to standard output), with
// ActiveInterface the record's `interface` and, when the runtime recorded
// one, the login callback host it mapped in the hosts file.
client::Props props_from_record(config::EnvConfig& env, const Record& record);

// Props of the record alone, for undoing the host changes of a connection
// whose clientpack is gone: name, type, state_file and routes_file (the
// derived paths), ActiveInterface the record's `interface`, the Endpoint of
// its `endpoint` (the clientpack's primary endpoint host), and the login
// callback host as props_from_record sets it. No DNS servers, local routes
// or secondary endpoints: the clientpack held them.
client::Props props_from_record_alone(config::EnvConfig& env, const Record& record);

// The connection logger: the record's `log_level` (else LOG_LEVEL), its
// `log_file`, LOG_FORMAT. A log file that cannot be opened stops neither a
// stop nor a status check: logutil::without_log_file() takes its place
// (warnings and errors on standard error, never the console logger).
logutil::Logger logger_from_record(config::EnvConfig& env, const Record& record);

// Makes a logger the settings' logger for a scope.
class ScopedSettingsLogger {
 public:
  ScopedSettingsLogger(config::EnvConfig& env, logutil::Logger logger) : env_(env), previous_(env.logger) {
    env_.logger = std::move(logger);
  }
  ~ScopedSettingsLogger() { env_.logger = previous_; }
  ScopedSettingsLogger(const ScopedSettingsLogger&) = delete;
  ScopedSettingsLogger& operator=(const ScopedSettingsLogger&) = delete;

 private:
  config::EnvConfig& env_;
  logutil::Logger previous_;
};

}  // namespace kestrel::api
