#include "runtime/run.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include <spdlog/logger.h>

#include "config/lib_config.h"
#include "files/state_file.h"
#include "os_utils/clock.h"

namespace kestrel::runtime {

namespace {

std::string current_identity(bool thread_runtime) {
  if (thread_runtime) return std::to_string(static_cast<long long>(::syscall(SYS_gettid)));
  return std::to_string(static_cast<long long>(::getpid()));
}

void update(Run& run, const Record& updates) {
  if (!run.env.state_file || run.env.state_file->empty()) return;
  files::update_data_file(*run.env.state_file, updates);
}

}  // namespace

Record params_record(const RunParams& params) {
  Record r = Record::object();
  auto put = [&r](const char* key, const std::optional<std::string>& value) {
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
      runtime_id(current_identity(thread_stop != nullptr)) {}

std::string Run::runtime_kind() const {
  return thread_runtime ? config::LibConfig::THREAD : config::LibConfig::SUBPROCESS;
}

std::string utc_now() {
  std::time_t t = std::chrono::system_clock::to_time_t(os_utils::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, config::LibConfig::DATETIME_FORMAT, &tm);
  return buf;
}

void record_status(Run& run, const std::string& status) {
  update(run, Record{{"status", status}, {"pid", run.runtime_id}, {"last_connect", utc_now()}});
}

void record_status_only(Run& run, const std::string& status) { update(run, Record{{"status", status}}); }

void record_interface(Run& run, const std::string& interface) { update(run, Record{{"interface", interface}}); }

std::optional<std::string> optional_text(const client::Props& props, const std::string& key) {
  Record v = props.get(key);
  if (!v.is_string() || v.get<std::string>().empty()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace kestrel::runtime
