#include "logutil/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "config/env_config.h"
#include "files/folder.h"
#include "files/json_writer.h"
#include "files/text.h"
#include "logutil/journal_sink.h"

namespace kestrel::logutil {

namespace {

void append_escaped(std::string_view text, spdlog::memory_buf_t& dest) {
  const std::string escaped = escape_log_text(text);
  dest.append(escaped.data(), escaped.data() + escaped.size());
}

// "%(levelname)s": DEBUG, INFO, WARNING, ERROR, CRITICAL.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      default: name = "CRITICAL"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// The message ("%(message)s") and the logger's name ("%(name)s") with
// every control byte but tab escaped, so that no text handed to a logger
// (a controller's answer, a command's output, a connection name) can end a
// line or start one of its own: LF as "\n", CR as "\r", others as "\xHH".
class EscapedMessageFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    append_escaped(std::string_view(msg.payload.data(), msg.payload.size()), dest);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessageFlag>(); }
};

class EscapedNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    append_escaped(std::string_view(msg.logger_name.data(), msg.logger_name.size()), dest);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedNameFlag>(); }
};

// Size-rotating log file: before a line that would bring the file to
// max_bytes, name -> name.1 -> ... -> name.<backups> (the oldest dropped).
// The file and its backups are reached through their folder (files/
// folder.h): never through a link, with the identity of the folder's
// owner, so a log file made for a user is hers. When the file cannot be
// moved, nothing is lost: the current file stays open for appending, one
// warning goes into it, and the next attempt comes after another
// max_bytes. A closed sink drops what it is given.
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::string path, size_t max_bytes, size_t backups)
      : path_(std::move(path)), file_(files::locate(path_)), max_bytes_(max_bytes), backups_(backups) {
    open_file();
  }

  const std::string& path() const { return path_; }

  void close_file() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    fd_.reset();
    closed_ = true;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (closed_) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (size_ > 0 && size_ + formatted.size() >= max_bytes_ && size_ >= next_attempt_) rotate(msg);
    write(formatted);
  }
  // Every line is written as it comes.
  void flush_() override {}

 private:
  void open_file() {
    fd_ = file_.folder.open_file(file_.name, O_WRONLY | O_APPEND | O_CREAT, 0644);
    struct stat st {};
    size_ = ::fstat(fd_.get(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }

  void write(const spdlog::memory_buf_t& formatted) {
    files::write_fully(fd_.get(), std::string(formatted.data(), formatted.size()), path_);
    size_ += formatted.size();
  }

  // Moves name.(i-1) to name.i, oldest first, then the file to name.1.
  void move_backups() {
    const std::string& name = file_.name;
    for (size_t i = backups_; i >= 2; --i) {
      const std::string from = name + "." + std::to_string(i - 1);
      if (file_.folder.stat(from)) file_.folder.rename(from, name + "." + std::to_string(i));
    }
    file_.folder.rename(name, name + ".1");
  }

  void rotate(const spdlog::details::log_msg& msg) {
    std::string failure;
    try {
      move_backups();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    fd_.reset();
    open_file();
    if (failure.empty()) {
      next_attempt_ = 0;
      return;
    }
    // Keep appending to the current file rather than lose it.
    next_attempt_ = size_ + max_bytes_;
    if (warned_ || !should_log(spdlog::level::warn)) return;
    warned_ = true;
    const std::string text = "Log rotation failed: cannot move " + path_ + " to " + path_ + ".1 (" + failure +
                             "); appending to the current file";
    spdlog::details::log_msg warning(msg.logger_name, spdlog::level::warn, text);
    spdlog::memory_buf_t formatted;
    formatter_->format(warning, formatted);
    write(formatted);
  }

  std::string path_;
  files::FileAt file_;
  files::UniqueFd fd_;
  size_t max_bytes_;
  size_t backups_;
  size_t size_ = 0;
  size_t next_attempt_ = 0;
  bool warned_ = false;
  bool closed_ = false;
};

// The one output a logger of ours keeps for its whole life. What it writes
// to can be replaced or removed at any time: a writer holds its own
// reference to the output it writes through, so replacing it (configuring
// a connection again, clearing a logger's handlers) never frees an output
// under a thread that is writing a line.
class SwitchSink : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::shared_ptr<spdlog::sinks::sink> target = current();
    if (target && target->should_log(msg.level)) target->log(msg);
  }
  void flush() override {
    if (auto target = current()) target->flush();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  std::shared_ptr<spdlog::sinks::sink> current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return target_;
  }
  // The output written to so far, which its last writer closes.
  std::shared_ptr<spdlog::sinks::sink> replace(std::shared_ptr<spdlog::sinks::sink> target) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(target_, target);
    return target;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::sink> target_;
};

