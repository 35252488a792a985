/*
 * Recognises the journal's stream and writes log messages to it as priority-tagged lines.
 * names_stream() compares the device and inode in the variable with those of the open descriptor.
 * JournalSink builds its text with journal_line() and not with the sink's formatter, so a pattern
 * set on it has no effect; the base class's mutex keeps lines of several threads apart.
 */
#include "logutil/journal_sink.h"

#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace kestrel::logutil {

namespace {

// Digits only: a sign, a blank or an empty text fails. `value` may be half filled on failure.
bool parse_unsigned(std::string_view text, unsigned long long& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return true;
}

int priority(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return 7;
    case spdlog::level::info: return 6;
    case spdlog::level::warn: return 4;
    case spdlog::level::err: return 3;
    default: return 2;
  }
}

class JournalSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit JournalSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line = journal_line(msg.level, std::string_view(msg.payload.data(), msg.payload.size()));
    size_t done = 0;
    while (done < line.size()) {
      // A write may take only part of the line; the next one goes on from `done`.
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the journal is gone: the log file still has the line
      done += static_cast<size_t>(n);
    }
  }
  // Nothing is held back between lines.
  void flush_() override {}

 private:
  // Borrowed: the sink does not close it, so it must stay open while the sink is in use.
  int fd_;
};

}  // namespace

bool names_stream(const std::optional<std::string>& journal_stream, int fd) {
  if (!journal_stream) return false;
  const std::string& value = *journal_stream;
  const auto colon = value.find(':');
  if (colon == std::string::npos) return false;
  unsigned long long dev = 0, ino = 0;
  // "8:1234" gives device 8 and inode 1234; "8:" and "8:12:3" are refused.
  if (!parse_unsigned(std::string_view(value).substr(0, colon), dev) ||
      !parse_unsigned(std::string_view(value).substr(colon + 1), ino)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // The variable is inherited by child processes even when their standard error was redirected, so
  // its presence alone proves nothing.
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

bool stderr_is_journal() {
  const char* value = std::getenv("JOURNAL_STREAM");
  return names_stream(value ? std::optional<std::string>(value) : std::nullopt, STDERR_FILENO);
}

std::string journal_line(spdlog::level::level_enum level, std::string_view message) {
  std::string line = "<" + std::to_string(priority(level)) + ">";
  line.reserve(line.size() + message.size() + 1);
  for (char c : message) {
    // A warning with the text a, LF, b becomes "<4>a\nb" with a visible backslash and n; a raw LF
    // would let b begin a record of its own.
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

std::shared_ptr<spdlog::sinks::sink> make_journal_sink(int fd) { return std::make_shared<JournalSink>(fd); }

}  // namespace kestrel::logutil
