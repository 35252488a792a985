// `kestrel run` as a process: termination by SIGTERM and SIGINT (also while
// the supervisor pauses or waits for the controller), a fatal error, and
// the failures before the runtime starts.
//
// The runtime runs inside a network namespace of its own (its route
// commands and hosts file are the namespace's) with stand-in `wg` and
// `wg-quick` scripts and a stand-in userspace control socket for the
// interface it reads, and talks to the stand-in controller program in a
// second namespace over a veth link.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "files/state_file.h"
#include "files/text.h"
#include "support/build_tree.h"
#include "support/netlab.h"
#include "support/temp_dir.h"
#include "support/uapi_stand_in.h"

namespace kestrel::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::LabController;
using testing::NetLab;
using testing::read_file;

const char* const kPeerKey = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const char* const kPrivateKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

void write(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::trunc) << content; }

// One connection "office" registered in a data directory of the lab, and
// the stand-in tools whose state lives in files next to it.
class RuntimeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::netlab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<NetLab>();
    client_ns_ = lab_->add_namespace("cli");
    const std::string controller_ns = lab_->add_namespace("ctl");
    lab_->add_veth(client_ns_, "10.77.0.2/24", controller_ns, "10.77.0.1/24");
    lab_->set_default_route(client_ns_, "10.77.0.1");
    controller_ = &lab_->start_controller(controller_ns, "10.77.0.1", 8000);

    dir_ = lab_->dir();
    tools_ = dir_ + "/tools";
    ::mkdir((dir_ + "/wg").c_str(), 0755);
    write(dir_ + "/age", "Now");
    write(dir_ + "/latest", "1700000000");
    make_tools();
    // The interface as the runtime reads it: there while "up" exists, its
    // handshake "age" old ("Now" or "<n> minutes ago"), or an hour ahead
    // once "jump" exists (a handshake far newer than the last one the
    // controller confirmed).
    ::mkdir((dir_ + "/run").c_str(), 0755);
    socket_ = std::make_unique<testing::UapiStandIn>(dir_ + "/run/wg0.sock", [this] {
      if (!std::ifstream(dir_ + "/up").good()) return std::string("errno=19\n\n");
      const long long now = static_cast<long long>(std::time(nullptr));
      if (std::ifstream(dir_ + "/jump").good()) return testing::uapi_answer(kPeerKey, now + 3600);
      const std::string age = text::trim(read_file(dir_ + "/age"));
      return testing::uapi_answer(kPeerKey, now - (age == "Now" ? 0 : 60 * std::stoll(age)));
    });

    const std::string clientpack = dir_ + "/wg0.conf";
    write(clientpack, "[Interface]\nPrivateKey = " + std::string(kPrivateKey) +
                          "\nAddress = 100.64.0.2/32\n#ControllerVIP = 10.77.0.1\n#Secret = token-1\n\n"
                          "[Peer]\nPublicKey = " + kPeerKey +
                          "\nAllowedIPs = 100.64.0.0/24\nEndpoint = 10.77.0.1:51820\n");
    auto saved =
        testing::run_program({testing::kestrel_program(), "save", "-n", "office", "-c", clientpack}, env_list());
    ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
    data_file_ = dir_ + "/data/connection.office";
    log_file_ = text_or_empty(files::parse_data_file(data_file_), "log_file");
    ASSERT_FALSE(log_file_.empty());
  }

  // wg: --version, show <iface> [latest-handshakes], set; the interface is
  // up while the file "up" exists. wg-quick: up/down (recorded in
  // "wg-quick.calls"; the link wg0 of the namespace, a tun device, comes and
  // goes with it), usage otherwise.
  void make_tools() {
    ::mkdir(tools_.c_str(), 0755);
    const std::string wg = "#!/bin/sh\n"
                           "d='" + dir_ + "'\n"
                           "case \"$1\" in\n"
                           "  --version) echo 'wireguard-tools v1.0.20210914 - stand-in'; exit 0;;\n"
                           "  show)\n"
                           "    if [ ! -f \"$d/up\" ]; then echo 'Unable to access interface: No such device' >&2; "
                           "exit 1; fi\n"
                           "    if [ \"$3\" = latest-handshakes ]; then printf '%s\\t%s\\n' '" + kPeerKey +
                           "' \"$(cat \"$d/latest\")\"; exit 0; fi\n"
                           "    printf 'interface: %s\\n  listening port: 51820\\n\\npeer: %s\\n  endpoint: "
                           "10.77.0.1:51820\\n  allowed ips: 100.64.0.0/24\\n  latest handshake: %s\\n' \"$2\" '" +
                           kPeerKey + "' \"$(cat \"$d/age\")\"; exit 0;;\n"
                           "esac\nexit 0\n";
    const std::string wg_quick = "#!/bin/sh\n"
                                 "d='" + dir_ + "'\n"
                                 "echo \"$1\" >> \"$d/wg-quick.calls\"\n"
                                 "case \"$1\" in\n"
                                 "  up) ip tuntap add dev wg0 mode tun; touch \"$d/up\"; exit 0;;\n"
                                 "  down) ip link del wg0; rm -f \"$d/up\"; exit 0;;\n"
                                 "esac\n"
                                 "echo 'Usage: wg-quick [ up | down | save | strip ] [ CONFIG_FILE | INTERFACE ]' >&2\n"
                                 "exit 1\n";
    write(tools_ + "/wg", wg);
    write(tools_ + "/wg-quick", wg_quick);
    ::chmod((tools_ + "/wg").c_str(), 0755);
    ::chmod((tools_ + "/wg-quick").c_str(), 0755);
  }

  NetLab::Env env_list(const std::string& monitor_interval = "600") const {
    return {{"HOME", dir_},
            {"KESTREL_DATA_DIR", dir_ + "/data"},
            {"KESTREL_WG_DIR", dir_ + "/wg"},
            {"KESTREL_WG_PATH", tools_ + "/wg"},
            {"KESTREL_WG_QUICK_PATH", tools_ + "/wg-quick"},
            {"KESTREL_WG_RUN_DIR", dir_ + "/run"},
            {"KESTREL_LOGIN_RETRY_INTERVAL", "1"},
            {"KESTREL_CONN_MONITOR_INTERVAL", monitor_interval},
            {"KESTREL_LOG_LEVEL", "DEBUG"}};
  }

  // With `sigterm_ignored`, the runtime inherits SIGTERM as ignored (as a
  // program started from some shells and service managers does).
  pid_t start(const std::string& monitor_interval = "600", bool sigterm_ignored = false) {
    output_ = dir_ + "/run.out";
    std::vector<std::string> argv = {testing::kestrel_program(), "run", "-n", "office"};
    if (sigterm_ignored) {
      argv = {"sh", "-c", "trap '' TERM; exec \"$0\" \"$@\"", testing::kestrel_program(), "run", "-n", "office"};
    }
    return lab_->spawn(client_ns_, argv, env_list(monitor_interval), output_);
  }

  Record record() const { return files::parse_data_file(data_file_); }

  bool connected() {
    return testing::wait_until([&] { return text_or_empty(record(), "status") == "connected"; }, 30s);
  }

  // The actions of the wg-quick calls so far ("up", "down").
  std::vector<std::string> quick_calls() const {
    std::vector<std::string> out;
    for (auto& line : text::split(read_file(dir_ + "/wg-quick.calls"), "\n"))
      if (!line.empty()) out.push_back(line);
    return out;
  }
  size_t calls() const { return quick_calls().size(); }
  // The wg-quick downs after the first `from` calls.
  size_t downs_after(size_t from) const {
    auto calls = quick_calls();
    size_t n = 0;
    for (size_t i = from; i < calls.size(); ++i) n += calls[i] == "down";
    return n;
  }

  // The process's end within a bound far below the pauses and controller
  // delays of these tests.
  std::optional<int> ended(pid_t pid) { return lab_->wait_process(pid, 20s); }

  void expect_stopped_once(const std::string& signal_name) {
    const Record r = record();
    EXPECT_EQ(text_or_empty(r, "status"), "disconnected");
    EXPECT_FALSE(r.contains("pid"));
    EXPECT_FALSE(r.contains("runtime"));
    EXPECT_TRUE(r.contains("last_disconnect"));
    const std::string log = read_file(log_file_);
    EXPECT_EQ(occurrences(log, "Termination signal received (" + signal_name + "). Shutting down."), 1u) << log;
    EXPECT_EQ(occurrences(log, "Stopping connection office"), 1u) << log;
    EXPECT_EQ(occurrences(log, "Fatal exception"), 0u) << log;
  }

  size_t goodbyes() const {
    size_t n = 0;
    for (const Record& r : controller_->requests())
      n += r.value("method", "") == "PUT" && r.value("path", "") == "/api/wg-connection/100_64_0_2";
    return n;
  }
  size_t pings() const {
    size_t n = 0;
    for (const Record& r : controller_->requests()) n += r.value("path", "") == "/api/system/ping";
    return n;
  }

  std::unique_ptr<NetLab> lab_;
  std::string client_ns_;
  LabController* controller_ = nullptr;
  std::string dir_, tools_, data_file_, log_file_, output_;
  // Last, so that it goes first: its thread reads dir_ until it is joined.
  std::unique_ptr<testing::UapiStandIn> socket_;
};

