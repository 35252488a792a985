/*
 * Runs a command as a child process and collects its output and exit status. An invocation first
 * becomes a word list, either directly, by splitting a plain command line, or by handing the text
 * to /bin/sh; the program is then looked up on PATH and spawned with three pipes as its standard
 * streams. The parent exchanges data until the pipes are closed and only then waits for the exit
 * status. The quoting helpers do the reverse of the splitting and join a list into one line.
 */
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
  // A name with a slash bypasses PATH and is returned unchecked; if it does not exist, posix_spawn
  // reports that later.
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    // An empty PATH entry stands for the current directory, so "/usr/bin:" searches /usr/bin and
    // then ".".
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return "";
}

// Setting the descriptor to -1 makes a second close do nothing, and it is also how exchange sees
// that a stream is finished.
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
  // first_quote counts the characters before the first quote. A='x' gives the word A=x with eq 1
  // and first_quote 2, an assignment; 'A=x' has first_quote 0 and stays an ordinary word. Without
  // quotes it is npos, which no position exceeds.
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
      // The "=" is part of the comparison, so assigning PATH does not remove a variable whose name
      // merely begins with PATH. An entry without "=" yields an empty prefix here and is kept.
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
    // Assignments count only before the program word: in "A=1 env B=2" A=1 is assigned, while B=2
    // is an argument of env.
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
      // Arguments are passed on as C strings, which a NUL would cut short.
      if (quoted.find('\0') != std::string_view::npos) return std::nullopt;
      // A shell gives these characters a meaning inside double quotes, so the text cannot be taken
      // literally.
      if (c == '"' && quoted.find_first_of("$`\\") != std::string_view::npos) return std::nullopt;
      if (first_quote == std::string::npos) first_quote = word.size();
      word.append(quoted);
      // Set even when the quotes are empty, so '' produces an empty argument instead of vanishing.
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
  // Assignments alone name no program. This also guarantees callers a first argument to look up.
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
    // Backslashes are held back until the next character shows whether they precede a quote.
    // Before a quote they are doubled and one more escapes the quote: one backslash and a quote
    // become three backslashes and a quote. Before other characters they stay as they are.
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
      // Backslashes at the end of a quoted argument are written a second time; otherwise the last
      // one would escape the closing quote.
      out.append(backslashes, '\\');
      out += '"';
    }
  }
  return out;
}

std::string shell_quote(const std::string& arg) {
  // The empty argument must not take this path: left bare, it would disappear from the command
  // line.
  if (!arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./-_") ==
                          std::string::npos) {
    return arg;
  }
  std::string out = "'";
  for (char c : arg) {
    // A single quote cannot appear inside single quotes, so the quoting closes, adds the quote in
    // double quotes and reopens: a'b becomes 'a'"'"'b'.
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

namespace {

// Once per process: a child that closes its input early must not kill us
// with SIGPIPE, and closed standard streams of ours must not be handed out
// as pipe ends (they would be closed again in the child).
void prepare_process_once() {
  // The static initializer runs on the first call only, and threads calling at the same time wait
  // for it to finish.
  static const bool process_ready = [] {
    signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) < 0) {
        int null_fd = open("/dev/null", O_RDWR);
        // open returns the lowest free descriptor, which may be the closed one itself; it is then
        // already in place and must stay open.
        if (null_fd >= 0 && null_fd != fd) {
          dup2(null_fd, fd);
          close(null_fd);
        }
      }
    }
    return true;
  }();
  (void)process_ready;
}

// The words to start and the variables a plain command line assigns.
struct ChildWords {
  std::vector<std::string> argv;
  std::vector<std::string> assignments;
};

ChildWords child_words(const Invocation& inv) {
  // A shell request wins over the other forms; command_line has joined a list into one text by
  // then.
  if (inv.shell) return {{"/bin/sh", "-c", command_line(inv)}, {}};
  if (inv.command.is_list) return {inv.command.args, {}};
  if (auto plain = plain_command_line(inv.command.text)) return {plain->args, plain->assignments};
  // A Windows process command line run on this host: only a shell can
  // split it.
  return {{"/bin/sh", "-c", inv.command.text}, {}};
}

// The child's standard streams: [0] is its end, [1] ours for input;
// [0] ours, [1] its end for the outputs.
struct Pipes {
  // The value -1 marks an end that is not open, which lets close_all run after open has failed
  // halfway.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};

  // Close-on-exec keeps these ends out of programs that other threads start meanwhile. The copies
  // that dup2 makes on 0, 1 and 2 lose the flag and reach the child.
  bool open() { return pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0; }
  void close_child_ends() {
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
  }
  void close_all() {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  }
};

