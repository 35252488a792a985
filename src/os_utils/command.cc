#include "os_utils/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "files/record.h"
#include "os_utils/child_spawn.h"

extern char** environ;

namespace kestrel::os_utils {

std::string Command::display() const { return is_list ? bracket_list(args) : text; }

namespace {

std::atomic<CommandRunner*> g_runner{nullptr};

ProcessRunner& real_runner() {
  static ProcessRunner runner;
  return runner;
}

// Full path of a program, searched on PATH like the shell would.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return "";
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_-./:,=+@%").find(c) != std::string_view::npos;
}

// NAME=value with NAME a shell variable name, the "=" outside quotes.
bool is_assignment(const std::string& word, size_t first_quote) {
  size_t eq = word.find('=');
  if (eq == std::string::npos || eq == 0 || eq > first_quote) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = word[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The environment of a child: ours, with the assignments in place of
// variables of the same names.
std::vector<std::string> child_environment(const std::vector<std::string>& assignments) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& a : assignments) {
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(a).substr(0, a.find('=') + 1)) replaced = true;
    }
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), assignments.begin(), assignments.end());
  return out;
}

}  // namespace

std::optional<PlainCommandLine> plain_command_line(std::string_view line) {
  PlainCommandLine result;
  std::string word;
  bool in_word = false;
  size_t first_quote = std::string::npos;  // in the word
  auto finish = [&] {
    if (!in_word) return;
    if (result.args.empty() && is_assignment(word, first_quote)) result.assignments.push_back(word);
    else result.args.push_back(word);
    word.clear();
    in_word = false;
    first_quote = std::string::npos;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      finish();
    } else if (c == '\'' || c == '"') {
      size_t end = line.find(c, i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view quoted = line.substr(i + 1, end - i - 1);
      if (quoted.find('\0') != std::string_view::npos) return std::nullopt;
      if (c == '"' && quoted.find_first_of("$`\\") != std::string_view::npos) return std::nullopt;
      if (first_quote == std::string::npos) first_quote = word.size();
      word.append(quoted);
      in_word = true;
      i = end;
    } else if (is_word_char(c)) {
      word += c;
      in_word = true;
    } else {
      return std::nullopt;
    }
  }
  finish();
  if (result.args.empty()) return std::nullopt;
  // The shell's own words (exit, cd, if, ...) are no programs to start.
  static const std::vector<std::string_view> kShellWords = {
      ".",     "alias", "bg",     "break", "case",     "cd",    "command", "continue", "do",      "done",
      "elif",  "else",  "esac",   "eval",  "exec",     "exit",  "export",  "fg",       "fi",      "for",
      "function", "getopts", "hash", "if", "jobs",     "local", "read",    "readonly", "return",  "set",
      "shift", "source", "then",  "times", "trap",     "type",  "ulimit",  "umask",    "unalias", "unset",
      "until", "wait",  "while"};
  if (std::find(kShellWords.begin(), kShellWords.end(), result.args[0]) != kShellWords.end()) return std::nullopt;
  return result;
}

bool runs_without_shell(const Command& command, bool windows) {
  return command.is_list || (!windows && plain_command_line(command.text).has_value());
}

CommandRunner& command_runner() {
  CommandRunner* r = g_runner.load();
  return r ? *r : real_runner();
}

CommandRunner* set_command_runner(CommandRunner* runner) { return g_runner.exchange(runner); }

std::string list2cmdline(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i) out += ' ';
    bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) out += '"';
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
      } else if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
        out += '"';
        backslashes = 0;
      } else {
        out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
      }
    }
    out.append(backslashes, '\\');
    if (quote) {
      out.append(backslashes, '\\');
      out += '"';
    }
  }
  return out;
}

std::string shell_quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./-_") ==
                          std::string::npos) {
    return arg;
  }
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  return out + "'";
}

std::string command_line(const Invocation& inv) {
  if (!inv.command.is_list) return inv.command.text;
  if (inv.windows) return list2cmdline(inv.command.args);
  std::string line;
  for (size_t i = 0; i < inv.command.args.size(); ++i) {
    if (i) line += ' ';
    line += shell_quote(inv.command.args[i]);
  }
  return line;
}

ProcessResult ProcessRunner::run(const Invocation& inv) {
  // Once per process: a child that closes its input early must not kill us
  // with SIGPIPE, and closed standard streams of ours must not be handed out
  // as pipe ends (they would be closed again in the child).
  static const bool process_ready = [] {
    signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) < 0) {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
          dup2(null_fd, fd);
          close(null_fd);
        }
      }
    }
    return true;
  }();
  (void)process_ready;
  std::vector<std::string> argv;
  std::vector<std::string> assignments;
  ProcessResult result;
  if (inv.shell) {
    argv = {"/bin/sh", "-c", command_line(inv)};
  } else if (inv.command.is_list) {
    argv = inv.command.args;
  } else if (auto plain = plain_command_line(inv.command.text)) {
    argv = plain->args;
    assignments = plain->assignments;
  } else {
    // A Windows process command line run on this host: only a shell can
    // split it.
    argv = {"/bin/sh", "-c", inv.command.text};
  }
  std::string program = find_program(argv[0]);
  if (program.empty()) {
    result.exit_code = 127;
    result.err = "[Errno 2] No such file or directory: '" + argv[0] + "'";
    return result;
  }

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    result.exit_code = 1;
    result.err = std::string("cannot create pipes: ") + strerror(errno);
    return result;
  }

  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> environment;
  std::vector<char*> cenv;
  if (!assignments.empty()) {
    environment = child_environment(assignments);
    for (auto& e : environment) cenv.push_back(e.data());
    cenv.push_back(nullptr);
  }

  // The child gets the three pipe ends as its standard streams.
  ChildSpawn child;
  posix_spawn_file_actions_adddup2(child.actions(), in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(child.actions(), out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(child.actions(), err_pipe[1], 2);
  child.close_the_rest();
  pid_t pid = -1;
  int spawn_error = posix_spawn(&pid, program.c_str(), child.actions(), child.attributes(), cargv.data(),
                                 cenv.empty() ? environ : cenv.data());
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (spawn_error != 0) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    result.exit_code = 127;
    result.err = "[Errno " + std::to_string(spawn_error) + "] " + strerror(spawn_error) + ": '" + argv[0] + "'";
    return result;
  }

  // Feed standard input and drain both outputs together.
  std::string input = inv.input.value_or("");
  size_t written = 0;
  if (!inv.input || input.empty()) close_fd(in_pipe[1]);
  else fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  char buf[16384];
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0 || in_pipe[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_pipe[0] >= 0) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_pipe[0] >= 0) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_pipe[1] >= 0) fds[n++] = {in_pipe[1], POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == in_pipe[1]) {
        ssize_t w = write(fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written >= input.size()) close_fd(in_pipe[1]);
        continue;
      }
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fd == out_pipe[0]) close_fd(out_pipe[0]);
        else close_fd(err_pipe[0]);
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = -WTERMSIG(status);
  return result;
}

}  // namespace kestrel::os_utils