// A logger whose only output is a SwitchSink.
Logger make_switched_logger(const std::string& name) {
  return std::make_shared<spdlog::logger>(name, std::make_shared<SwitchSink>());
}

// The switch of a logger of ours; null for loggers made elsewhere. The
// sink list of our loggers is never changed after they are made, so it may
// be read while other threads log.
std::shared_ptr<SwitchSink> switch_of(const Logger& logger) {
  if (!logger || logger->sinks().empty()) return nullptr;
  return std::dynamic_pointer_cast<SwitchSink>(logger->sinks().front());
}

std::unique_ptr<spdlog::formatter> make_formatter(const std::string& line_format) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelNameFlag>('*');
  f->add_flag<EscapedMessageFlag>('&');
  f->add_flag<EscapedNameFlag>('N');
  f->set_pattern(to_pattern(line_format));
  return f;
}

std::optional<spdlog::level::level_enum> parse_level(const std::string& name, bool allow_aliases) {
  std::string n = text::upper(name);
  if (n == "DEBUG") return spdlog::level::debug;
  if (n == "INFO") return spdlog::level::info;
  if (n == "WARNING") return spdlog::level::warn;
  if (n == "ERROR") return spdlog::level::err;
  if (allow_aliases) {
    if (n == "CRITICAL" || n == "FATAL") return spdlog::level::critical;
    if (n == "WARN") return spdlog::level::warn;
  }
  return std::nullopt;
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

Logger make_package_logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_level(spdlog::level::warn);
  sink->set_formatter(make_formatter("%(message)s"));
  Logger logger = make_switched_logger(PACKAGE_LOGGER);
  switch_of(logger)->replace(sink);
  logger->set_level(spdlog::level::warn);
  return logger;
}

}  // namespace

std::string to_pattern(const std::string& line_format) {
  std::string out;
  for (size_t i = 0; i < line_format.size();) {
    auto at = [&](std::string_view token) { return line_format.compare(i, token.size(), token) == 0; };
    if (at("%(asctime)s")) {
      out += "%Y-%m-%d %H:%M:%S,%e";
      i += 11;
    } else if (at("%(name)s")) {
      out += "%N";
      i += 8;
    } else if (at("%(levelname)s")) {
      out += "%*";
      i += 13;
    } else if (at("%(message)s")) {
      out += "%&";
      i += 11;
    } else if (line_format[i] == '%') {
      out += "%%";
      i += 1;
    } else {
      out += line_format[i++];
    }
  }
  return out;
}

Logger package_logger() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  static Logger logger = make_package_logger();
  return logger;
}

Logger setup_root_logging_stdout(const std::optional<std::string>& level) {
  spdlog::level::level_enum lvl = spdlog::level::info;
  if (level) {
    lvl = parse_level(*level, false).value_or(spdlog::level::info);
  } else {
    const char* env = std::getenv("KESTREL_LOG_LEVEL");
    lvl = parse_level(env ? env : "INFO", true).value_or(spdlog::level::info);
  }
  Logger logger = package_logger();
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_level(lvl);
  sink->set_formatter(make_formatter(CONSOLE_FORMAT));
  switch_of(logger)->replace(sink);
  logger->set_level(lvl);
  return logger;
}

