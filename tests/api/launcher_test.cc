/*
 * Starts, stops and deletes connections, singly and in bulk, and judges the outcome by the
 * returned records, the data files, the log lines and the process calls made. A test builds a
 * fixture with temporary folders, derives its settings, saves connections and then calls the
 * launcher. The data file is the channel between launcher and runtime, so fakes write to it from
 * their spawn, kill or reap hooks to play the runtime's part. Process control, sleeper and clock
 * are process-wide: a fake replaces them when constructed and restores them when destroyed, so it
 * must exist before the launcher call and nested ones must end in reverse order. Tests that spawn
 * real shell scripts also have to see them collected.
 */
#include "api/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "api/client_thread.h"
#include "api/registry.h"
#include "api/status.h"
#include "files/exception.h"
#include "files/text.h"
#include "launcher_fixture.h"

namespace kestrel::api::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeSleeper;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::read_file;

// Builds the options record of a start. It begins as an explicit object, so an empty list gives an
// empty object, and a key given twice keeps its last value.
Record params(std::initializer_list<std::pair<const std::string, Record>> items) {
  Record r = Record::object();
  for (const auto& [k, v] : items) r[k] = v;
  return r;
}

// Counts the lines that begin with the prefix. Searching backwards from position 0 can match at
// the start alone, so a line that has the text further in is not counted.
size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Waits until a file exists (a script's sign that it is ready).
bool wait_for_file(const std::string& path, std::chrono::milliseconds limit = 5s) {
  // Uses the real steady clock and real pauses, so the limit holds even while a test has replaced
  // the launcher's sleeper. The file is looked for before the deadline is, so one that is already
  // there counts whatever the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Ends and collects a real child by its pid unless it was collected.
void end_child(long pid) {
  // To kill(), 0 means the caller's whole process group and -1 every process it may signal. A
  // failed spawn or a missing pid must therefore not reach the call below.
  if (pid <= 0) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // Tries for up to 300 times 10 ms, about three seconds. A child that was collected earlier gives
  // no status, but its /proc entry is gone, which ends the loop at once.
  for (int i = 0; i < 300 && !os_utils::process_control().reap(pid); ++i) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return;
    std::this_thread::sleep_for(10ms);
  }
}

// --- the runtime command ---------------------------------------------------

TEST(RuntimeCommand, ProgramProxyArgumentsAndTheQuotedName) {
  LauncherFixture f;
  // Clears the variable for the whole test, so that a value in the host's environment cannot turn
  // the rows without an interpreter into rows with one.
  ScopedEnv no_interpreter("INTERPRETER_PATH", std::nullopt);
  struct Row {
    std::string what;
    std::string platform;
    Overrides overrides;
    std::optional<std::string> interpreter;
    std::string name;
    std::vector<std::string> expected;
  } rows[] = {
      {"plain", "linux", {{"CLI_PATH", "/opt/k/kestrel"}}, std::nullopt, "c1",
       {"/opt/k/kestrel", "run", "--name", "'c1'"}},
      {"proxy list", "linux",
       {{"CLI_PATH", "/opt/k/kestrel"}, {"CLI_PROXY_ARGS", Record::array({"--log-level", "DEBUG"})}}, std::nullopt,
       "c1", {"/opt/k/kestrel", "--log-level", "DEBUG", "run", "--name", "'c1'"}},
      {"proxy text", "linux", {{"CLI_PATH", "/opt/k/kestrel"}, {"CLI_PROXY_ARGS", "--log-level  DEBUG"}},
       std::nullopt, "c1", {"/opt/k/kestrel", "--log-level", "DEBUG", "run", "--name", "'c1'"}},
      {"name with quote and blank stays one argument", "linux", {{"CLI_PATH", "/opt/k/kestrel"}}, std::nullopt,
       "it's mine; rm -rf /", {"/opt/k/kestrel", "run", "--name", "'it's mine; rm -rf /'"}},
      {"interpreter, path with a blank", "linux", {{"CLI_PATH", "/opt/my k/cli.py"}}, "/usr/bin/python3", "c1",
       {"/usr/bin/python3", "'/opt/my k/cli.py'", "run", "--name", "'c1'"}},
      {"windows call prefix", "windows", {{"CLI_PATH", "C:\\Program Files\\k\\cli.py"}}, "C:\\Py\\python.exe", "c1",
       {"powershell", "& \"C:\\Py\\python.exe\"", "'C:\\Program Files\\k\\cli.py'", "run", "--name", "'c1'"}},
  };
  // Proxy arguments come before "run", whether given as a list or as text, and the double blank in
  // the text row leaves no empty argument behind. The quotes around the name are part of the
  // argument itself: a real program reads them back as 'c1' in the start test further down.
  for (const auto& row : rows) {
    ScopedEnv interpreter("INTERPRETER_PATH", row.interpreter);
    EnvConfig env = f.env(row.platform, row.overrides);
    EXPECT_EQ(runtime_command(env, row.name), row.expected) << row.what;
  }
}

// --- start verification with a real runtime program --------------------------

TEST(StartVerification, ARuntimeThatEndsWithAFailureFailsTheStartWithItsLogFile) {
  struct Row {
    std::string script;
    // A child ended by a signal is reaped as a negative status (-SIGKILL in the stop test below).
    // Both failing rows thus have a non-zero status, one above and one below zero.
    bool fails;
  } rows[] = {
      {"exit 1", true},
      {"kill -KILL $$", true},
      {"exit 0", false},  // only a failure status counts
  };
  for (const auto& row : rows) {
    // A fresh fixture for each row, since every row saves a connection named c1 and writes its own
    // script under the same path.
    LauncherFixture f;
    EnvConfig env = f.launcher_env();
    f.runtime_script(row.script);
    f.save(env, "c1");
    LogCapture log;
    env.logger = log.logger;
    // Really waits 100 ms per pause, so the script has time to end between two checks. With pauses
    // that are merely recorded, all ten checks could be over before the shell had run.
    PacedSleeper sleeper;
    std::string message = message_of([&] { start_connection(env, "c1", std::nullopt, std::nullopt); });
    const std::string log_file = f.read("c1")["log_file"];
    // A full watch writes this line ten times, so fewer than ten shows that it was cut short.
    const auto checks = count_prefix(log.at("debug"), "Process still up. Check=");
    if (row.fails) {
      EXPECT_EQ(message, "Failed to start client connection. See log file for more details: " + log_file) << row.script;
      EXPECT_TRUE(log.has("error Failed to start client connection. See log file for more details: " + log_file));
      EXPECT_LT(checks, 10u) << row.script << ": the checks stop at the end";
    } else {
      EXPECT_EQ(message, "(no failure)") << row.script;
      EXPECT_LT(checks, 10u) << row.script << ": a runtime that ended is watched no more";
    }
    // Looks at all children of the test process, not just this row's, so a child left uncollected
    // by an earlier test would show up here too.
    EXPECT_TRUE(zombie_children().empty()) << row.script << ": the launcher collected its child";
  }
}

// Four and a half seconds of checks: a look at once and one after each of
// nine pauses.
TEST(StartVerification, AHealthyRuntimeIsWatchedFourAndAHalfSecondsAndLivesOn) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env("linux", {{"CLI_PROXY_ARGS", Record::array({"--log-level", "DEBUG"})}});
  const std::string args_file = f.src.file("args");
  // The arguments go to a .part file that is then renamed, so the test never reads a half-written
  // file. The exec replaces the shell by sleep under the same pid, which lets end_child() end it
  // without leaving a process behind.
  f.runtime_script("printf '%s\\n' \"$@\" > " + args_file + ".part && mv " + args_file + ".part " + args_file +
                   "\nexec sleep 30");
  f.save(env, "c1");
  LogCapture log;
  env.logger = log.logger;
  FakeSleeper sleeper;
  Record result = start_connection(env, "c1", std::nullopt, std::nullopt);
  // Falls back to 0 when the pid is missing. The assertion below then ends the test before the
  // probe further down could use 0, which addresses the whole process group.
  const long pid = result.value("pid", 0L);
  ASSERT_GT(pid, 0);

  EXPECT_EQ(result["status"], "connecting");
  EXPECT_TRUE(result["pid"].is_number_integer()) << "the spawned pid as a number";
  EXPECT_FALSE(result.contains("thread"));
  EXPECT_EQ(result["name"], "c1");
  // Nine pauses of 0.5 seconds make the 4.5 seconds. They are recorded by the fake sleeper, so the
  // test does not spend them.
  EXPECT_EQ(sleeper.sleeps, std::vector<double>(9, 0.5));
  std::vector<std::string> expected_lines;
  // Runs from "Check=0. Checks left=9." to "Check=9. Checks left=0.": the first look comes before
  // any pause and the last one after the ninth.
  for (int i = 0; i < 10; ++i) {
    expected_lines.push_back("Process still up. Check=" + std::to_string(i) + ". Checks left=" +
                             std::to_string(9 - i) + ".");
  }
  std::vector<std::string> lines;
  for (const auto& l : log.at("debug"))
    if (l.rfind("Process still up.", 0) == 0) lines.push_back(l);
  EXPECT_EQ(lines, expected_lines);
  EXPECT_TRUE(log.has("debug Starting client connection c1"));

  // The pauses were not real, so the shell may not have got as far as writing its arguments when
  // the start returns.
  ASSERT_TRUE(wait_for_file(args_file));
  EXPECT_EQ(read_file(args_file), "--log-level\nDEBUG\nrun\n--name\n'c1'\n");
  // Signal 0 delivers nothing and just asks whether the process can be signalled.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "the runtime runs on";
  end_child(pid);
}

