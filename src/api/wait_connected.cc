#include "api/wait_connected.h"

#include <algorithm>
#include <cmath>

#include "api/registry.h"
#include "files/exception.h"
#include "files/folder.h"
#include "files/text.h"
#include "os_utils/clock.h"

namespace kestrel::api {

namespace {

std::string seconds_text(double seconds) {
  if (seconds == std::floor(seconds)) return std::to_string(static_cast<long long>(seconds));
  std::string s = std::to_string(seconds);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

}  // namespace

std::optional<std::string> last_error_line(const std::string& log_file) {
  std::optional<std::string> content;
  try {
    // Through its folder, as the folder's owner.
    files::FileAt at = files::locate(log_file);
    content = at.folder.read(at.name);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!content) return std::nullopt;
  std::optional<std::string> last;
  for (const std::string& line : text::split(*content, "\n")) {
    if (line.find("ERROR") != std::string::npos) last = text::trim(line);
  }
  return last;
}

Record wait_connected(EnvConfig& env, const std::string& name, double seconds, std::ostream* progress) {
  const long long looks = 1 + static_cast<long long>(std::ceil(std::max(0.0, seconds) / WAIT_CHECK_PAUSE));
  const std::string data_file = env.conn_data_file(name);
  Record record;
  std::string status;
  for (long long look = 0; look < looks; ++look) {
    if (look > 0 && !os_utils::sleep_seconds(WAIT_CHECK_PAUSE)) break;
    record = parse_connection_data_file(data_file);
    status = text_or_empty(record, "status");
    if (progress) {
      *progress << "\rWaiting for " << name << ": " << (status.empty() ? "unknown" : status) << " ("
                << seconds_text(static_cast<double>(look) * WAIT_CHECK_PAUSE) << "s)" << std::flush;
    }
    if (status == "connected") break;
  }
  if (progress) *progress << "\n" << std::flush;
  if (status == "connected") return record;

  std::string message = text::format("Connection %s is not connected after %s seconds (status %s).",
                                     {name, seconds_text(seconds), status.empty() ? "unknown" : status});
  std::optional<std::string> log_file;
  try {
    if (record.is_object()) log_file = record_path(env, record, "log_file");
  } catch (const ClientException&) {
    // A log file outside the data directory is not read.
  }
  if (!log_file) log_file = env.conn_log_file(name);
  if (auto line = last_error_line(*log_file)) {
    message += " Last error in its log: " + *line;
  } else {
    message += " No error in its log " + *log_file;
  }
  throw ClientException(message);
}

}  // namespace kestrel::api
