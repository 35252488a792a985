// What the command line promises its users, checked on real runtimes in the
// lab (fixture in kestrel_lab.h): a runtime started by hand in any spelling
// of `run` is recognised; `stop` prints its result alone when the log file
// cannot be opened; `start all` watches its connections at once;
// `start -p wait` runs out with the reason.

#include <unistd.h>

#include "e2e/kestrel_lab.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;


class CommandLine : public KestrelEndToEnd {
 protected:
  std::string controller_clientpack() {
    t_.controllers[0].controller->call({{"cmd", "login"}, {"mode", "token"}, {"api_token", kE2eToken}});
    return write_clientpack(t_.client_config(0, {"#ControllerVIP = " + t_.controller_overlay_ip,
                                                 std::string("#Secret = ") + kE2eToken, "#APItimeout = 3s",
                                                 "#HandshakeTimeout = 150s"}));
  }

  // A controller connection whose controller is never reached: its runtime
  // keeps trying and logs why.
  std::string unreachable_controller_clientpack() {
    return write_clientpack(text::replace_all(
        t_.client_config(0, {"#ControllerVIP = " + t_.controller_overlay_ip, std::string("#Secret = ") + kE2eToken,
                             "#APItimeout = 2s"}),
        t_.endpoint(0), "198.18.0.99:" + std::to_string(t_.wg_port)));
  }

  // A plain WireGuard connection whose peer never answers: its runtime
  // keeps trying and never reaches "connected". Each has an interface and
  // networks of its own.
  std::string silent_clientpack(int n) {
    const WgKeys keys = make_wg_keys();
    const WgKeys peer = make_wg_keys();
    const std::string interface = lab_->unique_name("ks");
    const std::string i = std::to_string(n);
    return write_clientpack("[Interface]\nPrivateKey = " + keys.private_key + "\nAddress = 10.201." + i +
                                ".2/32\n\n[Peer]\nPublicKey = " + peer.public_key + "\nAllowedIPs = 10.200." + i +
                                ".0/24\nEndpoint = 198.18.0.99:51820\n",
                            interface);
  }

  // kestrel in the place, started in the background with arguments of the
  // test's choosing (a runtime started by hand); its pid is kestrel's own.
  pid_t spawn_kestrel(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"nsenter", "--target", std::to_string(place_.holder), "--mount", "--net", "--",
                                     "/tmp/kestrel/bin/kestrel"};
    argv.insert(argv.end(), args.begin(), args.end());
    return lab_->spawn("", argv, env_, lab_->dir() + "/hand-started.log");
  }

  // The time a command takes, in seconds.
  double timed(const std::vector<std::string>& args, RunResult* result = nullptr) {
    const auto begin = std::chrono::steady_clock::now();
    RunResult r = kestrel(args, 120s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (result) *result = r;
    return seconds;
  }
};

// show leaves a runtime started by hand alone, and stop stops it, however
// `run` was spelt.
TEST_F(CommandLine, ARuntimeStartedByHandIsRecognisedInEverySpelling) {
  const std::string clientpack = controller_clientpack();
  ASSERT_EQ(kestrel({"save", "-cp", clientpack, "-n", "office"}).status, 0);
  const HostState before = host_state();
  for (const std::vector<std::string>& run : std::vector<std::vector<std::string>>{
           {"run", "-n", "office"}, {"run", "--name=office"}, {"--log-level", "DEBUG", "run", "-noffice"}}) {
    SCOPED_TRACE(text::join(run, " "));
    started_.push_back("office");
    const pid_t pid = spawn_kestrel(run);
    ASSERT_TRUE(wait_for_status("office", "connected", 60s)) << data("office").dump();
    EXPECT_EQ(data("office").value("pid", ""), std::to_string(pid));

    RunResult shown = kestrel({"show", "office"});
    ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
    Record record = json(shown);
    EXPECT_EQ(record["status"], "connected") << shown.out;
    EXPECT_FALSE(record.contains("message")) << shown.out;
    EXPECT_TRUE(lab_->running(pid)) << "show ended the runtime";
    EXPECT_TRUE(interface_exists()) << "show took the interface down";
    expect_traffic_through_tunnel();

    expect_stopped("office", before);
    EXPECT_TRUE(lab_->wait_process(pid, 10s).has_value()) << "stop left the runtime running";
  }
}