// --- start with recorded processes ---------------------------------------------

TEST(StartConnection, VerifyUpFalseReturnsAtOnceAfterTheSpawn) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  FakeProcesses processes;
  FakeSleeper sleeper;
  LogCapture log;
  env.logger = log.logger;
  // No name is given: it is taken from the file name, so office.conf becomes the connection
  // "office".
  Record result =
      start_connection(env, std::nullopt, f.clientpack("office.conf"), std::nullopt, params({{"verify_up", false}}));
  // The whole call list is compared, so a single reap or existence check after the spawn would
  // fail the test.
  EXPECT_EQ(processes.calls, std::vector<std::string>{"spawn office 4242"}) << "no check of the runtime";
  EXPECT_TRUE(sleeper.sleeps.empty());
  EXPECT_EQ(result["pid"], 4242);
  EXPECT_EQ(result["status"], "connecting");
  EXPECT_EQ(result["name"], "office");
  EXPECT_EQ(f.read("office")["status"], "disconnected") << "the runtime writes its own status";
  EXPECT_TRUE(log.has("debug Starting new client connection office"));
  EXPECT_EQ(processes.spawned[0], (std::vector<std::string>{f.src.file("kestrel-runtime"), "run", "--name", "'office'"}));
}

TEST(StartConnection, AStaleConnectedRecordIsDisconnectedBeforeTheSpawn) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  // Connected but without a pid: the record of a runtime that left its status behind.
  f.save(env, "c1", {{"status", "connected"}});
  FakeProcesses processes;
  FakeSleeper sleeper;
  std::string status_at_spawn;
  // The hook runs inside spawn(), before the pid is returned, so it sees the data file just as a
  // new runtime would find it.
  processes.on_spawn = [&](const std::string&) { status_at_spawn = f.read("c1")["status"]; };
  Record result = start_connection(env, "c1", std::nullopt, std::nullopt);
  EXPECT_EQ(status_at_spawn, "disconnected");
  EXPECT_EQ(result["status"], "connecting");
  // The stop sequence writes last_disconnect. Its absence shows that the status alone was
  // corrected.
  EXPECT_FALSE(f.read("c1").contains("last_disconnect")) << "no stop sequence without a runtime";
  EXPECT_EQ(processes.calls_of("spawn").size(), 1u);
  // No exit status is set for the pid, so each of the ten looks finds the child still running and
  // the watch goes its full length.
  EXPECT_EQ(processes.calls_of("reap").size(), 10u) << "each check collects the child when it has ended";
}

TEST(StartConnection, ARunningConnectionIsStoppedAndStartedWithTheNewClientpack) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  f.save(env, "c1", {{"status", "connected"}, {"pid", "5151"}, {"runtime", "subprocess"}});
  const std::string conf = f.read("c1")["conf"];
  // The extra line makes the two clientpacks differ. Without it, the comparisons of the
  // configuration at the kill and at the spawn could not tell the old from the new.
  const std::string new_pack = f.clientpack("new.conf", std::string(kClientpack) + "#APItimeout = 7\n");
  FakeProcesses processes;
  FakeSleeper sleeper;
  LogCapture log;
  env.logger = log.logger;
  std::string conf_at_kill, conf_at_spawn;
  Record record_at_spawn;
  // Plays the old runtime's part when it receives SIGTERM, and first keeps the configuration as it
  // was at that moment.
  processes.on_kill = [&](const std::string& pid, bool force) {
    conf_at_kill = read_file(conf);
    // The runtime's own stop sequence removes its pid.
    if (pid == "5151" && !force) files::update_data_file(f.data_file("c1"), Record::object(), {"pid", "runtime"});
  };
  processes.on_spawn = [&](const std::string&) {
    conf_at_spawn = read_file(conf);
    record_at_spawn = f.read("c1");
  };
  Record result = start_connection(env, "c1", new_pack, std::nullopt);

  // The existence check has no queued state and so answers "missing". One probe is enough, no
  // SIGKILL follows, and the new runtime is spawned only after that. The ten reaps are the start
  // checks.
  EXPECT_EQ(processes.calls, (std::vector<std::string>{"SIGTERM 5151", "exists 5151", "spawn c1 4242", "reap 4242",
                                                       "reap 4242", "reap 4242", "reap 4242", "reap 4242", "reap 4242",
                                                       "reap 4242", "reap 4242", "reap 4242", "reap 4242"}));
  // The stop sequence works from the configuration file that the record names, so overwriting it
  // first would make the old connection's stop run with the new settings.
  EXPECT_EQ(conf_at_kill, kClientpack) << "stopped before the new clientpack is saved";
  EXPECT_EQ(conf_at_spawn, read_file(new_pack)) << "the new clientpack runs";
  EXPECT_TRUE(log.has("debug Connection was already running. Restarting."));
  EXPECT_FALSE(record_at_spawn.contains("pid"));
  // The kill hook removes the pid and the runtime key but leaves the status at "connected", so
  // this value can only come from the launcher's side.
  EXPECT_EQ(record_at_spawn["status"], "disconnected") << "written by the stop sequence";
  EXPECT_TRUE(record_at_spawn.contains("last_disconnect"));
  EXPECT_EQ(result["status"], "connecting");
  EXPECT_EQ(result["pid"], 4242);
}

