// A local user who owns a connection record (handed over by set-ownership)
// rewrites it to name files of root's connection: root's commands leave
// those files alone, no file of the other connection changes, nothing of
// it is brought up or down, and the host's routes stay as they were. A
// user's own data folder, laid with links, hard links, FIFOs and folders,
// is worked in as hers: nothing outside her own files changes.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e/kestrel_lab.h"
#include "files/state_file.h"
#include "files/text.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;

struct FileState {
  bool exists = false;
  std::string content;
  uid_t uid = 0;
  bool operator==(const FileState& o) const { return exists == o.exists && content == o.content && uid == o.uid; }
};

// Why the tests cannot act as a local user here ("" when they can).
std::string local_user_unavailable() {
  if (::geteuid() != 0) return "needs root to act as another user";
  if (run_program({"setpriv", "--version"}).status != 0) return "setpriv is not installed";
  return "";
}

class LocalUser : public KestrelEndToEnd {
 protected:
  void SetUp() override {
    KestrelEndToEnd::SetUp();
    if (IsSkipped()) return;
    if (auto why = local_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
    alice_interface_ = lab_->unique_name("ka");
    const std::vector<std::string> lines = {"#ControllerVIP = " + t_.controller_overlay_ip,
                                            std::string("#Secret = ") + kE2eToken, "#APItimeout = 3s",
                                            "#LocalRoutes = 198.51.100.0/24"};
    RunResult office = kestrel({"save", "-cp", write_clientpack(t_.client_config(0, lines)), "-n", "office"});
    ASSERT_EQ(office.status, 0) << office.out << office.err;
    RunResult alice =
        kestrel({"save", "-cp", write_clientpack(t_.client_config(0, lines), alice_interface_), "-n", "alice"});
    ASSERT_EQ(alice.status, 0) << alice.out << alice.err;
    std::ofstream(host_path("data/logs/connection.office.log")) << "office log\n";
    std::ofstream(host_path("data/routes.office")) << "('10.0.0.0', 8)";
    RunResult handed = kestrel({"set-ownership", "alice,nobody"});
    ASSERT_EQ(handed.status, 0) << handed.out << handed.err;
    // The user can reach the data folder (as under a home folder).
    for (std::string dir = host_path("data"); dir.size() > 1; dir = std::filesystem::path(dir).parent_path()) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) == 0) ::chmod(dir.c_str(), (st.st_mode & 07777) | 0005);
      if (dir == lab_->tmp_path(place_, "")) break;
    }
  }

  std::string host_path(const std::string& relative) { return lab_->tmp_path(place_, "kestrel/" + relative); }
  std::string office_conf() { return "/tmp/kestrel/data/confs/wg/" + interface_ + ".conf"; }

  // The user rewrites their record in place, as themselves.
  void user_writes(const std::string& key, const std::string& value) {
    const std::string path = host_path("data/connection.alice");
    std::string content = files::dict_to_lines([&] {
      Record r = files::parse_data_file(path);
      r[key] = value;
      return r;
    }());
    RunResult r = lab_->run(place_,
                            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                             "printf '%s' \"$1\" > \"$2\"", "sh", content, "/tmp/kestrel/data/connection.alice"},
                            env_, 10s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 65534u);
  }

  std::map<std::string, FileState> office_files() {
    std::map<std::string, FileState> out;
    for (const std::string& rel : {std::string("data/connection.office"), "data/confs/wg/" + interface_ + ".conf",
                                   std::string("data/logs/connection.office.log"), std::string("data/routes.office"),
                                   std::string("data/logs")}) {
      const std::string path = host_path(rel);
      FileState s;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) {
        s.exists = true;
        s.uid = st.st_uid;
        if (S_ISREG(st.st_mode)) {
          std::ifstream in(path);
          std::stringstream text;
          text << in.rdbuf();
          s.content = text.str();
        }
      }
      out[rel] = s;
    }
    return out;
  }

  std::string alice_interface_;
};

