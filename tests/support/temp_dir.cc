/*
 * Helpers that give a test its own files, environment, user and standard error, and undo each
 * change when the owning object ends. The captured standard error lives in a file of a TempDir
 * member and comes back through read_file. Programs run through the real process runner as one
 * quoted shell line, not through a recorded command.
 */
#include "support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "os_utils/command.h"

namespace kestrel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  char tmpl[] = "/tmp/kestrel-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure there rather than by a filesystem exception,
  // which must not leave a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::write(const std::string& name, const std::string& content, int mode) const {
  std::string p = file(name);
  fs::create_directories(fs::path(p).parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // The inner block has closed the file by now. An explicit chmod gives exactly `mode`, which the
  // umask could narrow at creation.
  chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so a variable set twice ends with the value from before the first set.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
    else unsetenv(it->first.c_str());
  }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) setenv(name.c_str(), value->c_str(), 1);
  else unsetenv(name.c_str());
}

int as_nobody(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once the user is no longer root, setgid would be refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    int rc = 91;
    try {
      rc = body();
    } catch (...) {
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env, const std::string& cwd) {
  // Through the real process runner with `env` and `cd` in front.
  std::string line;
  if (!cwd.empty()) line += "cd " + os_utils::shell_quote(cwd) + " && ";
  // exec replaces the shell, and env then replaces itself with the program.
  line += "exec env";
  for (const auto& [k, v] : env) line += " " + os_utils::shell_quote(k + "=" + v);
  for (const auto& a : argv) line += " " + os_utils::shell_quote(a);
  os_utils::ProcessRunner runner;
  os_utils::Invocation inv{os_utils::Command(line), true, std::string(), false};
  auto r = runner.run(inv);
  return {r.exit_code, r.out, r.err};
}

CapturedStderr::CapturedStderr() {
  // Text buffered earlier must still reach the old descriptor.
  std::fflush(stderr);
  const int fd = ::open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot capture standard error");
  saved_ = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

CapturedStderr::~CapturedStderr() {
  std::fflush(stderr);
  if (saved_ >= 0) {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
}

std::string CapturedStderr::text() const {
  std::fflush(stderr);
  return read_file(dir_.file("stderr"));
}

}  // namespace kestrel::testing
