#include "os_utils/spawn.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "files/text.h"
#include "support/temp_dir.h"

namespace kestrel::os_utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string fd_target(long pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string status_field(long pid, const std::string& name) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (text::starts_with(line, name + ":")) return text::trim(line.substr(name.size() + 1));
  }
  return "";
}

// Waits until the program has replaced the spawned image (its command line
// is the one we asked for).
bool wait_for_exec(long pid, const std::string& first_arg) {
  for (int i = 0; i < 200; ++i) {
    std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    if (text::starts_with(cmdline, first_arg + std::string(1, '\0'))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A spawned child of the test; ended (by its pid, only while it has not
// been collected) and collected when the test ends.
class Child {
 public:
  explicit Child(long pid) : pid_(pid) {}
  ~Child() {
    if (pid_ <= 0 || collected_) return;
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    wait(3s);
  }
  long pid() const { return pid_; }
  // reap() until it gives a status or the time is up.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!collected_) {
      if (auto status = reap()) return status;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  std::optional<int> reap() {
    auto status = process_control().reap(pid_);
    if (status) collected_ = true;
    return status;
  }
  void collected() { collected_ = true; }

 private:
  long pid_;
  bool collected_ = false;
};

TEST(Spawn, ChildGetsNullOutputsOurInputNoOtherDescriptorAndOurProcessGroup) {
  // A descriptor of ours without close-on-exec must not reach the child.
  int leak = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leak, 3);
  Child child(process_control().spawn({"sleep", "30"}));
  ::close(leak);
  ASSERT_TRUE(wait_for_exec(child.pid(), "sleep"));

  EXPECT_EQ(fd_target(child.pid(), 0), fd_target(::getpid(), 0)) << "standard input is inherited";
  EXPECT_EQ(fd_target(child.pid(), 1), "/dev/null");
  EXPECT_EQ(fd_target(child.pid(), 2), "/dev/null");
  // Right after exec the program's own start-up (the dynamic loader, the
  // locale) holds a descriptor for a moment; a descriptor of ours stays.
  std::vector<std::string> fds;
  for (auto deadline = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < deadline;) {
    fds.clear();
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd")) {
      fds.push_back(e.path().filename());
    }
    if (fds.size() == 3u) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(fds.size(), 3u) << "descriptors: " << text::join(fds, " ");
  EXPECT_EQ(::getpgid(static_cast<pid_t>(child.pid())), ::getpgrp()) << "no process group of its own";
  EXPECT_EQ(status_field(child.pid(), "SigBlk"), "0000000000000000");
}

TEST(Spawn, ArgumentsReachTheProgramAsGivenWithoutAShell) {
  TempDir dir;
  const std::string out = dir.file("args");
  const std::string tricky = "it's; $(touch " + dir.file("pwned") + ") | x";
  Child child(process_control().spawn({"/bin/sh", "-c", "printf '%s\\n' \"$@\" > \"$0\"", out, "--name", tricky}));
  ASSERT_EQ(child.wait(5s), 0);
  EXPECT_EQ(slurp(out), "--name\n" + tricky + "\n");
  EXPECT_FALSE(fs::exists(dir.file("pwned")));
}

TEST(Spawn, AProgramThatCannotBeStartedIsAnError) {
  TempDir dir;
  const std::string not_exec = dir.write("script", "#!/bin/sh\nexit 0\n", 0644);
  for (const std::string& program : std::vector<std::string>{"kestrel-no-such-program", dir.file("missing"), not_exec}) {
    try {
      process_control().spawn({program, "run"});
      ADD_FAILURE() << program << " started";
    } catch (const std::system_error& e) {
      EXPECT_TRUE(text::contains(e.what(), program)) << e.what();
    }
  }
  EXPECT_THROW(process_control().spawn({}), std::system_error);
}

TEST(Reap, CollectsTheStatusOfEndedChildrenOnce) {
  struct Row {
    std::string script;
    int status;
  } rows[] = {
      {"exit 0", 0},
      {"exit 1", 1},
      {"exit 3", 3},
      {"kill -KILL $$", -SIGKILL},
  };
  for (const auto& row : rows) {
    Child child(process_control().spawn({"/bin/sh", "-c", row.script}));
    EXPECT_EQ(child.wait(5s), row.status) << row.script;
    EXPECT_EQ(process_control().reap(child.pid()), std::nullopt) << "collected once: " << row.script;
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child.pid()))) << "no zombie left: " << row.script;
  }
}

TEST(Reap, RunningChildrenAndOtherProcessesGiveNothing) {
  Child child(process_control().spawn({"sleep", "30"}));
  EXPECT_EQ(process_control().reap(child.pid()), std::nullopt);
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child.pid())));

  // A child of ours that spawn() did not start is never collected here.
  pid_t other = ::fork();
  if (other == 0) _exit(4);
  ASSERT_GT(other, 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(process_control().reap(other), std::nullopt);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_EQ(WEXITSTATUS(status), 4) << "its status was left to its owner";

  for (long pid : {0L, -1L, 1L, static_cast<long>(::getpid())}) {
    EXPECT_EQ(process_control().reap(pid), std::nullopt) << pid;
  }
}