// Starts the program with the pipe ends as its standard streams; returns
// posix_spawn's error (0 on success). The child's ends are closed here.
int spawn_child(const std::string& program, ChildWords& words, Pipes& pipes, pid_t& pid) {
  std::vector<char*> cargv;
  // The arrays hold pointers into words and environment, so neither may change before posix_spawn
  // returns.
  for (auto& a : words.argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> environment;
  std::vector<char*> cenv;
  if (!words.assignments.empty()) {
    environment = child_environment(words.assignments);
    for (auto& e : environment) cenv.push_back(e.data());
    cenv.push_back(nullptr);
  }
  ChildSpawn child;
  posix_spawn_file_actions_adddup2(child.actions(), pipes.in[0], 0);
  posix_spawn_file_actions_adddup2(child.actions(), pipes.out[1], 1);
  posix_spawn_file_actions_adddup2(child.actions(), pipes.err[1], 2);
  // Must follow the three moves, because it also closes the pipe ends they copy from.
  child.close_the_rest();
  int spawn_error = posix_spawn(&pid, program.c_str(), child.actions(), child.attributes(), cargv.data(),
                                cenv.empty() ? environ : cenv.data());
  // While the parent kept the write ends of the outputs open, its reads would never see the end of
  // the stream.
  pipes.close_child_ends();
  return spawn_error;
}

// Writes what is ready of the input; closes our end once all is written
// or the child no longer takes it.
void feed_input(int& fd, const std::string& input, size_t& written) {
  ssize_t w = write(fd, input.data() + written, input.size() - written);
  if (w > 0) written += static_cast<size_t>(w);
  // EAGAIN and EINTR mean trying again after the next poll. Another error, such as EPIPE from a
  // child that closed its input, drops the rest by counting it as written.
  if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
  if (written >= input.size()) close_fd(fd);
}

// Feeds standard input and drains both outputs together, until all three
// pipes are closed.
void exchange(Pipes& pipes, const std::optional<std::string>& given, ProcessResult& result) {
  std::string input = given.value_or("");
  size_t written = 0;
  // Closing at once gives the child an end of file instead of a wait for input. Otherwise the end
  // becomes non-blocking: a write blocked on a full pipe would stop the draining of the outputs,
  // and a child blocked on its own output would then never read on.
  if (!given || input.empty()) close_fd(pipes.in[1]);
  else fcntl(pipes.in[1], F_SETFL, O_NONBLOCK);
  char buf[16384];
  // The loop follows the pipes and not the child's exit, so a background process that inherited an
  // output keeps it going.
  while (pipes.out[0] >= 0 || pipes.err[0] >= 0 || pipes.in[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    // The list is rebuilt in each round, so a stream closed in the last one is no longer polled.
    if (pipes.out[0] >= 0) fds[n++] = {pipes.out[0], POLLIN, 0};
    if (pipes.err[0] >= 0) fds[n++] = {pipes.err[0], POLLIN, 0};
    if (pipes.in[1] >= 0) fds[n++] = {pipes.in[1], POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // Testing for any event also catches a hang-up without data, where the read returns 0 and
      // closes the stream.
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == pipes.in[1]) {
        feed_input(pipes.in[1], input, written);
        continue;
      }
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == pipes.out[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd == pipes.out[0] ? pipes.out[0] : pipes.err[0]);
      }
    }
  }
}

// The exit status, or minus the signal that ended the child.
int wait_exit_code(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL gives -9, which cannot be confused with an exit status of 0 to 255.
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return 0;
}

ProcessResult start_failure(int code, std::string err) {
  ProcessResult result;
  result.exit_code = code;
  result.err = std::move(err);
  return result;
}

}  // namespace

ProcessResult ProcessRunner::run(const Invocation& inv) {
  prepare_process_once();
  ChildWords words = child_words(inv);
  const std::string name = words.argv[0];
  std::string program = find_program(name);
  // 127 is the status a shell gives for a command it cannot find.
  if (program.empty()) return start_failure(127, "[Errno 2] No such file or directory: '" + name + "'");
  Pipes pipes;
  if (!pipes.open()) {
    // The text is taken before close_all, whose close calls may change errno.
    std::string why = strerror(errno);
    pipes.close_all();
    return start_failure(1, "cannot create pipes: " + why);
  }
  pid_t pid = -1;
  int spawn_error = spawn_child(program, words, pipes, pid);
  // posix_spawn returns its error as a value, so the message is built from that and not from
  // errno.
  if (spawn_error != 0) {
    pipes.close_all();
    std::string why = strerror(spawn_error);
    return start_failure(127, "[Errno " + std::to_string(spawn_error) + "] " + why + ": '" + name + "'");
  }
  ProcessResult result;
  // Draining comes before waiting: a child with more output than a pipe holds would block on
  // writing and never exit.
  exchange(pipes, inv.input, result);
  result.exit_code = wait_exit_code(pid);
  return result;
}

}  // namespace kestrel::os_utils
