// A user who owns a connection record (after set-ownership) may write into
// it whatever they like, while root acts on it. These tests write the
// record as such a user would and check that root refuses it and touches
// no file of another connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "api/launcher.h"
#include "api/record_props.h"
#include "api/record_rules.h"
#include "api/registry.h"
#include "api/status.h"
#include "files/exception.h"
#include "files/state_file.h"
#include "launcher_fixture.h"

namespace kestrel::api::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeSleeper;
using testing::LogCapture;
using testing::read_file;

constexpr uid_t kUser = 65534;

const char* const kShowWg1Up =
    "interface: wg1\n"
    "  public key: c2VydmVyc2VydmVyc2VydmVyc2VydmVyc2VydmVyc2U=\n"
    "  private key: (hidden)\n"
    "  listening port: 51820\n"
    "\n"
    "peer: cGVlcnBlZXJwZWVycGVlcnBlZXJwZWVycGVlcnBlZXI=\n"
    "  endpoint: 203.0.113.9:51820\n"
    "  allowed ips: 100.64.0.0/16\n"
    "  latest handshake: 5 seconds ago\n";

struct FileState {
  bool exists = false;
  std::string content;
  uid_t uid = 0;
  bool operator==(const FileState& o) const { return exists == o.exists && content == o.content && uid == o.uid; }
};

FileState state_of(const std::string& path) {
  FileState s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.uid = st.st_uid;
  if (S_ISREG(st.st_mode)) s.content = read_file(path);
  return s;
}

void give(const std::string& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, static_cast<gid_t>(-1)), 0) << path;
}

// Root's connection "office" (interface wg0) with its log and routes
// files, and the user's connection "alice" (interface wg1) handed to the
// user as set-ownership does.
class TwoConnections : public LauncherFixture {
 public:
  TwoConnections() {
    env_.emplace(launcher_env());
    save(*env_, "office");
    save(*env_, "alice");
    fs::create_directories(data.file("logs"));
    data.write("logs/connection.office.log", "office log\n");
    data.write("routes.office", "('10.0.0.0', 8)");
    set_file_permissions(*env_, "alice", kUser);
    EXPECT_EQ(read("office")["interface"], "wg0");
    EXPECT_EQ(read("alice")["interface"], "wg1");
  }
  EnvConfig& e() { return *env_; }
  std::string office_conf() const { return wg.file("wg0.conf"); }
  std::string alice_conf() const { return wg.file("wg1.conf"); }
  std::string log_of(const std::string& name) const { return data.file("logs/connection." + name + ".log"); }

