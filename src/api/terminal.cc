#include "api/terminal.h"

#include <grp.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace kestrel::api {

namespace {

std::mutex& runner_mutex() {
  static std::mutex m;
  return m;
}

TerminalRunner& current_runner() {
  static TerminalRunner runner;
  return runner;
}

}  // namespace

int run_in_terminal(const std::vector<std::string>& argv, const std::optional<files::Identity>& as) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (!as) {
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  } else {
    pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      // Groups, group, then user: once the user id is hers, nothing can be
      // changed back.
      if (::setgroups(as->groups.size(), as->groups.data()) != 0 || ::setgid(as->gid) != 0 ||
          ::setuid(as->uid) != 0) {
        _exit(127);
      }
      ::execvp(args[0], args.data());
      _exit(127);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int run_terminal_command(const std::vector<std::string>& argv, const std::optional<files::Identity>& as) {
  TerminalRunner runner;
  {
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