TEST(StartConnection, AConnectionWhosePidIsGoneCountsAsRunning) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  // The child has ended and been collected, so signals and probes meet a pid without a process
  // rather than a zombie.
  const std::string gone = dead_pid();
  f.save(env, "c1", {{"status", "connected"}, {"pid", gone}, {"runtime", "subprocess"}});
  LogCapture log;
  env.logger = log.logger;
  FakeSleeper sleeper;
  // Real signals and probes; only the new runtime is recorded.
  struct SpawnOnly : FakeProcesses {
    // Keeps recording the call but takes the answer from the real system. The spawn is still the
    // fake one of the base class.
    ProcessState exists(config::EnvConfig& e, const std::string& pid) override {
      calls.push_back("exists " + pid);
      return real.exists(e, pid);
    }
    KillResult kill(config::EnvConfig& e, const std::string& pid, bool force) override {
      calls.push_back((force ? "SIGKILL " : "SIGTERM ") + pid);
      return real.kill(e, pid, force);
    }
    // Called directly and not installed: the object in place as process control remains the fake
    // around it.
    os_utils::SystemProcessControl real;
  } processes;
  Record record_at_spawn;
  processes.on_spawn = [&](const std::string&) { record_at_spawn = f.read("c1"); };
  Record result = start_connection(env, "c1", std::nullopt, std::nullopt);

  // A process that is already gone needs no force. Its pid is still in the record, though, so the
  // launcher notes that the exit handler did not run and does the disconnect itself, as the checks
  // below show.
  EXPECT_EQ(processes.calls_of("SIGKILL").size(), 0u);
  EXPECT_TRUE(log.has("debug Client process killed but exit handler not called"));
  EXPECT_TRUE(log.has("debug Connection was already running. Restarting."));
  EXPECT_FALSE(record_at_spawn.contains("pid"));
  EXPECT_FALSE(record_at_spawn.contains("runtime"));
  EXPECT_EQ(record_at_spawn["status"], "disconnected");
  EXPECT_TRUE(record_at_spawn.contains("last_disconnect"));
  EXPECT_EQ(result["status"], "connecting");
}

TEST(StartConnection, FailuresBeforeAnythingIsSpawned) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  FakeProcesses processes;
  FakeSleeper sleeper;
  const std::string invalid_args =
      "Invalid args. clientpack and/or name is required to create new connection or start an existing connection.";
  // The rows hold calls that have not run yet. They refer to the settings and fixture above, and
  // run one by one in the loop below.
  struct Row {
    std::string what;
    std::function<void()> call;
    std::string message;
  } rows[] = {
      {"no name, no clientpack", [&] { start_connection(env, std::nullopt, std::nullopt, std::nullopt); },
       invalid_args},
      {"a new name without clientpack", [&] { start_connection(env, "nope", std::nullopt, std::nullopt); },
       invalid_args},
      {"an invalid type", [&] { start_connection(env, "c9", f.clientpack("c9.conf"), "wg-other"); },
       "Invalid connection type. Valid types are ['wg-native', 'wg-tarnwick']. Default: wg-tarnwick"},
  };
  for (const auto& row : rows) EXPECT_EQ(message_of(row.call), row.message) << row.what;
  // Checked once after the loop, so it covers the three rows together: no spawn, no signal and no
  // probe came from any of them.
  EXPECT_TRUE(processes.calls.empty());
  // A refused start must not leave a data file behind, or the name would pass for an existing
  // connection next time.
  EXPECT_FALSE(fs::exists(f.data_file("nope")));
}

