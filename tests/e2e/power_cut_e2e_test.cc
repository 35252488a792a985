// The machine loses power while a connection is up (or waits for a browser
// login). What dies with the kernel is simulated: the runtime is killed
// with SIGKILL, the tunnel interface and kestrel's routes are deleted, and
// the private /tmp is emptied (the DNS registry, the snapshot and their
// lock go; the data folder, which stands for the disk, stays). What stays
// on disk (resolv.conf, the hosts file) must be as it was before the start
// once the first command after the "reboot" has run.

#include "e2e/kestrel_lab.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kCallbackHost = "login.kestrel-lab.test";
// A resolver file with more than nameserver lines, to be restored byte for
// byte (no line break after the last line).
constexpr const char* kPowerCutResolvConf =
    "# written by the lab\nsearch lab.test\nnameserver 127.0.0.1\noptions ndots:2 timeout:1\nnameserver 127.0.0.2";
// The administrator's own mapping of the controller's overlay address, and
// localhost: neither is kestrel's entry.
constexpr const char* kHosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n100.64.0.1 ctrl.corp.example\n";

class PowerCut : public KestrelEndToEnd {
 protected:
  void SetUp() override {
    KestrelEndToEnd::SetUp();
    if (IsSkipped()) return;
    lab_->write_etc_file(t_.client_ns, "resolv.conf", kPowerCutResolvConf);
    lab_->write_etc_file(t_.client_ns, "hosts", kHosts);
  }

  std::string clientpack(bool strict) {
    return write_clientpack(t_.client_config(
        0, {"#ControllerVIP = " + t_.controller_overlay_ip, std::string("#Secret = ") + kE2eToken, "#APItimeout = 3s",
            "#HandshakeTimeout = 150s", "DNS = 100.64.0.53", std::string("#StrictDNS = ") + (strict ? "yes" : "no"),
            "#LocalRoutes = 198.51.100.0/24"}));
  }

  std::vector<std::string> journal() {
    std::vector<std::string> names;
    const std::string folder = lab_->tmp_path(place_, "kestrel/data/journal");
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

  // What a power cut takes with it: the runtime, the interface, the routes
  // (of the main table, as they were not before the start) and /tmp.
  void power_cut(const std::string& name, const std::string& routes_before) {
    const std::string pid = data(name).value("pid", "");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return process_gone(pid); }, 5s));
    if (interface_exists()) lab_->ip(t_.client_ns, {"link", "del", interface_});
    std::vector<std::string> before = lines(routes_before);
    for (const std::string& route : lines(lab_->ip_output(t_.client_ns, {"-4", "route", "show"}))) {
      if (std::find(before.begin(), before.end(), route) != before.end()) continue;
      std::vector<std::string> args = {"-4", "route", "del"};
      for (const std::string& word : text::split(route, " "))
        if (!word.empty()) args.push_back(word);
      lab_->ip(t_.client_ns, args);
    }
    // The userspace WireGuard process ends with its interface.
    EXPECT_TRUE(wait_until([&] { return client_processes().empty(); }, 5s))
        << "processes left in the client namespace: " << ::testing::PrintToString(client_processes());
    for (const auto& item : std::filesystem::directory_iterator(lab_->tmp_path(place_))) {
      if (item.path().filename() != "kestrel") std::filesystem::remove_all(item.path());
    }
  }

  // The first command after the reboot puts the files back and reports the
  // connection disconnected.
  void expect_recovered_by_list(const std::string& name, const HostState& before) {
    RunResult r = kestrel({"list"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Record listed = json(r);
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << r.out;
    EXPECT_EQ(listed[0].value("status", ""), "disconnected");
    EXPECT_EQ(lab_->read_etc_file(t_.client_ns, "resolv.conf"), kPowerCutResolvConf);
    EXPECT_EQ(lab_->read_etc_file(t_.client_ns, "hosts"), kHosts);
    expect_host_state(before, "after the first command");
    EXPECT_EQ(data(name).value("status", ""), "disconnected");
    EXPECT_TRUE(journal().empty()) << ::testing::PrintToString(journal());
    EXPECT_THAT(connection_log(name), Not(HasSubstr("Fatal")));
  }
};

TEST_F(PowerCut, ConnectedSplitAndStrictDnsThroughResolvConf) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "split");
    t_.controllers[0].controller->call({{"cmd", "login"}, {"api_token", kE2eToken}});
    const HostState before = host_state();
    const std::string routes_before = lab_->ip_output(t_.client_ns, {"-4", "route", "show"});
    start({"start", "-cp", clientpack(strict), "-n", "office"}, "office");
    const std::string up = lab_->read_etc_file(t_.client_ns, "resolv.conf");
    ASSERT_THAT(up, HasSubstr("nameserver 100.64.0.53"));
    EXPECT_EQ(up.find("nameserver 127.0.0.1") == std::string::npos, strict);
    EXPECT_EQ(journal(), std::vector<std::string>{"office.resolv_conf.json"});

    power_cut("office", routes_before);
    // Nothing put the files back by itself.
    EXPECT_EQ(lab_->read_etc_file(t_.client_ns, "resolv.conf"), up);
    EXPECT_FALSE(place_file_exists("dns_snapshot_linux.json"));

    expect_recovered_by_list("office", before);
    if (HasFailure()) break;
  }
}

