// Connections that come and go: two at once sharing the host's DNS, a
// runtime killed with SIGKILL and cleaned up by `show` and `stop`, and
// repeated start/stop rounds that must leave nothing behind.

#include <filesystem>
#include <fstream>

#include "e2e/kestrel_lab.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRegistry = "active_tunnels_linux.json";
constexpr const char* kSnapshot = "dns_snapshot_linux.json";
// A resolver file with more than nameserver lines, to be restored byte for
// byte (no line break after the last line).
constexpr const char* kLifecycleResolvConf =
    "# written by the lab\nsearch lab.test corp.test\nnameserver 127.0.0.1\noptions ndots:2 timeout:1\nnameserver "
    "127.0.0.2";

class Lifecycle : public KestrelEndToEnd {
 protected:
  void SetUp() override {
    KestrelEndToEnd::SetUp();
    if (IsSkipped()) return;
    lab_->write_etc_file(t_.client_ns, "resolv.conf", kLifecycleResolvConf);
    for (const auto& site : t_.controllers) site.controller->call({{"cmd", "login"}, {"api_token", kE2eToken}});
  }

  std::string office_clientpack(const std::string& interface = "") {
    return write_clientpack(
        t_.client_config(0, {"#ControllerVIP = " + t_.controller_overlay_ip, std::string("#Secret = ") + kE2eToken,
                             "#APItimeout = 3s", "#HandshakeTimeout = 150s", "DNS = 100.64.0.53",
                             "#LocalRoutes = 198.51.100.0/24"}),
        interface);
  }

  std::string wg_socket(const std::string& interface) { return "/var/run/wireguard/" + interface + ".sock"; }

  // "connected" is written as the tunnel is found up; the local route, the
  // controller endpoint's route and the DNS server may follow a moment
  // later. Waits for all three (true when they came).
  bool wait_for_host_changes() {
    return wait_until(
        [&] {
          const std::string now = routes();
          return now.find("198.51.100.0/24 via " + t_.router_ips[0]) != std::string::npos &&
                 now.find(t_.controllers[0].endpoint_ip + " via " + t_.router_ips[0]) != std::string::npos &&
                 lab_->read_etc_file(t_.client_ns, "resolv.conf").find("nameserver 100.64.0.53") != std::string::npos;
        },
        30s, 100ms);
  }

  // After a stop: nothing of the connection is left on the host.
  void expect_nothing_left(const HostState& before, const std::string& interface, const std::string& when) {
    SCOPED_TRACE(when);
    expect_host_state(before, when);
    EXPECT_FALSE(std::filesystem::exists(wg_socket(interface))) << "WireGuard socket left";
    EXPECT_TRUE(wait_until([&] { return client_processes().empty(); }, 5s))
        << "processes left in the client namespace: " << ::testing::PrintToString(client_processes());
    EXPECT_FALSE(place_file_exists(kSnapshot)) << "DNS snapshot left";
    if (place_file_exists(kRegistry)) {
      EXPECT_EQ(place_file(kRegistry), "[]") << "DNS registry entries left";
    }
  }
};

class TwoSites : public Lifecycle {
 protected:
  LabTopologyOptions topology() const override {
    LabTopologyOptions options = Lifecycle::topology();
    options.controllers = 2;
    return options;
  }

  // A second overlay behind the second controller: its own client key,
  // addresses and controller API; returns its clientpack.
  std::string second_site(const std::string& interface2) {
    const LabSite& second = t_.controllers[1];
    const WgKeys client2 = make_wg_keys();
    lab_->ip(second.ns, {"address", "add", "100.65.0.1/24", "dev", second.wg.name});
    lab_->set_wireguard_peer(second.wg, {client2.public_key, {"100.65.0.2/32"}, "", "", 0});
    LabController& api2 = lab_->start_controller(second.ns, "100.65.0.1", 8000);
    api2.call({{"cmd", "login"}, {"api_token", kE2eToken}});
    return write_clientpack("[Interface]\nPrivateKey = " + client2.private_key +
                                "\nAddress = 100.65.0.2/32\n#ControllerVIP = 100.65.0.1\n#Secret = " + kE2eToken +
                                "\n#APItimeout = 3s\n#HandshakeTimeout = 150s\nDNS = 100.65.0.53\n\n[Peer]\n"
                                "PublicKey = " +
                                t_.controller_keys.public_key + "\nAllowedIPs = 100.65.0.0/24\nEndpoint = " +
                                t_.endpoint(1) + "\nPersistentKeepalive = 1\n",
                            interface2);
  }
};