TEST(Exists, AnEndedChildIsMissingAlthoughItWasAZombie) {
  TempDir dir;
  config::EnvConfig env(config::Overrides{{"PLATFORM", "linux"}, {"DATA_DIR", dir.path()}});
  Child child(process_control().spawn({"/bin/sh", "-c", "exit 1"}));
  const std::string pid = std::to_string(child.pid());
  // Until collected, the ended child answers the probe of signal 0.
  bool zombie = false;
  for (int i = 0; i < 300 && !zombie; ++i) {
    zombie = status_field(child.pid(), "State").rfind("Z", 0) == 0;
    if (!zombie) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(zombie);
  // Signal 0 still reaches the zombie, but it runs no more: the probe reads
  // its state, and the seam collects its own child as well.
  ASSERT_EQ(::kill(child.pid(), 0), 0);
  EXPECT_EQ(process_exists(env, pid), ProcessState::missing);
  EXPECT_TRUE(fs::exists("/proc/" + pid)) << "the probe does not collect";
  EXPECT_EQ(process_control().exists(env, pid), ProcessState::missing);
  child.collected();
  EXPECT_FALSE(fs::exists("/proc/" + pid));
}

TEST(Spawn, TheChildLivesOnAfterTheLauncherEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t launcher = ::fork();
  if (launcher == 0) {
    ::close(fds[0]);
    long pid = -1;
    try {
      pid = process_control().spawn({"sleep", "30"});
    } catch (...) {
    }
    if (::write(fds[1], &pid, sizeof pid) != sizeof pid) _exit(2);
    _exit(0);
  }
  ::close(fds[1]);
  long runtime = -1;
  ASSERT_EQ(::read(fds[0], &runtime, sizeof runtime), static_cast<ssize_t>(sizeof runtime));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
  ASSERT_GT(runtime, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(::kill(static_cast<pid_t>(runtime), 0), 0) << "the runtime still runs";
  // Not our child: ended by pid; the system collects it.
  ::kill(static_cast<pid_t>(runtime), SIGKILL);
}

// A recorded pid is signalled only when that process is the runtime of the
// very connection: its arguments read by the command line's own parser give
// "run" and the name, compared cleaned.
TEST(RuntimeProbe, CommandLines) {
  using namespace std::string_literals;
  struct Row {
    std::string cmdline;  // as /proc/<pid>/cmdline holds it
    std::string connection;  // cleaned name asked about
    bool runtime;
  } rows[] = {
      {"/usr/bin/kestrel\0run\0--name\0'office'\0"s, "office", true},
      {"python3\0/opt/kestrel/cli.py\0run\0--name\0'a b'\0"s, "a_b", true},
      {"/usr/bin/kestrel\0run\0--name\0office"s, "office", true},          // no trailing NUL
      {"/usr/bin/kestrel\0run\0--name\0'my conn!'\0"s, "my_conn", true},  // cleaned on both sides
      {"/usr/bin/kestrel\0run\0--name\0'rootvpn'\0"s, "alice", false},    // another connection's runtime
      {"/usr/bin/kestrel\0run\0--name\0'alice2'\0"s, "alice", false},     // no prefix match
      {"/usr/bin/kestrel\0run\0--name\0\0"s, "", true},                    // the empty cleaned name
      {"/usr/bin/kestrel\0run\0--name"s, "office", false},                 // no name at all
      {"/usr/bin/kestrel\0start\0--name\0office\0"s, "office", false},   // another action
      {"/usr/bin/kestrel\0--name\0run\0office\0"s, "office", false},     // order matters
      {"/bin/sh\0-c\0run --name office\0"s, "office", false},             // one argument, not three
      {"/usr/sbin/sshd\0-D\0"s, "office", false},
      {""s, "office", false},  // a zombie has no arguments
      // Every spelling the command line itself takes for a runtime.
      {"/usr/bin/kestrel\0run\0-n\0office\0"s, "office", true},
      {"/usr/bin/kestrel\0run\0--name=office\0"s, "office", true},
      {"/usr/bin/kestrel\0run\0-noffice\0"s, "office", true},
      {"/usr/bin/kestrel\0run\0-n=office\0"s, "office", true},
      {"/usr/bin/kestrel\0-n\0office\0run\0"s, "office", true},  // the option before the action
      {"/usr/bin/kestrel\0--log-level\0debug\0run\0--name\0office\0"s, "office", true},
      {"/usr/bin/kestrel\0run\0--name\0office\0--log-level\0debug\0"s, "office", true},
      {"/usr/bin/kestrel\0run\0-c\0/etc/kestrel/office.conf\0"s, "office", true},  // named by its clientpack
      {"/usr/bin/kestrel\0run\0-n\0office\0-c\0other.conf\0"s, "office", true},
      {"/usr/bin/kestrel\0run\0-n\0office\0-n\0other\0"s, "office", false},  // the later name counts
      {"/opt/host\0--verbose\0run\0--name\0office\0"s, "office", true},  // a host program's own arguments
      {"/usr/bin/kestrel\0run\0--nam\0office\0"s, "office", false},  // --name or --names: refused
      {"/usr/bin/kestrel\0run\0office\0"s, "office", false},           // no name: no runtime
      {"/usr/bin/kestrel\0show\0-n\0office\0"s, "office", false},
      {"/usr/bin/kestrel\0logs\0office\0-n\0run\0"s, "run", false},  // "run" as a value, not the action
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_runtime_of_command_line(row.cmdline, row.connection), row.runtime) << row.cmdline;
  }
}

// A process of this very program whose arguments cannot be read may be
// any connection's runtime: it counts as one (cannot tell), never as dead.
TEST(RuntimeProbe, OurProgramWithoutReadableArgumentsMayBeARuntime) {
  config::EnvConfig linux_env(config::Overrides{{"PLATFORM", "linux"}});
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // Its arguments wiped out in place (as a program hiding them does):
    // /proc/<pid>/cmdline then shows nothing but NUL bytes.
    const std::vector<std::string> fields = proc_stat_fields(::getpid());
    char ok = 0;
    if (fields.size() > 46) {
      char* start = reinterpret_cast<char*>(std::stoul(fields[45]));
      char* end = reinterpret_cast<char*>(std::stoul(fields[46]));
      if (start < end) {
        std::fill(start, end, '\0');
        ok = 1;
      }
    }
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  const bool told = ::read(ready[0], &ok, 1) == 1;
  ::close(ready[0]);
  std::string cmdline;
  if (told && ok) {
    std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
    std::getline(in, cmdline, '\xff');
  }
  std::optional<bool> answer = is_connection_runtime(linux_env, std::to_string(child), "office");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!told || !ok) GTEST_SKIP() << "the argument area is not known here";
  EXPECT_EQ(cmdline.find_first_not_of('\0'), std::string::npos) << "the child still shows its arguments";
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(is_connection_runtime(linux_env, std::to_string(child), "office"), false) << "once it has ended";
}