TEST(StartConnection, StartAndStopNeedAdministratorRights) {
  LauncherFixture f;
  {
    // Saved with the test's own rights in a scope of its own. The unprivileged part below builds
    // its settings anew.
    EnvConfig env = f.launcher_env();
    f.save(env, "c1");
  }
  // Folder and data file are made readable for everyone, so that the refusal comes from the check
  // of rights and not from a file that cannot be read.
  fs::permissions(f.data.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(f.data_file("c1"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
  const std::string pack = f.clientpack("x.conf");
  FakeProcesses processes;
  // The callback answers with a number: 0 when all is well, otherwise 1 to 4 for the first case
  // that gave another message. In case 4 no connection zz exists, so "does not exist" instead of
  // the refusal would mean that the data file was looked at before the rights.
  int rc = testing::as_nobody([&] {
    EnvConfig env = f.launcher_env();
    if (message_of([&] { start_connection(env, "c1", std::nullopt, std::nullopt); }) !=
        "Start must be run with admin/sudo permissions")
      return 1;
    if (message_of([&] { start_connection(env, std::nullopt, pack, std::nullopt); }) !=
        "Start must be run with admin/sudo permissions")
      return 2;
    if (message_of([&] { stop_connection(env, "c1"); }) != "Stop must be run with admin/sudo permissions") return 3;
    // Before the data file is looked at.
    if (message_of([&] { stop_connection(env, "zz"); }) != "Stop must be run with admin/sudo permissions") return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(processes.calls.empty());
}

// --- stop ------------------------------------------------------------------------

TEST(StopConnection, ARuntimeThatIgnoresSigtermIsForcedAfterTheWait) {
  // The three outcomes differ in who does the cleaning up. A forced runtime needs SIGKILL, one
  // without a handler ends but leaves its pid in the data file, and one with a handler has removed
  // the pid itself.
  enum class Then { forced, ended_without_handler, ended_with_handler };
  struct Row {
    std::string what;
    // Put into the script as the argument of trap. The empty string '' makes the shell ignore the
    // signal, while the other two run their text and exit.
    std::string on_term;  // the script's trap
    Then then;
  } rows[] = {
      {"ignores SIGTERM", "''", Then::forced},
      {"ends on SIGTERM", "'exit 0'", Then::ended_without_handler},
      {"runs its own stop sequence", "'sed -i /^pid:/d \"$DATA\"; exit 0'", Then::ended_with_handler},
  };
  for (const auto& row : rows) {
    LauncherFixture f;
    EnvConfig env = f.launcher_env();
    f.save(env, "c1", {{"status", "connected"}});
    const std::string ready = f.src.file("ready");
    // The third script finds the data file through this variable. A child takes its environment
    // over when it is spawned, so this has to be set first.
    ScopedEnv data("DATA", f.data_file("c1"));
    // Shaped like a runtime's command line: only such a process is signalled.
    long pid = os_utils::process_control().spawn({"/bin/sh", "-c",
                                                  "trap " + row.on_term + " TERM; touch " + ready +
                                                      "; while :; do sleep 0.05; done",
                                                  "kestrel", "run", "--name", "'c1'"});
    // The script sets its trap before it touches the file. A SIGTERM sent earlier would meet the
    // default action and end the shell whatever the row says.
    ASSERT_TRUE(wait_for_file(ready)) << row.what;
    // The pid is known only after the spawn, so the record is made to look like a running one in a
    // second step.
    files::update_data_file(f.data_file("c1"), {{"pid", std::to_string(pid)}, {"runtime", "subprocess"}});
    LogCapture log;
    env.logger = log.logger;
    // Pauses for real: a shell runs its trap only once the command in the foreground is over, here
    // a sleep of 0.05 seconds.
    PacedSleeper sleeper(50ms);

    Record result = stop_connection(env, "c1");

    EXPECT_EQ(result["action"], "stopped") << row.what;
    EXPECT_EQ(result["status"], "disconnected") << row.what;
    EXPECT_FALSE(result.contains("pid")) << row.what;
    EXPECT_TRUE(result.contains("last_disconnect")) << row.what;
    EXPECT_TRUE(log.has("debug Stopping client connection c1")) << row.what;
    EXPECT_TRUE(log.has("debug Stopping process [connection=c1] [pid=" + std::to_string(pid) + "]")) << row.what;
    const bool forced_line =
        log.has("debug Client non-responsive to SIGTERM. Killing c1 [pid=" + std::to_string(pid) + "]");
    const bool no_handler_line = log.has("debug Client process killed but exit handler not called");
    // The two log lines tell the outcomes apart. The forced row has the first alone, the row
    // without a handler the second alone, and the row with its own stop sequence neither.
    EXPECT_EQ(forced_line, row.then == Then::forced) << row.what;
    EXPECT_EQ(no_handler_line, row.then == Then::ended_without_handler) << row.what;
    if (row.then == Then::forced) {
      EXPECT_TRUE(sleeper.sleeps.empty()) << "waits on the process's end itself, not in pauses";
      std::optional<int> status;
      // Here the test collects the child itself, trying for about three seconds, because the
      // status proves how it ended: a negative number is the signal, so -SIGKILL rules out a
      // normal exit.
      for (int i = 0; i < 300 && !status; ++i) {
        status = os_utils::process_control().reap(pid);
        if (!status) std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(status, -SIGKILL) << row.what;
    } else {
      EXPECT_LT(sleeper.sleeps.size(), 5u) << row.what;
      // An ended child keeps its /proc entry until its parent collects it, so a missing entry
      // shows that the stop did so.
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << row.what << ": collected, not a zombie";
    }
    // After the rows above the child is normally gone and this returns at once. It matters when a
    // check failed and the script still loops.
    end_child(pid);
  }
}

TEST(StopConnection, APidThatIsNoRuntimeOfOursIsNeverSignalled) {
  // The data file may be written by its user: a pid naming another program
  // (written by hand, or taken over after the runtime ended) is left alone.
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  f.save(env, "c1", {{"status", "connected"}});
  // A child of this process, but its command line has nothing of "kestrel run --name 'c1'", which
  // is what the scripts of the previous test imitate.
  long pid = os_utils::process_control().spawn({"sleep", "30"});
  files::update_data_file(f.data_file("c1"), {{"pid", std::to_string(pid)}, {"runtime", "subprocess"}});
  LogCapture log;
  env.logger = log.logger;
  PacedSleeper sleeper(10ms);

  Record result = stop_connection(env, "c1");

  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "the process lives on";
  // The probe above also succeeds for a child that has ended but is not collected. No status to
  // reap means that it really still runs.
  EXPECT_EQ(os_utils::process_control().reap(pid), std::nullopt) << "and was not ended";
  EXPECT_TRUE(log.has("warning Process " + std::to_string(pid) + " is no runtime of connection c1: it is not stopped"));
  EXPECT_EQ(result["status"], "disconnected") << "the stop sequence still ran";
  EXPECT_FALSE(result.contains("pid"));
  end_child(pid);
}

TEST(StopConnection, FilesARecordNamesOutsideOurFoldersAreLeftAlone) {
  // Root runs the stop sequence from the record: a log file or clientpack it
  // names elsewhere would be written or brought down as root. They are
  // left alone, and the connection's own files are used.
  for (const std::string key : {"log_file", "conf"}) {
    LauncherFixture f;
    EnvConfig env = f.launcher_env();
    f.save(env, "c1", {});
    // The fixture's source folder is neither the data folder nor the WireGuard folder, so this
    // path counts as outside.
    const std::string outside = f.src.write("elsewhere", "precious\n");
    // Written after the save, which puts the connection's own paths there. One key is replaced per
    // round, so each is tested by itself.
    files::update_data_file(f.data_file("c1"), {{key, outside}});
    Record stopped = stop_connection(env, "c1");
    EXPECT_EQ(stopped["action"], "noop") << key;
    EXPECT_EQ(read_file(outside), "precious\n") << key;
    // No command may even mention the outside path, which covers bringing an interface down with
    // it as well as reading it.
    for (const auto& c : f.runner.commands()) EXPECT_EQ(c.find(outside), std::string::npos) << c;
    // Holds for both keys: the stop is logged in the connection's own file even when the record
    // names another log.
    EXPECT_NE(read_file(f.data.file("logs/connection.c1.log")).find("Stopping connection"), std::string::npos)
        << key << ": the connection's own log";
  }
}

TEST(StopConnection, WithoutRuntimeIsANoopThatStillDisconnects) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  // A date far in the past makes the rewrite visible without knowing the current time.
  f.save(env, "c1", {{"status", "connected"}, {"last_disconnect", "2001-01-01 00:00:00"}});
  FakeProcesses processes;
  FakeSleeper sleeper;
  Record result = stop_connection(env, "c1");
  EXPECT_EQ(result["action"], "noop");
  EXPECT_EQ(result["status"], "disconnected");
  EXPECT_NE(result["last_disconnect"], "2001-01-01 00:00:00");
  EXPECT_EQ(f.read("c1")["status"], "disconnected");
  // Without a pid in the record there is nothing to signal or probe, so the process control is not
  // asked at all.
  EXPECT_TRUE(processes.calls.empty());
  EXPECT_TRUE(sleeper.sleeps.empty());
  // The interface stays in the record here, while the macOS test further down expects it to be
  // removed.
  EXPECT_EQ(result["interface"], f.read("c1")["interface"]) << "kept on Linux";
}

// A log file that cannot be opened (a read-only data folder, or here a
// folder at its path) does not stop the stop: one warning says why.
TEST(StopConnection, ALogFileThatCannotBeOpenedDoesNotStopIt) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  f.save(env, "c1", {{"status", "connected"}});
  const std::string log_file = f.read("c1")["log_file"].get<std::string>();
  // A folder in the file's place makes the opening fail for root as well. Taking away permissions
  // would not, since root passes those checks.
  fs::create_directories(log_file);
  FakeProcesses processes;
  FakeSleeper sleeper;
  // Catches the package logger, while the object below catches standard error. The warning is
  // expected in the second and must not appear in the first.
  PackageLog package;
  testing::CapturedStderr err;
  Record result = stop_connection(env, "c1");
  EXPECT_EQ(result["action"], "noop");
  EXPECT_EQ(f.read("c1")["status"], "disconnected");
  const std::string warned = err.text();
  // Counted rather than just searched for, so a warning repeated at every attempt to log would
  // fail the test.
  size_t warnings = 0;
  for (const auto& line : text::split(warned, "\n")) {
    // A folder is not opened at all: the reason names it.
    if (line.rfind("Cannot open the log file of connection c1: ", 0) == 0 && line.find(log_file) != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1u) << warned;
  // The connection's lines stay off the console logger.
  EXPECT_EQ(package.text().find("Cannot open the log file"), std::string::npos) << package.text();
}

TEST(StopConnection, RemovesTheHostsEntryOfALoginTheDeadRuntimeRecorded) {
  // The clientpack names no callback host: the runtime learnt it from the
  // controller, mapped it in the hosts file and died.
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  const std::string hosts = env.get_text("HOSTS_FILE");
  std::string clientpack = std::string(kClientpack);
  // Goes in before the blank line that precedes [Peer], so the setting belongs to the [Interface]
  // part of the file.
  clientpack.insert(clientpack.find("\n[Peer]"), "#ControllerVIP = 100.64.0.1\n");
  save_connection(env, "c1", f.clientpack("c1.conf", clientpack));
  // The order matters: the second row writes no callback host and relies on the first stop having
  // removed the key from the same data file.
  struct Row {
    std::string what;
    Record keys;
    std::string hosts_after;
  } rows[] = {
      {"recorded host", {{"status", "connecting"}, {"openid_callback_host", "login.example.test"}},
       "127.0.0.1\tlocalhost\n"},
      {"nothing recorded", {{"status", "connecting"}}, "127.0.0.1\tlocalhost\n100.64.0.1  login.example.test\n"},
  };
  for (const auto& row : rows) {
    // Opening the file this way empties it, so both rows begin with the same two entries. The
    // temporary stream is closed at the end of the statement, before the stop reads the file.
    std::ofstream(hosts) << "127.0.0.1\tlocalhost\n100.64.0.1  login.example.test\n";
    files::update_data_file(f.data_file("c1"), row.keys);
    FakeProcesses processes;
    FakeSleeper sleeper;
    Record result = stop_connection(env, "c1");
    EXPECT_EQ(result["status"], "disconnected") << row.what;
    std::ifstream in(hosts);
    std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // In the second row neither the record nor the clientpack names the host, so nothing marks the
    // entry as belonging to this connection and it stays.
    EXPECT_EQ(after, row.hosts_after) << row.what;
    EXPECT_FALSE(f.read("c1").contains("openid_callback_host")) << row.what << ": the key goes with the entry";
  }
}

TEST(StopConnection, OnMacosTheRecordLosesItsInterface) {
  LauncherFixture f;
  // The platform comes from the settings, not from the host, so the macOS path is tested on any
  // machine.
  EnvConfig env = f.launcher_env("darwin");
  f.save(env, "c1", {{"interface", "utun7"}});
  FakeProcesses processes;
  Record result = stop_connection(env, "c1");
  EXPECT_EQ(result["action"], "noop");
  EXPECT_FALSE(result.contains("interface"));
  // Checked in the file as well as in the result, since a key dropped from the returned copy alone
  // would come back at the next read.
  EXPECT_FALSE(f.read("c1").contains("interface"));
}

TEST(StopConnection, RefusedSignalsAndProbesArePermissionErrors) {
  struct Row {
    std::string what;
    KillResult kill;
    std::deque<ProcessState> states;
    std::string message;
  } rows[] = {
      {"termination refused", KillResult::unknown, {},
       "Permission error: cannot determine process state. Stopping a client process requires admin permissions."},
      {"check refused", KillResult::sent, {ProcessState::unknown}, "Permission error: cannot determine process state"},
  };
  for (const auto& row : rows) {
    LauncherFixture f;
    EnvConfig env = f.launcher_env();
    f.save(env, "c1", {{"status", "connected"}, {"pid", "6161"}, {"runtime", "subprocess"}});
    FakeProcesses processes;
    FakeSleeper sleeper;
    // An answer of "unknown" stands for a signal that was refused, as opposed to a process that is
    // missing.
    processes.kill_answer["6161"] = row.kill;
    processes.states["6161"] = row.states;
    EXPECT_EQ(message_of([&] { stop_connection(env, "c1"); }), row.message) << row.what;
    // Not knowing the state is no reason for force. The stop gives up with an error and keeps the
    // pid, so the runtime can still be found by a later stop with enough rights.
    EXPECT_EQ(processes.calls_of("SIGKILL").size(), 0u) << row.what;
    EXPECT_EQ(f.read("c1")["pid"], "6161") << row.what << ": left as it was";
  }
}

TEST(StopConnection, NameChecks) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  // A missing name and an empty one give the same message. A name without a data file gets one of
  // its own.
  EXPECT_EQ(message_of([&] { stop_connection(env, std::nullopt); }), "name is required to stop client connection");
  EXPECT_EQ(message_of([&] { stop_connection(env, ""); }), "name is required to stop client connection");
  EXPECT_EQ(message_of([&] { stop_connection(env, "missing-link"); }), "Connection missing-link does not exist");
}

TEST(StopConnection, AProcessThatEndsWithoutItsHandlerAndLeftNoInterfaceIsReported) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  f.save(env, "c1", {{"pid", "7171"}, {"runtime", "subprocess"}});
  // Saving assigned an interface. It is removed again so that the stop has nothing to tell it
  // which interface to clean up.
  files::update_data_file(f.data_file("c1"), Record::object(), {"interface"});
  FakeProcesses processes;
  FakeSleeper sleeper;
  LogCapture log;
  env.logger = log.logger;
  // Two probes answer "exists", then the empty queue answers "missing". That makes three probes
  // with two pauses between them, and no pause after the last.
  processes.states["7171"] = {ProcessState::exists, ProcessState::exists};
  Record result = stop_connection(env, "c1");
  EXPECT_EQ(processes.calls, (std::vector<std::string>{"SIGTERM 7171", "exists 7171", "exists 7171", "exists 7171"}));
  EXPECT_EQ(sleeper.sleeps, (std::vector<double>{os_utils::PROCESS_END_POLL, os_utils::PROCESS_END_POLL}));
  EXPECT_TRUE(log.has("warning Unexpected state: cannot determine interface: Tried to kill subprocess client "
                      "connection [name=c1] [pid=7171]"));
  EXPECT_EQ(result["action"], "stopped");
}

// A runtime that ends a given time after the test's clock started (never:
// infinity).
struct EndsAt : FakeProcesses {
  EndsAt(testing::SteppedTime& time, double end) : time(time), end(end) {}
  // Answers by the test's clock and not by the number of probes, so the tests do not depend on how
  // often the launcher looks. An end at 0 is seen at the first probe, and infinity is never
  // reached.
  ProcessState exists(config::EnvConfig&, const std::string& pid) override {
    calls.push_back("exists " + pid);
    return time.elapsed() >= end ? ProcessState::missing : ProcessState::exists;
  }
  // Held by reference, so the clock must be declared before this object and outlive it.
  testing::SteppedTime& time;
  double end;
};

TEST(StopConnection, WaitsForTheRuntimesOwnStopSequenceAndReturnsAtItsEnd) {
  struct Row {
    std::string what;
    double end;  // seconds after the termination request
    bool forced;
  } rows[] = {
      {"ends at once", 0, false},
      {"its stop sequence takes 3 s (an unreachable controller)", 3, false},
      {"ends just inside the stop sequence's bounds", RUNTIME_STOP_WAIT - 0.05, false},
      {"never ends", std::numeric_limits<double>::infinity(), true},
  };
  for (const auto& row : rows) {
    LauncherFixture f;
    EnvConfig env = f.launcher_env();
    f.save(env, "c1", {{"status", "connected"}, {"pid", "5151"}, {"runtime", "subprocess"}});
    // Takes the place of real waiting: the time that passes is what the launcher pauses, so a row
    // costs next to no real time.
    testing::SteppedTime time;
    EndsAt processes(time, row.end);
    LogCapture log;
    env.logger = log.logger;

    // Calls the kill step directly, without the stop sequence that would follow it, so the elapsed
    // time is the wait alone. It reports true for a forced end as well.
    EXPECT_TRUE(kill_subprocess_connection(env, f.read("c1"))) << row.what;

    EXPECT_EQ(processes.calls_of("SIGKILL").size(), row.forced ? 1u : 0u) << row.what;
    EXPECT_EQ(log.has("debug Client non-responsive to SIGTERM. Killing c1 [pid=5151]"), row.forced) << row.what;
    if (row.forced) {
      EXPECT_NEAR(time.elapsed(), RUNTIME_STOP_WAIT, 1e-6) << row.what << ": forced at the bound, not before";
    } else {
      EXPECT_GE(time.elapsed(), row.end) << row.what;
      // Allows a tenth of a second on top, so the pause between two probes has to stay below that.
      // A fixed wait for the full bound would fail the first two rows.
      EXPECT_LT(time.elapsed(), row.end + 0.1) << row.what << ": returns within a tenth of a second of the end";
    }
  }
}

// --- thread runtimes -------------------------------------------------------------

// A stand-in for the runtime of a thread: records itself as a runtime
// does, then waits for its stop request and writes the disconnect.
ClientThread::Body recording_runtime(const std::string& data_file) {
  // The path is copied into the body, because the body runs in its thread after this function has
  // returned. The thread id it records is the number that ident() gives, which the launcher uses
  // to find the thread again.
  return [data_file](config::EnvConfig&, const std::string&, const os_utils::StopSignal& stop) {
    files::update_data_file(data_file, {{"status", "connected"},
                                        {"pid", std::to_string(static_cast<long>(::syscall(SYS_gettid)))},
                                        {"runtime", "thread"}});
    // Returns as soon as the stop is requested. The 60 seconds keep a test whose stop never
    // arrives from hanging for good.
    stop.wait_for(60);
    files::update_data_file(data_file, {{"status", "disconnected"}}, {"pid", "runtime"});
  };
}

TEST(ThreadRuntime, ItsRecordIsFoundAliveByShowAndItsStopReachesIt) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  const std::string data_file = f.save(env, "c1");
  auto thread = ClientThread::create("c1", env, recording_runtime(data_file));
  thread->start();
  // The thread writes its record at some time after start() returns. Status, pid and runtime go
  // into one update, so once the pid is there the others are too.
  ASSERT_TRUE(eventually([&] { return f.read("c1").contains("pid"); }, 5s));

  Record shown = get_connection_data(env, "c1");
  EXPECT_EQ(shown["status"], "connected");
  // The data file holds the identifier as text, hence the conversion.
  EXPECT_EQ(shown["pid"], std::to_string(thread->ident()));
  EXPECT_FALSE(shown.contains("message")) << shown.dump();

  Record stopped = stop_connection(env, "c1");
  EXPECT_EQ(stopped["action"], "stopped");
  EXPECT_FALSE(thread->alive()) << "the stop waits for the run to end";
  EXPECT_EQ(stopped["status"], "disconnected");
  EXPECT_FALSE(stopped.contains("pid"));
}

TEST(ThreadRuntime, AStartResultStopsItsThreadThroughTheHandle) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  const std::string data_file = f.save(env, "c1");
  auto thread = ClientThread::create("c1", env, recording_runtime(data_file));
  thread->start();
  ASSERT_TRUE(eventually([&] { return f.read("c1").contains("pid"); }, 5s));
  Record start_result = f.read("c1");
  // Adds the key that a start in a thread puts into its result, next to what the data file already
  // says.
  start_result["thread"] = thread->ident();
  start_result["pid"] = "1";  // the handle wins over the pid
  // Were the pid used instead, the request would go to process 1 and the thread would still be
  // alive at the next check.
  EXPECT_TRUE(kill_connection(env, start_result));
  EXPECT_FALSE(thread->alive());

  // A thread identifier of no live thread stops nothing; the stop sequence
  // still runs.
  files::update_data_file(data_file, {{"pid", "999999999"}, {"runtime", "thread"}, {"status", "connected"}});
  // Installed for the second half, where the record names a thread that does not exist. An attempt
  // to treat that number as a process would be recorded and fail the last check.
  FakeProcesses processes;
  Record again = stop_connection(env, "c1");
  EXPECT_EQ(again["action"], "noop");
  EXPECT_EQ(again["status"], "disconnected");
  EXPECT_TRUE(processes.calls.empty()) << "a thread identifier is never signalled as a process";
}

TEST(ThreadRuntime, AThreadThatOutlivesItsStopIsReportedAndBlocksANewStart) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  const std::string data_file = f.save(env, "c1");
  // The body refers to this flag and to other locals of the test, so the thread has to end before
  // the test returns. Setting the flag and waiting at the end see to that.
  std::atomic<bool> release{false};
  // Leaves its stop signal unnamed and so ignores the request. Just the flag ends it, which makes
  // it outlive the launcher's wait.
  auto slow = ClientThread::create("c1", env, [&](config::EnvConfig&, const std::string&, const os_utils::StopSignal&) {
    files::update_data_file(data_file, {{"pid", std::to_string(::syscall(SYS_gettid))}, {"runtime", "thread"}});
    while (!release) std::this_thread::sleep_for(5ms);
  });
  slow->start();
  ASSERT_TRUE(eventually([&] { return f.read("c1").contains("pid"); }, 5s));
  LogCapture log;
  env.logger = log.logger;

  // Waits out the runtime's own stop bounds (a real wait), then goes on.
  Record stopped = stop_connection(env, "c1");
  // The action says that a runtime was found and asked to stop. It does not promise that the
  // thread is over, as the next check shows.
  EXPECT_EQ(stopped["action"], "stopped");
  EXPECT_TRUE(slow->alive());
  EXPECT_TRUE(log.has(text::format("warning Connection thread c1 [thread=%s] has not ended %s seconds after its stop "
                                   "request",
                                   {std::to_string(slow->ident()), std::to_string(static_cast<int>(RUNTIME_STOP_WAIT))})))
      << ::testing::PrintToString(log.lines());

  // Its late stop sequence would undo a new run's state: no new run yet.
  EXPECT_EQ(message_of([&] { start_connection(env, "c1", std::nullopt, std::nullopt, params({{"thread", true}})); }),
            "Failed to start client connection: the previous runtime of c1 is still stopping in a thread of this "
            "process");
  // Lets the body leave its loop, then waits until the run is really over.
  release = true;
  ASSERT_TRUE(slow->wait_for(5));
}