TEST_F(RuntimeProcess, TerminationSignalDuringThePause) {
  struct Case {
    int signal_number;
    std::string name;
    bool sigterm_ignored;
  };
  for (const auto& [signal_number, name, sigterm_ignored] :
       {Case{SIGTERM, "SIGTERM", false}, Case{SIGINT, "SIGINT", false}, Case{SIGTERM, "SIGTERM", true}}) {
    SCOPED_TRACE(name + (sigterm_ignored ? " (inherited as ignored)" : ""));
    write(dir_ + "/wg-quick.calls", "");
    ::unlink((dir_ + "/up").c_str());
    write(log_file_, "");
    const size_t goodbyes_before = goodbyes();
    pid_t pid = start("600", sigterm_ignored);
    ASSERT_TRUE(connected()) << read_file(log_file_);
    const Record running = record();
    EXPECT_EQ(text_or_empty(running, "runtime"), "subprocess");
    EXPECT_EQ(text_or_empty(running, "pid"), std::to_string(pid));
    // Let it settle into the 600-second pause of an up connection.
    ASSERT_TRUE(testing::wait_until(
        [&] { return read_file(log_file_).find("Connection up on wg0") != std::string::npos; }, 30s));
    const size_t before = calls();

    ASSERT_EQ(::kill(pid, signal_number), 0);
    EXPECT_EQ(ended(pid), 0);

    expect_stopped_once(name);
    EXPECT_EQ(downs_after(before), 1u);
    // The stop's only: the first reset's teardown, with the tunnel not up
    // yet, says none.
    EXPECT_EQ(goodbyes() - goodbyes_before, 1u);
    EXPECT_FALSE(std::ifstream(dir_ + "/up").good());
  }
}

