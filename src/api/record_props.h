#pragma once

// What a process other than the runtime needs to undo a connection's host
// changes: its props and logger rebuilt from the connection record.
//
// The record may be writable by its user while root acts on it: only the
// files kestrel derives for that connection are used (record_path,
// record_rules.h), each reached through its folder as the folder's owner.

#include <utility>

#include "client/props.h"
#include "config/env_config.h"
#include "files/record.h"
#include "logutil/logging.h"

namespace kestrel::api {

using config::EnvConfig;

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