// --- the start checks and -p wait ------------------------------------------------

// Recorded processes whose runtimes write "connected" (with their pid) at
// the look given by connection name; safe to use from several threads.
class ConnectingProcesses : public FakeProcesses {
 public:
  explicit ConnectingProcesses(const LauncherFixture& f) : f_(f) {}
  // The launcher reaps once per look, so counting the calls per pid counts the looks. The record
  // is written before the answer is given, so the launcher can find "connected" in the same look.
  std::optional<int> reap(long pid) override {
    std::string name;
    int look = 0;
    {
      // A lock of this class, separate from the one in the base. It is released before the file is
      // written and before the base is called, so the two are never held together.
      std::lock_guard<std::mutex> lock(mu_);
      // Finds the name for a pid, which works only for connections the test has put into pids. For
      // others the name stays empty and nothing is written.
      for (const auto& [n, p] : pids) {
        if (p == pid) name = n;
      }
      look = ++looks_[pid];
    }
    // Equal, not "at least": the record is written once, at that look, and later looks leave it
    // alone.
    if (!name.empty() && connect_at.count(name) && connect_at.at(name) == look) {
      files::update_data_file(f_.data_file(name), {{"status", "connected"}, {"pid", std::to_string(pid)}});
    }
    return FakeProcesses::reap(pid);
  }
  // Looks are counted from 1. A name that is missing here never connects.
  std::map<std::string, int> connect_at;