TEST_F(RuntimeProcess, TerminationSignalDuringASlowControllerCall) {
  pid_t pid = start("1");
  ASSERT_TRUE(connected()) << read_file(log_file_);
  // From now on the handshake is too old, so each cycle pings the
  // controller, which takes a minute to answer.
  controller_->call({{"cmd", "reply"}, {"method", "GET"}, {"path", "/api/system/ping"}, {"delay", 60}});
  const size_t pings_before = pings();
  write(dir_ + "/age", "5");  // minutes
  ASSERT_TRUE(testing::wait_until([&] { return pings() > pings_before; }, 30s));
  const size_t before = calls();

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(ended(pid), 0);

  expect_stopped_once("SIGTERM");
  EXPECT_EQ(downs_after(before), 1u);
  // The goodbye is made although the run's calls were being abandoned.
  EXPECT_EQ(goodbyes(), 1u);
}

TEST_F(RuntimeProcess, FatalErrorEndsWithStatusOne) {
  pid_t pid = start("1");
  ASSERT_TRUE(connected()) << read_file(log_file_);
  const size_t before = calls();
  // A handshake newer than the confirmed one makes the next cycle ask the
  // controller again, whose answer is an error.
  controller_->call({{"cmd", "reply"}, {"method", "GET"}, {"path", "/api/wg-connection/100_64_0_2"}, {"status", 500},
                     {"body", "internal trouble"}, {"content_type", "text/plain"}});
  write(dir_ + "/jump", "");
  EXPECT_EQ(ended(pid), 1);

  const Record r = record();
  EXPECT_EQ(text_or_empty(r, "status"), "disconnected");
  EXPECT_FALSE(r.contains("pid"));
  const std::string log = read_file(log_file_);
  EXPECT_EQ(occurrences(log, "Fatal exception for client: connect failure: internal trouble"), 1u) << log;
  EXPECT_EQ(occurrences(log, "Stopping connection office"), 1u) << log;
  EXPECT_EQ(downs_after(before), 1u);
  EXPECT_THAT(read_file(output_), HasSubstr("kestrel::ClientException: connect failure: internal trouble"));
}