// A path the record names that is not the connection's own is left
// alone (the connection's own is used); a record that stands for another
// connection is refused. Either way no file of office changes.
TEST_F(LocalUser, ARecordNamingRootsFilesTouchesNoneOfThem) {
  struct Row {
    const char* what;
    std::string key, value;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"conf is office's copy", "conf", office_conf(), false},
      {"log_file is office's log", "log_file", "/tmp/kestrel/data/logs/connection.office.log", false},
      {"log_file is the logs folder", "log_file", "/tmp/kestrel/data/logs", false},
      {"routes_file is office's", "routes_file", "/tmp/kestrel/data/routes.office", false},
      {"interface is office's", "interface", interface_, true},
  };
  const HostState before = host_state();
  const auto office_before = office_files();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Record saved = data("alice");
    user_writes(row.key, row.value);
    user_writes("status", "connected");

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{
             {"show", "alice"}, {"stop", "-n", "alice"}, {"set-ownership", "alice,nobody"}}) {
      RunResult r = kestrel(args);
      if (row.refused) {
        EXPECT_EQ(r.status, 1) << args[0] << ": " << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("Refusing")) << args[0];
      } else {
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
      }
    }
    RunResult listed = kestrel({"list"});
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    if (row.refused) {
      EXPECT_THAT(listed.out, HasSubstr("Refusing"));
    }

    EXPECT_EQ(office_files(), office_before);
    expect_host_state(before, row.what);
    ASSERT_TRUE(data("alice").is_object()) << "not deleted";
    // The user puts the record back.
    for (auto it = saved.begin(); it != saved.end(); ++it) user_writes(it.key(), value_text(it.value()));
  }
  // A record naming office's copy is deleted with its own files only.
  user_writes("conf", office_conf());
  RunResult deleted = kestrel({"delete", "-n", "alice"});
  EXPECT_EQ(deleted.status, 0) << deleted.out << deleted.err;
  EXPECT_TRUE(data("alice").is_null());
  EXPECT_EQ(office_files(), office_before);
}

