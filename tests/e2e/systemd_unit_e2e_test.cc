// The runtime as systemd runs it: the ExecStart command line of
// kestrel@.service, taken from the unit file as written, in the foreground
// with its standard error as the journal stream; stopped by SIGTERM as
// `systemctl stop` does.

#include <sys/stat.h>

#include "e2e/kestrel_lab.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;

// The words of the unit's ExecStart= line (plain words: the line uses no
// quoting), with the program path and the instance name put in.
std::vector<std::string> exec_start(const std::string& unit_file, const std::string& program,
                                    const std::string& instance) {
  std::ifstream in(unit_file);
  std::string line;
  while (std::getline(in, line)) {
    if (!text::starts_with(line, "ExecStart=")) continue;
    std::vector<std::string> words;
    std::istringstream split(line.substr(std::string("ExecStart=").size()));
    for (std::string word; split >> word;) {
      word = text::replace_all(word, "@KESTREL_BINARY@", program);
      word = text::replace_all(word, "%i", instance);
      words.push_back(word);
    }
    return words;
  }
  ADD_FAILURE() << "no ExecStart= in " << unit_file;
  return {};
}

class SystemdUnit : public KestrelEndToEnd {
 protected:
  void SetUp() override {
    KestrelEndToEnd::SetUp();
    if (IsSkipped()) return;
    t_.controllers[0].controller->call({{"cmd", "login"}, {"api_token", kE2eToken}});
  }
};

TEST_F(SystemdUnit, TheTemplateUnitsRuntimeRunsInTheForegroundAndLeavesNothingAfterSigterm) {
  const std::vector<std::string> command =
      exec_start(std::string(KESTREL_SOURCE_DIR) + "/systemd/kestrel@.service.in", "/tmp/kestrel/bin/kestrel", "office");
  ASSERT_EQ(command, (std::vector<std::string>{"/tmp/kestrel/bin/kestrel", "run", "--name", "office"}));

  const std::string clientpack = write_clientpack(t_.client_config(
      0, {"#ControllerVIP = " + t_.controller_overlay_ip, std::string("#Secret = ") + kE2eToken, "#APItimeout = 3s",
          "#HandshakeTimeout = 150s", "#LocalRoutes = 198.51.100.0/24"}));
  RunResult saved = kestrel({"save", "-cp", clientpack, "-n", "office", "-p", "reconnect=true"});
  ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
  EXPECT_EQ(data("office").value("reconnect", ""), "true");
  const HostState before = host_state();

  // Standard error goes to a file that JOURNAL_STREAM names, as systemd
  // names the journal's stream.
  const std::string journal = lab_->temp_dir().file("journal");
  std::ofstream(journal).close();
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  NetLab::Env env = env_;
  env.emplace_back("JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  std::vector<std::string> argv = {"nsenter", "--target", std::to_string(place_.holder), "--mount", "--net", "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  started_.push_back("office");
  const pid_t pid = lab_->spawn("", argv, env, journal);

  ASSERT_TRUE(wait_for_status("office", "connected", 60s)) << "never connected: " << data("office").dump();
  Record record = data("office");
  EXPECT_EQ(record.value("pid", ""), std::to_string(pid)) << "the foreground runtime records itself";
  EXPECT_EQ(record.value("runtime", ""), "subprocess");
  EXPECT_TRUE(lab_->running(pid));
  RunResult listed = kestrel({"list"});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  Record list = json(listed);
  ASSERT_TRUE(list.is_array() && list.size() == 1) << listed.out;
  EXPECT_EQ(list[0].value("status", ""), "connected") << "list sees a running runtime";
  EXPECT_TRUE(wait_until([&] { return ping(t_.controller_overlay_ip); }, 10s, 200ms));

  // systemctl stop: SIGTERM, the stop sequence, exit status 0.
  EXPECT_EQ(lab_->stop_process(pid, 20s), 0);
  EXPECT_FALSE(interface_exists()) << "interface left";
  expect_host_state(before, "after SIGTERM");
  EXPECT_TRUE(wait_until([&] { return client_processes().empty(); }, 5s))
      << "processes left: " << ::testing::PrintToString(client_processes());
  record = data("office");
  EXPECT_EQ(record.value("status", ""), "disconnected");
  EXPECT_FALSE(record.contains("pid"));
  EXPECT_FALSE(record.contains("runtime"));
  EXPECT_TRUE(record.contains("last_disconnect"));

  // The journal got the runtime's lines, each with its priority.
  std::ifstream in(journal);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty()) << "nothing reached the journal";
  for (const auto& line : lines) {
    EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[1] >= '2' && line[1] <= '7' && line[2] == '>') << line;
  }
  const std::string all = text::join(lines, "\n");
  EXPECT_THAT(all, HasSubstr("<6>")) << "info lines";
  EXPECT_THAT(all, HasSubstr("<7>")) << "debug lines at the debug level of the test";
}

}  // namespace
}  // namespace kestrel::testing
