/*
 * Keeps what a test logs in a string stream and reads it back as text, as lines or as the messages
 * of one level. The sink writes and copies the stream under its own mutex, and the readers all go
 * through text(), which flushes and takes such a copy.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace kestrel::testing {

namespace {

// Writes to a stream and reads it back under the same lock.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::ostringstream& out) : out_(out) {}
  std::string snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_.str();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    out_.write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
  }
  void flush_() override { out_.flush(); }

 private:
  std::ostringstream& out_;
};

}  // namespace

LogCapture::LogCapture(const std::string& pattern) {
  auto sink = std::make_shared<CaptureSink>(out);
  // The lambda shares ownership of the sink and hides its type from the header.
  snapshot_ = [sink] { return sink->snapshot(); };
  sink->set_pattern(pattern);
  logger = std::make_shared<spdlog::logger>("capture", sink);
  logger->set_level(spdlog::level::debug);
  size_t level = pattern.find("%l");
  // One character after "%l": with "%l %v" it is a space, so at("info") looks for "info ". A
  // pattern without "%l" leaves it empty.
  separator_ = level == std::string::npos ? "" : pattern.substr(level + 2, 1);
}

std::string LogCapture::text() const {
  logger->flush();
  return snapshot_();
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
