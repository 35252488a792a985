#pragma once

// The package logger "kestrelclient" (console of the command line) and the
// per-connection rotating log files.
//
// Until setup_root_logging_stdout() is called, the package logger writes
// warnings and errors to standard error as the bare message text and drops
// lower levels.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "files/record.h"

namespace spdlog {
class logger;
}

namespace kestrel::config {
class EnvConfig;
}

namespace kestrel::logutil {

using Logger = std::shared_ptr<spdlog::logger>;

inline constexpr const char* PACKAGE_LOGGER = "kestrelclient";
inline constexpr const char* CONSOLE_FORMAT = "[%(asctime)s] [name=%(name)s] [level=%(levelname)s] %(message)s";
inline constexpr size_t LOG_MAX_BYTES = 5242880;
inline constexpr size_t LOG_BACKUPS = 3;

Logger package_logger();

// Level from the option when given (invalid names give INFO), else from
// KESTREL_LOG_LEVEL (WARN and FATAL accepted). Attaches a stdout writer.
Logger setup_root_logging_stdout(const std::optional<std::string>& level = std::nullopt);

// The connection logger writing to a rotating file (and, when standard
// error goes to the journal, to it as well with priority prefixes); null
// when any argument is empty. Throws when the file cannot be opened (the
// logger is then left as it was). A rotation that cannot move the file
// keeps appending to it and writes one warning.
//
// Looking up, configuring, clearing and closing loggers may happen while
// other threads log through them: a line being written keeps the output
// it is written to until it is done.
Logger configure_client_logger(const std::string& name, const std::string& level,
                               const std::string& log_file, const std::string& line_format);

// For operations that must go on without the file (stopping a connection,
// checking its status): the connection logger, or, when its file cannot be
// opened, without_log_file() in its place. Null when any argument is empty.
Logger client_logger_or_package(const std::string& name, const std::string& level,
                                const std::string& log_file, const std::string& line_format);

// What stands in for a connection logger whose file cannot be opened: a
// logger of that name that writes warnings and errors to standard error as
// the bare message text and drops lower levels. Its first line is the
// warning "Cannot open the log file of connection <name>: <reason>. Going
// on without it.". Lines meant for the connection's log never reach the
// console logger: on standard output they would mix with the command's
// result.
Logger without_log_file(const std::string& name, const std::string& reason);

void clear_handlers(const Logger& logger);

// Flushes and closes every connection log output that writes this file
// (later lines to it are dropped); the outputs of other connections in the
// process keep writing.
void close_log_file(const std::string& path);

// Turns a "%(asctime)s"-style line format into the logging facility's
// pattern. Unknown placeholders stay as written. The message and the name
// are written through escape_log_text, on every output.
std::string to_pattern(const std::string& line_format);

// The text with every control byte but tab escaped: LF as the two
// characters "\n", CR as "\r", the others as "\x" and two hex digits.
// A log line therefore never holds a line break of its message.
std::string escape_log_text(std::string_view text);

// Compact JSON: sorted keys, ", " and ": " separators, non-ASCII escaped.
std::string json_stringify(const Record& value);

// The logger of a running connection, or the package logger.
Logger logger_for(const config::EnvConfig& env);

// Message helpers: the text is logged as written (no format expansion).
// A null logger drops the message.
void debug(const Logger& logger, const std::string& message);
void info(const Logger& logger, const std::string& message);
void warning(const Logger& logger, const std::string& message);
void error(const Logger& logger, const std::string& message);

}  // namespace kestrel::logutil