 private:
  const LauncherFixture& f_;
  std::mutex mu_;
  std::map<long, int> looks_;
};

TEST(StartConnection, TheChecksEndOnceTheRecordSaysConnected) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  f.save(env, "c1");
  ConnectingProcesses processes(f);
  processes.pids = {{"c1", 501}};
  processes.connect_at = {{"c1", 3}};
  testing::SteppedTime time;
  Record result = start_connection(env, "c1", std::nullopt, std::nullopt);
  // The looks come at 0, 0.5 and 1.0 seconds, and the third is the one that finds the connection
  // up.
  EXPECT_DOUBLE_EQ(time.elapsed(), 1.0) << "two pauses, not 4.5 seconds";
  EXPECT_EQ(result["status"], "connecting") << "the start result";
  EXPECT_EQ(result["pid"], 501);
}

// -p wait=N: N seconds in all from the launch, the connected record as the
// result, or a failure that says why and that the runtime goes on.
TEST(StartConnection, WaitLastsItsSecondsInAll) {
  struct Row {
    const char* what;
    // Look n comes after n - 1 pauses of half a second: the fourth at 1.5 seconds, the twelfth at
    // 5.5. The twelfth lies beyond the ten looks of the plain start checks, so it is reached only
    // because the wait replaces them.
    int connect_at;  // 0: never
    double wait;
    double elapsed;
    std::string failure;  // "" when it comes up
  } rows[] = {
      {"up at the fourth look", 4, 30, 1.5, ""},
      {"up after the start checks would have ended", 12, 30, 5.5, ""},
      {"never: the wait alone, no start checks before it", 0, 2, 2.0,
       "Connection c1 is not connected after 2 seconds (status disconnected). The runtime keeps trying in the "
       "background; to stop it: kestrel stop -n c1. Nothing in its log "},
      {"a wait shorter than the start checks", 0, 1, 1.0, "is not connected after 1 seconds"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    LauncherFixture f;
    EnvConfig env = f.launcher_env();
    f.save(env, "c1");
    ConnectingProcesses processes(f);
    processes.pids = {{"c1", 501}};
    // Leaving the map empty is what makes a runtime that never connects. A look numbered 0 does
    // not exist.
    if (row.connect_at) processes.connect_at = {{"c1", row.connect_at}};
    testing::SteppedTime time;
    std::ostringstream progress;
    Record result;
    const std::string message = message_of(
        [&] { result = start_connection(env, "c1", std::nullopt, std::nullopt, params({{"wait", row.wait}}), &progress); });
    EXPECT_DOUBLE_EQ(time.elapsed(), row.elapsed);
    if (row.failure.empty()) {
      EXPECT_EQ(message, "(no failure)");
      EXPECT_EQ(result["status"], "connected");
      // Text here and a number in the plain start result: with a wait, the caller gets the data
      // file's record instead of the launcher's own.
      EXPECT_EQ(result["pid"], "501") << "the record as the runtime wrote it";
    } else {
      // Searched for as a part of the message, so a row needs to name no more than the words that
      // matter to it.
      EXPECT_NE(message.find(row.failure), std::string::npos) << message;
      EXPECT_NE(message.find("The runtime keeps trying in the background; to stop it: kestrel stop -n c1"),
                std::string::npos)
          << message;
    }
    // The carriage return at the front takes the cursor back to the start of the line, so a later
    // message can overwrite the earlier one. All four rows begin this way, the successful ones
    // too.
    EXPECT_EQ(progress.str().rfind("\rWaiting for c1: ", 0), 0u) << progress.str();
  }
}

TEST(StartConnection, WaitEndsWhenTheRuntimeFails) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  f.save(env, "c1");
  FakeProcesses processes;
  processes.pids = {{"c1", 501}};
  // Handed out by the first reap and then forgotten, as a real child can be collected just once.
  processes.exit_status[501] = 1;
  testing::SteppedTime time;
  const std::string message =
      message_of([&] { start_connection(env, "c1", std::nullopt, std::nullopt, params({{"wait", 30}})); });
  EXPECT_EQ(message, "Failed to start client connection. See log file for more details: " +
                         f.read("c1")["log_file"].get<std::string>());
  // The failure is seen at the look before the first pause, so none of the 30 seconds is used.
  EXPECT_DOUBLE_EQ(time.elapsed(), 0);
}