TEST_F(TwoSites, TwoConnectionsShareOneDnsSnapshotAndTheLastDownRestoresResolvConf) {
  const std::string interface2 = lab_->unique_name("kd");
  const std::string lab_clientpack = second_site(interface2);
  const HostState before = host_state();

  start({"start", "-cp", office_clientpack(), "-n", "office"}, "office");
  EXPECT_THAT(lab_->read_etc_file(t_.client_ns, "resolv.conf"), HasSubstr("nameserver 100.64.0.53"));
  EXPECT_EQ(place_file(kRegistry), "[\"" + interface_ + "\"]");
  const std::string snapshot = place_file(kSnapshot);
  ASSERT_FALSE(snapshot.empty()) << "the first connection takes the snapshot";
  EXPECT_EQ(Record::parse(snapshot).value("resolv_conf", ""), kLifecycleResolvConf);

  start({"start", "-cp", lab_clientpack, "-n", "lab"}, "lab");
  expect_shown_up("lab", interface2, 1);
  EXPECT_TRUE(wait_until([&] { return ping("100.65.0.1"); }, 10s, 200ms)) << "no traffic through the second tunnel";
  // Without resolvectl each tunnel has its own block in resolv.conf, the
  // earlier tunnel's first.
  const std::string both = lab_->read_etc_file(t_.client_ns, "resolv.conf");
  EXPECT_THAT(both, HasSubstr("nameserver 100.64.0.53\n# End of kestrel's lines for " + interface_ +
                              "\n# Managed by kestrel for " + interface2 +
                              " (split DNS: 100.65.0.53)\nnameserver 100.65.0.53\n# End of kestrel's lines for " +
                              interface2 + "\n"));
  EXPECT_THAT(both, HasSubstr("nameserver 127.0.0.1")) << "split DNS keeps the host's servers";
  EXPECT_EQ(place_file(kRegistry), "[\"" + interface_ + "\", \"" + interface2 + "\"]");
  EXPECT_EQ(place_file(kSnapshot), snapshot) << "one snapshot, taken by the first";

  // The first down: the second's DNS stays, the snapshot too.
  RunResult r = kestrel({"stop", "-n", "office"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(interface_exists(interface_));
  EXPECT_THAT(lab_->read_etc_file(t_.client_ns, "resolv.conf"), HasSubstr("nameserver 100.65.0.53"));
  EXPECT_THAT(lab_->read_etc_file(t_.client_ns, "resolv.conf"), Not(HasSubstr("100.64.0.53")));
  EXPECT_EQ(place_file(kRegistry), "[\"" + interface2 + "\"]");
  EXPECT_EQ(place_file(kSnapshot), snapshot);
  EXPECT_EQ(data("lab").value("status", ""), "connected");
  EXPECT_TRUE(ping("100.65.0.1")) << "the second tunnel went down with the first";

  // The last down: resolv.conf as it was, byte for byte.
  r = kestrel({"stop", "-n", "lab"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lab_->read_etc_file(t_.client_ns, "resolv.conf"), kLifecycleResolvConf);
  EXPECT_FALSE(place_file_exists(kSnapshot));
  EXPECT_EQ(place_file(kRegistry), "[]");
  expect_host_state(before, "after both stopped");
  EXPECT_TRUE(client_processes().empty());
}

// The later tunnel stops first: only its servers leave resolv.conf, the
// first tunnel's stay (before, the later one owned the whole file and left
// its dead server behind).
TEST_F(TwoSites, TheLaterConnectionStopsFirstAndTheFirstOnesDnsServersStay) {
  const std::string interface2 = lab_->unique_name("kd");
  const std::string lab_clientpack = second_site(interface2);
  const HostState before = host_state();
  start({"start", "-cp", office_clientpack(), "-n", "office"}, "office");
  const std::string office_only = lab_->read_etc_file(t_.client_ns, "resolv.conf");
  start({"start", "-cp", lab_clientpack, "-n", "lab"}, "lab");
  EXPECT_THAT(lab_->read_etc_file(t_.client_ns, "resolv.conf"), HasSubstr("nameserver 100.65.0.53"));

  RunResult r = kestrel({"stop", "-n", "lab"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lab_->read_etc_file(t_.client_ns, "resolv.conf"), office_only);
  EXPECT_EQ(place_file(kRegistry), "[\"" + interface_ + "\"]");
  EXPECT_TRUE(ping(t_.controller_overlay_ip)) << "the first tunnel went down with the second";

  r = kestrel({"stop", "-n", "office"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lab_->read_etc_file(t_.client_ns, "resolv.conf"), kLifecycleResolvConf);
  expect_host_state(before, "after both stopped");
}

// A runtime killed with SIGKILL runs no stop sequence: what it put on the
// host (the tunnel, the local route, the controller endpoint route, the DNS
// server) stays until the user acts. `show` finds it dead and undoes what it
// left; `stop` afterwards (or instead) leaves nothing behind.
TEST_F(Lifecycle, AKilledRuntimeIsReportedDisconnectedByShowThenStopLeavesNothing) {
  const HostState before = host_state();
  start({"start", "-cp", office_clientpack(), "-n", "office"}, "office");
  const std::string pid = data("office").value("pid", "");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return process_gone(pid); }, 5s));

  // At info level: the correction's clientpack validation writes to the
  // connection's log, and standard output is the JSON alone.
  RunResult r = lab_->run(place_, {"/tmp/kestrel/bin/kestrel", "--log-level", "INFO", "show", "office"}, env_, 60s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("level="))) << "log lines on standard output";
  Record shown = json(r);
  EXPECT_EQ(shown.value("status", ""), "disconnected");
  EXPECT_EQ(shown.value("message", ""), "Status connected/connecting but client is not running");
  EXPECT_FALSE(shown.contains("pid"));
  EXPECT_FALSE(interface_exists()) << "show brings down the interface of a dead runtime";
  Record record = data("office");
  EXPECT_EQ(record.value("status", ""), "disconnected");
  EXPECT_FALSE(record.contains("pid"));
  EXPECT_FALSE(record.contains("runtime"));

  r = kestrel({"stop", "-n", "office"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json(r).value("status", ""), "disconnected");
  expect_nothing_left(before, interface_, "after show and stop");
}

TEST_F(Lifecycle, StopRemovesWhatAKilledRuntimeLeft) {
  const HostState before = host_state();
  start({"start", "-cp", office_clientpack(), "-n", "office"}, "office");
  EXPECT_TRUE(wait_for_host_changes()) << routes();
  const std::string up_routes = routes();
  EXPECT_THAT(up_routes, HasSubstr("198.51.100.0/24 via " + t_.router_ips[0]));
  EXPECT_THAT(up_routes, HasSubstr(t_.controllers[0].endpoint_ip + " via " + t_.router_ips[0]));
  EXPECT_THAT(lab_->read_etc_file(t_.client_ns, "resolv.conf"), HasSubstr("nameserver 100.64.0.53"));

  const std::string pid = data("office").value("pid", "");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return process_gone(pid); }, 5s));
  // Nothing was undone by the dead runtime.
  EXPECT_TRUE(interface_exists());
  EXPECT_EQ(routes(), up_routes);
  EXPECT_THAT(lab_->read_etc_file(t_.client_ns, "resolv.conf"), HasSubstr("100.64.0.53"));

  RunResult r = kestrel({"stop", "-n", "office"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json(r).value("status", ""), "disconnected");
  expect_nothing_left(before, interface_, "after stop");
}

