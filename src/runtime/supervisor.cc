/*
 * Takes one connection from its start parameters to the undoing of its host changes. run_client
 * builds the Run, lets prepare fill in its settings and props, writes the runtime record and hands
 * over to supervise, which checks health, resets the interface where needed and pauses, until a
 * stop is requested. A failure during preparation leaves as an exception without a stop sequence;
 * an error during supervision is reported and followed by one. ConnectionStatus in props and
 * cached_handshake in the run help decide the length of each pause.
 */
#include "runtime/supervisor.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "client/clientpack.h"
#include "client/config_edit.h"
#include "files/atomic_file.h"
#include "files/exception.h"
#include "files/state_file.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/dns.h"
#include "net/hosts_file.h"
#include "net/routes_file.h"
#include "os_utils/clock.h"
#include "os_utils/value_rules.h"
#include "runtime/clientpack_check.h"
#include "runtime/diagnostic.h"
#include "runtime/gateway_monitor.h"
#include "runtime/health.h"
#include "runtime/readiness.h"
#include "runtime/reset.h"
#include "runtime/stop_sequence.h"
#include "runtime/termination.h"
#include "wireguard/wireguard.h"

namespace kestrel::runtime {

namespace {

// Built with defaults in run_client, then filled in two steps: prepare sets log_level,
// read_intervals the numbers. supervise only reads it.
struct Settings {
  std::string log_level;
  long long monitor_interval = 30;
  long long login_retry_interval = 5;
  long long handshake_timeout = config::LibConfig::Defaults::HANDSHAKE_TIMEOUT;
};

// Logs and throws in one step. It is called from prepare, which run_client runs outside its try
// blocks, so the exception reaches the caller of run_client.
[[noreturn]] void fail(const logutil::Logger& logger, const std::string& message) {
  logutil::error(logger, message);
  throw ClientException(message);
}

bool is_tarnwick(const client::Props& props) {
  return props.text("type") == config::ConnectionTypes::WIREGUARD_TARNWICK;
}

// The fatal-error report: the diagnostic on standard output and in the log,
// and at debug level both once more.
void report_fatal(const Run& run, const Settings& settings, const std::exception& e) {
  const std::string report = diagnostic_report(e);
  print_diagnostic(e);
  logutil::info(run.logger(), text::trim(report));
  logutil::error(run.logger(), text::format("Fatal exception for client: %s", {e.what()}));
  // Matches "debug" in any letter case, since prepare turned the level to capitals.
  if (settings.log_level == "DEBUG") {
    print_diagnostic(e);
    logutil::debug(run.logger(), text::trim(report));
  }
}

// Start steps up to the runtime record: logger, clientpack, props and their
// validation, routes file, interface. Throws the start failures.
void prepare(Run& run, const RunParams& params, Settings& settings) {
  config::EnvConfig& env = run.env;
  const std::string name = params.name.value_or("");
  settings.log_level = text::upper(params.log_level.value_or(env.get_text("LOG_LEVEL")));

  // The first one present wins: the caller's logger, one made for log_file, the package logger.
  // env.logger is set before the first check that can fail, so the run's later steps log to the
  // same place as these failures.
  logutil::Logger logger = params.logger;
  if (!logger && params.log_file) {
    logger = logutil::configure_client_logger(name, settings.log_level, *params.log_file, env.get_text("LOG_FORMAT"));
  }
  if (!logger) logger = logutil::package_logger();
  env.logger = logger;
  std::optional<std::string> state_file = params.state_file;
  // A data file that does not exist is treated as none rather than created: with state_file unset,
  // the recording functions return at once.
  if (state_file && (state_file->empty() || !files::exists(*state_file))) state_file.reset();
  env.state_file = state_file;

  if (!params.clientpack || params.clientpack->empty()) fail(logger, NO_CLIENTPACK);
  const std::string clientpack = *params.clientpack;
  if (!files::exists(clientpack)) fail(logger, text::format(CLIENTPACK_NOT_FOUND, {clientpack}));

  logutil::info(logger, "========== Starting Connection ==========");
  logutil::info(logger, text::format("Client params: [params=%s]", {logutil::json_stringify(params_record(params))}));
  logutil::info(logger, "PROJ_DIR: " + env.get_text("PROJ_DIR"));
  logutil::info(logger, "CLI_PATH: " + env.get_text("CLI_PATH"));
  if (params.state_file && !state_file) {
    logutil::info(logger, text::format("No connection data file %s: this run records nothing", {*params.state_file}));
  }

  Record conn_data = Record::object();
  conn_data["name"] = name;
  // Only a path that passed the check above goes into props, because disconnect falls back to the
  // state_file of props when the settings have none.
  if (state_file) conn_data["state_file"] = *state_file;
  if (params.routes_file) conn_data["routes_file"] = *params.routes_file;
  if (params.type) conn_data["type"] = *params.type;
  run.props = client::build_client_props(clientpack, conn_data);
  client::Props& props = run.props;
  logutil::info(logger, text::format("Clientpack properties: [props=%s]", {props.to_log_text()}));

  const Record problems = client::validate_clientpack(props, logger);
  if (auto failure = validation_failure(problems, props)) fail(logger, *failure);

  const bool polling = client::do_route_polling(props, logger);
  if (polling && (!params.routes_file || params.routes_file->empty())) fail(logger, ROUTES_FILE_REQUIRED);
  props.set("do_route_polling", polling);

  const std::string cp_file = props.text("wg_cp_file");
  if (!files::exists(cp_file)) fail(logger, text::format(CLIENTPACK_MISSING, {cp_file}));
  net::clear_routes_file(env, props);

  // A given name wins even when it is "": it then skips the name check, and optional_text later
  // reads the resulting ActiveInterface as no interface.
  const std::string interface = params.interface ? *params.interface : props.text("interface");
  if (!interface.empty() && !os_utils::is_interface_name(interface)) {
    fail(logger, text::format("Invalid interface name: %s", {interface}));
  }
  // While the value is null, the bring-down before the loop and the teardown find no interface and
  // do nothing.
  if (env.is_macos()) {
    // The utun device is known only after the bring-up.
    props.set("ActiveInterface", nullptr);
  } else {
    props.set("ActiveInterface", interface);
  }
}

void write_runtime_record(Run& run) {
  if (!run.env.state_file) return;
  Record record{{"runtime", run.runtime_kind()}, {"pid", run.runtime_id}};
  // On macOS the name is still null at this point, so no interface is written yet.
  if (!run.env.is_macos()) record["interface"] = run.props.text("ActiveInterface");
  files::update_data_file(*run.env.state_file, record);
}

void read_intervals(Run& run, Settings& settings) {
  // A pause below one second would make the loop spin.
  settings.monitor_interval = std::max(1LL, run.env.get_int("CONN_MONITOR_INTERVAL", 30));
  settings.login_retry_interval = std::max(1LL, run.env.get_int("LOGIN_RETRY_INTERVAL", 5));
  // A wg-native run whose HandshakeTimeout is misconfigured keeps the
  // default (the value is only used by wg-tarnwick decisions).
  Record timeout = run.props.get("HandshakeTimeout");
  // Only a whole number is taken over: 180 is, while the text "180" leaves the default in place.
  if (timeout.is_number_integer()) settings.handshake_timeout = timeout.get<long long>();
  logutil::debug(run.logger(),
                 text::format("Starting main process loop with properties: %s", {run.props.to_log_text()}));
}

// Supervision: set-up, then the health loop until the run's stop signal is
// requested. Runs with the run's stop signal installed.
void supervise(Run& run, const Settings& settings) {
  config::EnvConfig& env = run.env;
  client::Props& props = run.props;
  const logutil::Logger& logger = run.logger();

  if (!is_tarnwick(props)) {
    logutil::info(logger, "Running native wireguard.");
  } else {
    logutil::debug(logger, "Starting gateway monitor");
    run.gateway_monitor = start_gateway_monitor(run);
    client::update_wg_config(env, props, logger);
    logutil::debug(logger, text::format("Wireguard interface will be checked if no handshake within %s seconds",
                                        {std::to_string(settings.handshake_timeout)}));
  }
  // An interface left from an earlier run is not reused.
  if (auto active = optional_text(props, "ActiveInterface")) {
    wireguard::wg_quick_down(env, active, props.text("wg_conf_file"));
  }
  if (env.is_macos()) {
    net::cleanup_orphaned_dns_macos(env, props);
  } else if (env.is_windows()) {
    net::cleanup_dns_windows(env, props);
  }
  net::remove_endpoint_from_host_file(env, props);

  while (!run.stop.requested()) {
    if (needs_interface_reset(run, settings.handshake_timeout)) {
      // The stop may have been requested during the health check; going on would rebuild a tunnel
      // that the stop sequence is about to take down.
      if (run.stop.requested()) break;
      net::remove_clientpack_dns(env, props);
      // Passing true skips the question whether the interface is up, so a bring-down is attempted
      // even for one that is already gone. Routes and polling end here too, before reset_interface
      // sets the tunnel up afresh.
      teardown_connection(env, props, true, Goodbye::skip);
      // The result is not needed: after a failed reset ConnectionStatus is not "up", so
      // cycle_pause picks the short login interval and the next cycle checks again. An exception,
      // by contrast, ends supervision as a fatal error.
      reset_interface(run, optional_text(props, "ActiveInterface"));
    }
    const double pause = cycle_pause(run, static_cast<double>(settings.login_retry_interval),
                                     static_cast<double>(settings.monitor_interval), settings.handshake_timeout);
    // The pause watches the stop signal installed by run_client, so a stop request ends it early
    // and leaves the loop.
    if (!os_utils::sleep_seconds(pause)) break;
  }
  if (run.thread_runtime) logutil::info(logger, "Thread stop request received. Shutting down.");
}

// A step of the run's ending (clean-up after a fatal error, a repeated stop
// sequence); its failure is reported and the ending goes on.
template <class F>
void guarded(const Run& run, const Settings& settings, F&& step) {
  // The second handler catches thrown values that are no std::exception, so that these do not cut
  // the ending short either.
  try {
    step();
  } catch (const std::exception& e) {
    report_fatal(run, settings, e);
  } catch (...) {
    report_fatal(run, settings, std::runtime_error("unknown error"));
  }
}

}  // namespace

// Picks the wait before the next health check. A connection that is not "up" is looked at again
// after the login interval; a wg-tarnwick one with a known handshake is looked at just after that
// handshake goes stale, if this comes before the monitor interval is over.
double cycle_pause(const Run& run, double login_retry_interval, double monitor_interval, long long handshake_timeout) {
  if (run.props.text("ConnectionStatus") != "up") return login_retry_interval;
  if (!is_tarnwick(run.props) || run.cached_handshake <= 0) return monitor_interval;
  const double now = std::chrono::duration<double>(os_utils::now().time_since_epoch()).count();
  // With a handshake at 1000, a timeout of 180 and now at 1170 this gives 11, so a monitor
  // interval of 30 is cut to 11 seconds. At 1100 it gives 81 and the 30 stay. The added second
  // puts the wake-up past the timeout, not on it.
  const double until_stale = static_cast<double>(run.cached_handshake + handshake_timeout) + 1 - now;
  // A handshake already stale gives zero or less, which must not become the pause; the normal
  // interval applies.
  if (until_stale <= 0 || until_stale >= monitor_interval) return monitor_interval;
  // Half a second left, for example, becomes a full one, which keeps the loop from spinning near
  // the limit.
  return std::max(1.0, until_stale);
}

int run_client(config::EnvConfig& env, const RunParams& params, const os_utils::StopSignal* thread_stop) {
  // The run works on its own copy of the settings, so the logger and data file that prepare sets
  // do not show up in the caller's env.
  Run run(env, thread_stop);
  Settings settings;
  prepare(run, params, settings);

  std::optional<TerminationSignals> signals;
  // Left out for a thread runtime, since signal handling belongs to the whole process; such a run
  // is stopped through thread_stop.
  if (!run.thread_runtime) signals.emplace(run.stop, run.logger());
  write_runtime_record(run);
  read_intervals(run, settings);

  bool fatal = false;
  {
    // Covers supervision only. The scope closes before the ending, which has to run to its end
    // although the stop is requested by then.
    os_utils::StopScope scope(&run.stop);
    try {
      supervise(run, settings);
    } catch (const std::exception& e) {
      report_fatal(run, settings, e);
      fatal = true;
    } catch (...) {
      report_fatal(run, settings, std::runtime_error("unknown error"));
      fatal = true;
    }
  }

  // Every worker of the run ends before the stop sequence, which runs
  // without the run's stop signal so that its controller call is made.
  run.stop.request();
  run.gateway_monitor.reset();
  os_utils::StopScope no_stop(nullptr);
  // These two steps do not depend on ActiveInterface, whereas exit_handler removes DNS only when
  // one is set. Each is guarded on its own, so a failure of the first does not prevent the second.
  if (fatal && !run.thread_runtime) {
    guarded(run, settings, [&] { net::remove_endpoint_from_host_file(run.env, run.props); });
    guarded(run, settings, [&] { net::remove_clientpack_dns(run.env, run.props); });
  }
  notify_stopping(run);
  bool stop_failed = false;
  try {
    exit_handler(run.env, run.props);
  } catch (const std::exception& e) {
    report_fatal(run, settings, e);
    stop_failed = true;
  } catch (...) {
    report_fatal(run, settings, std::runtime_error("unknown error"));
    stop_failed = true;
  }
  // A thread run's stop sequence ends in the fatal-error handler, which runs
  // it once more unless that is where the run came from already.
  if (stop_failed && run.thread_runtime && !fatal) {
    guarded(run, settings, [&] { exit_handler(run.env, run.props); });
  }
  // Kept until the stop sequence is over, so that its handling covers the undoing of the host
  // changes as well.
  signals.reset();
  // Only a fatal supervision error of a process runtime gives 1; a failed stop sequence is
  // reported but does not change the result.
  return run.thread_runtime ? 0 : (fatal ? 1 : 0);
}

}  // namespace kestrel::runtime