// --- start all / stop all ----------------------------------------------------------

TEST(StartAll, AFailedStartIsLoggedAndTheOthersStart) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  for (const char* name : {"a", "b", "c"}) f.save(env, name);
  FakeProcesses processes;
  FakeSleeper sleeper;
  // Fixed pids, so the failure can be tied to b whatever order the connections are started in.
  processes.pids = {{"a", 501}, {"b", 502}, {"c", 503}};
  processes.exit_status[502] = 1;
  LogCapture log;
  env.logger = log.logger;
  Record results = start_all_connections(env);
  // The result lists the connections that started. The failed one appears in the log alone, though
  // all three were spawned.
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_NE(r["name"], "b");
  EXPECT_EQ(processes.calls_of("spawn").size(), 3u);
  EXPECT_TRUE(log.has("error Failed to start connection b: Failed to start client connection. See log file for more "
                      "details: " +
                      f.read("b")["log_file"].get<std::string>()))
      << log.text();
}

// Time of each thread's own, as sleeper and clock: threads that run at
// once each see only their own pauses. A thread's first pause waits (for
// real, up to a generous bound) until `together` threads are pausing at
// the same time: watches made one after the other never get there.
class ThreadTime : public os_utils::Sleeper, public os_utils::Clock {
 public:
  // Replaces sleeper and clock together, so that a deadline computed from now() moves with the
  // pauses. A clock that ignored them would never reach it.
  explicit ThreadTime(size_t together)
      : together_(together), previous_sleeper_(os_utils::set_sleeper(this)), previous_clock_(os_utils::set_clock(this)) {}
  ~ThreadTime() override {
    os_utils::set_sleeper(previous_sleeper_);
    os_utils::set_clock(previous_clock_);
  }
  void sleep(double seconds) override {
    std::unique_lock<std::mutex> lock(mu_);
    const auto me = std::this_thread::get_id();
    // A thread gets its entry at the end of its first pause, so a missing entry marks a thread
    // that has not arrived yet.
    if (!elapsed_.count(me)) {
      ++arrived_;
      arrivals_.notify_all();
      // Waiting gives up the lock, which lets the other threads come in and be counted. If they do
      // not come within 60 seconds, that is noted and the pause goes on, so the test fails instead
      // of hanging.
      if (!arrivals_.wait_for(lock, 60s, [&] { return arrived_ >= together_; })) all_together_ = false;
    }
    elapsed_[me] += seconds;
  }
  os_utils::TimePoint now() override {
    std::lock_guard<std::mutex> lock(mu_);
    // Looks the entry up without creating it. An entry made here would make the thread's first
    // pause look like a later one and skip the meeting.
    auto it = elapsed_.find(std::this_thread::get_id());
    const double elapsed = it == elapsed_.end() ? 0 : it->second;
    return os_utils::TimePoint(std::chrono::seconds(1800000000)) +
           std::chrono::duration_cast<os_utils::TimePoint::duration>(std::chrono::duration<double>(elapsed));
  }
  // The pauses of each thread that paused, in seconds, sorted.
  std::vector<double> per_thread() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<double> out;
    for (const auto& [id, seconds] : elapsed_) out.push_back(seconds);
    // The map is ordered by thread identifier, which says nothing about the connections, so the
    // values are sorted to be comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  bool all_together() {
    std::lock_guard<std::mutex> lock(mu_);
    // Both parts are needed: the flag stays true when no thread pauses at all, and then the count
    // is too low.
    return all_together_ && arrived_ >= together_;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrivals_;
  size_t together_;
  size_t arrived_ = 0;
  bool all_together_ = true;
  std::map<std::thread::id, double> elapsed_;
  os_utils::Sleeper* previous_sleeper_;
  os_utils::Clock* previous_clock_;
};

