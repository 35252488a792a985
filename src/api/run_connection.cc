/*
 * Turns a connection name or a clientpack path into the parameters of one run and blocks until
 * that run ends. The first overload loads the record, lets run_files settle files, type and
 * interface, sets up the logger, checks WireGuard and hands the result to runtime::run_client,
 * whose status it returns. The second wraps the first: a watcher thread polls the caller's query
 * and turns a true answer into a stop request. Two stop signals link the threads, one for each
 * direction.
 */
#include "api/run_connection.h"

#include <filesystem>
#include <thread>

#include "api/connection_paths.h"
#include "api/record_rules.h"
#include "api/registry.h"
#include "files/exception.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "runtime/supervisor.h"
#include "wireguard/wireguard.h"

namespace kestrel::api {

namespace {

namespace fs = std::filesystem;

// office.vpn.conf -> office
std::string up_to_first_dot(const std::string& path) {
  std::string file = fs::path(path).filename().string();
  // Without a dot, find gives npos and the whole file name is kept; a name that starts with a dot
  // gives an empty text.
  return file.substr(0, file.find('.'));
}

std::string shown(const std::optional<std::string>& value) { return value ? *value : "None"; }

// The files and type of a run.
struct RunFiles {
  // Only `type` is sure to be set once run_files returns; run_connection dereferences it
  // unchecked.
  std::optional<std::string> log_file, routes_file, type, interface, conf;
};

// From the record when there is one: it may be writable by its user while
// the runtime runs as root, so only the files kestrel derives for it are
// used, each reached through its folder as the folder's owner. Without a
// record, the files of the name and the given clientpack.
RunFiles run_files(config::EnvConfig& env, const Record& record, const ConnectionPaths& paths,
                   const std::optional<std::string>& clientpack, const std::optional<std::string>& conn_type) {
  RunFiles run;
  run.type = conn_type;
  run.conf = clientpack;
  if (!record.is_null()) {
    run.log_file = record_path(env, record, "log_file");
    run.routes_file = record_path(env, record, "routes_file");
    if (!run.type) run.type = get_text(record, "type");
    if (clientpack) {
      // A given clientpack replaces the record's conf and its interface too: with office.vpn.conf
      // the run uses office, whatever interface is stored.
      run.interface = up_to_first_dot(*clientpack);
    } else {
      run.conf = record_path(env, record, "conf");
      run.interface = get_text(record, "interface");
      if (!run.interface && run.conf) run.interface = up_to_first_dot(*run.conf);
    }
  } else {
    run.log_file = paths.log_file;
    run.routes_file = paths.routes_file;
    // A null record implies a clientpack here: run_connection has already thrown when neither a
    // name with a data file nor a clientpack was given.
    run.interface = up_to_first_dot(*clientpack);
  }
  // The argument wins over the record's type, and that over this default.
  if (!run.type) run.type = config::ConnectionTypes::WIREGUARD_TARNWICK;
  return run;
}

// A run needs a working WireGuard installation.
void check_wireguard(config::EnvConfig& env, const logutil::Logger& logger) {
  wireguard::VerifyResult wg = wireguard::verify_wg(env);
  if (wg.valid) return;
  std::vector<std::string> errors;
  for (const auto& [tool, error] : wg.errors) errors.push_back(text::format("%s: %s", {tool, error}));
  const std::string message = text::format("wireguard installation invalid: %s", {text::join(errors, ".")});
  // Logged as well as thrown, so that the connection's own log holds the reason.
  logutil::error(logger ? logger : logutil::package_logger(), message);
  throw ClientException(message);
}

}  // namespace

int run_connection(config::EnvConfig& env, const std::optional<std::string>& name,
                   const std::optional<std::string>& clientpack, const std::optional<std::string>& conn_type,
                   const os_utils::StopSignal* thread_stop) {
  if (!name && !clientpack) throw ClientException("name or clientpack are required to run connection");

  // Without a name, the clientpack's file name without its last extension.
  const std::string conn_name = name ? *name : fs::path(*clientpack).stem().string();
  const ConnectionPaths paths = connection_paths(env, conn_name);
  Record record;
  // A name taken from the clientpack looks up no record, even if a data file of that name exists;
  // its path still becomes the run's state_file.
  if (name) {
    record = parse_connection_data_file(paths.data_file);
    if (record.is_null() && !clientpack) {
      throw ClientException(text::format("connection name=%s does not exist", {conn_name}));
    }
  }
  const std::string& data_file = paths.data_file;

  const RunFiles run = run_files(env, record, paths, clientpack, conn_type);
  const std::optional<std::string>& log_file = run.log_file;
  const std::optional<std::string>& conf = run.conf;
  const std::optional<std::string>& type = run.type;

  logutil::debug(logutil::package_logger(),
                 text::format("Running client connection name=%s clientpack=%s log_file=%s type=%s",
                              {conn_name, shown(conf), shown(log_file), *type}));

  std::optional<std::string> level;
  if (!record.is_null()) level = get_text(record, "log_level");
  if (!level) level = env.get_text("LOG_LEVEL");
  // Must come before check_wireguard, which reports a broken installation through this logger.
  logutil::Logger logger = logutil::configure_client_logger(conn_name, text::upper(*level), log_file.value_or(""),
                                                            env.get_text("LOG_FORMAT"));
  logutil::debug(logger, text::format("logging level: %s", {*level}));

  check_wireguard(env, logger);

  runtime::RunParams params;
  params.name = conn_name;
  params.state_file = data_file;
  params.logger = logger;
  params.routes_file = run.routes_file;
  params.interface = run.interface;
  params.clientpack = conf;
  params.type = type;
  return runtime::run_client(env, params, thread_stop);
}

int run_connection(config::EnvConfig& env, const std::optional<std::string>& name,
                   const std::optional<std::string>& clientpack, const std::optional<std::string>& conn_type,
                   const std::function<bool()>& should_stop) {
  os_utils::StopSignal stop;
  os_utils::StopSignal run_ended;
  std::thread watcher([&] {
    try {
      // The wait comes first, so the query is first asked after one interval, and a run that ends
      // sooner never asks it.
      while (!run_ended.wait_for(STOP_QUERY_INTERVAL)) {
        if (should_stop()) {
          stop.request();
          return;
        }
      }
    } catch (const std::exception& e) {
      // A query that fails cannot tell; the run is stopped rather than left
      // without a way to end it.
      logutil::error(logutil::package_logger(), text::format("Stop query failed: %s", {e.what()}));
      stop.request();
    }
  });
  // Declared last, so destroyed first, on a return or a throw: the thread is joined while both
  // signals still exist, and before the destructor of a joinable std::thread would terminate the
  // process.
  struct Joiner {
    os_utils::StopSignal& ended;
    std::thread& thread;
    ~Joiner() {
      // Requested before the join, which would otherwise wait until the query answers true or
      // fails.
      ended.request();
      thread.join();
    }
  } joiner{run_ended, watcher};
  return run_connection(env, name, clientpack, conn_type, &stop);
}

}  // namespace kestrel::api
