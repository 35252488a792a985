/*
 * Starts background programs and keeps their process ids in g_children until they are collected.
 * spawn() adds an id and reap() removes it, both under g_children_mu, so waitpid is called only
 * for children started here and a status is handed out once. The probes also go through reap(),
 * because an ended child stays in the process table until then. Callers reach this through
 * process_control(), which prefers an installed control over the system one.
 */
#include "os_utils/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

#include "files/text.h"
#include "os_utils/child_spawn.h"

extern char** environ;

namespace kestrel::os_utils {

namespace {

std::atomic<ProcessControl*> g_control{nullptr};

SystemProcessControl& system_control() {
  static SystemProcessControl control;
  return control;
}

// The children spawn() started and nobody has collected yet.
std::mutex g_children_mu;
std::set<pid_t> g_children;  // REQUIRES: g_children_mu held

// Zero and negative numbers must not get through: waitpid would take them as a process group or as
// any child. Values above INT_MAX would change in the cast.
std::optional<pid_t> to_pid(long pid) {
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::optional<pid_t> to_pid(const std::string& pid) {
  // INT_MAX has ten digits, so longer text cannot name a process; 9999999999 passes here and is
  // refused by the range check in the other overload.
  if (!text::is_digits(pid) || pid.size() > 10) return std::nullopt;
  return to_pid(std::stol(pid));
}

// Exit status 3 gives 3, and an end by SIGKILL gives -9.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

long SystemProcessControl::spawn(const std::vector<std::string>& args) {
  if (args.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "empty command");
  std::vector<std::string> argv = args;
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  ChildSpawn child;
  // Descriptor 1 has to be opened first, since 2 is made as a duplicate of it.
  posix_spawn_file_actions_addopen(child.actions(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(child.actions(), 1, 2);
  child.close_the_rest();

  pid_t pid = -1;
  int rc;
  {
    // Registered under the lock, so a concurrent reap never misses it.
    std::lock_guard<std::mutex> lock(g_children_mu);
    rc = posix_spawnp(&pid, cargv[0], child.actions(), child.attributes(), cargv.data(), environ);
    if (rc == 0) g_children.insert(pid);
  }
  // posix_spawnp returns the error number instead of setting errno, so rc is what the exception
  // carries.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start '" + args[0] + "'");
  return pid;
}

std::optional<int> SystemProcessControl::reap(long pid) {
  auto p = to_pid(pid);
  if (!p) return std::nullopt;
  std::lock_guard<std::mutex> lock(g_children_mu);
  if (!g_children.count(*p)) return std::nullopt;
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(*p, &status, WNOHANG);
  } while (w < 0 && errno == EINTR);
  // Still running: the id stays in the set so that a later call can collect it.
  if (w == 0) return std::nullopt;
  g_children.erase(*p);
  // Collected by someone else (nothing left to tell).
  if (w < 0) return std::nullopt;
  return decode(status);
}

ProcessState SystemProcessControl::exists(config::EnvConfig& env, const std::string& pid) {
  // The exit status is dropped here, so a later reap() of the same child returns nullopt.
  if (auto p = to_pid(pid)) reap(*p);
  return process_exists(env, pid);
}

bool SystemProcessControl::wait_end(config::EnvConfig& env, const std::string& pid, double seconds) {
  const bool ended = wait_for_process_end(env, pid, seconds);
  if (ended) {
    if (auto p = to_pid(pid)) reap(*p);
  }
  return ended;
}

KillResult SystemProcessControl::kill(config::EnvConfig& env, const std::string& pid, bool force) {
  return kill_env_process(env, pid, force);
}

std::optional<bool> SystemProcessControl::is_runtime(config::EnvConfig& env, const std::string& pid) {
  if (!env.is_linux()) return std::nullopt;
  auto p = to_pid(pid);
  if (!p) return false;
  reap(*p);
  std::ifstream in("/proc/" + std::to_string(*p) + "/cmdline", std::ios::binary);
  if (!in) return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return is_runtime_command_line(cmdline);
}

bool is_runtime_command_line(const std::string& cmdline) {
  std::vector<std::string> args;
  std::string arg;
  for (char c : cmdline) {
    if (c == '\0') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += c;
    }
  }
  if (!arg.empty()) args.push_back(arg);
  // Writing the bound as i + 1 keeps an empty list from wrapping the unsigned size.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "run" && args[i + 1] == "--name") return true;
  }
  return false;
}

ProcessControl& process_control() {
  ProcessControl* c = g_control.load();
  return c ? *c : system_control();
}

// Only the pointer is stored, so the caller keeps ownership and the control must outlive its
// installation.
ProcessControl* set_process_control(ProcessControl* control) { return g_control.exchange(control); }

}  // namespace kestrel::os_utils