  // Every file of office, the logs folder and WG_DIR's entries.
  std::map<std::string, FileState> others() const {
    std::map<std::string, FileState> out;
    for (const auto& path : {data_file("office"), office_conf(), log_of("office"), data.file("routes.office"),
                             data.file("logs")}) {
      out[path] = state_of(path);
    }
    return out;
  }
  // The user writes into the record.
  void user_writes(const Record& updates) const {
    files::update_data_file(data_file("alice"), updates);
    struct stat st {};
    ASSERT_EQ(::stat(data_file("alice").c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kUser) << "still the user's record";
  }

 private:
  std::optional<EnvConfig> env_;
};

using Commands = std::set<std::string>;
const Commands kAll = {"show", "stop", "set-ownership", "delete"};

struct Fault {
  const char* what;
  std::function<void(TwoConnections&)> make;
  // The commands that refuse; the others go on, on the connection's own
  // files only.
  Commands refused;
};

const Fault kFaults[] = {
    // A path that is not the connection's own (written by the user, or an
    // old record's) is left alone: the commands work on the own paths.
    {"conf is office's copy", [](TwoConnections& f) { f.user_writes({{"conf", f.office_conf()}}); }, {}},
    {"routes_file is office's", [](TwoConnections& f) { f.user_writes({{"routes_file", f.data.file("routes.office")}}); },
     {}},
    {"log_file is office's", [](TwoConnections& f) { f.user_writes({{"log_file", f.log_of("office")}}); }, {}},
    {"log_file is the logs folder", [](TwoConnections& f) { f.user_writes({{"log_file", f.data.file("logs")}}); }, {}},
    {"interface_file is office's copy",
     [](TwoConnections& f) { f.user_writes({{"interface_file", f.office_conf()}}); }, {}},
    // A record that stands for another connection is not acted on at all.
    {"interface and conf are office's", [](TwoConnections& f) {
       f.user_writes({{"interface", "wg0"}, {"conf", f.office_conf()}});
     }, kAll},
    {"name is office", [](TwoConnections& f) { f.user_writes({{"name", "office"}}); }, kAll},
    // What stands at an own path is reached without following a link: a
    // log that cannot be opened leaves show and stop without it, and the
    // link itself is what delete removes.
    {"its own log file is a link to office's", [](TwoConnections& f) {
       fs::create_symlink(f.log_of("office"), f.log_of("alice"));
       give(f.log_of("alice"), kUser);
     }, {"set-ownership"}},
    {"its own conf is a link to office's", [](TwoConnections& f) {
       fs::remove(f.alice_conf());
       fs::create_symlink(f.office_conf(), f.alice_conf());
       give(f.alice_conf(), kUser);
     }, kAll},
    {"its own log file is a folder", [](TwoConnections& f) {
       fs::create_directory(f.log_of("alice"));
       give(f.log_of("alice"), kUser);
     }, {"set-ownership", "delete"}},
};

class RefusedRecords : public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  }
};

// Every command root runs on such a record either refuses or works on the
// connection's own files, and no file of office (nor the logs folder)
// changes content or owner; office's interface is never brought down.
TEST_P(RefusedRecords, RootTouchesNothingOfAnotherConnection) {
  TwoConnections f;
  const Fault& fault = GetParam();
  fault.make(f);
  // A dead runtime that left its interface up: show would undo it.
  f.user_writes({{"status", "connected"}, {"pid", dead_pid()}, {"runtime", "subprocess"}});
  f.runner.always("show wg", {0, kShowWg1Up, ""});
  const auto before = f.others();
  FakeSleeper sleeper;

  const std::vector<std::pair<std::string, std::function<void()>>> commands = {
      {"show", [&] { get_connection_data(f.e(), "alice"); }},
      {"stop", [&] { stop_connection(f.e(), "alice"); }},
      {"set-ownership", [&] { set_file_permissions(f.e(), "alice", kUser); }},
      {"delete", [&] { delete_connection(f.e(), "alice"); }},
  };
  for (const auto& [command, run] : commands) {
    const std::string message = message_of(run);
    if (fault.refused.count(command)) {
      EXPECT_THAT(message, ::testing::HasSubstr("Refusing")) << fault.what << ": " << command;
    } else {
      EXPECT_EQ(message, "(no failure)") << fault.what << ": " << command;
    }
  }
  EXPECT_EQ(f.others(), before) << fault.what;
  for (const auto& c : f.runner.commands()) {
    EXPECT_THAT(c, ::testing::Not(::testing::HasSubstr(f.office_conf()))) << c;
    EXPECT_THAT(c, ::testing::Not(::testing::HasSubstr("wg-quick down wg0"))) << c;
  }
  EXPECT_EQ(fs::exists(f.data_file("alice")), fault.refused.count("delete") > 0) << "deleted unless refused";
}

INSTANTIATE_TEST_SUITE_P(Faults, RefusedRecords, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::to_string(info.index); });