TEST(RunAction, FailuresBeforeTheRuntimeStarts) {
  testing::TempDir dir;
  const std::string clientpack = dir.write("wg0.conf", "[Interface]\nPrivateKey = " + std::string(kPrivateKey) +
                                                           "\nAddress = 100.64.0.2/32\n[Peer]\nPublicKey = " +
                                                           kPeerKey + "\nAllowedIPs = 10.0.0.0/8\nEndpoint = "
                                                           "192.0.2.1:51820\n");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", dir.path()},
      {"KESTREL_DATA_DIR", dir.file("data")},
      {"KESTREL_WG_DIR", dir.file("wg")},
      {"KESTREL_WG_PATH", dir.file("absent/wg")},
      {"KESTREL_WG_QUICK_PATH", dir.file("absent/wg-quick")}};
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"run"}, "name or clientpack are required to run connection"},
      {{"run", "-n", "nosuch"}, "connection name=nosuch does not exist"},
      {{"run", "-c", clientpack}, "wireguard installation invalid: wg: Invalid wireguard path: " +
                                      dir.file("absent/wg") + ".wg-quick: wg-quick call failed. Path=" +
                                      dir.file("absent/wg-quick") + ". Stderr="},
      // A record its user may write names files root would then use: they
      // are left alone (with a warning) and the connection's own are used.
      {{"run", "-n", "badconf"}, "wireguard installation invalid: wg: Invalid wireguard path: "},
      {{"run", "-n", "badlog"}, "wireguard installation invalid: wg: Invalid wireguard path: "},
  };
  dir.write("data/connection.badconf", "name:badconf\nconf:" + clientpack + "\n");
  dir.write("data/connection.badlog", "name:badlog\nlog_file:" + dir.file("passwd") + "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(text::join(c.args, " "));
    std::vector<std::string> argv = {testing::kestrel_program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testing::run_program(argv, env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Exception: " + c.message));
    if (c.args.size() == 3 && c.args[2] == "badconf") {
      EXPECT_THAT(r.err, HasSubstr("Connection badconf: ignoring its conf " + clientpack +
                                   ", which is not the connection's own; using " + dir.file("wg/wg0.conf")));
    }
    if (c.args.size() == 3 && c.args[2] == "badlog") {
      EXPECT_THAT(r.err, HasSubstr("Connection badlog: ignoring its log_file " + dir.file("passwd")));
      EXPECT_TRUE(std::ifstream(dir.file("data/logs/connection.badlog.log")).good()) << "its own log is used";
    }
  }
  EXPECT_FALSE(std::ifstream(dir.file("passwd")).good()) << "no log written outside";
  // Nothing was recorded for the clientpack's connection.
  EXPECT_FALSE(std::ifstream(dir.file("data/connection.wg0")).good());
}

}  // namespace
}  // namespace kestrel::runtime
