#pragma once

// Log lines for the journal: when a service's standard error is connected
// to journald, systemd says so in JOURNAL_STREAM ("<device>:<inode>" of that
// stream), and a line that starts with "<N>" gets the syslog priority N.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace spdlog::sinks {
class sink;
}

namespace kestrel::logutil {

// Whether `journal_stream` (the JOURNAL_STREAM value) names the device and
// inode of the open file `fd`. False for an unset or malformed value or a
// closed descriptor.
bool names_stream(const std::optional<std::string>& journal_stream, int fd);

// Whether this process's standard error goes to the journal.
bool stderr_is_journal();

// One journal line: "<N>" with the syslog priority of the level (debug 7,
// info 6, warning 4, error 3, critical 2), the message with carriage
// returns and line feeds written as "\r" and "\n" (one record per line),
// and a line end.
std::string journal_line(spdlog::level::level_enum level, std::string_view message);

// A sink writing journal lines to `fd` (standard error by default); each
// line goes out in one write.
std::shared_ptr<spdlog::sinks::sink> make_journal_sink(int fd = 2);

}  // namespace kestrel::logutil