TEST_F(PowerCut, LoginPendingTheHostsEntryGoes) {
  if (!tool_installed("xdg-open")) GTEST_SKIP() << "xdg-open is not installed (scripts/install-deps.sh installs it)";
  t_.controllers[0].controller->call({{"cmd", "login"},
                                      {"mode", "browser"},
                                      {"oidc_redirect_host", kCallbackHost},
                                      {"oidc_provider", "idp.kestrel-lab.test"},
                                      {"oidc_provider_ip", "198.18.0.99"}});
  // A browser that never completes the login.
  set_env("BROWSER", write_script("browser", "echo \"$1\" >> /tmp/kestrel/browser.urls\nexit 0\n"));
  set_env("DISPLAY", "");
  set_env("XDG_CURRENT_DESKTOP", "");
  const HostState before = host_state();
  const std::string routes_before = lab_->ip_output(t_.client_ns, {"-4", "route", "show"});
  started_.push_back("sso");
  RunResult r = kestrel({"start", "-cp",
                         write_clientpack(t_.client_config(0, {"#ControllerVIP = " + t_.controller_overlay_ip,
                                                               "#APItimeout = 3s", "#HandshakeTimeout = 150s",
                                                               "DNS = 100.64.0.53"})),
                         "-n", "sso"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(wait_until([&] { return !place_file("kestrel/browser.urls").empty(); }, 30s)) << "no browser opened";
  const std::string pending = lab_->read_etc_file(t_.client_ns, "hosts");
  EXPECT_EQ(pending, std::string(kHosts) + t_.controller_overlay_ip + "  " + kCallbackHost + "\n")
      << "the entry comes after the administrator's own line for the same address";
  EXPECT_EQ(journal(), std::vector<std::string>{"sso.hosts.json"});

  power_cut("sso", routes_before);
  EXPECT_EQ(lab_->read_etc_file(t_.client_ns, "hosts"), pending);
  expect_recovered_by_list("sso", before);
}

// The same by `start` of another connection: before it does anything else,
// the dead connection's changes are undone, and the new tunnel's snapshot
// is the host as it is after that.
TEST_F(PowerCut, StartAfterTheRebootUndoesFirstAndTakesAFreshSnapshot) {
  t_.controllers[0].controller->call({{"cmd", "login"}, {"api_token", kE2eToken}});
  const HostState before = host_state();
  const std::string routes_before = lab_->ip_output(t_.client_ns, {"-4", "route", "show"});
  const std::string pack = clientpack(true);
  start({"start", "-cp", pack, "-n", "office"}, "office");
  power_cut("office", routes_before);

  start({"start", "-n", "office"}, "office");
  const std::string snapshot = place_file("dns_snapshot_linux.json");
  ASSERT_FALSE(snapshot.empty());
  EXPECT_EQ(Record::parse(snapshot).value("resolv_conf", ""), kPowerCutResolvConf);
  expect_stopped("office", before);
  EXPECT_TRUE(journal().empty()) << ::testing::PrintToString(journal());
}

}  // namespace
}  // namespace kestrel::testing