Logger configure_client_logger(const std::string& name, const std::string& level,
                               const std::string& log_file, const std::string& line_format) {
  if (name.empty() || level.empty() || log_file.empty() || line_format.empty()) return nullptr;
  auto lvl = parse_level(level, true).value_or(spdlog::level::info);
  // Opened before anything changes: a file that cannot be opened leaves
  // the logger as it was.
  auto sink = std::make_shared<RotatingFileSink>(log_file, LOG_MAX_BYTES, LOG_BACKUPS);
  sink->set_level(lvl);
  sink->set_formatter(make_formatter(line_format));
  std::shared_ptr<spdlog::sinks::sink> output = sink;
  // Under systemd the lines reach the journal as well.
  if (stderr_is_journal()) {
    auto journal = make_journal_sink();
    journal->set_level(lvl);
    auto both = std::make_shared<spdlog::sinks::dist_sink_mt>();
    both->add_sink(sink);
    both->add_sink(journal);
    output = both;
  }
  std::shared_ptr<spdlog::sinks::sink> previous;
  Logger logger;
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    logger = spdlog::get(name);
    if (!switch_of(logger)) {
      // New, or made elsewhere under this name: ours from now on.
      if (logger) spdlog::drop(name);
      logger = make_switched_logger(name);
      spdlog::register_logger(logger);
    }
    logger->set_level(lvl);
    logger->flush_on(spdlog::level::trace);
    previous = switch_of(logger)->replace(output);
  }
  if (previous) previous->flush();
  return logger;
}

Logger client_logger_or_package(const std::string& name, const std::string& level,
                                const std::string& log_file, const std::string& line_format) {
  try {
    return configure_client_logger(name, level, log_file, line_format);
  } catch (const std::exception& e) {
    return without_log_file(name, e.what());
  }
}

Logger without_log_file(const std::string& name, const std::string& reason) {
  // Not registered: the connection's own logger keeps its name.
  Logger logger = make_switched_logger(name);
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_level(spdlog::level::warn);
  sink->set_formatter(make_formatter("%(message)s"));
  switch_of(logger)->replace(sink);
  logger->set_level(spdlog::level::warn);
  warning(logger, text::format("Cannot open the log file of connection %s: %s. Going on without it.", {name, reason}));
  return logger;
}

void clear_handlers(const Logger& logger) {
  if (!logger) return;
  logger->flush();
  if (auto sw = switch_of(logger)) {
    sw->replace(nullptr);
    return;
  }
  logger->sinks().clear();
}

void close_log_file(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target = fs::path(path).lexically_normal();
  std::lock_guard<std::mutex> lock(registry_mutex());
  spdlog::apply_all([&](const Logger& l) {
    for (const auto& sink : l->sinks()) {
      auto output = sink;
      if (auto sw = std::dynamic_pointer_cast<SwitchSink>(sink)) output = sw->current();
      auto file = std::dynamic_pointer_cast<RotatingFileSink>(output);
      if (file && fs::path(file->path()).lexically_normal() == target) file->close_file();
    }
  });
}

std::string escape_log_text(std::string_view text) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string json_stringify(const Record& value) { return sorted_json(value, -1); }

Logger logger_for(const config::EnvConfig& env) { return env.logger ? env.logger : package_logger(); }

void debug(const Logger& logger, const std::string& message) {
  if (logger) logger->log(spdlog::level::debug, spdlog::string_view_t(message));
}
void info(const Logger& logger, const std::string& message) {
  if (logger) logger->log(spdlog::level::info, spdlog::string_view_t(message));
}
void warning(const Logger& logger, const std::string& message) {
  if (logger) logger->log(spdlog::level::warn, spdlog::string_view_t(message));
}
void error(const Logger& logger, const std::string& message) {
  if (logger) logger->log(spdlog::level::err, spdlog::string_view_t(message));
}

}  // namespace kestrel::logutil