// The interface goes before the stop (brought down by hand while the
// runtime is held, so that it brings nothing up again): the local route, the
// controller endpoint route and the DNS server outlive it, and the stop
// removes them all the same. Its standard output is its JSON alone.
TEST_F(Lifecycle, StopAfterTheInterfaceWentDownLeavesNothing) {
  const HostState before = host_state();
  start({"start", "-cp", office_clientpack(), "-n", "office"}, "office");
  // Held once its host changes are made.
  EXPECT_TRUE(wait_for_host_changes()) << routes();
  const std::string pid = data("office").value("pid", "");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(std::stoi(pid), SIGSTOP), 0);

  RunResult r = kestrel({"interface-down", "office"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_FALSE(interface_exists());
  EXPECT_THAT(routes(), HasSubstr("198.51.100.0/24 via " + t_.router_ips[0]));
  EXPECT_THAT(lab_->read_etc_file(t_.client_ns, "resolv.conf"), HasSubstr("100.64.0.53"));

  r = lab_->run(place_, {"/tmp/kestrel/bin/kestrel", "--log-level", "INFO", "stop", "-n", "office"}, env_, 60s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json(r).value("status", ""), "disconnected");
  EXPECT_THAT(r.out, Not(HasSubstr("level="))) << "log lines on standard output";
  expect_nothing_left(before, interface_, "after interface-down and stop");
}

// A runtime killed outright whose clientpack copy is gone as well: the
// listing undoes what it left from the record, the DNS registry and the
// routing table, and says why it is "disconnected".
TEST_F(Lifecycle, AKilledRuntimeWhoseClientpackIsGoneIsUndoneByList) {
  const HostState before = host_state();
  start({"start", "-cp", office_clientpack(), "-n", "office"}, "office");
  const std::string pid = data("office").value("pid", "");
  const std::string conf = data("office").value("conf", "");
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(text::starts_with(conf, "/tmp/")) << conf;
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return process_gone(pid); }, 5s));
  ASSERT_TRUE(std::filesystem::remove(lab_->tmp_path(place_, conf.substr(5))));

  RunResult r = kestrel({"list"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Record listed = json(r);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1u) << r.out;
  EXPECT_EQ(listed[0].value("status", ""), "disconnected");
  EXPECT_EQ(listed[0].value("message", ""), "Status connected/connecting but client is not running. Its clientpack " +
                                                conf + " is gone: its host changes were undone from its record");
  EXPECT_EQ(data("office").value("status", ""), "disconnected");
  // The local route of its clientpack is the one thing no record names.
  lab_->ip(t_.client_ns, {"route", "del", "198.51.100.0/24", "proto", "183"});
  expect_nothing_left(before, interface_, "after list");
}

