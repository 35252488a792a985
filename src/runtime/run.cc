/*
 * Gives a run its identity and writes what becomes of it into the connection data file. The status
 * and interface writers share one local helper that does nothing when the settings name no data
 * file; the problem writer has only settings to go by and makes that check itself. A "connected"
 * status also goes on to notify_connected, with or without a data file.
 */
#include "runtime/run.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include <spdlog/logger.h>

#include "config/lib_config.h"
#include "files/state_file.h"
#include "files/text.h"
#include "os_utils/clock.h"
#include "runtime/readiness.h"

namespace kestrel::runtime {

namespace {

std::string current_identity(bool thread_runtime) {
  if (thread_runtime) return std::to_string(static_cast<long long>(::syscall(SYS_gettid)));
  return std::to_string(static_cast<long long>(::getpid()));
}

void update(Run& run, const Record& updates, const std::vector<std::string>& remove = {}) {
  if (!run.env.state_file || run.env.state_file->empty()) return;
  files::update_data_file(*run.env.state_file, updates, remove);
}

}  // namespace

Record params_record(const RunParams& params) {
  Record r = Record::object();
  auto put = [&r](const char* key, const std::optional<std::string>& value) {
    // An absent parameter gets no key, while one given as "" is kept, so the log line shows the
    // difference.
    if (value) r[key] = *value;
  };
  put("name", params.name);
  put("clientpack", params.clientpack);
  put("state_file", params.state_file);
  put("routes_file", params.routes_file);
  put("interface", params.interface);
  put("type", params.type);
  if (params.logger) r["logger"] = params.logger->name();
  put("log_file", params.log_file);
  put("log_level", params.log_level);
  return r;
}

Run::Run(const config::EnvConfig& settings, const os_utils::StopSignal* thread_stop)
    : stop(thread_stop),
      env(settings),
      thread_runtime(thread_stop != nullptr),
      runtime_id(current_identity(thread_stop != nullptr)),
      notifier(thread_stop ? os_utils::ServiceNotifier() : os_utils::ServiceNotifier::from_environment()) {}

std::string Run::runtime_kind() const {
  return thread_runtime ? config::LibConfig::THREAD : config::LibConfig::SUBPROCESS;
}

std::string utc_now() {
  std::time_t t = std::chrono::system_clock::to_time_t(os_utils::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Room for the 19 characters of this form with a four-digit year and the closing zero.
  char buf[32];
  std::strftime(buf, sizeof buf, config::LibConfig::DATETIME_FORMAT, &tm);
  return buf;
}

void record_status(Run& run, const std::string& status) {
  std::vector<std::string> remove;
  if (status == "connected") remove.push_back(PROBLEM_KEY);
  // Written before the notification, so a write that throws keeps notify_connected from being
  // called. last_connect is stamped whatever the status, "connecting" included.
  update(run, Record{{"status", status}, {"pid", run.runtime_id}, {"last_connect", utc_now()}}, remove);
  if (status == "connected") notify_connected(run);
}

void record_problem(const config::EnvConfig& env, const std::string& problem, const logutil::Logger& logger) {
  if (!env.state_file || env.state_file->empty()) return;
  // One line; the record's format trims blanks around every ":", so a
  // ": " reads ", " there.
  std::string line = text::replace_all(problem, ": ", ", ");
  // Blanks replace the breaks one for one: "a: b", a line break and "c" end up as "a, b c".
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  }
  try {
    files::update_data_file(*env.state_file, Record{{PROBLEM_KEY, line}});
  } catch (const std::exception& e) {
    logutil::warning(logger, std::string("Could not record the problem: ") + e.what());
  }
}

void record_status_only(Run& run, const std::string& status) { update(run, Record{{"status", status}}); }

void record_interface(Run& run, const std::string& interface) { update(run, Record{{"interface", interface}}); }

std::optional<std::string> optional_text(const client::Props& props, const std::string& key) {
  Record v = props.get(key);
  // A value of another type, such as a number, counts as absent too; a text of blanks only is
  // returned as it is.
  if (!v.is_string() || v.get<std::string>().empty()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace kestrel::runtime