// The same commands on the user's untouched record work: the rules refuse
// only what is not the connection's own.
TEST(RefusedRecords, TheUsersOwnRecordIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  TwoConnections f;
  f.user_writes({{"status", "connected"}, {"pid", dead_pid()}, {"runtime", "subprocess"}});
  f.runner.always("show wg", {0, kShowWg1Up, ""});
  FakeSleeper sleeper;
  const auto before = f.others();

  Record shown = get_connection_data(f.e(), "alice");
  EXPECT_EQ(shown["status"], "disconnected");
  Record stopped = stop_connection(f.e(), "alice");
  EXPECT_EQ(stopped["action"], "noop");
  // A file made in root's folder is root's (the folder's owner's); the
  // user's own stay hers, and set-ownership hands her the new one.
  EXPECT_EQ(state_of(f.log_of("alice")).uid, 0u);
  EXPECT_EQ(state_of(f.data_file("alice")).uid, kUser);
  set_file_permissions(f.e(), "alice", kUser);
  EXPECT_EQ(state_of(f.log_of("alice")).uid, kUser);
  delete_connection(f.e(), "alice");
  EXPECT_FALSE(fs::exists(f.data_file("alice")));
  EXPECT_FALSE(fs::exists(f.alice_conf()));
  EXPECT_EQ(f.others(), before);
}

// record_path answers with the derived path and nothing else; another
// path in the record is named in a warning.
TEST(RecordPaths, OnlyTheConnectionsOwnPaths) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  testing::LogCapture log;
  env.logger = log.logger;
  f.save(env, "c1");
  Record read = parse_connection_data_file(f.data_file("c1"));
  struct Row {
    std::string key, path;
    bool own;
  } rows[] = {
      {"log_file", f.data.file("logs/connection.c1.log"), true},
      {"log_file", f.data.file("logs/./connection.c1.log"), true},
      {"log_file", f.data.file("logs/connection.c2.log"), false},
      {"log_file", f.data.file("logs"), false},
      {"routes_file", f.data.file("routes.c1"), true},
      {"routes_file", f.data.file("routes.c2"), false},
      {"state_file", f.data_file("c1"), true},
      {"conf", f.wg.file("wg0.conf"), true},
      {"conf", f.wg.file("wg1.conf"), false},
      {"conf", f.data_file("c1"), false},
      {"interface_file", f.wg.file("wg0.conf"), true},
      {"interface_file", f.data.file("anything"), false},
  };
  const std::map<std::string, std::string> own = {{"log_file", f.data.file("logs/connection.c1.log")},
                                                  {"routes_file", f.data.file("routes.c1")},
                                                  {"state_file", f.data_file("c1")},
                                                  {"conf", f.wg.file("wg0.conf")},
                                                  {"interface_file", f.wg.file("wg0.conf")}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key + " " + row.path);
    Record r = read;
    r[row.key] = row.path;
    EXPECT_EQ(record_path(env, r, row.key), own.at(row.key));
    const bool warned = log.text().find("ignoring its " + row.key + " " + row.path + ",") != std::string::npos;
    EXPECT_EQ(warned, !row.own) << log.text();
  }
}

// Two records naming one interface are refused, whether the records are
// read on every check or once for a whole listing; a snapshot reads them
// on its first check only.
TEST(RecordIdentity, ASharedInterfaceIsRefusedWithOrWithoutASnapshot) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  f.save(env, "c1");
  f.save(env, "c2");
  ASSERT_EQ(files::parse_data_file(f.data_file("c1"))["interface"], "wg0");
  const auto check = [&](const std::string& name) {
    const Record record = parse_connection_data_file(f.data_file(name));
    return message_of([&] { check_record_identity(env, record); });
  };
  const std::string c1_refused = "Refusing to use connection record " + f.data_file("c1") +
                                 ": its interface wg0 is the interface of connection c2 too.";
  const std::string c2_refused = "Refusing to use connection record " + f.data_file("c2") +
                                 ": its interface wg0 is the interface of connection c1 too.";
  EXPECT_EQ(check("c1"), "(no failure)");
  {
    RecordSnapshot snapshot(env);
    EXPECT_EQ(check("c1"), "(no failure)");
    files::update_data_file(f.data_file("c2"), {{"interface", "wg0"}});
    EXPECT_EQ(check("c1"), "(no failure)") << "the records were read at the first check";
  }
  EXPECT_EQ(check("c1"), c1_refused);
  {
    RecordSnapshot snapshot(env);
    EXPECT_EQ(check("c1"), c1_refused);
    EXPECT_EQ(check("c2"), c2_refused);
  }
  EXPECT_EQ(RecordSnapshot::current_for(env.data_dir()), nullptr) << "no snapshot outlives its scope";
}

