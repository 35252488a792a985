#pragma once

// Commands whose output belongs to the user's terminal (following a log
// file): run directly from an argument list, without a shell, their output
// passed on with its control characters written out, and waited for.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/identity.h"

namespace kestrel::api {

// Text from records and log files (which their users may write) made safe
// for a terminal: every control character is written out instead of
// reaching it. Tab stays; a line feed stays when `keep_line_feeds`, else it
// is written "\n"; CR is "\r"; the other C0 bytes and DEL are "\x" and two
// hex digits; the C1 characters U+0080 to U+009F are "\u0080" to "\u009f";
// bytes that are not UTF-8 (a lone C1 byte on an 8-bit terminal among them)
// are "\x" and two hex digits. Everything else passes unchanged.
std::string escape_for_terminal(std::string_view text, bool keep_line_feeds = false);

// escape_for_terminal over a stream read in pieces: a UTF-8 character cut
// by the end of a piece waits for the next one.
class TerminalFilter {
 public:
  explicit TerminalFilter(bool keep_line_feeds = true) : keep_line_feeds_(keep_line_feeds) {}
  // The escaped text of everything given so far that is complete.
  std::string feed(std::string_view piece);
  // The escaped rest at the end of the stream.
  std::string finish();

 private:
  bool keep_line_feeds_;
  std::string pending_;
};

// Runs argv (program first) with the caller's standard input and error;
// what it writes to its standard output reaches ours through a
// TerminalFilter. Returns its exit status, 128 + signal when a signal ended
// it, or -1 when it could not be started. With an identity (root following
// a user's file), the command runs as that user: her uid, primary group and
// groups, so that it reaches only what she could.
using TerminalRunner =
    std::function<int(const std::vector<std::string>& argv, const std::optional<files::Identity>& as)>;

int run_in_terminal(const std::vector<std::string>& argv, const std::optional<files::Identity>& as = std::nullopt);
// The same, writing the filtered output to `out_fd`.
int run_filtered(const std::vector<std::string>& argv, int out_fd,
                 const std::optional<files::Identity>& as = std::nullopt);

// The runner get_logs uses to follow a file (run_in_terminal unless replaced).
int run_terminal_command(const std::vector<std::string>& argv,
                         const std::optional<files::Identity>& as = std::nullopt);
// Installs a runner (an empty one restores run_in_terminal); returns the
// previous one.
TerminalRunner set_terminal_runner(TerminalRunner runner);

class ScopedTerminalRunner {
 public:
  explicit ScopedTerminalRunner(TerminalRunner r) : previous_(set_terminal_runner(std::move(r))) {}
  ~ScopedTerminalRunner() { set_terminal_runner(std::move(previous_)); }
  ScopedTerminalRunner(const ScopedTerminalRunner&) = delete;
  ScopedTerminalRunner& operator=(const ScopedTerminalRunner&) = delete;

 private:
  TerminalRunner previous_;
};

}  // namespace kestrel::api