// A runtime whose data file was deleted while it ran is found by the
// process table and ended; it runs its own stop sequence, so the host is
// left as it was.
TEST_F(LocalUser, AConnectionWhoseDataFileWasDeletedIsStoppedByName) {
  t_.controllers[0].controller->call({{"cmd", "login"}, {"api_token", kE2eToken}});
  const HostState before = host_state();
  const std::vector<std::string> lines = {"#ControllerVIP = " + t_.controller_overlay_ip,
                                          std::string("#Secret = ") + kE2eToken, "#APItimeout = 3s",
                                          "#HandshakeTimeout = 150s"};
  Record started = start({"start", "-cp", write_clientpack(t_.client_config(0, lines)), "-n", "lost"}, "lost");
  ASSERT_TRUE(started.contains("pid"));
  const std::string pid = std::to_string(started["pid"].get<long>());
  const std::string iface = data("lost").value("interface", "");
  ASSERT_TRUE(interface_exists(iface)) << iface;
  std::filesystem::remove(host_path("data/connection.lost"));

  RunResult r = kestrel({"stop", "-n", "lost"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Record stopped = json(r);
  EXPECT_EQ(stopped.value("action", ""), "stopped");
  EXPECT_EQ(stopped.value("pid", ""), pid);
  EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 10s)) << "runtime " << pid << " still runs";
  EXPECT_TRUE(wait_until([&] { return !interface_exists(iface); }, 10s));
  expect_host_state(before, "after the stop");
  RunResult again = kestrel({"stop", "-n", "lost"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.out, HasSubstr("Connection lost does not exist"));
}

// ---------------------------------------------------------------------------
// The user's own data folder (under her home), which root's commands use as
// hers. The user prepares links at every level of it, hard links, FIFOs
// and folders in place of files; root then runs every command. Each row
// runs in the place's own mount namespace over copies of the /etc folders
// it aims at: nothing there, nor anything else outside her own files,
// changes, and the host's resolv.conf and hosts stay byte-identical.

constexpr uid_t kUser = 65534;
const char* const kHome = "/tmp/kestrel/home";
const std::vector<std::string> kAimed = {"/etc/bash_completion.d", "/etc/ld.so.conf.d", "/etc/cron.d", "/etc/systemd"};

struct Attack {
  const char* what;
  // Run as the user in her home after root's first save.
  std::string prepare;
  // Whether the connection still comes up (nothing was in its way).
  bool connects;
};

const Attack kAttacks[] = {
    {"nothing in the way", "true", true},
    {"logs is a link to /etc/bash_completion.d", "rm -rf data/logs && ln -s /etc/bash_completion.d data/logs",
     false},
    {"confs/wg is a link to /etc/ld.so.conf.d", "rm -rf data/confs/wg && ln -s /etc/ld.so.conf.d data/confs/wg",
     false},
    {"confs is a link to /etc/systemd", "rm -rf data/confs && ln -s /etc/systemd data/confs", false},
    {"the data folder itself is a link to /etc/cron.d", "rm -rf data && ln -s /etc/cron.d data", false},
    {"hard links to her own files outside the data folder",
     "echo mine > own && rm -f data/routes.alice && ln own data/routes.alice && "
     "rm -f data/logs/connection.alice.log && ln own data/logs/connection.alice.log",
     true},
    {"FIFOs in place of the log, the routes file and the copy",
     "rm -f data/logs/connection.alice.log data/routes.alice data/confs/wg/*.conf && "
     "mkfifo data/logs/connection.alice.log data/routes.alice data/confs/wg/$IFACE.conf",
     false},
    {"folders in place of the log and the copy",
     "rm -f data/logs/connection.alice.log data/confs/wg/*.conf && "
     "mkdir data/logs/connection.alice.log data/confs/wg/$IFACE.conf",
     false},
};

class UsersDataFolder : public KestrelEndToEnd, public ::testing::WithParamInterface<Attack> {
 protected:
  void SetUp() override {
    KestrelEndToEnd::SetUp();
    if (IsSkipped()) return;
    if (auto why = local_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
    // Copies of the aimed folders in place of them, in the place only.
    std::string script = "set -e; ";
    for (const auto& dir : kAimed) {
      const std::string copy = "/tmp/etc-copies" + dir;
      script += "mkdir -p " + copy + " && cp -a " + dir + "/. " + copy + "/ && mount --bind " + copy + " " + dir + "; ";
    }
    RunResult copied = lab_->run(place_, {"sh", "-c", script}, env_);
    if (copied.status != 0) GTEST_SKIP() << "no copies of the /etc folders in the place: " << copied.err;
    t_.controllers[0].controller->call({{"cmd", "login"}, {"api_token", kE2eToken}});
    set_env("HOME", kHome);
    set_env("KESTREL_DATA_DIR", std::string(kHome) + "/data");
    RunResult home = lab_->run(place_, {"sh", "-c", std::string("mkdir -p ") + kHome + " && chown 65534:65534 " + kHome}, env_);
    ASSERT_EQ(home.status, 0) << home.err;
    const std::vector<std::string> lines = {"#ControllerVIP = " + t_.controller_overlay_ip,
                                            std::string("#Secret = ") + kE2eToken, "#APItimeout = 3s",
                                            "#HandshakeTimeout = 150s"};
    as_user("cat > " + std::string(kHome) + "/" + interface_ + ".conf", t_.client_config(0, lines));
  }

  void TearDown() override {
    if (lab_ && !IsSkipped()) kestrel({"stop", "-n", "alice"});
    KestrelEndToEnd::TearDown();
  }

  RunResult as_user(const std::string& script, const std::string& input = "") {
    RunResult r = lab_->run(place_,
                            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                             "cd " + std::string(kHome) + " && " + script},
                            {{"IFACE", interface_}}, 10s, input);
    EXPECT_EQ(r.status, 0) << script << ": " << r.out << r.err;
    return r;
  }

  // Every entry of the aimed folders and of the place's /tmp/kestrel
  // outside her home: path, type, owner, mode, size and content digest.
  std::string outside_her_files() {
    std::string dirs;
    for (const auto& dir : kAimed) dirs += dir + " ";
    const std::string script =
        "find " + dirs + "/tmp/kestrel -path " + kHome +
        " -prune -o -printf '%p %y %U %G %m %s %l\\n' | sort; find " + dirs +
        "/tmp/kestrel -path " + kHome + " -prune -o -type f -exec md5sum {} + | sort";
    RunResult r = lab_->run(place_, {"sh", "-c", script}, env_);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  Record record() {
    return files::parse_data_file(lab_->tmp_path(place_, "kestrel/home/data/connection.alice"));
  }

  uid_t owner(const std::string& relative) {
    struct stat st {};
    if (::lstat(lab_->tmp_path(place_, "kestrel/home/" + relative).c_str(), &st) != 0) return static_cast<uid_t>(-1);
    return st.st_uid;
  }
};

TEST_P(UsersDataFolder, RootsCommandsChangeNothingOutsideHerFiles) {
  const Attack& attack = GetParam();
  const std::string clientpack = std::string(kHome) + "/" + interface_ + ".conf";
  RunResult saved = kestrel({"save", "-cp", clientpack, "-n", "alice"});
  ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
  // Made by root, for her: hers from the start.
  for (const char* made : {"data", "data/logs", "data/confs", "data/confs/wg", "data/connection.alice"}) {
    EXPECT_EQ(owner(made), kUser) << made;
  }
  EXPECT_EQ(owner("data/confs/wg/" + interface_ + ".conf"), kUser);
  as_user(attack.prepare);
  const HostState host_before = host_state();
  const std::string outside_before = outside_her_files();

  const std::vector<std::vector<std::string>> commands = {
      {"save", "-cp", clientpack, "-n", "alice"},
      {"start", "-n", "alice", "-p", "wait=20"},
      {"show", "alice"},
      {"list"},
      {"logs", "-n", "alice", "-l", "5"},
      {"set-ownership", "alice,nobody"},
      {"stop", "-n", "alice"},
      {"start", "-n", "alice", "-p", "wait=2"},
      {"stop", "-n", "alice"},
      {"delete", "-n", "alice"},
  };
  bool connected = false;
  for (const auto& args : commands) {
    SCOPED_TRACE(text::join(args, " "));
    RunResult r = kestrel(args, 90s);
    EXPECT_FALSE(r.timed_out) << "no command waits on what she put in its way";
    EXPECT_TRUE(r.status >= 0 && r.status <= 2) << r.status << ": " << r.out << r.err;
    // (set-ownership refuses hard-linked files; a second start may not be
    // up within its two seconds.)
    if (attack.connects && args[0] != "set-ownership" && args.back() != "wait=2") {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    if (args[0] == "start" && args.back() == "wait=20") connected = r.status == 0;
    if (args[0] == "start" && attack.connects) {
      // Root's runtime wrote her record and log as her.
      EXPECT_EQ(owner("data/connection.alice"), kUser);
      EXPECT_EQ(owner("data/logs/connection.alice.log"), kUser);
    }
  }
  EXPECT_EQ(connected, attack.connects) << "the connection came up only where nothing was in its way";
  EXPECT_EQ(outside_her_files(), outside_before);
  const HostState host_after = host_state();
  EXPECT_EQ(host_after.resolv_conf, host_before.resolv_conf);
  EXPECT_EQ(host_after.hosts, host_before.hosts);
  EXPECT_EQ(host_after.routes, host_before.routes);
  EXPECT_FALSE(interface_exists()) << "no interface left";
}

// Root's connection with her data folder, its runtime killed outright:
// her `list` cannot undo what it left (the routes, the DNS block, the
// interface are root's), so the record stays as it is for root's next
// `list`, which undoes everything and only then says "disconnected".
class UsersConnection : public UsersDataFolder {};

TEST_F(UsersConnection, HerListLeavesRootsCrashedConnectionToRootsList) {
  const HostState before = host_state();
  const std::string clientpack = std::string(kHome) + "/" + interface_ + ".conf";
  RunResult started = kestrel({"start", "-cp", clientpack, "-n", "alice", "-p", "wait=30"}, 60s);
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  const std::string pid = record().value("pid", "");
  ASSERT_FALSE(pid.empty());
  const std::string up_routes = routes();
  ASSERT_THAT(up_routes, HasSubstr(t_.controllers[0].endpoint_ip + " via " + t_.router_ips[0]));
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return process_gone(pid); }, 5s));

  RunResult hers = lab_->run(place_,
                             {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              "/tmp/kestrel/bin/kestrel", "--log-level", "INFO", "list"},
                             env_, 60s);
  ASSERT_EQ(hers.status, 0) << hers.out << hers.err;
  Record listed = json(hers);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1u) << hers.out;
  EXPECT_NE(listed[0].value("status", ""), "disconnected") << hers.out;
  EXPECT_THAT(listed[0].value("message", ""), HasSubstr("could not all be undone")) << hers.out;
  EXPECT_EQ(record().value("status", ""), "connected");
  EXPECT_TRUE(interface_exists());
  EXPECT_EQ(routes(), up_routes) << "her list removed none of root's routes";

  RunResult roots = kestrel({"list"});
  ASSERT_EQ(roots.status, 0) << roots.out << roots.err;
  listed = json(roots);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1u) << roots.out;
  EXPECT_EQ(listed[0].value("status", ""), "disconnected") << roots.out;
  EXPECT_EQ(record().value("status", ""), "disconnected");
  expect_host_state(before, "after root's list");
}

INSTANTIATE_TEST_SUITE_P(Links, UsersDataFolder, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) {
                           return "row" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace kestrel::testing
