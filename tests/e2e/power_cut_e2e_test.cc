// The machine loses power while a connection is up (or waits for a browser
// login, or is being started or stopped). What dies with the kernel is
// simulated: every runtime is killed with SIGKILL, the tunnel interfaces
// and kestrel's routes are deleted, and the private /tmp is emptied (the
// DNS registry, the snapshot and their lock go; /tmp/kestrel, which stands
// for the disk with the data folder and root's journal, stays). What stays
// on disk (resolv.conf, the hosts file) must be as it was before the start
// once the first command after the "reboot" has run, byte for byte, and so
// must the routes of every table and the policy rules.
//
// The exact points: the runtime runs under strace, which kills it just
// before one of the system calls that change the journal, resolv.conf or
// the hosts file (every write step), one point after the other, as a trace
// of an undisturbed start and stop lists them.

#include <sys/stat.h>

#include "e2e/kestrel_lab.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPowerCutLoginHost = "login.kestrel-lab.test";
// A resolver file with more than nameserver lines, to be restored byte for
// byte (no line break after the last line).
constexpr const char* kPowerCutResolvConf =
    "# written by the lab\nsearch lab.test\nnameserver 127.0.0.1\noptions ndots:2 timeout:1\nnameserver 127.0.0.2";
// The administrator's own mapping of the controller's overlay address, and
// localhost: neither is kestrel's entry. No line break after the last line.
constexpr const char* kPowerCutHosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n100.64.0.1 ctrl.corp.example";
// The system calls that change a file: kestrel's write steps.
constexpr const char* kPowerCutWriteCalls = "unlinkat,unlink,renameat,renameat2,rename,ftruncate,pwrite64,write,fsync,fdatasync";

// One write step of a traced runtime: the system call, which of its kind
// it is (1 for the first), and the line strace printed.
struct WriteStep {
  std::string call;
  int nth = 0;
  std::string line;
};

std::vector<WriteStep> write_steps(const std::string& trace) {
  std::vector<WriteStep> steps;
  std::map<std::string, int> seen;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const size_t open = line.find('(');
    if (line.empty() || line[0] == '-' || line[0] == '+' || open == std::string::npos) continue;
    const std::string call = line.substr(0, open);
    steps.push_back({call, ++seen[call], line});
  }
  return steps;
}

class PowerCut : public KestrelEndToEnd {
 protected:
  void SetUp() override {
    KestrelEndToEnd::SetUp();
    if (IsSkipped()) return;
    lab_->write_etc_file(t_.client_ns, "resolv.conf", kPowerCutResolvConf);
    lab_->write_etc_file(t_.client_ns, "hosts", kPowerCutHosts);
    t_.controllers[0].controller->call({{"cmd", "login"}, {"api_token", kE2eToken}});
    main_routes_before_ = lab_->ip_output(t_.client_ns, {"-4", "route", "show"});
  }

  std::string clientpack(bool strict) {
    return write_clientpack(t_.client_config(
        0, {"#ControllerVIP = " + t_.controller_overlay_ip, std::string("#Secret = ") + kE2eToken, "#APItimeout = 3s",
            "#HandshakeTimeout = 150s", "DNS = 100.64.0.53", std::string("#StrictDNS = ") + (strict ? "yes" : "no"),
            "#LocalRoutes = 198.51.100.0/24"}));
  }

  // A wg-native tunnel of its own (fresh keys, overlay 100.65.<n>.0/24, a
  // peer that never answers) whose DNS server is 100.65.<n>.53; its
  // interface name.
  std::string native_tunnel(int n, std::string& pack) {
    const std::string iface = lab_->unique_name("kn");
    const WgKeys keys = make_wg_keys();
    const WgKeys peer = make_wg_keys();
    const std::string net = "100.65." + std::to_string(n);
    pack = write_clientpack("[Interface]\nPrivateKey = " + keys.private_key + "\nAddress = " + net +
                                ".2/32\nDNS = " + net + ".53\n\n[Peer]\nPublicKey = " + peer.public_key +
                                "\nAllowedIPs = " + net + ".0/24\nEndpoint = 198.18.1.77:51820\n",
                            iface);
    return iface;
  }