// --- pids ----------------------------------------------------------------------

void end_process(long pid) {
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  for (int i = 0; i < 300 && !os_utils::process_control().reap(pid); ++i) std::this_thread::sleep_for(10ms);
}

// A process shaped like the runtime of `name`, ending on SIGTERM; with
// `log_file` it holds that file open as a runtime holds its log.
long runtime_process(const std::string& name, const std::string& ready, const std::string& log_file = "") {
  std::string script = "trap 'exit 0' TERM; ";
  if (!log_file.empty()) script += "exec 3>>'" + log_file + "'; ";
  script += "touch '" + ready + "'; while :; do sleep 0.05; done";
  long pid = os_utils::process_control().spawn({"/bin/sh", "-c", script, "kestrel", "run", "--name", "'" + name + "'"});
  for (int i = 0; i < 300 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
  return pid;
}

bool alive(long pid) {
  os_utils::process_control().reap(pid);
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// A recorded pid is signalled only when it is the runtime of this very
// connection; a gone pid is simply gone.
TEST(StopConnection, OnlyTheRuntimeOfThisConnectionIsSignalled) {
  enum class Pid { own_runtime, other_connections_runtime, foreign_program, gone };
  struct Row {
    const char* what;
    Pid pid;
    bool signalled;
    bool warned;
  } rows[] = {
      {"its own runtime", Pid::own_runtime, true, false},
      {"office's runtime", Pid::other_connections_runtime, false, true},
      {"another program", Pid::foreign_program, false, true},
      {"a pid that is gone", Pid::gone, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    LauncherFixture f;
    EnvConfig env = f.launcher_env();
    f.save(env, "alice", {{"status", "connected"}});
    long pid = 0;
    switch (row.pid) {
      case Pid::own_runtime: pid = runtime_process("alice", f.src.file("ready")); break;
      case Pid::other_connections_runtime: pid = runtime_process("office", f.src.file("ready")); break;
      case Pid::foreign_program: pid = os_utils::process_control().spawn({"sleep", "30"}); break;
      case Pid::gone: pid = std::stol(dead_pid()); break;
    }
    files::update_data_file(f.data_file("alice"), {{"pid", std::to_string(pid)}, {"runtime", "subprocess"}});
    LogCapture log;
    env.logger = log.logger;
    PacedSleeper sleeper(20ms);

    Record result = stop_connection(env, "alice");

    if (row.pid != Pid::gone) {
      EXPECT_EQ(alive(pid), !row.signalled);
    }
    EXPECT_EQ(log.has("warning Process " + std::to_string(pid) + " is no runtime of connection alice: it is not stopped"),
              row.warned);
    EXPECT_EQ(result["status"], "disconnected") << "the stop sequence ran";
    EXPECT_EQ(result["action"], "stopped");
    if (row.pid != Pid::gone) end_process(pid);
  }
}

// The status check counts a live pid that is not this connection's runtime
// as no runtime at all.
TEST(ShowConnection, APidOfAnotherConnectionsRuntimeIsNoRuntimeOfThisOne) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  f.save(env, "alice", {{"status", "connected"}});
  f.runner.always("show wg", {1, "", "Unable to access interface: No such device"});
  long office = runtime_process("office", f.src.file("ready-office"));
  long own = runtime_process("alice", f.src.file("ready-alice"));

  files::update_data_file(f.data_file("alice"), {{"pid", std::to_string(own)}, {"runtime", "subprocess"}});
  EXPECT_EQ(get_connection_data(env, "alice")["status"], "connected") << "its own runtime runs";

  files::update_data_file(f.data_file("alice"), {{"pid", std::to_string(office)}, {"runtime", "subprocess"}});
  Record r = get_connection_data(env, "alice");
  EXPECT_EQ(r["status"], "disconnected");
  EXPECT_FALSE(r.contains("pid"));
  EXPECT_TRUE(alive(office)) << "never signalled";
  end_process(office);
  end_process(own);
}

// --- runtimes whose data file is gone --------------------------------------------

TEST(StopConnection, ARuntimeWhoseDataFileWasDeletedIsFoundAndEnded) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  const std::string name = "ghost" + std::to_string(::getpid());
  fs::create_directories(f.data.file("logs"));
  long ours = runtime_process(name, f.src.file("ready"), env.conn_log_file(name));
  // A runtime of that name in another data folder is not ours to end.
  testing::TempDir elsewhere;
  long theirs = runtime_process(name, f.src.file("ready2"), elsewhere.file("connection.log"));
  PacedSleeper sleeper(20ms);

  Record result = stop_connection(env, name);

  EXPECT_EQ(result["action"], "stopped");
  EXPECT_EQ(result["pid"], std::to_string(ours));
  EXPECT_FALSE(alive(ours));
  EXPECT_TRUE(alive(theirs));
  EXPECT_EQ(message_of([&] { stop_connection(env, name); }), "Connection " + name + " does not exist")
      << "nothing left of that name";
  end_process(theirs);
}

TEST(StopAll, AlsoEndsRuntimesWithoutADataFile) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  f.save(env, "office");
  fs::create_directories(f.data.file("logs"));
  auto id_of = [](const std::string& path) {
    std::ofstream(path, std::ios::app).flush();
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::pair<unsigned long, unsigned long>(st.st_dev, st.st_ino);
  };
  testing::TempDir elsewhere;
  FakeProcesses processes;
  FakeSleeper sleeper;
  processes.runtimes = {
      // Its data file was deleted: ended.
      {501, "ghost", {env.conn_log_file("ghost")}, {id_of(env.conn_log_file("ghost"))}},
      // Has its record: stopped by it.
      {502, "office", {env.conn_log_file("office")}, {id_of(env.conn_log_file("office"))}},
      // Another data folder.
      {503, "stranger", {elsewhere.file("connection.stranger.log")}, {id_of(elsewhere.file("connection.stranger.log"))}},
      // The same path in another mount namespace names another file.
      {504, "ghost", {env.conn_log_file("ghost")}, {id_of(elsewhere.file("connection.ghost.log"))}},
  };
  Record results = stop_all_connections(env);
  EXPECT_EQ(processes.calls_of("SIGTERM"), (std::vector<std::string>{"SIGTERM 501"}));
  ASSERT_EQ(results.size(), 2u) << results.dump();
  EXPECT_EQ(results[1]["name"], "ghost");
  EXPECT_EQ(results[1]["action"], "stopped");
}

// A non-administrator is told so before any data file is read.
TEST(StopConnection, AdministratorRightsAreCheckedBeforeTheDataFileIsRead) {
  LauncherFixture f;
  {
    EnvConfig env = f.launcher_env();
    f.save(env, "c1");
  }
  fs::permissions(f.data.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
  // A data file the user may not read at all.
  fs::permissions(f.data_file("c1"), fs::perms::owner_read | fs::perms::owner_write);
  FakeProcesses processes;
  int rc = testing::as_nobody([&] {
    EnvConfig env = f.launcher_env();
    for (const char* name : {"c1", "zz"}) {
      if (message_of([&] { stop_connection(env, std::string(name)); }) != "Stop must be run with admin/sudo permissions")
        return 1;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(processes.calls.empty());
}

}  // namespace
}  // namespace kestrel::api::test
