/*
 * Runs the process, ownership, interface, reverse-reading and name-resolution helpers against both
 * the real system and scripted answers. Real children, zombies and files cover the POSIX side; the
 * Windows and macOS branches run on the same host, picked by the PLATFORM setting and fed by a
 * RecordingRunner. Helpers such as RecordingRunner, FakeSleeper, SteppedTime, ScopedResolver and
 * StopScope are never passed to the call under test: they act by being alive, so they must be
 * constructed before it. Tests that drop to another user need root and otherwise skip or return
 * early. Results from the dropped user come back as an integer code, which the test then compares.
 */
#include "os_utils/process.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <fstream>
#include <thread>

#include "files/exception.h"
#include "os_utils/stop_signal.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. It hands the test's own environment on to the
// children started with posix_spawn.
extern char** environ;

namespace kestrel::os_utils {
namespace {

using testing::FakeSleeper;
using testing::RecordingRunner;
using testing::TempDir;
using testing::as_nobody;
namespace fs = std::filesystem;

// The platform is a setting and not the host's, which lets one Linux run go through the Windows
// and macOS branches too. DATA_DIR is the caller's temporary directory.
config::EnvConfig make_env(const TempDir& dir, const std::string& platform) {
  return config::EnvConfig({{"PLATFORM", platform}, {"DATA_DIR", dir.path()}});
}

// A `sleep` child of ours, killed and reaped when the test ends.
class Sleeper {
 public:
  // posix_spawn takes argv as pointers to writable characters, hence the local arrays in place of
  // string literals. They need to last only until the call returns.
  Sleeper() {
    char prog[] = "/bin/sleep";
    char arg[] = "30";
    char* argv[] = {prog, arg, nullptr};
    // On failure the pid is put back to -1, the value the destructor's pid_ > 0 test filters out.
    if (posix_spawn(&pid_, prog, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Sleeper() {
    // After waitpid has collected the child, the kernel may give its number to another process, so
    // a reaped child must not be signalled again. A pid of -1 must not get through either: kill
    // would take it as every process the caller may signal.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  std::string pid() const { return std::to_string(pid_); }
  // Exit status as waitpid gives it.
  int reap() {
    // Blocks until the child ends. A caller that has not sent a signal first waits out the child's
    // 30 seconds.
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The pid of a process that has ended and been reaped.
std::string gone_pid() {
  // The kill alone would leave a zombie, which still answers signal 0; the reap frees the number.
  // reap() leaves pid_ as it was, so the number can still be returned, and the destructor then
  // finds reaped_ set and does nothing.
  Sleeper s;
  ::kill(std::stoi(s.pid()), SIGKILL);
  s.reap();
  return s.pid();
}

TEST(ProcessExists, MalformedIdentifiersAreMissingWithoutAQuery) {
  TempDir dir;
  RecordingRunner runner;
  // This answer reads as a running process on Windows. An identifier that got as far as a query
  // would therefore fail the state check as well as the check for no invocations.
  runner.set_default({0, "Handles  NPM(K)\n 1 2", ""});
  for (const char* platform : {"linux", "windows"}) {
    auto env = make_env(dir, platform);
    // Besides text that is no number, the list holds values that parse but name no single process:
    // kill reads 0 as the caller's own group and -1 as everything it may signal, and 99999999999
    // does not fit a 32-bit pid.
    for (const char* pid : {"", "12a", "abc", " 1", "-1", "0", "99999999999", "1.5"}) {
      EXPECT_EQ(process_exists(env, pid), ProcessState::missing) << platform << " [" << pid << "]";
    }
  }
  EXPECT_TRUE(runner.invocations().empty());
}

TEST(ProcessExists, PosixProbesWithSignalZero) {
  TempDir dir;
  auto env = make_env(dir, "linux");
  Sleeper child;
  // Three cases of the same probe: a child, the test process itself, and a number whose process
  // has been collected.
  EXPECT_EQ(process_exists(env, child.pid()), ProcessState::exists);
  EXPECT_EQ(process_exists(env, std::to_string(getpid())), ProcessState::exists);
  EXPECT_EQ(process_exists(env, gone_pid()), ProcessState::missing);
  // 2147483648 is 2^31, one past the largest signed 32-bit pid. Narrowed without a range check it
  // would turn negative and address a process group.
  EXPECT_EQ(process_exists_posix("2147483648"), ProcessState::missing);
}

TEST(ProcessExists, AnEndedChildNotYetCollectedIsMissing) {
  TempDir dir;
  auto env = make_env(dir, "linux");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit ends the forked copy at once, without running exit handlers or flushing buffers that it
  // shares in content with the test process.
  if (pid == 0) ::_exit(0);
  // Not collected yet: a zombie, which still answers signal 0.
  siginfo_t info{};
  // waitid returns once the child has ended, and WNOWAIT leaves it uncollected. Without that flag
  // the call would reap it, and the kill on the next line would fail.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  // Establishes the precondition: signal 0 alone still reports this pid as present, so the answer
  // "missing" has to come from looking at the process state as well.
  ASSERT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(process_exists(env, std::to_string(pid)), ProcessState::missing);
  // One check with no pause is enough, because a zombie counts as gone at the first look.
  EXPECT_TRUE(wait_for_process_killed(env, std::to_string(pid), 1, 0));
  ::waitpid(pid, nullptr, 0);
}

// A user who checks root's runtime: the signal may not reach it (EPERM).
// A root process that ended and is not collected yet is missing all the
// same; one that runs might be running.
TEST(ProcessExists, AnotherUsersZombieIsMissingForAUser) {
  // The test needs a zombie and a running process that both belong to root, plus the right to
  // become someone else for the check.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to check as another user";
  pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  // Taken before the second fork, so it names the test process, which is root's and certainly
  // running while the checker asks about it.
  const pid_t running = ::getpid();
  // The check, as user 65534, in a child: its answers as the exit code.
  pid_t checker = ::fork();
  ASSERT_GE(checker, 0);
  // Setting the real, effective and saved ids gives up root for good, so it is done in a child and
  // the test process keeps its rights.
  if (checker == 0) {
    // The group has to change first: once the user id is no longer root's, changing the group id
    // would be refused. Code 9 lies outside the 0 to 3 that the two answers can produce.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(9);
    // Each wrong answer sets its own bit in the exit code: 1 for the zombie, 2 for the running
    // process. Exit code 2, for example, means the zombie was judged right and the running process
    // wrong.
    const bool zombie_missing = process_exists_posix(std::to_string(zombie)) == ProcessState::missing;
    const bool running_unknown = process_exists_posix(std::to_string(running)) == ProcessState::unknown;
    ::_exit((zombie_missing ? 0 : 1) | (running_unknown ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(checker, &status, 0), checker);
  ASSERT_TRUE(WIFEXITED(status));
  // Checked ahead of the bits because 9 is binary 1001: its lowest bit is set, so a failed switch
  // of user also trips the zombie check below, and this message tells the two apart.
  EXPECT_NE(WEXITSTATUS(status), 9) << "could not become user 65534";
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "root's zombie counted as running";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "root's running process not reported as unknown";
  ::waitpid(zombie, nullptr, 0);
}

// The fields after the command name, whatever the name holds: a program
// whose name has blanks and parentheses, a zombie, a gone process.
TEST(ProcStatFields, StateAndStartTimeAfterAnyCommandName) {
  TempDir dir;
  // In /proc the stat line holds the command name in parentheses, here as (a) b (c) followed by
  // the state. Reading on from the first closing parenthesis would take b for the state; only the
  // last one ends the name. The name has 7 characters, within the 15 that Linux keeps.
  const std::string odd = dir.file("a) b (c");
  // The kernel takes the command name from the executed file's name, so a copy of sleep under the
  // odd name is enough to get a process called that.
  fs::copy_file("/bin/sleep", odd);
  fs::permissions(odd, fs::perms::owner_all);
  pid_t odd_pid = -1;
  {
    // Named strings, because argv needs writable characters. The block limits them to the spawn,
    // the one place that uses them.
    std::string prog = odd, arg = "30";
    char* argv[] = {prog.data(), arg.data(), nullptr};
    ASSERT_EQ(posix_spawn(&odd_pid, odd.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  // The name has been taken in once exec is done.
  for (int i = 0; i < 200; ++i) {
    // Looks up to 200 times, 5 ms apart, so for about a second at the least. If the name never
    // shows up the loop just ends and the rows below are judged as they are.
    std::ifstream comm("/proc/" + std::to_string(odd_pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "a) b (c") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Besides a real state letter, the state column takes two markers: an empty text expects no
  // fields at all, and a question mark accepts R, S or Z.
  struct Row {
    const char* what;
    long pid;
    std::string state;  // "" when no fields
  } rows[] = {
      {"this process", ::getpid(), "R"},
      {"a name with blanks and parentheses", odd_pid, "?"},
      {"a zombie", zombie, "Z"},
      {"a gone process", std::stol(gone_pid()), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<std::string> fields = proc_stat_fields(row.pid);
    if (row.state.empty()) {
      EXPECT_TRUE(fields.empty());
      continue;
    }
    // Index 0 is the state, the third field of the stat line, so the start time, field 22, sits at
    // index 22 - 3 = 19 and the list needs at least 20 entries.
    ASSERT_GT(fields.size(), 19u);
    // The sleeping copy may be caught running or asleep, so its state is not pinned. This process
    // is bound to be R, since it is the one doing the reading.
    if (row.state != "?") {
      EXPECT_EQ(fields[0], row.state);
    }
    EXPECT_TRUE(fields[0] == "R" || fields[0] == "S" || fields[0] == "Z") << fields[0];
    EXPECT_FALSE(fields[19].empty());
    // An empty text would pass this digit check too, as there is no offending character to find;
    // the line before rules that out.
    EXPECT_EQ(fields[19].find_first_not_of("0123456789"), std::string::npos) << "start time " << fields[19];
  }
  ::kill(odd_pid, SIGKILL);
  ::waitpid(odd_pid, nullptr, 0);
  ::waitpid(zombie, nullptr, 0);
}

// A refused probe shows neither that the process has gone nor that it is of the kind the caller
// may act on, so it gets a state of its own instead of being folded into missing.
TEST(ProcessExists, PosixRefusalIsUnknown) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // As nobody, probing root's process 1 is refused.
  int code = as_nobody([] { return static_cast<int>(process_exists_posix("1")); });
  EXPECT_EQ(code, static_cast<int>(ProcessState::unknown));
}

TEST(ProcessExists, WindowsAsksPowershellWithoutAWindow) {
  TempDir dir;
  auto env = make_env(dir, "windows");
  // Existence is read from the output and not from the status alone: exit 0 with nothing printed
  // still means missing, just like exit 1 with an error text.
  struct Case {
    ProcessResult answer;
    ProcessState expected;
  } cases[] = {
      {{0, "Handles  NPM(K)    PM(K)      WS(K)     CPU(s)     Id  SI ProcessName\n  123  10  2000  3000  0.1  42  1 kestrel", ""},
       ProcessState::exists},
      {{0, "", ""}, ProcessState::missing},
      {{1, "", "Get-Process : Cannot find a process with the process identifier 42."}, ProcessState::missing},
  };
  for (const auto& c : cases) {
    RecordingRunner runner;
    runner.set_default(c.answer);
    EXPECT_EQ(process_exists(env, "42"), c.expected) << c.answer.out;
    auto inv = runner.invocations();
    // A single query must settle the answer; a second command would double the cost of each look
    // in the waiting loops.
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_TRUE(inv[0].command.is_list);
    // The cmdlet with its argument is one list element. Because it contains blanks, joining by
    // Windows rules puts it in double quotes, as the last check shows, and powershell receives it
    // as one argument.
    EXPECT_EQ(inv[0].command.args, (std::vector<std::string>{"powershell", "Get-Process -Id 42"}));
    EXPECT_TRUE(inv[0].shell);
    EXPECT_TRUE(inv[0].no_window);
    EXPECT_TRUE(inv[0].windows);
    EXPECT_EQ(command_line(inv[0]), "powershell \"Get-Process -Id 42\"");
  }
}

TEST(WaitForProcessKilled, ChecksAndPausesUntilGone) {
  TempDir dir;
  auto env = make_env(dir, "windows");
  // A pause follows each check that finds the process, including the last one. With 2 alive
  // answers and 5 checks there are 3 queries and 2 pauses; with 5 of each there are 5 queries, 5
  // pauses and the answer false.
  struct Case {
    int alive_checks;  // answers that say the process is there
    int checks;
    bool expected;
    size_t sleeps;
  } cases[] = {
      {0, 5, true, 0},
      {2, 5, true, 2},
      {4, 5, true, 4},
      {5, 5, false, 5},
      {9, 5, false, 5},
      {1, 1, false, 1},
  };
  for (const auto& c : cases) {
    RecordingRunner runner;
    FakeSleeper sleeper;
    // Each scripted answer serves one query. Once they are used up, the runner's own default
    // answer reads as a process that is gone.
    for (int i = 0; i < c.alive_checks; ++i) runner.expect("Get-Process", {0, "proc 42", ""});
    EXPECT_EQ(wait_for_process_killed(env, "42", c.checks, 0.5), c.expected) << c.alive_checks;
    EXPECT_EQ(sleeper.sleeps, std::vector<double>(c.sleeps, 0.5)) << c.alive_checks;
    // One query more than the alive answers, to see the process gone, but no more than the
    // permitted checks: 2 and 5 give 3, while 9 and 5 give 5.
    EXPECT_EQ(runner.invocations().size(), std::min<size_t>(c.alive_checks + 1, c.checks));
  }
}

TEST(WaitForProcessKilled, SurvivorOnPosixGivesFalseAfterFiveChecks) {
  TempDir dir;
  auto env = make_env(dir, "linux");
  Sleeper child;
  FakeSleeper sleeper;
  // Called without a count or a pause to pin the defaults, which show up as five entries of 0.5.
  // FakeSleeper records these pauses, and the child has to outlive them for the answer to be
  // false.
  EXPECT_FALSE(wait_for_process_killed(env, child.pid()));
  EXPECT_EQ(sleeper.sleeps, std::vector<double>(5, 0.5));
  EXPECT_TRUE(wait_for_process_killed(env, gone_pid()));
}

TEST(WaitForProcessKilled, RefusedProbeThrowsAtFirstCheck) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempDir dir;
  auto env = make_env(dir, "linux");
  // The lambda reports by number: 0 when the exception has the right text and came before a pause,
  // 2 when it came with another text or after one, 1 when the call returned normally.
  int code = as_nobody([&env] {
    FakeSleeper sleeper;
    try {
      wait_for_process_killed(env, "1");
    } catch (const ClientException& e) {
      bool ok = std::string(e.what()) == "Permission error: cannot determine process state" && sleeper.sleeps.empty();
      return ok ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(code, 0);
}

TEST(KillProcess, SendsTheSignal) {
  TempDir dir;
  // The signal that ended the child, read from its wait status, shows what was really sent. The
  // windows row runs on the POSIX host, where the plain termination shows up as SIGTERM even with
  // force set.
  struct Case {
    std::string platform;
    bool force;
    int signal;
  } cases[] = {
      {"linux", false, SIGTERM},
      {"linux", true, SIGKILL},
      {"darwin", true, SIGKILL},
      {"windows", true, SIGTERM},  // no signals there: always the plain termination
  };
  for (const auto& c : cases) {
    auto env = make_env(dir, c.platform);
    Sleeper child;
    EXPECT_EQ(kill_env_process(env, child.pid(), c.force), KillResult::sent) << c.platform;
    // Waits for the signal to take effect and also marks the child as reaped, so the destructor
    // does not signal its number again.
    int status = child.reap();
    ASSERT_TRUE(WIFSIGNALED(status)) << c.platform;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.platform;
  }
}

TEST(KillProcess, FailuresAndRefusals) {
  std::string gone = gone_pid();
  EXPECT_EQ(kill_process(gone), KillResult::failed);
  // The Windows variant is called directly on this host, so its own mapping of errors can be
  // checked without any settings.
  EXPECT_EQ(kill_process_win(gone), KillResult::failed);
  // Identifiers that name no single process are never signalled (signal 0
  // keeps this test harmless if they were).
  for (const char* pid : {"0", "-1", "", "abc", "4294967296"}) {
    // 4294967296 is 2^32. Cut to 32 bits it would become 0 and address the caller's own process
    // group instead of being refused.
    EXPECT_EQ(kill_process(pid, 0), KillResult::failed) << pid;
  }
  // A plain return and not a skip, since the checks above have already counted.
  if (getuid() != 0) return;
  // The two variants report a refusal differently: the POSIX one says unknown, because the process
  // may well be there, while the Windows one says failed.
  EXPECT_EQ(as_nobody([] { return static_cast<int>(kill_process("1", 0)); }), static_cast<int>(KillResult::unknown));
  EXPECT_EQ(as_nobody([] { return static_cast<int>(kill_process_win("1")); }), static_cast<int>(KillResult::failed));
}

TEST(EnsureOwnerPosix, SetsOwnerByNameOrId) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir dir;
  // The user comes as a name, a number or a number written as text, and the three must lead to the
  // same owner. The last row needs a host where the group nogroup has id 65534.
  struct Case {
    Record user;
    std::optional<std::string> group;
    gid_t expected_gid;  // with no group the group stays root's
  } cases[] = {
      {"nobody", std::nullopt, 0},
      {65534, std::nullopt, 0},
      {"65534", std::nullopt, 0},
      {"nobody", "nogroup", 65534},
  };
  for (const auto& c : cases) {
    std::string path = dir.write("owned", "x");
    // The same file name serves each row, so ownership goes back to root first. Otherwise a row
    // could pass on what the previous one had set.
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    EXPECT_TRUE(ensure_owner_posix(path, c.user, c.group)) << c.user.dump();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << c.user.dump();
    EXPECT_EQ(st.st_gid, c.expected_gid) << c.user.dump();
  }
}

// A link changes owner itself; what it points to keeps its owner.
TEST(EnsureOwnerPosix, NeverFollowsALink) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir dir;
  const std::string target = dir.write("target", "x");
  ASSERT_EQ(chown(target.c_str(), 0, 0), 0);
  const std::string link = dir.file("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(ensure_owner_posix(link, "nobody"));
  struct stat st;
  // lstat reads the link's own owner, stat the owner of what it points to; the pair shows which of
  // the two was changed.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // A dangling link is there too: it changes owner.
  const std::string dangling = dir.file("dangling");
  // Tells apart an existence check on the link from one on its target: following this link would
  // report a missing file and return false.
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_TRUE(ensure_owner_posix(dangling, 65534));
}

TEST(EnsureOwnerPosix, MissingFileAndRefusal) {
  TempDir dir;
  EXPECT_FALSE(ensure_owner_posix(dir.file("missing"), "nobody"));
  // A missing file gives false with the last argument set or left out; that argument makes a
  // difference for a refusal, further down.
  EXPECT_FALSE(ensure_owner_posix(dir.file("missing"), "nobody", std::nullopt, true));
  if (getuid() != 0) return;
  std::string path = dir.write("root-owned", "x");
  // nobody has to be able to pass through the directory. Otherwise the lookup of the path would
  // fail and the refusal to change the owner would never be reached.
  chmod(dir.path().c_str(), 0755);
  // nobody may not give root's file to itself.
  EXPECT_EQ(as_nobody([&] { return ensure_owner_posix(path, "nobody", std::nullopt, true) ? 1 : 0; }), 0);
  // Without the last argument the same refusal is thrown instead of returned as false. The lambda
  // gives 0 for the exception and 1 for a normal return, so a silent failure does not pass.
  EXPECT_EQ(as_nobody([&] {
              try {
                ensure_owner_posix(path, "nobody");
              } catch (const std::system_error&) {
                return 0;
              }
              return 1;
            }),
            0);
}

TEST(FindIpInterface, OnlyOnMacos) {
  TempDir dir;
  RecordingRunner runner;
  for (const char* platform : {"linux", "windows"}) {
    auto env = make_env(dir, platform);
    try {
      // Has to throw; the line after it is reached on a normal return and records a failure for
      // that platform.
      find_ip_interface(env, "10.0.0.2");
      ADD_FAILURE() << platform;
    } catch (const ClientException& e) {
      EXPECT_STREQ(e.what(), "find ip by interface not supported!");
    }
  }
  EXPECT_TRUE(runner.invocations().empty());
}

TEST(FindIpInterface, RejectsNonAddressesBeforeAnyCommand) {
  TempDir dir;
  auto env = make_env(dir, "darwin");
  RecordingRunner runner;
  // The address is pasted unquoted into a shell line, as the next test shows, so text with a
  // semicolon, a substitution or extra options must be turned down before a command is built. An
  // incomplete address and an interface name are refused as well.
  for (const char* ip : {"10.0.0.2; reboot", "$(id)", "", "10.0.0", "utun3", "10.0.0.2 -e x"}) {
    try {
      find_ip_interface(env, ip);
      ADD_FAILURE() << ip;
    } catch (const ClientException& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Failed to find ip interface. Error:")) << e.what();
    }
  }
  EXPECT_TRUE(runner.invocations().empty());
}

TEST(FindIpInterface, CountsThenReadsTheHeaderLine) {
  TempDir dir;
  auto env = make_env(dir, "darwin");
  // The interface name stands before the first colon of the header line, and the address is on the
  // line below it. That is why the lookup asks grep for one line of context before the match.
  const std::string header = "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1420\n"
                             "\tinet 10.0.0.2 --> 10.0.0.2 netmask 0xffffffff";
  // A count other than 1 is tried again after a pause while retries remain. In the row with
  // answers 0, 2 and 1 two pauses pass before the lookup, while five retries that keep finding 0
  // give five pauses and then the error. A failing command ends the search at once, even with
  // retries left.
  struct Case {
    std::string name;
    std::vector<ProcessResult> counts;  // answers to the counting command, in order
    ProcessResult lookup;
    int retries;
    std::optional<std::string> expected;
    std::string error;  // expected ClientException text, or ""
    size_t sleeps;
  } cases[] = {
      {"found", {{0, "       1", ""}}, {0, header, ""}, 0, "utun3", "", 0},
      {"ipv6", {{0, "1", ""}}, {0, "utun4: flags=8051\n\tinet6 fd00::2 prefixlen 64", ""}, 0, "utun4", "", 0},
      {"no header", {{0, "1", ""}}, {0, "", ""}, 0, std::nullopt, "", 0},
      {"found after retry", {{0, "0", ""}, {0, "2", ""}, {0, "1", ""}}, {0, header, ""}, 5, "utun3", "", 2},
      {"two matches", {{0, "2", ""}}, {}, 0, std::nullopt, "Could not determine interface for IP. Found 2 interfaces.", 0},
      {"none after retries", {}, {}, 5, std::nullopt, "Could not determine interface for IP. Found 0 interfaces.", 5},
      {"count fails", {{1, "", "ifconfig: not found"}}, {}, 3, std::nullopt,
       "Failed to find ip interface. Error:ifconfig: not found", 0},
      {"lookup fails", {{0, "1", ""}}, {2, "", "grep: bad"}, 0, std::nullopt, "ifconfig not supported.", 0},
  };
  for (const auto& c : cases) {
    RecordingRunner runner;
    FakeSleeper sleeper;
    std::string ip = c.name == "ipv6" ? "fd00::2" : "10.0.0.2";
    // The row's counts are served first, in order; afterwards the standing answer of 0 applies. A
    // row with no counts therefore sees 0 from the start.
    for (const auto& a : c.counts) runner.expect("wc -l", a);
    runner.always("wc -l", {0, "0", ""});
    runner.expect("grep -B 1", c.lookup);
    if (c.error.empty()) {
      EXPECT_EQ(find_ip_interface(env, ip, c.retries), c.expected) << c.name;
    } else {
      try {
        find_ip_interface(env, ip, c.retries);
        ADD_FAILURE() << c.name;
      } catch (const ClientException& e) {
        EXPECT_EQ(e.what(), c.error) << c.name;
      }
    }
    EXPECT_EQ(sleeper.sleeps, std::vector<double>(c.sleeps, 0.5)) << c.name;
    auto commands = runner.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands[0], "ifconfig | grep " + ip + " | wc -l") << c.name;
    // Both commands are pipelines, so they have to go as text through a shell; an argument list
    // could not carry the pipe.
    for (const auto& inv : runner.invocations()) EXPECT_TRUE(inv.shell && !inv.command.is_list) << c.name;
    // The lookup is the last command where it was reached. The other error rows stop at the
    // counting command.
    if (c.error.empty() || c.name == "lookup fails") {
      EXPECT_EQ(commands.back(), "ifconfig | grep -B 1 " + ip) << c.name;
    }
  }
}

// Collects the lines in the order they are delivered. The callback returns true throughout, so the
// reading ends at the start of the file or at the limit, not at the callback's wish.
std::vector<std::string> read_back(const std::string& path, size_t block, std::optional<size_t> limit = std::nullopt) {
  std::vector<std::string> lines;
  reverse_readline(
      path,
      [&](const std::string& l) {
        lines.push_back(l);
        return true;
      },
      block, limit);
  return lines;
}

TEST(ReverseReadline, LinesFromLastToFirst) {
  TempDir dir;
  using V = std::vector<std::string>;
  // Small blocks move the cuts into the line ends: with block 1 the \r and \n of a pair arrive in
  // separate reads and must still be dropped together. In the last row the five bytes end in the
  // block \nb\n, so the empty line falls right at the start of that block and is delivered,
  // whereas inside a block it is skipped.
  struct Case {
    std::string content;
    size_t block;
    V expected;
  } cases[] = {
      {"", 8192, {}},
      {"a\nb\n", 8192, {"b", "a"}},
      {"a\nb", 8192, {"b", "a"}},
      {"a\r\nb\r\n", 8192, {"b", "a"}},
      {"a\r\nb\r\n", 1, {"b", "a"}},
      {"a\r\nb\r\n", 2, {"b", "a"}},
      {"a\n\n\nb\n", 8192, {"b", "a"}},             // empty lines inside a block are skipped
      {"\nfirst-empty", 8192, {"first-empty", ""}},  // the first line comes out even when empty
      {"only", 2, {"only"}},
      {"x\ry\n", 8192, {"x\ry"}},  // a lone carriage return stays
      {"tail\r", 8192, {"tail\r"}},
      {"a\n\nb\n", 3, {"b", "", "a"}},  // an empty line on a block boundary comes out
  };
  for (const auto& c : cases) {
    std::string path = dir.write("f", c.content);
    EXPECT_EQ(read_back(path, c.block), c.expected) << "[" << c.content << "] block " << c.block;
  }
}

TEST(ReverseReadline, AnyBlockSizeGivesWholeLines) {
  TempDir dir;
  std::string content;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(static_cast<size_t>(i * 7 % 23), 'x');
    content += line + (i % 3 == 0 ? "\r\n" : "\n");
    expected.insert(expected.begin(), line);
  }
  std::string path = dir.write("log", content);
  // From one byte per read up to a block larger than the whole file, the result must be the same.
  for (size_t block : {1, 2, 3, 5, 7, 8, 13, 31, 64, 100, 8192}) {
    EXPECT_EQ(read_back(path, block), expected) << "block " << block;
  }
}

TEST(ReverseReadline, ReadLimitAndEarlyStop) {
  TempDir dir;
  std::string content;
  // Sixty bytes in total, which makes the limits below easy to follow.
  for (int i = 0; i < 10; ++i) content += "line" + std::to_string(i) + "\n";  // 6 bytes each
  std::string path = dir.write("log", content);
  using V = std::vector<std::string>;
  EXPECT_EQ(read_back(path, 12, 12), (V{"line9", "line8"}));
  // The limit is checked between blocks and does not trim a block. After 12 bytes the limit of 13
  // is not yet reached, so a second full block is read: 24 bytes, four lines. With block and limit
  // both 9 the bytes read are e8\nline9\n, which leaves e8 as the tail.
  EXPECT_EQ(read_back(path, 12, 13), (V{"line9", "line8", "line7", "line6"}));
  // A limit that stops inside a line gives that line's tail last.
  EXPECT_EQ(read_back(path, 9, 9), (V{"line9", "e8"}));

  std::vector<std::string> seen;
  reverse_readline(path, [&](const std::string& l) {
    seen.push_back(l);
    // The line for which the callback returns false has already been delivered, so three lines are
    // seen and not two.
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (V{"line9", "line8", "line7"}));
}

// A file that cannot be read fails naming it with the real reason; a FIFO
// does not block the reader.
TEST(ReverseReadline, FailuresNameTheFileAndTheReason) {
  TempDir dir;
  // Turns the outcome into text, so that one comparison covers both the path and the reason, and a
  // call that succeeds shows up as a mismatch.
  auto failure = [](const std::string& path) -> std::string {
    try {
      read_back(path, 8192);
    } catch (const std::system_error& e) {
      return e.what();
    }
    return "<no failure>";
  };
  EXPECT_EQ(failure(dir.file("nope.log")), dir.file("nope.log") + ": No such file or directory");
  fs::create_directory(dir.file("folder.log"));
  EXPECT_EQ(failure(dir.file("folder.log")), dir.file("folder.log") + ": Is a directory");
  // Nobody writes to this FIFO, so a plain blocking open for reading would wait forever. The
  // reader has to get past the open and then reject the file by its type.
  ASSERT_EQ(mkfifo(dir.file("fifo.log").c_str(), 0644), 0);
  EXPECT_EQ(failure(dir.file("fifo.log")), dir.file("fifo.log") + " is not a regular file: Invalid argument");
  if (getuid() != 0) return;
  const std::string secret = dir.write("secret.log", "x\n", 0600);
  // Opens the directory to nobody, so that it is the file's own mode 0600 that refuses the read.
  chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(as_nobody([&] { return failure(secret) == secret + ": Permission denied" ? 0 : 1; }), 0);
}

TEST(ResolveIp, LiteralsNeedNoLookup) {
  std::atomic<int> calls{0};
  // The resolver counts and also throws, so a lookup is noticed whether or not its error is caught
  // on the way.
  ScopedResolver resolver([&](const std::string&) -> std::vector<std::string> {
    ++calls;
    throw ResolveError("unexpected lookup");
  });
  for (const char* literal : {"10.1.2.3", "::1", "fd00::2", "192.0.2.1"}) EXPECT_EQ(resolve_ip(literal), literal);
  EXPECT_EQ(calls.load(), 0);
}

TEST(ResolveIp, FirstAnswerAndCacheFallback) {
  // The process id sets this name apart from hosts resolved elsewhere, so the first answer cannot
  // come from an entry stored earlier.
  const std::string host = "controller-" + std::to_string(getpid()) + ".test";
  std::vector<std::string> answer = {"192.0.2.7", "2001:db8::7"};
  bool fail = false;
  // Captures answer and fail by reference: assigning to them between calls changes what the next
  // lookup gives.
  ScopedResolver resolver([&](const std::string& h) -> std::vector<std::string> {
    if (fail || h != host) throw ResolveError("[Errno -2] Name or service not known");
    return answer;
  });
  // The first address of the list is taken, here the IPv4 one, and the rest are left aside.
  EXPECT_EQ(resolve_ip(host), "192.0.2.7");
  answer = {"192.0.2.8"};
  // The new address comes back although an older one is stored, so the resolver is asked first and
  // the cache serves when a lookup fails.
  EXPECT_EQ(resolve_ip(host), "192.0.2.8");  // the cache keeps the latest answer
  fail = true;
  EXPECT_EQ(resolve_ip(host), "192.0.2.8");
  try {
    // This name has never resolved, so there is nothing to fall back on and the resolver's own
    // error must come through unchanged.
    resolve_ip("never-" + host);
    ADD_FAILURE();
  } catch (const ResolveError& e) {
    EXPECT_STREQ(e.what(), "[Errno -2] Name or service not known");
  }
}

TEST(ResolveIp, SystemResolverAnswersLocalhost) {
  // No ScopedResolver is alive here, so the host's own resolver answers; whether IPv4 or IPv6
  // comes first depends on its setup.
  std::string addr = resolve_ip("localhost");
  EXPECT_TRUE(addr == "127.0.0.1" || addr == "::1") << addr;
}

TEST(ResolveIp, SharedCacheAcrossThreads) {
  const std::string prefix = "node-" + std::to_string(getpid()) + "-";
  std::atomic<bool> fail{false};
  ScopedResolver resolver([&](const std::string& h) -> std::vector<std::string> {
    if (fail) throw ResolveError("down");
    // Builds the address from the number behind the last dash: a name ending in -17 gives
    // 198.51.100.17. An answer stored under the wrong name would therefore be noticed.
    return {"198.51.100." + h.substr(h.rfind('-') + 1)};
  });
  auto work = [&] {
    // Each of the 50 names comes up four times per thread, and four threads do this at once, so
    // the same entries are written and read concurrently. The result goes back as a bool and is
    // summed in ok.
    for (int i = 0; i < 200; ++i) {
      int n = i % 50;
      if (resolve_ip(prefix + std::to_string(n)) != "198.51.100." + std::to_string(n)) return false;
    }
    return true;
  };
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ok += work() ? 1 : 0; });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 4);
  // Set after the threads have been joined, so none of their lookups can fail. The one that
  // follows must be served from what they stored.
  fail = true;
  EXPECT_EQ(resolve_ip(prefix + "17"), "198.51.100.17");
}

// --- waiting for a process to end ------------------------------------------

TEST(PollForProcessEnd, AsksUntilTheEndOrTheDeadline) {
  struct Row {
    std::string what;
    int exists_answers;  // answers of "exists" before "missing"
    double seconds;
    bool ended;
    double elapsed;  // on the test's clock
  } rows[] = {
      {"gone at once", 0, 10, true, 0},
      {"ends after three looks", 3, 10, true, 3 * PROCESS_END_POLL},
      {"ends after 3 s", 300, 10, true, 300 * PROCESS_END_POLL},
      {"still there at the deadline", 100000, 0.5, false, 0.5},
  };
  for (const auto& row : rows) {
    // Stands in for the clock, so rows with long waits finish at once and the elapsed time can be
    // compared exactly, apart from rounding in the sums.
    testing::SteppedTime time;
    int asked = 0;
    // The counter goes up at each look: with 3 exists answers the fourth look says missing, after
    // three pauses. The last row has more exists answers than its half second can use, and the
    // elapsed 0.5 shows that the wait does not run past its deadline.
    const bool ended = poll_for_process_end(
        [&] { return asked++ < row.exists_answers ? ProcessState::exists : ProcessState::missing; }, row.seconds);
    EXPECT_EQ(ended, row.ended) << row.what;
    EXPECT_NEAR(time.elapsed(), row.elapsed, 1e-6) << row.what;
  }
}

TEST(PollForProcessEnd, AStateThatCannotBeReadFails) {
  testing::SteppedTime time;
  int asked = 0;
  try {
    poll_for_process_end([&] { return asked++ < 2 ? ProcessState::exists : ProcessState::unknown; }, 10);
    FAIL() << "no failure";
  } catch (const ClientException& e) {
    EXPECT_STREQ(e.what(), "Permission error: cannot determine process state");
  }
  // Two looks see the process and the third cannot tell; the wait ends right there instead of
  // asking on until the 10 seconds are over.
  EXPECT_EQ(asked, 3);
}

// A child of ours running `sh -c <script>`, killed and reaped when the test
// ends (when it has not ended before).
class Child {
 public:
  explicit Child(const std::string& script) {
    // argv needs writable characters, so the shell, the option and the script are held in local
    // strings for the length of the spawn.
    std::string sh = "/bin/sh", c = "-c", body = script;
    char* argv[] = {sh.data(), c.data(), body.data(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Child() {
    // Nothing else in this class collects the child, so unlike Sleeper it keeps no flag: a child
    // that ended by itself stays a zombie, holds its number, and can still be signalled and
    // collected here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string pid() const { return std::to_string(pid_); }

 private:
  pid_t pid_ = -1;
};

TEST(WaitForProcessEnd, ReturnsAtTheEndOfARealProcess) {
  TempDir dir;
  config::EnvConfig env = make_env(dir, "linux");
  // An end wakes the wait: far sooner than any polling step of old.
  Child quick("exit 0");
  const auto start = std::chrono::steady_clock::now();
  // quick stays uncollected until its destructor runs, so it ends as a zombie. The wait has to
  // count that as the end, or it would use up its 30 seconds.
  EXPECT_TRUE(wait_for_process_end(env, quick.pid(), 30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400))
      << "returned well after the process ended";

  Child stays("exec sleep 30");  // exec: the kill ends the sleep, not only its shell
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_process_end(env, stays.pid(), 0.2));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200)) << "waited its time";
  // Running out of time leaves the process alone: the wait reports false and does not end it.
  EXPECT_EQ(process_exists(env, stays.pid()), ProcessState::exists);
}

TEST(WaitForProcessEnd, OnWindowsLooksHalfASecondApart) {
  TempDir dir;
  config::EnvConfig env = make_env(dir, "windows");
  RecordingRunner runner;
  // Two answers show the process; the third query gets the runner's default, which reads as gone.
  // That makes three commands with two pauses between them.
  runner.expect("Get-Process -Id 4321", {0, "Handles  NPM(K) ... 4321 kestrel", ""});
  runner.expect("Get-Process -Id 4321", {0, "Handles  NPM(K) ... 4321 kestrel", ""});
  testing::SteppedTime time;
  EXPECT_TRUE(wait_for_process_end(env, "4321", 10));
  EXPECT_EQ(runner.commands().size(), 3u);
  EXPECT_NEAR(time.elapsed(), 2 * WINDOWS_PROCESS_END_POLL, 1e-9);
}

TEST(WaitForProcessEnd, IdentifiersThatNameNoProcessHaveEnded) {
  TempDir dir;
  config::EnvConfig env = make_env(dir, "linux");
  // These are settled without waiting: what names no process counts as ended, so the 5 seconds are
  // not used.
  for (const std::string pid : {"", "abc", "0", "99999999999"}) EXPECT_TRUE(wait_for_process_end(env, pid, 5)) << pid;
}

TEST(WaitForProcessEnd, AStopRequestCutsTheWaitShort) {
  TempDir dir;
  config::EnvConfig env = make_env(dir, "linux");
  Child stays("exec sleep 30");  // exec: the kill ends the sleep, not only its shell
  StopSignal stop;
  stop.request();
  // Declared after stop and therefore destroyed before it, so the scope never holds a pointer to a
  // signal that is gone.
  StopScope scope(&stop);
  const auto before = std::chrono::steady_clock::now();
  // False here means the same as at a deadline, that the process has not ended. A caller that
  // needs to know why has to look at the stop signal itself. The bound of 10 seconds below is half
  // the permitted wait.
  EXPECT_FALSE(wait_for_process_end(env, stays.pid(), 20));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

}  // namespace
}  // namespace kestrel::os_utils
