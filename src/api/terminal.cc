/*
 * Writes out control characters and broken UTF-8 in text, and runs a command with its standard
 * output sent through the same escaping. escape_into does the work both for one-shot calls and for
 * TerminalFilter, which holds back a character cut at the end of a piece. run_filtered gives the
 * child a pipe, copies filtered pieces to a descriptor until the pipe ends, then collects the exit
 * status. run_terminal_command goes through a replaceable runner, kept under one mutex, and falls
 * back to run_in_terminal when that runner is empty.
 */
#include "api/terminal.h"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace kestrel::api {

namespace {

// The length of the UTF-8 character at `at` and its code point; 0 when the
// bytes there are no UTF-8 character; `cut` when they begin one that the
// end of the text cuts short.
struct Utf8 {
  size_t length = 0;
  char32_t code_point = 0;
  // Comes with length 0, so a caller that can wait for more bytes must test this before length.
  bool cut = false;
};

Utf8 utf8_at(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, lead, false};
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII; a lone
  // continuation byte falls to the last branch.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
  } else {
    return {};
  }
  // The mask keeps the lead byte's payload bits, 0x0f for length 3. E2 82 AC gives 0x2, then 0x82,
  // then 0x20ac.
  char32_t cp = lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    // Checked byte by byte, so a wrong byte before the end of the text makes the character
    // invalid, not cut.
    if (at + i >= text.size()) return {0, 0, true};
    const unsigned char b = byte(at + i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xbf)) return {};
    cp = (cp << 6) | (b & 0x3f);
  }
  return {length, cp, false};
}

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  static const char* const kHex = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

// Escapes what is complete; returns how much of the text it consumed (a
// cut character at the end is left unless `final`).
size_t escape_into(std::string& out, std::string_view text, bool keep_line_feeds, bool final) {
  size_t i = 0;
  while (i < text.size()) {
    const Utf8 c = utf8_at(text, i);
    if (c.cut && !final) break;
    if (c.length == 0) {
      append_hex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      // Only one byte is consumed, so a good character right after a broken lead survives: E2 41
      // becomes "\xe2" and "A".
      ++i;
      continue;
    }
    const char32_t cp = c.code_point;
    if (cp == '\t' || (cp == '\n' && keep_line_feeds) || (cp >= 0x20 && cp < 0x7f) || cp >= 0xa0) {
      out.append(text.substr(i, c.length));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x80) {
      append_hex(out, "\\x", static_cast<unsigned>(cp), 2);
    } else {
      append_hex(out, "\\u", static_cast<unsigned>(cp), 4);
    }
    i += c.length;
  }
  return i;
}

std::mutex& runner_mutex() {
  static std::mutex m;
  return m;
}

TerminalRunner& current_runner() {
  static TerminalRunner runner;
  return runner;
}

}  // namespace

std::string escape_for_terminal(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  escape_into(out, text, keep_line_feeds, true);
  return out;
}

std::string TerminalFilter::feed(std::string_view piece) {
  pending_.append(piece);
  std::string out;
  const size_t used = escape_into(out, pending_, keep_line_feeds_, false);
  // At most three bytes stay behind, the start of a cut character: E2 82 yields nothing until AC
  // arrives.
  pending_.erase(0, used);
  return out;
}

std::string TerminalFilter::finish() {
  std::string out;
  escape_into(out, pending_, keep_line_feeds_, true);
  pending_.clear();
  return out;
}

namespace {

bool write_all(int fd, const std::string& text) {
  // write may take fewer bytes than offered, so each round goes on from what was accepted.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int run_filtered(const std::vector<std::string>& argv, int out_fd, const std::optional<files::Identity>& as) {
  if (argv.empty()) return -1;
  int pipe_fds[2];
  // Close-on-exec keeps the pipe out of programs that other threads start meanwhile: an inherited
  // write end would hold off the end of file. The child's copy on descriptor 1 does not carry the
  // flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  pid_t pid = 0;
  int rc = 0;
  if (!as) {
    rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  } else {
    // posix_spawn cannot switch to a given user and group list, hence the plain fork.
    pid = ::fork();
    if (pid < 0) rc = errno;
    if (pid == 0) {
      // Output to the pipe; then groups, group, user: once the user id is
      // hers, nothing can be changed back.
      if (::dup2(pipe_fds[1], 1) < 0 || ::setgroups(as->groups.size(), as->groups.data()) != 0 ||
          ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0) {
        // _exit, unlike exit, neither flushes stdio buffers copied from the parent nor runs its
        // exit handlers.
        _exit(127);
      }
      ::execvp(args[0], args.data());
      _exit(127);
    }
  }
  // The parent must also close its own write end below, or the read loop would never see the end
  // of the pipe.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return -1;
  }
  TerminalFilter filter(true);
  char buf[8192];
  bool writing = true;
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A reader that went away (a closed pipe) ends the copying, not the wait.
    if (writing) writing = write_all(out_fd, filter.feed(std::string_view(buf, static_cast<size_t>(n))));
  }
  if (writing) write_all(out_fd, filter.finish());
  ::close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained; a child blocked on a full pipe would otherwise never
  // end.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int run_in_terminal(const std::vector<std::string>& argv, const std::optional<files::Identity>& as) {
  return run_filtered(argv, STDOUT_FILENO, as);
}

int run_terminal_command(const std::vector<std::string>& argv, const std::optional<files::Identity>& as) {
  TerminalRunner runner;
  {
    // The runner is copied under the lock and called outside it, so that a long-running command
    // does not block set_terminal_runner.
    std::lock_guard<std::mutex> lock(runner_mutex());
    runner = current_runner();
  }
  return runner ? runner(argv, as) : run_in_terminal(argv, as);
}

TerminalRunner set_terminal_runner(TerminalRunner runner) {
  std::lock_guard<std::mutex> lock(runner_mutex());
  TerminalRunner previous = std::move(current_runner());
  current_runner() = std::move(runner);
  return previous;
}

}  // namespace kestrel::api
