#include "support/log_capture.h"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace kestrel::testing {

LogCapture::LogCapture(const std::string& pattern) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern(pattern);
  logger = std::make_shared<spdlog::logger>("capture", sink);
  logger->set_level(spdlog::level::debug);
  size_t level = pattern.find("%l");
  separator_ = level == std::string::npos ? "" : pattern.substr(level + 2, 1);
}

std::string LogCapture::text() const {
  logger->flush();
  return out.str();
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> result;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) result.push_back(line);
  }
  return result;
}

std::vector<std::string> LogCapture::at(const std::string& level) const {
  std::vector<std::string> result;
  const std::string prefix = level + separator_;
  for (const auto& line : lines()) {
    if (line.rfind(prefix, 0) == 0) result.push_back(line.substr(prefix.size()));
  }
  return result;
}

bool LogCapture::has(const std::string& line) const {
  auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

}  // namespace kestrel::testing
