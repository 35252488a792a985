// kestrel run as a user runs it, inside the client namespace of the lab:
// start, show, list, stop and delete of real connections to the stand-in
// controller over userspace WireGuard, with the runtime in the background.
//
// Every kestrel command of a test runs in one private /tmp inside the
// client namespace (NetLab::add_private_tmp): the runtime that `start`
// spawns inherits it, so the DNS registry and snapshot of a test are its
// own. The data directory and the clientpacks live there too, and vanish
// with the lab.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "files/record.h"
#include "files/state_file.h"
#include "files/text.h"
#include "support/netlab.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "e2e-api-token";

// What a test looks at before and after: the client's routes, rules and
// /etc files.
struct HostState {
  std::string routes;
  std::string rules;
  std::string hosts;
  std::string resolv_conf;
};

class KestrelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netlab_unavailable_reason({"ping", "wg-quick", "nsenter"}); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<NetLab>();
    LabTopologyOptions options;
    options.start_controllers = true;
    t_ = build_lab_topology(*lab_, options);
    place_ = lab_->add_private_tmp(t_.client_ns);
    fs::create_directories(lab_->tmp_path(place_, "kestrel/data"));
    // The program is run from inside the place, whose /tmp hides the
    // host's (where a build may live): a copy of it is put there.
    fs::create_directories(lab_->tmp_path(place_, "kestrel/bin"));
    fs::copy_file(KESTREL_BIN, lab_->tmp_path(place_, "kestrel/bin/kestrel"));
    // Userspace WireGuard interfaces are reached through global sockets:
    // the name is unique to this test program.
    interface_ = lab_->unique_name("kc");
    env_ = {
        {"HOME", "/tmp/kestrel"},
        {"KESTREL_DATA_DIR", "/tmp/kestrel/data"},
        {"KESTREL_WG_DIR", "local"},
        {"KESTREL_ALLOW_CUSTOM_INTERFACE", "True"},
        {"KESTREL_LOG_LEVEL", "DEBUG"},
        {"KESTREL_CONN_MONITOR_INTERVAL", "2"},
        {"KESTREL_LOGIN_RETRY_INTERVAL", "1"},
        // wg-quick starts wireguard-go where no kernel module is.
        {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"},
    };
  }

  void TearDown() override {
    if (!lab_) return;
    // A runtime still recorded is stopped the way a user would, so that its
    // stop sequence runs before the lab removes what is left.
    for (const auto& name : started_) {
      Record record = data(name);
      if (record.is_object() && record.contains("pid")) kestrel({"stop", "-n", name});
    }
    if (HasFailure()) {
      for (const auto& name : started_) {
        std::ifstream log(lab_->tmp_path(place_, "kestrel/data/logs/connection." + name + ".log"));
        std::string line;
        int n = 0;
        std::cerr << "--- log of " << name << "\n";
        while (std::getline(log, line) && n++ < 400) std::cerr << line << "\n";
      }
    }
    lab_->cleanup();
    EXPECT_TRUE(lab_->cleanup_problems().empty());
  }

  // build/kestrel in the client's place, with the test's settings. The
  // runtime logs at debug level into its log file; the command's own
  // console log (on standard output, with the JSON) only shows errors.
  RunResult kestrel(const std::vector<std::string>& args, std::chrono::milliseconds limit = 60s) {
    std::vector<std::string> argv = {"/tmp/kestrel/bin/kestrel", "--log-level", "ERROR"};
    argv.insert(argv.end(), args.begin(), args.end());
    return lab_->run(place_, argv, env_, limit);
  }

  static Record json(const RunResult& r) {
    try {
      return Record::parse(r.out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "not JSON (status " << r.status << "): " << r.out << r.err;
      return Record();
    }
  }

  // The connection's data file, read from outside the place (null when
  // there is none).
  Record data(const std::string& name) {
    return files::parse_data_file(lab_->tmp_path(place_, "kestrel/data/connection." + name));
  }

  bool wait_for_status(const std::string& name, const std::string& status, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          Record r = data(name);
          return r.is_object() && r.value("status", "") == status;
        },
        limit, 100ms);
  }

  std::string write_clientpack(const std::string& content) {
    const std::string name = interface_ + ".conf";
    std::ofstream(lab_->tmp_path(place_, "kestrel/" + name)) << content;
    return "/tmp/kestrel/" + name;
  }

  HostState host_state() {
    HostState s;
    // Every IPv4 table, and the main IPv6 table (the local one gains the
    // link-local addresses by itself once they are verified).
    s.routes = lab_->ip_output(t_.client_ns, {"-4", "route", "show", "table", "all"}) +
               lab_->ip_output(t_.client_ns, {"-6", "route", "show", "table", "main"});
    s.rules = lab_->ip_output(t_.client_ns, {"rule", "show"});
    s.hosts = lab_->read_etc_file(t_.client_ns, "hosts");
    s.resolv_conf = lab_->read_etc_file(t_.client_ns, "resolv.conf");
    return s;
  }

  bool interface_exists() {
    auto links = lab_->links(t_.client_ns);
    return std::find(links.begin(), links.end(), interface_) != links.end();
  }

  bool ping(const std::string& address) {
    return lab_->run(t_.client_ns, {"ping", "-c", "1", "-W", "1", address}).status == 0;
  }

  // start: "connecting" with the runtime's pid, which then records itself
  // and reaches "connected".
  Record start(const std::vector<std::string>& args, const std::string& name) {
    started_.push_back(name);
    RunResult r = kestrel(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Record started = json(r);
    EXPECT_EQ(started.value("status", ""), "connecting") << r.out;
    EXPECT_EQ(started.value("name", ""), name);
    EXPECT_TRUE(started.contains("pid") && started["pid"].is_number_integer()) << r.out;
    EXPECT_TRUE(wait_for_status(name, "connected", 60s)) << "never connected: " << data(name).dump();
    Record record = data(name);
    EXPECT_EQ(record.value("runtime", ""), "subprocess");
    if (started.contains("pid")) {
      EXPECT_EQ(record.value("pid", ""), std::to_string(started["pid"].get<long>())) << "the runtime records itself";
    }
    return started;
  }

  // show: the record with the interface's details and a handshake.
  void expect_shown_up(const std::string& name) {
    RunResult r = kestrel({"show", name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Record shown = json(r);
    EXPECT_EQ(shown["status"], "connected");
    EXPECT_EQ(shown["interface"], interface_);
    EXPECT_FALSE(shown.contains("message")) << r.out;
    ASSERT_TRUE(shown.contains("interface_details")) << r.out;
    const Record& details = shown["interface_details"];
    EXPECT_EQ(details.value("interface", ""), interface_) << r.out;
    ASSERT_TRUE(details.contains("peers") && details["peers"].contains(t_.controller_keys.public_key)) << r.out;
    const Record& peer = details["peers"][t_.controller_keys.public_key];
    EXPECT_EQ(peer.value("endpoint", ""), t_.controllers[0].endpoint_ip);
    EXPECT_TRUE(peer.contains("latest_handshake")) << r.out;
  }

  // Traffic to the controller's overlay address goes through the tunnel.
  void expect_traffic_through_tunnel() {
    EXPECT_TRUE(wait_until([&] { return ping(t_.controller_overlay_ip); }, 10s, 200ms));
    EXPECT_THAT(lab_->ip_output(t_.client_ns, {"route", "get", t_.controller_overlay_ip}),
                HasSubstr("dev " + interface_));
    EXPECT_GT(lab_->latest_handshake(t_.controllers[0].wg.name, t_.client_keys.public_key), 0)
        << "the controller saw the client's handshake";
  }

  // stop: the runtime is gone and the host is as it was.
  void expect_stopped(const std::string& name, const HostState& before) {
    const std::string pid = data(name).value("pid", "");
    RunResult r = kestrel({"stop", "-n", name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Record stopped = json(r);
    EXPECT_EQ(stopped["action"], "stopped");
    EXPECT_EQ(stopped["status"], "disconnected");
    EXPECT_FALSE(stopped.contains("pid"));
    EXPECT_FALSE(interface_exists()) << "interface " << interface_ << " left";
    HostState after = host_state();
    EXPECT_EQ(after.routes, before.routes) << "routes left";
    EXPECT_EQ(after.rules, before.rules);
    EXPECT_EQ(after.hosts, before.hosts) << "hosts entry left";
    EXPECT_EQ(after.resolv_conf, before.resolv_conf);
    Record record = data(name);
    EXPECT_EQ(record.value("status", ""), "disconnected");
    EXPECT_TRUE(record.contains("last_disconnect"));
    EXPECT_FALSE(record.contains("pid"));
    EXPECT_FALSE(record.contains("runtime"));
    if (!pid.empty()) {
      EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + pid) || zombie(pid); }, 5s))
          << "runtime " << pid << " still runs";
    }
    EXPECT_FALSE(ping(t_.controller_overlay_ip));
  }

  static bool zombie(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
  }

  void expect_listed(const std::vector<std::string>& names) {
    RunResult r = kestrel({"list"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (names.empty()) {
      EXPECT_EQ(r.out, "") << "an empty list prints nothing";
      return;
    }
    Record listed = json(r);
    ASSERT_TRUE(listed.is_array()) << r.out;
    std::vector<std::string> got;
    for (const auto& rec : listed) got.push_back(rec.value("name", ""));
    EXPECT_EQ(got, names);
  }

  void expect_deleted(const std::string& name) {
    RunResult r = kestrel({"delete", "-n", name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(json(r).value("name", ""), name);
    EXPECT_TRUE(data(name).is_null());
    EXPECT_FALSE(fs::exists(lab_->tmp_path(place_, "kestrel/data/confs/wg/" + interface_ + ".conf")));
  }

  std::unique_ptr<NetLab> lab_;
  LabTopology t_;
  NetLab::PrivateTmp place_;
  std::string interface_;
  NetLab::Env env_;
  std::vector<std::string> started_;
};

TEST_F(KestrelEndToEnd, TokenLoginWithControllerVip) {
  LabController& controller = *t_.controllers[0].controller;
  controller.call({{"cmd", "login"}, {"mode", "token"}, {"api_token", kToken}});
  const std::string clientpack =
      write_clientpack(t_.client_config(0, {"#ControllerVIP = " + t_.controller_overlay_ip, std::string("#Secret = ") + kToken,
                                            "#APItimeout = 3s", "#HandshakeTimeout = 150s", "DNS = 100.64.0.53"}));
  const HostState before = host_state();

  start({"start", "-cp", clientpack, "-n", "office"}, "office");
  expect_shown_up("office");
  EXPECT_THAT(lab_->read_etc_file(t_.client_ns, "resolv.conf"), HasSubstr("100.64.0.53"))
      << "the tunnel's DNS server is in use";
  expect_traffic_through_tunnel();
  expect_listed({"office"});

  bool asked = false;
  for (const auto& request : controller.requests()) {
    if (request["path"] == "/api/wg-connection/100_64_0_2" && request["method"] == "GET") {
      asked = true;
      EXPECT_EQ(request["headers"].value("api-token", ""), kToken);
      EXPECT_EQ(request["remote_addr"], t_.client_overlay_ip) << "asked through the tunnel";
    }
  }
  EXPECT_TRUE(asked) << "the controller was never asked";

  expect_stopped("office", before);
  bool told = false;
  for (const auto& request : controller.requests()) {
    told = told || (request["path"] == "/api/wg-connection/100_64_0_2" && request["method"] == "PUT");
  }
  EXPECT_TRUE(told) << "the controller was not told about the stop";
  expect_deleted("office");
  expect_listed({});
}

TEST_F(KestrelEndToEnd, TokenLoginWithoutControllerVipUsesTheEndpoint) {
  // The controller's API on its public endpoint address as well.
  const LabSite& site = t_.controllers[0];
  LabController& public_api = lab_->start_controller(site.ns, site.endpoint_ip, 8000);
  public_api.call({{"cmd", "login"}, {"mode", "token"}, {"api_token", kToken}});
  const std::string clientpack = write_clientpack(
      t_.client_config(0, {std::string("#Secret = ") + kToken, "#APItimeout = 3s", "#HandshakeTimeout = 150s"}));
  const HostState before = host_state();

  start({"start", "-cp", clientpack, "-n", "novip"}, "novip");
  expect_shown_up("novip");
  expect_traffic_through_tunnel();

  bool asked = false;
  for (const auto& request : public_api.requests()) {
    if (request["path"] == "/api/wg-connection/100_64_0_2" && request["method"] == "GET") {
      asked = true;
      EXPECT_EQ(request["headers"].value("api-token", ""), kToken);
    }
  }
  EXPECT_TRUE(asked) << "the controller was not asked on its endpoint";
  // The controller endpoint is routed through the local gateway while the
  // connection runs.
  EXPECT_THAT(lab_->ip_output(t_.client_ns, {"route", "get", site.endpoint_ip}), Not(HasSubstr(interface_)));

  expect_stopped("novip", before);
  expect_deleted("novip");
}

TEST_F(KestrelEndToEnd, NativeConnection) {
  const std::string clientpack = write_clientpack(t_.client_config(0));
  const HostState before = host_state();

  start({"start", "-cp", clientpack, "-n", "native", "--type", "wg-native"}, "native");
  EXPECT_EQ(data("native").value("type", ""), "wg-native");
  expect_shown_up("native");
  expect_traffic_through_tunnel();
  expect_listed({"native"});
  EXPECT_TRUE(t_.controllers[0].controller->requests().empty()) << "a native connection never calls the controller";

  expect_stopped("native", before);
  expect_deleted("native");
}

TEST_F(KestrelEndToEnd, AThreadRuntimeOfTheCommandEndsWithTheCommand) {
  const std::string clientpack = write_clientpack(t_.client_config(0));
  const HostState before = host_state();
  started_.push_back("inproc");
  RunResult r = kestrel({"start", "-cp", clientpack, "-n", "inproc", "--type", "wg-native", "-p", "thread=true"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Record started = json(r);
  EXPECT_EQ(started.value("status", ""), "connecting");
  ASSERT_TRUE(started.contains("thread") && started["thread"].is_number_integer()) << r.out;
  EXPECT_EQ(started.value("runtime", ""), "thread") << "recorded by the runtime while the command ran";
  EXPECT_EQ(started.value("pid", ""), std::to_string(started["thread"].get<long>()));

  // The command has returned: its thread was stopped and ran its stop
  // sequence.
  Record record = data("inproc");
  EXPECT_EQ(record.value("status", ""), "disconnected");
  EXPECT_FALSE(record.contains("pid"));
  EXPECT_FALSE(interface_exists());
  EXPECT_EQ(host_state().routes, before.routes);
}

}  // namespace
}  // namespace kestrel::testing