// The start checks of all connections run at once, each ending as soon as
// its own record says "connected": the whole takes as long as the slowest.
TEST(StartAll, TheStartChecksRunAtOnceAndEachEndsWhenItsConnectionIsUp) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  for (const char* name : {"a", "b", "c", "d"}) f.save(env, name);
  ConnectingProcesses processes(f);
  processes.pids = {{"a", 501}, {"b", 502}, {"c", 503}, {"d", 504}};
  // Traced through the looks: a is up at the first and never pauses, b is up at the third after
  // two pauses, which is 1.0 second, and c pauses nine times, which is 4.5 seconds.
  processes.connect_at = {{"a", 1}, {"b", 3}};  // c never comes up, d fails
  processes.exit_status[504] = 1;
  // b and c pause; a is up and d has failed at its first look.
  ThreadTime time(2);
  LogCapture log;
  env.logger = log.logger;
  Record results = start_all_connections(env);
  // Checks made one after the other would leave the first pausing thread alone until its 60
  // seconds ran out.
  EXPECT_TRUE(time.all_together()) << "the checks ran one after the other";
  std::vector<std::string> names;
  for (const auto& r : results) names.push_back(r["name"]);
  // Sorted first, because the test makes no demand on the order of the results.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  // True of a and b as well, whose data files already say "connected": without a wait the result
  // describes the launch.
  for (const auto& r : results) EXPECT_EQ(r["status"], "connecting") << r.dump();
  // d failed at its first look (no pause is needed to see it), b after
  // two pauses, c watched the whole 4.5 seconds.
  EXPECT_EQ(time.per_thread(), (std::vector<double>{1.0, 4.5}));
  EXPECT_TRUE(log.has("error Failed to start connection d: Failed to start client connection. See log file for more "
                      "details: " +
                      f.read("d")["log_file"].get<std::string>()))
      << log.text();
}

TEST(StartAll, ReconnectOnlyStartsTheMarkedConnections) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  // The mark is accepted in either spelling, "True" or "true". The value "false" and a missing key
  // both leave the connection out.
  f.save(env, "yes1", {{"reconnect", "True"}});
  f.save(env, "yes2", {{"reconnect", "true"}});
  f.save(env, "no1", {{"reconnect", "false"}});
  f.save(env, "no2");
  FakeProcesses processes;
  FakeSleeper sleeper;
  Record results = start_all_connections(env, params({{"reconnect_only", true}}));
  std::vector<std::string> started;
  for (const auto& r : results) started.push_back(r["name"]);
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"yes1", "yes2"}));

  // Installed over the first one, and destroyed before it, so the earlier fake is put back in the
  // right order.
  FakeProcesses all;
  // An explicit false filters nothing, so all four start, the two unmarked ones included.
  EXPECT_EQ(start_all_connections(env, params({{"reconnect_only", false}})).size(), 4u);
}

// The mark that start all -p reconnect_only=true reads is stored by start,
// for a new connection and for an existing one, and left alone without it.
TEST(StartConnection, StoresTheReconnectMarkItIsGiven) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  FakeProcesses processes;
  FakeSleeper sleeper;
  start_connection(env, "new1", f.clientpack("new1.conf"), std::nullopt,
                   params({{"verify_up", false}, {"reconnect", "true"}}));
  EXPECT_EQ(f.read("new1")["reconnect"], "true");

  f.save(env, "old1", {{"reconnect", "true"}});
  // A mark given to an existing connection replaces the stored one. The start after it gives none,
  // and the stored value stays.
  start_connection(env, "old1", std::nullopt, std::nullopt, params({{"verify_up", false}, {"reconnect", "false"}}));
  EXPECT_EQ(f.read("old1")["reconnect"], "false");
  start_connection(env, "old1", std::nullopt, std::nullopt, params({{"verify_up", false}}));
  EXPECT_EQ(f.read("old1")["reconnect"], "false");

  FakeProcesses again;
  // Closes the circle: the bulk start reads what the single starts stored, so new1 is chosen and
  // old1, whose mark is now "false", is not.
  Record results = start_all_connections(env, params({{"reconnect_only", true}}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["name"], "new1");
}

TEST(StopAll, AFailedStopIsLoggedAndTheOthersStop) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  f.save(env, "a", {{"status", "connected"}});
  f.save(env, "b", {{"status", "connected"}, {"pid", "8181"}, {"runtime", "subprocess"}});
  f.save(env, "c", {{"status", "connected"}});
  FakeProcesses processes;
  FakeSleeper sleeper;
  // The signal to b is refused, which makes its stop fail. The other two have no pid and need no
  // signal.
  processes.kill_answer["8181"] = KillResult::unknown;
  LogCapture log;
  env.logger = log.logger;
  Record results = stop_all_connections(env);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_NE(r["name"], "b");
    EXPECT_EQ(r["action"], "noop");
    EXPECT_EQ(r["status"], "disconnected");
  }
  EXPECT_TRUE(log.has("error Failed to stop connection b: Permission error: cannot determine process state. Stopping "
                      "a client process requires admin permissions."));
  // The stop of b failed before its stop sequence, so its record still describes a connection that
  // may well be up.
  EXPECT_EQ(f.read("b")["status"], "connected");
}

// --- delete stops first -----------------------------------------------------------

TEST(DeleteConnection, StopsFirstAndWaitsTwoSecondsAfterARealStop) {
  struct Row {
    std::string what;
    bool running;
    // The fake runtime is missing at the first probe, so no pause comes from waiting for its end.
    // The 2 is the delete's own wait after a real stop.
    std::vector<double> sleeps;
  } rows[] = {
      {"running", true, {2}},
      {"not running", false, {}},
  };
  for (const auto& row : rows) {
    LauncherFixture f;
    EnvConfig env = f.launcher_env();
    f.save(env, "c1");
    if (row.running) files::update_data_file(f.data_file("c1"), {{"pid", "9191"}, {"runtime", "subprocess"}});
    // Read beforehand, because the delete removes the data file and with it the path of the
    // configuration that the last check needs.
    const Record before = f.read("c1");
    FakeProcesses processes;
    FakeSleeper sleeper;
    Record deleted = delete_connection(env, "c1");
    EXPECT_EQ(sleeper.sleeps, row.sleeps) << row.what;
    EXPECT_EQ(processes.calls_of("SIGTERM").size(), row.running ? 1u : 0u) << row.what;
    EXPECT_EQ(deleted["name"], "c1") << row.what;
    EXPECT_EQ(deleted["status"], "disconnected") << row.what;
    EXPECT_FALSE(fs::exists(f.data_file("c1"))) << row.what;
    EXPECT_FALSE(fs::exists(before["conf"].get<std::string>())) << row.what;
  }
}

}  // namespace
}  // namespace kestrel::api::test