TEST(RuntimeProbe, RealProcesses) {
  config::EnvConfig linux_env(config::Overrides{{"PLATFORM", "linux"}});
  config::EnvConfig mac_env(config::Overrides{{"PLATFORM", "darwin"}});
  SystemProcessControl control;
  const std::string marker = "probe" + std::to_string(::getpid());
  long runtime = control.spawn({"/bin/sh", "-c", "while :; do sleep 1; done", "kestrel", "run", "--name", "'" + marker + "'"});
  long other = control.spawn({"sleep", "30"});
  // Until the children have started their programs, their arguments are ours.
  for (int i = 0; i < 500 && control.is_runtime(linux_env, std::to_string(runtime), marker) != true; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(control.is_runtime(linux_env, std::to_string(runtime), marker), true);
  EXPECT_EQ(control.is_runtime(linux_env, std::to_string(runtime), "office"), false) << "another connection";
  EXPECT_EQ(control.is_runtime(linux_env, std::to_string(other), marker), false);
  EXPECT_EQ(control.is_runtime(mac_env, std::to_string(other), marker), std::nullopt) << "no process table to read";
  EXPECT_EQ(control.is_runtime(linux_env, "12ab", marker), false);

  // The process table finds it by its cleaned name, and never this process.
  auto found = control.find_runtimes(linux_env);
  auto count = std::count_if(found.begin(), found.end(), [&](const RuntimeProcess& r) {
    return r.pid == runtime && r.name == marker;
  });
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(std::none_of(found.begin(), found.end(), [](const RuntimeProcess& r) { return r.pid == ::getpid(); }));
  EXPECT_TRUE(control.find_runtimes(mac_env).empty());

  ::kill(static_cast<pid_t>(runtime), SIGKILL);
  ::kill(static_cast<pid_t>(other), SIGKILL);
  // Ended (collected or a zombie): no runtime any more.
  for (int i = 0; i < 200 && control.is_runtime(linux_env, std::to_string(runtime), marker) != false; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(control.is_runtime(linux_env, std::to_string(runtime), marker), false);
  for (int i = 0; i < 200 && !control.reap(other); ++i) std::this_thread::sleep_for(10ms);
}

TEST(ProcessControlSeam, AnInstalledControlIsUsedAndRestored) {
  struct Fake : ProcessControl {
    long spawn(const std::vector<std::string>& args) override {
      seen = args;
      return 4242;
    }
    std::optional<int> reap(long) override { return 9; }
    ProcessState exists(config::EnvConfig&, const std::string&) override { return ProcessState::unknown; }
    KillResult kill(config::EnvConfig&, const std::string&, bool) override { return KillResult::unknown; }
    std::vector<std::string> seen;
  } fake;
  {
    ScopedProcessControl scope(&fake);
    EXPECT_EQ(process_control().spawn({"a", "b"}), 4242);
    EXPECT_EQ(process_control().reap(4242), 9);
  }
  EXPECT_EQ(fake.seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(&process_control(), &fake);
}

}  // namespace
}  // namespace kestrel::os_utils
