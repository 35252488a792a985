// A local user who owns a connection record (handed over by set-ownership)
// rewrites it to name files of root's connection. Root's commands on that
// record refuse it: no file of the other connection changes, nothing is
// brought up or down, and the host's routes stay as they were.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e/kestrel_lab.h"
#include "files/state_file.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;

struct FileState {
  bool exists = false;
  std::string content;
  uid_t uid = 0;
  bool operator==(const FileState& o) const { return exists == o.exists && content == o.content && uid == o.uid; }
};

class LocalUser : public KestrelEndToEnd {
 protected:
  void SetUp() override {
    KestrelEndToEnd::SetUp();
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (run_program({"setpriv", "--version"}).status != 0) GTEST_SKIP() << "setpriv is not installed";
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

TEST_F(LocalUser, ARecordNamingRootsFilesIsRefusedByEveryCommand) {
  struct Row {
    const char* what;
    std::string key, value;
  };
  const std::vector<Row> rows = {
      {"conf is office's copy", "conf", office_conf()},
      {"log_file is office's log", "log_file", "/tmp/kestrel/data/logs/connection.office.log"},
      {"log_file is the logs folder", "log_file", "/tmp/kestrel/data/logs"},
      {"routes_file is office's", "routes_file", "/tmp/kestrel/data/routes.office"},
      {"interface is office's", "interface", interface_},
  };
  const HostState before = host_state();
  const auto office_before = office_files();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Record saved = data("alice");
    user_writes(row.key, row.value);
    user_writes("status", "connected");

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"show", "alice"},
                                               {"stop", "-n", "alice"},
                                               {"set-ownership", "alice,nobody"},
                                               {"delete", "-n", "alice"}}) {
      RunResult r = kestrel(args);
      EXPECT_EQ(r.status, 1) << args[0] << ": " << r.out << r.err;
      EXPECT_THAT(r.out, HasSubstr("Refusing")) << args[0];
    }
    RunResult listed = kestrel({"list"});
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("Refusing"));

    EXPECT_EQ(office_files(), office_before);
    expect_host_state(before, row.what);
    ASSERT_TRUE(data("alice").is_object()) << "not deleted";
    // The user puts the record back.
    for (auto it = saved.begin(); it != saved.end(); ++it) user_writes(it.key(), value_text(it.value()));
  }
  // The untouched record is served: deleted with its own files only.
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

}  // namespace
}  // namespace kestrel::testing
