#pragma once

// One run of a connection: what the supervisor owns for the life of the
// run, passed by reference to every runtime operation.
//
// Members are declared so that they are destroyed in a safe order: the
// gateway monitor first (it reads props and the settings), then props
// (route-polling workers are attachments of props and are joined when it
// goes), then the settings, and the run's stop signal last (every worker's
// signal is its child).

#include <memory>
#include <optional>
#include <string>

#include "client/props.h"
#include "config/env_config.h"
#include "files/record.h"
#include "logutil/logging.h"
#include "net/host_journal_store.h"
#include "os_utils/periodic_worker.h"
#include "os_utils/service_notify.h"
#include "os_utils/stop_signal.h"

namespace kestrel::runtime {

// The parameters of a run, given by the caller (run_connection).
struct RunParams {
  std::optional<std::string> name;
  std::optional<std::string> clientpack;   // path of the clientpack (required)
  std::optional<std::string> state_file;   // the connection data file
  std::optional<std::string> routes_file;  // required for route polling
  std::optional<std::string> interface;    // default: clientpack name up to its first "."
  std::optional<std::string> type;         // default "wg-tarnwick"
  logutil::Logger logger;                  // takes precedence over log_file
  std::optional<std::string> log_file;
  std::optional<std::string> log_level;    // default: the LOG_LEVEL setting
};

// The parameters as a record for the start-up log line (the logger by its
// name); absent parameters are left out.
Record params_record(const RunParams& params);

class Run {
 public:
  // A run with its own copy of the settings. With `thread_stop` the run is
  // a thread runtime and its stop signal a child of that one (a stop
  // request reaches every pause at once); without, a process runtime. The
  // runtime identity is taken from the calling thread: the system thread
  // id for a thread runtime, the process id otherwise.
  // REQUIRES: thread_stop (when given) outlives the run.
  Run(const config::EnvConfig& settings, const os_utils::StopSignal* thread_stop);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Declared first: destroyed last.
  os_utils::StopSignal stop;
  config::EnvConfig env;
  client::Props props;
  const bool thread_runtime;
  // Recorded as `pid`.
  const std::string runtime_id;
  // The service manager of a process runtime (NOTIFY_SOCKET; none for a
  // thread runtime), what it was told last and whether it heard READY
  // (runtime/readiness.h). Only the supervisor thread uses them.
  const os_utils::ServiceNotifier notifier;
  std::string told_status;
  bool told_ready = false;
  // The latest-handshake time last accepted (seconds since the epoch); 0
  // at the start. Only the supervisor thread uses it.
  long long cached_handshake = 0;
  // The controller endpoint host the last reset connected through ("" when
  // none). The next reset follows its failure: it tries that endpoint last.
  // Only the supervisor thread uses it.
  std::string connected_endpoint;
  // The gateway monitor of a wg-tarnwick run; declared last: destroyed
  // (stopped and joined) first.
  std::unique_ptr<os_utils::PeriodicWorker> gateway_monitor;

  const logutil::Logger& logger() const { return env.logger; }
  // "thread" or "subprocess".
  std::string runtime_kind() const;
};

// The current UTC time in the data files' form "%Y-%m-%d %H:%M:%S"
// (through the clock seam).
std::string utc_now();

// Data-file updates of a run; nothing when the run's settings name no data
// file.
//   record_status: `status` with `pid` and `last_connect` ("connected"
//                  also removes PROBLEM_KEY, unless it names a host
//                  change left undone, which outlives "connected");
//   record_status_only: `status` alone;
//   record_interface: `interface`.
void record_status(Run& run, const std::string& status);
void record_status_only(Run& run, const std::string& status);
void record_interface(Run& run, const std::string& interface);

// Data-file key of what keeps the connection from coming up, on one line
// (the HTTP library cannot be loaded, ...); removed once it is "connected".
// The journal's problems share the key, defined with them.
using net::PROBLEM_KEY;

// Writes `problem` under PROBLEM_KEY into the settings' data file, when
// they name one, on one line (line breaks made blanks, ": " made ", ",
// which the record's format would otherwise squeeze); a failure to write is
// logged as a warning.
void record_problem(const config::EnvConfig& env, const std::string& problem, const logutil::Logger& logger);

// A props value that may be null: the text, or nullopt when absent, null
// or "".
std::optional<std::string> optional_text(const client::Props& props, const std::string& key);

}  // namespace kestrel::runtime