// The runtime dies at its resolv.conf write during `kestrel stop` (out of
// the DNS registry already, its block still in the file): the stopper's own
// undo finds the change in the journal and removes it, and the stop says
// "stopped" only with nothing left.
TEST_F(Lifecycle, ARuntimeThatDiesAtItsResolvConfWriteDuringStopLeavesNothing) {
  if (auto why = netlab_unavailable_reason({"strace"}); !why.empty()) GTEST_SKIP() << why;
  const HostState before = host_state();
  start({"start", "-cp", office_clientpack(), "-n", "office"}, "office");
  const std::string pid = data("office").value("pid", "");
  ASSERT_FALSE(pid.empty());
  ASSERT_THAT(lab_->read_etc_file(t_.client_ns, "resolv.conf"), HasSubstr("nameserver 100.64.0.53"));
  // Killed by the tracer at its first change of resolv.conf.
  const std::string trace_log = lab_->dir() + "/strace.log";
  const std::string calls = "write,pwrite64,writev,ftruncate,rename,renameat,renameat2";
  const pid_t tracer = lab_->spawn("", {"strace", "-f", "-qq", "-p", pid, "-P", "/etc/resolv.conf", "-e",
                                        "trace=" + calls, "-e", "inject=" + calls + ":signal=SIGKILL"},
                                   {}, trace_log);
  ASSERT_TRUE(wait_until(
      [&] {
        std::ifstream in("/proc/" + pid + "/status");
        for (std::string line; std::getline(in, line);) {
          if (text::starts_with(line, "TracerPid:")) return text::trim(line.substr(10)) != "0";
        }
        return false;
      },
      10s))
      << "the tracer did not attach";

  RunResult r = kestrel({"stop", "-n", "office"});
  lab_->stop_process(tracer);
  EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 5s));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json(r).value("action", ""), "stopped");
  EXPECT_THAT(connection_log("office"), HasSubstr("Stopping connection office"));
  expect_nothing_left(before, interface_, "after a death during the stop sequence");
}

