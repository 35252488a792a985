#pragma once

// A logger that keeps its lines ("<level>|<message>") in memory.

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel::testing {

class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l|%v");
    logger = std::make_shared<spdlog::logger>("wg-test", sink);
    logger->set_level(spdlog::level::debug);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  // Lines at one level ("info", "warning", "error", "debug"), without it.
  std::vector<std::string> at(const std::string& level) const {
    std::vector<std::string> result;
    for (const auto& line : lines()) {
      if (line.rfind(level + "|", 0) == 0) result.push_back(line.substr(level.size() + 1));
    }
    return result;
  }
  std::shared_ptr<spdlog::logger> logger;

 private:
  std::ostringstream out_;
};

}  // namespace kestrel::testing