// With a log file that cannot be opened, stop's standard output still holds
// its result alone (stop | jq); the reason goes to standard error.
TEST_F(CommandLine, StopPrintsItsResultAloneWhenTheLogFileCannotBeOpened) {
  start({"start", "-cp", controller_clientpack(), "-n", "office"}, "office");
  const std::string log = "kestrel/data/logs/connection.office.log";
  fs::rename(lab_->tmp_path(place_, log), lab_->tmp_path(place_, log + ".kept"));
  fs::create_directories(lab_->tmp_path(place_, log));
  // The default level: no --log-level, no KESTREL_LOG_LEVEL.
  NetLab::Env env;
  for (const auto& [key, value] : env_) {
    if (key != "KESTREL_LOG_LEVEL") env.emplace_back(key, value);
  }
  RunResult r = lab_->run(place_, {"/tmp/kestrel/bin/kestrel", "stop", "-n", "office"}, env, 60s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Record stopped;
  ASSERT_NO_THROW(stopped = Record::parse(r.out)) << "standard output is not the result alone:\n" << r.out;
  EXPECT_EQ(stopped["action"], "stopped");
  EXPECT_EQ(stopped["status"], "disconnected");
  EXPECT_THAT(r.err, HasSubstr("Cannot open the log file of connection office"));
  EXPECT_FALSE(interface_exists());
}

// The start checks of `start all` run at once: several connections take
// about as long as one (here each is watched its whole 4.5 seconds, as none
// comes up; one after the other they would take that many times longer).
TEST_F(CommandLine, StartAllWatchesItsConnectionsAtOnce) {
  const int count = 4;
  for (int n = 0; n < count; ++n) {
    const std::string name = "s" + std::to_string(n);
    ASSERT_EQ(kestrel({"save", "-cp", silent_clientpack(n), "-n", name, "-t", "wg-native"}).status, 0);
    started_.push_back(name);
  }
  RunResult one;
  const double single = timed({"start", "-n", "s0"}, &one);
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  ASSERT_EQ(kestrel({"stop", "-n", "s0"}).status, 0);
  ASSERT_TRUE(wait_for_status("s0", "disconnected", 30s));

  RunResult all;
  const double together = timed({"start", "all"}, &all);
  ASSERT_EQ(all.status, 0) << all.out << all.err;
  Record results = json(all);
  ASSERT_TRUE(results.is_array()) << all.out;
  EXPECT_EQ(results.size(), static_cast<size_t>(count)) << all.out;
  for (const auto& result : results) EXPECT_TRUE(result.contains("pid")) << result.dump();
  RecordProperty("one_start_seconds", std::to_string(single));
  RecordProperty("start_all_seconds", std::to_string(together));
  EXPECT_LT(together, 2.5 * single) << "start all took " << together << " s, one start " << single << " s";
  RunResult stopped = kestrel({"stop", "all"});
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
}

// start -p wait=N gives up after N seconds (not 4.5 s of start checks and
// then N) and says why and how to stop what goes on trying.
TEST_F(CommandLine, StartWaitRunsOutWithTheReasonAndHowToStop) {
  ASSERT_EQ(kestrel({"save", "-cp", unreachable_controller_clientpack(), "-n", "silent"}).status, 0);
  started_.push_back("silent");
  RunResult r;
  const double seconds = timed({"start", "-n", "silent", "-p", "wait=2"}, &r);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Exception: Connection silent is not connected after 2 seconds (status "));
  EXPECT_THAT(r.out, HasSubstr(" in its log: "));
  EXPECT_THAT(r.out, HasSubstr("The runtime keeps trying in the background; to stop it: kestrel stop -n silent."));
  RecordProperty("wait_seconds", std::to_string(seconds));
  RecordProperty("wait_message", r.out);
  EXPECT_GE(seconds, 2.0);
  EXPECT_TRUE(data("silent").contains("pid")) << "the runtime goes on";
}

}  // namespace
}  // namespace kestrel::testing