// An administrator's route for a prefix the clientpack also routes locally:
// kestrel's route goes beside it and only kestrel's is removed.
TEST_F(Lifecycle, AnAdministratorsRouteForALocalPrefixSurvivesStartAndStop) {
  lab_->ip(t_.client_ns, {"route", "add", "203.0.113.0/24", "via", t_.router_ips[0], "metric", "10"});
  const HostState before = host_state();
  const std::string clientpack = write_clientpack(
      t_.client_config(0, {"#ControllerVIP = " + t_.controller_overlay_ip, std::string("#Secret = ") + kE2eToken,
                           "#APItimeout = 3s", "#HandshakeTimeout = 150s", "#LocalRoutes = 203.0.113.0/24"}));
  start({"start", "-cp", clientpack, "-n", "office"}, "office");
  // The local route may follow "connected" by a moment.
  const std::string ours = "203.0.113.0/24 via " + t_.router_ips[0] + " dev " + t_.client_links[0] + " proto 183";
  EXPECT_TRUE(wait_until([&] { return routes().find(ours) != std::string::npos; }, 30s, 100ms)) << routes();
  const std::string up_routes = routes();
  EXPECT_THAT(up_routes, HasSubstr("203.0.113.0/24 via " + t_.router_ips[0] + " dev "));
  EXPECT_THAT(up_routes, HasSubstr("proto 183")) << up_routes;
  EXPECT_THAT(up_routes, HasSubstr("metric 10")) << "the administrator's route is kept while up";

  RunResult r = kestrel({"stop", "-n", "office"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expect_nothing_left(before, interface_, "after stop");
  EXPECT_THAT(routes(), HasSubstr("203.0.113.0/24 via " + t_.router_ips[0]));
}

// A log file that cannot be opened (here a folder stands at its path, as a
// read-only data folder would refuse it) stops neither a stop nor the
// status check that finds a runtime dead: both undo what the connection
// left.
TEST_F(Lifecycle, ALogFileThatCannotBeOpenedStopsNeitherStopNorShow) {
  const HostState before = host_state();
  const std::string log = lab_->tmp_path(place_, "kestrel/data/logs/connection.office.log");
  auto block_log = [&] {
    std::filesystem::remove(log);
    std::filesystem::create_directory(log);
  };
  for (const std::string action : {"stop", "show"}) {
    SCOPED_TRACE(action);
    std::filesystem::remove_all(log);
    start({"start", "-cp", office_clientpack(), "-n", "office"}, "office");
    if (action == "show") {
      const std::string pid = data("office").value("pid", "");
      ASSERT_FALSE(pid.empty());
      ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
      ASSERT_TRUE(wait_until([&] { return process_gone(pid); }, 5s));
      ASSERT_TRUE(interface_exists());
    }
    block_log();
    RunResult r = kestrel({action, "-n", "office"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(json(r).value("status", ""), "disconnected");
    expect_nothing_left(before, interface_, "after " + action);
    if (HasFailure()) break;
  }
  std::filesystem::remove_all(log);
}

TEST_F(Lifecycle, FiveStartStopRoundsLeaveNothingBehind) {
  const std::string clientpack = office_clientpack();
  const HostState before = host_state();
  ASSERT_TRUE(client_processes().empty());
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start({"start", "-cp", clientpack, "-n", "office"}, "office");
    EXPECT_TRUE(wait_until([&] { return ping(t_.controller_overlay_ip); }, 10s, 200ms));
    EXPECT_THAT(lab_->read_etc_file(t_.client_ns, "resolv.conf"), HasSubstr("100.64.0.53"));
    RunResult r = kestrel({"stop", "-n", "office"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(json(r).value("status", ""), "disconnected");
    expect_nothing_left(before, interface_, "after round " + std::to_string(round));
    if (HasFailure()) break;
  }
  EXPECT_EQ(lab_->read_etc_file(t_.client_ns, "resolv.conf"), kLifecycleResolvConf);
}

}  // namespace
}  // namespace kestrel::testing