  // Starts a wg-native tunnel and waits until its DNS server is in
  // resolv.conf.
  void start_native(const std::string& name, const std::string& pack, const std::string& server) {
    started_.push_back(name);
    RunResult r = kestrel({"start", "-cp", pack, "-n", name, "--type", "wg-native"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(wait_until([&] { return text::contains(resolv_conf(), "nameserver " + server + "\n"); }, 60s))
        << resolv_conf();
  }

  std::string resolv_conf() { return lab_->read_etc_file(t_.client_ns, "resolv.conf"); }
  std::string hosts() { return lab_->read_etc_file(t_.client_ns, "hosts"); }

  std::vector<std::string> journal() {
    std::vector<std::string> names;
    const std::string folder = lab_->tmp_path(place_, "kestrel/state/journal");
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& item : std::filesystem::directory_iterator(folder)) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }

  // What a power cut takes with it: the runtimes, the interfaces kestrel
  // made, the routes (of the main table, as they were not before the
  // start) and /tmp.
  void power_cut(const std::vector<std::string>& names, const HostState& before) {
    for (const std::string& name : names) {
      const std::string pid = data(name).value("pid", "");
      if (pid.empty() || process_gone(pid)) continue;
      ::kill(std::stoi(pid), SIGKILL);
      ASSERT_TRUE(wait_until([&] { return process_gone(pid); }, 10s)) << pid;
    }
    const std::vector<std::string> links_before = lines(before.links);
    for (const std::string& link : lab_->links(t_.client_ns)) {
      if (std::find(links_before.begin(), links_before.end(), link) == links_before.end()) {
        lab_->run(t_.client_ns, {"ip", "link", "del", link});
      }
    }
    const std::vector<std::string> routes_before = lines(main_routes_before_);
    for (const std::string& route : lines(lab_->ip_output(t_.client_ns, {"-4", "route", "show"}))) {
      if (std::find(routes_before.begin(), routes_before.end(), route) != routes_before.end()) continue;
      std::vector<std::string> args = {"-4", "route", "del"};
      for (const std::string& word : text::split(route, " "))
        if (!word.empty()) args.push_back(word);
      lab_->ip(t_.client_ns, args);
    }
    // The userspace WireGuard processes end with their interfaces.
    EXPECT_TRUE(wait_until([&] { return client_processes().empty(); }, 10s))
        << "processes left in the client namespace: " << ::testing::PrintToString(client_processes());
    for (const auto& item : std::filesystem::directory_iterator(lab_->tmp_path(place_))) {
      if (item.path().filename() != "kestrel") std::filesystem::remove_all(item.path());
    }
  }

  // The first command after the reboot puts the files back and reports the
  // connections disconnected; the host is as it was before the first start.
  void expect_recovered_by_list(const std::vector<std::string>& names, const HostState& before) {
    RunResult r = kestrel({"list"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Record listed = json(r);
    ASSERT_TRUE(listed.is_array() && listed.size() == names.size()) << r.out;
    // No runtime is recorded any more: a controller connection reads
    // "disconnected"; a native one that never had a handshake keeps
    // "connecting".
    for (const std::string& name : names) {
      const Record record = data(name);
      EXPECT_FALSE(record.contains("pid")) << name;
      EXPECT_NE(record.value("status", ""), "connected") << name;
      if (record.value("type", "") != "wg-native") {
        EXPECT_EQ(record.value("status", ""), "disconnected") << name;
      }
    }
    EXPECT_EQ(resolv_conf(), kPowerCutResolvConf);
    EXPECT_EQ(hosts(), kPowerCutHosts);
    expect_host_state(before, "after the first command");
    EXPECT_TRUE(journal().empty()) << ::testing::PrintToString(journal());
    for (const std::string& name : names) EXPECT_THAT(connection_log(name), Not(HasSubstr("Fatal")));
  }

  // The runtimes `start` spawns from now on run under strace: it notes the
  // write steps in /tmp/kestrel/trace.txt, and with `inject` kills the
  // runtime at one of them.
  void trace_runtimes(const std::string& inject = "") {
    write_script("traced-kestrel",
                 std::string("exec strace -qq -e signal=none -o /tmp/kestrel/trace.txt -P /tmp/kestrel/state/journal ") +
                     "-P /etc/resolv.conf -P /etc/hosts -e trace=" + kPowerCutWriteCalls + " " + inject +
                     " /tmp/kestrel/bin/kestrel \"$@\"\n");
    set_env("KESTREL_CLI_PATH", "/tmp/kestrel/traced-kestrel");
  }
  void untraced_runtimes() { set_env("KESTREL_CLI_PATH", "/tmp/kestrel/bin/kestrel"); }
  std::string trace() { return place_file("kestrel/trace.txt"); }

  // start under strace: the runtime records its own pid, strace's child.
  void start_traced(const std::vector<std::string>& args, const std::string& name) {
    started_.push_back(name);
    RunResult r = kestrel(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(wait_for_status(name, "connected", 60s)) << "never connected: " << data(name).dump();
  }

  // The write steps of an undisturbed start and stop of `name` (`before`
  // starts the tunnels that are up already; they stay untraced).
  std::pair<std::vector<WriteStep>, std::vector<WriteStep>> discover(
      const std::function<void()>& others, const std::vector<std::string>& start_args, const std::string& name) {
    others();
    trace_runtimes();
    start_traced(start_args, name);
    untraced_runtimes();
    // The last step of the start: the journal's note of the write in place
    // of resolv.conf is removed, and the journal folder synced.
    EXPECT_TRUE(wait_until(
        [&] {
          std::vector<WriteStep> seen = write_steps(trace());
          return seen.size() >= 2 && seen[seen.size() - 2].call == "unlinkat" &&
                 text::contains(seen[seen.size() - 2].line, ".write\"") && seen.back().call == "fsync";
        },
        30s))
        << trace();
    const size_t at_start = write_steps(trace()).size();
    RunResult r = kestrel({"stop", "-n", name});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<WriteStep> all = write_steps(trace());
    return {std::vector<WriteStep>(all.begin(), all.begin() + static_cast<long>(at_start)),
            std::vector<WriteStep>(all.begin() + static_cast<long>(at_start), all.end())};
  }

  std::string inject(const WriteStep& step) {
    return "-e inject=" + step.call + ":signal=KILL:when=" + std::to_string(step.nth);
  }

  enum class Phase { start, stop };

  // Every write step of a start (or of a stop) of the connection "office"
  // (strict DNS through resolv.conf), with `others` up before it: the
  // runtime is killed there, the power cut follows, and the first command
  // leaves the host as it was.
  void kill_at_every_step(Phase phase, const std::function<void()>& others,
                          const std::vector<std::string>& others_names) {
    const HostState before = host_state();
    const std::vector<std::string> args = {"start", "-cp", clientpack(true), "-n", "office"};
    auto [start_steps, stop_steps] = discover(others, args, "office");
    for (const std::string& name : others_names) kestrel({"stop", "-n", name});
    ASSERT_EQ(resolv_conf(), kPowerCutResolvConf);
    const std::vector<WriteStep>& steps = phase == Phase::start ? start_steps : stop_steps;
    ASSERT_GE(steps.size(), 8u) << trace();
    std::vector<std::string> names = others_names;
    names.push_back("office");
    const char* what = phase == Phase::start ? "start" : "stop";
    for (const WriteStep& step : steps) {
      SCOPED_TRACE(std::string(what) + ", killed before " + step.line);
      others();
      trace_runtimes(inject(step));
      if (phase == Phase::start) {
        kestrel(args);
      } else {
        start_traced(args, "office");
      }
      untraced_runtimes();
      const std::string pid = data("office").value("pid", "");
      ASSERT_FALSE(pid.empty());
      if (phase == Phase::stop) {
        RunResult r = kestrel({"stop", "-n", "office"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
      }
      EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 30s)) << "not killed: " << trace();
      power_cut(names, before);
      expect_recovered_by_list(names, before);
      std::cout << "kill point (" << what << "): before " << step.line << " -> after the power cut and `list`: "
                << (HasFailure() ? "NOT as before" : "host as before") << "\n";
      if (HasFailure()) return;
    }
  }

  std::string main_routes_before_;
};

TEST_F(PowerCut, ConnectedSplitAndStrictDnsThroughResolvConf) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "split");
    const HostState before = host_state();
    start({"start", "-cp", clientpack(strict), "-n", "office"}, "office");
    const std::string up = resolv_conf();
    ASSERT_THAT(up, HasSubstr("nameserver 100.64.0.53"));
    EXPECT_EQ(up.find("\nnameserver 127.0.0.1") == std::string::npos, strict);
    EXPECT_EQ(journal(), std::vector<std::string>{"office.resolv_conf.json"});

    power_cut({"office"}, before);
    // Nothing put the files back by itself.
    EXPECT_EQ(resolv_conf(), up);
    EXPECT_FALSE(place_file_exists("dns_snapshot_linux.json"));

    expect_recovered_by_list({"office"}, before);
    if (HasFailure()) break;
  }
}

TEST_F(PowerCut, LoginPendingTheHostsEntryGoes) {
  if (!tool_installed("xdg-open")) GTEST_SKIP() << "xdg-open is not installed (scripts/install-deps.sh installs it)";
  t_.controllers[0].controller->call({{"cmd", "login"},
                                      {"mode", "browser"},
                                      {"oidc_redirect_host", kPowerCutLoginHost},
                                      {"oidc_provider", "idp.kestrel-lab.test"},
                                      {"oidc_provider_ip", "198.18.0.99"}});
  // A browser that never completes the login.
  set_env("BROWSER", write_script("browser", "echo \"$1\" >> /tmp/kestrel/browser.urls\nexit 0\n"));
  set_env("DISPLAY", "");
  set_env("XDG_CURRENT_DESKTOP", "");
  const HostState before = host_state();
  started_.push_back("sso");
  RunResult r = kestrel({"start", "-cp",
                         write_clientpack(t_.client_config(
                             0, {"#ControllerVIP = " + t_.controller_overlay_ip, "#APItimeout = 3s",
                                 "#HandshakeTimeout = 150s", "DNS = 100.64.0.53",
                                 std::string("#OpenIdCallbackHost = ") + kPowerCutLoginHost})),
                         "-n", "sso"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(wait_until([&] { return !place_file("kestrel/browser.urls").empty(); }, 30s)) << "no browser opened";
  // The file had no final line break: the entry comes after one of its own
  // and keeps the file without one, after the administrator's own line for
  // the same address. (A login the controller asks for again refreshes the
  // entry: it may be out for a moment.)
  const std::string pending = std::string(kPowerCutHosts) + "\n" + t_.controller_overlay_ip + "  " + kPowerCutLoginHost;
  EXPECT_TRUE(wait_until([&] { return hosts() == pending && journal() == std::vector<std::string>{"sso.hosts.json"}; },
                         30s))
      << hosts() << ::testing::PrintToString(journal());

  power_cut({"sso"}, before);
  EXPECT_EQ(hosts(), pending);
  expect_recovered_by_list({"sso"}, before);
}

// The same by `start` of another connection: before it does anything else,
// the dead connection's changes are undone, and the new tunnel's snapshot
// is the host as it is after that.
TEST_F(PowerCut, StartAfterTheRebootUndoesFirstAndTakesAFreshSnapshot) {
  const HostState before = host_state();
  const std::string pack = clientpack(true);
  start({"start", "-cp", pack, "-n", "office"}, "office");
  power_cut({"office"}, before);

  start({"start", "-n", "office"}, "office");
  const std::string snapshot = place_file("dns_snapshot_linux.json");
  ASSERT_FALSE(snapshot.empty());
  EXPECT_EQ(Record::parse(snapshot).value("resolv_conf", ""), kPowerCutResolvConf);
  expect_stopped("office", before);
  EXPECT_TRUE(journal().empty()) << ::testing::PrintToString(journal());
}

// The host's own lines that look like kestrel's stay: a nameserver line
// whose address is in the tunnel's DNS list, and a hosts line of the very
// form kestrel writes for the controller's address. A stop, and a power
// cut then a command, leave both files as they were.
TEST_F(PowerCut, TheHostsOwnLinesThatLookLikeKestrelsStay) {
  const std::string own_resolv_conf = "# the host's\nnameserver 100.64.0.53\nnameserver 127.0.0.1\n";
  const std::string own_hosts = std::string(kPowerCutHosts) + "\n100.64.0.1  intranet.corp.example\n";
  lab_->write_etc_file(t_.client_ns, "resolv.conf", own_resolv_conf);
  lab_->write_etc_file(t_.client_ns, "hosts", own_hosts);
  for (bool strict : {false, true}) {
    for (bool cut : {false, true}) {
      SCOPED_TRACE(std::string(strict ? "strict" : "split") + (cut ? ", power cut" : ", stop"));
      const HostState before = host_state();
      start({"start", "-cp", clientpack(strict), "-n", "office"}, "office");
      EXPECT_EQ(text::contains(resolv_conf(), "\nnameserver 100.64.0.53\nnameserver 127.0.0.1\n"), !strict);
      if (cut) {
        power_cut({"office"}, before);
        RunResult r = kestrel({"list"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        expect_host_state(before, "after the power cut and the first command");
      } else {
        expect_stopped("office", before);
      }
      EXPECT_EQ(resolv_conf(), own_resolv_conf);
      EXPECT_EQ(hosts(), own_hosts);
      if (HasFailure()) return;
    }
  }
}

// At boot the recovery unit's program undoes the changes before any
// command runs, and touches nothing else.
TEST_F(PowerCut, TheBootUnitUndoesWhatThePowerCutLeft) {
  std::ifstream unit(source_dir() + "/systemd/kestrel-recover.service.in");
  std::string exec_start;
  for (std::string line; std::getline(unit, line);) {
    if (text::starts_with(line, "ExecStart=")) exec_start = line.substr(10);
  }
  ASSERT_EQ(exec_start, "@KESTREL_RECOVER_BINARY@") << "the unit runs the recovery program alone, without arguments";
  std::filesystem::copy_file(recover_program(), lab_->tmp_path(place_, "kestrel/bin/kestrel-recover"));

  const HostState before = host_state();
  start({"start", "-cp", clientpack(true), "-n", "office"}, "office");
  const std::string record = place_file("kestrel/data/connection.office");
  power_cut({"office"}, before);

  RunResult r = lab_->run(place_, {"/tmp/kestrel/bin/kestrel-recover"}, env_, 60s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Undone: ['office.resolv_conf.json']"));
  EXPECT_EQ(resolv_conf(), kPowerCutResolvConf);
  EXPECT_EQ(hosts(), kPowerCutHosts);
  expect_host_state(before, "after the boot unit");
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(place_file("kestrel/data/connection.office"), record) << "no record is touched";
}

// The journal's folder is on a file system that is full: no host file is
// changed, the record names the problem, and nothing is left after stop.
TEST_F(PowerCut, AFullJournalFolderLeavesTheHostAsItIs) {
  const std::string state = "/tmp/kestrel/state";
  std::filesystem::create_directories(lab_->tmp_path(place_, "kestrel/state"));
  RunResult mounted = lab_->run(place_, {"mount", "-t", "tmpfs", "-o", "size=16k,mode=0755", "kestrel-full", state});
  ASSERT_EQ(mounted.status, 0) << mounted.err;
  lab_->run(place_, {"dd", "if=/dev/zero", "of=" + state + "/fill", "bs=1k", "count=64"});
  const HostState before = host_state();

  start({"start", "-cp", clientpack(true), "-n", "office"}, "office");
  ASSERT_TRUE(wait_until([&] { return data("office").contains("problem"); }, 30s)) << data("office").dump();
  const std::string problem = data("office").value("problem", "");
  EXPECT_THAT(problem, HasSubstr("/etc/resolv.conf left unchanged - cannot write its journal entry"));
  EXPECT_THAT(problem, HasSubstr("No space left on device"));
  EXPECT_THAT(connection_log("office"), HasSubstr("[level=ERROR] /etc/resolv.conf left unchanged"));
  EXPECT_EQ(resolv_conf(), kPowerCutResolvConf);
  EXPECT_EQ(hosts(), kPowerCutHosts);

  expect_stopped("office", before);
  EXPECT_FALSE(data("office").contains("problem"));
  lab_->run(place_, {"umount", state});
}

TEST_F(PowerCut, KillsAtEveryWriteStepOfAStart) { kill_at_every_step(Phase::start, [] {}, {}); }

TEST_F(PowerCut, KillsAtEveryWriteStepOfAStop) { kill_at_every_step(Phase::stop, [] {}, {}); }

// The killed tunnel is the second one up: a wg-native tunnel with split
// DNS is up before it, and goes with the power cut too.
TEST_F(PowerCut, KillsAtEveryWriteStepOfTheStartOfASecondTunnel) {
  std::string pack;
  native_tunnel(1, pack);
  kill_at_every_step(Phase::start, [&] { start_native("lab", pack, "100.65.1.53"); }, {"lab"});
}

TEST_F(PowerCut, KillsAtEveryWriteStepOfTheStopOfASecondTunnel) {
  std::string pack;
  native_tunnel(1, pack);
  kill_at_every_step(Phase::stop, [&] { start_native("lab", pack, "100.65.1.53"); }, {"lab"});
}

}  // namespace
}  // namespace kestrel::testing
