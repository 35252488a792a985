// A browser login run for real: the controller asks for a login, kestrel
// maps the callback host in the hosts file and opens the login address
// with the system opener (xdg-open), which hands it to the browser named in
// $BROWSER; that browser is a small script that fetches the address with
// curl. Once the address has been fetched the controller accepts, the
// connection comes up and the hosts entry is gone.

#include "e2e/kestrel_lab.h"

namespace kestrel::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kCallbackHost = "login.kestrel-lab.test";

class BrowserLogin : public KestrelEndToEnd {
 protected:
  void SetUp() override {
    KestrelEndToEnd::SetUp();
    if (IsSkipped()) return;
    if (!tool_installed("xdg-open") || !tool_installed("curl"))
      GTEST_SKIP() << "xdg-open or curl is not installed (scripts/install-deps.sh installs them)";
    LabController& controller = *t_.controllers[0].controller;
    controller.call({{"cmd", "login"},
                     {"mode", "browser"},
                     {"oidc_redirect_host", kCallbackHost},
                     {"oidc_provider", "idp.kestrel-lab.test"},
                     {"oidc_provider_ip", "198.18.0.99"}});
  }

  // The scripted browser: it notes the address it was given and the hosts
  // file as it saw it, then fetches the address (name resolution through
  // the hosts file) and notes the address it reached.
  void use_browser(bool fetch) {
    const std::string browser = write_script(
        "browser", std::string("echo \"$1\" >> /tmp/kestrel/browser.urls\n"
                               "cat /etc/hosts > /tmp/kestrel/browser.hosts\n") +
                       (fetch ? "exec curl -sk --max-time 10 -o /tmp/kestrel/browser.page "
                                "-w '%{remote_ip}' \"$1\" > /tmp/kestrel/browser.remote\n"
                              : "exit 0\n"));
    set_env("BROWSER", browser);
    // xdg-open picks $BROWSER when it finds no desktop session.
    set_env("DISPLAY", "");
    set_env("XDG_CURRENT_DESKTOP", "");
  }

  // The clientpack names the callback host the controller will answer with:
  // only such a host gets a hosts entry.
  std::string clientpack() {
    return write_clientpack(t_.client_config(
        0, {"#ControllerVIP = " + t_.controller_overlay_ip, "#APItimeout = 3s", "#HandshakeTimeout = 150s",
            "DNS = 100.64.0.53", std::string("#OpenIdCallbackHost = ") + kCallbackHost}));
  }
};

TEST_F(BrowserLogin, TheBrowserFetchesTheLoginAddressThroughTheHostsEntryAndTheConnectionComesUp) {
  use_browser(true);
  const HostState before = host_state();
  start({"start", "-cp", clientpack(), "-n", "sso"}, "sso");

  // The browser was given the login address on the callback host.
  const std::string urls = place_file("kestrel/browser.urls");
  ASSERT_THAT(urls, ContainsRegex(std::string("^https://") + kCallbackHost +
                                  ":8000/api/wg-connection/100_64_0_2\\?state=[0-9a-f]{32}\n$"))
      << "one login address expected";
  const std::string state = urls.substr(urls.find("state=") + 6, 32);
  // It resolved the callback host through the entry kestrel wrote, to the
  // controller's overlay address, and fetched the page there.
  EXPECT_THAT(place_file("kestrel/browser.hosts"),
              ContainsRegex(t_.controller_overlay_ip + "[ \t]+" + kCallbackHost));
  EXPECT_EQ(place_file("kestrel/browser.remote"), t_.controller_overlay_ip);
  EXPECT_THAT(place_file("kestrel/browser.page"), HasSubstr("DOCTYPE"));
  LabController& controller = *t_.controllers[0].controller;
  Record completed = controller.call({{"cmd", "completed_logins"}})["states"];
  EXPECT_EQ(completed, Record::array({state}));
  bool fetched_through_tunnel = false;
  for (const auto& r : requests_to(controller, "GET", "/api/wg-connection/100_64_0_2"))
    if (r.value("query", "") == "state=" + state) fetched_through_tunnel = r["remote_addr"] == t_.client_overlay_ip;
  EXPECT_TRUE(fetched_through_tunnel) << "the login address was not fetched through the tunnel";

  // Accepted: the later connect calls carry the login state, and the hosts
  // entry is gone once the connection is up.
  auto connects = requests_to(controller, "GET", "/api/wg-connection/100_64_0_2");
  ASSERT_FALSE(connects.empty());
  EXPECT_EQ(connects.back()["headers"].value("state", ""), state);
  EXPECT_TRUE(wait_until([&] { return lab_->read_etc_file(t_.client_ns, "hosts") == before.hosts; }, 5s))
      << lab_->read_etc_file(t_.client_ns, "hosts");
  EXPECT_THAT(lab_->read_etc_file(t_.client_ns, "resolv.conf"), HasSubstr("100.64.0.53"));
  expect_shown_up("sso");
  expect_traffic_through_tunnel();
  EXPECT_THAT(connection_log("sso"), HasSubstr("Starting OIDC authentication to " + std::string(kCallbackHost)));

  expect_stopped("sso", before);
}

TEST_F(BrowserLogin, WhileTheLoginIsPendingTheHostsEntryStaysAndStopRemovesIt) {
  // A browser that never completes the login.
  use_browser(false);
  const HostState before = host_state();
  started_.push_back("sso");
  RunResult r = kestrel({"start", "-cp", clientpack(), "-n", "sso"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(wait_until([&] { return !place_file("kestrel/browser.urls").empty(); }, 30s)) << "no browser opened";
  EXPECT_THAT(lab_->read_etc_file(t_.client_ns, "hosts"),
              ContainsRegex(t_.controller_overlay_ip + "[ \t]+" + kCallbackHost));
  // The runtime keeps asking with the same login state and does not reset.
  LabController& controller = *t_.controllers[0].controller;
  ASSERT_TRUE(wait_until([&] { return requests_to(controller, "GET", "/api/wg-connection/100_64_0_2").size() >= 4; },
                         20s));
  EXPECT_EQ(data("sso").value("status", ""), "connecting");
  EXPECT_THAT(connection_log("sso"), HasSubstr("Waiting for user to authenticate or secret failed"));
  EXPECT_THAT(lab_->read_etc_file(t_.client_ns, "resolv.conf"), Not(HasSubstr("100.64.0.53")))
      << "no DNS before the controller accepted";

  expect_stopped("sso", before);
}

// The hosts entry of a login names a host that only the controller's answer
// gave: a runtime killed while it waits for the login leaves the entry, and
// `stop` still finds and removes it.
TEST_F(BrowserLogin, AKilledRuntimeWaitingForTheLoginLeavesAHostsEntryThatStopRemoves) {
  use_browser(false);
  const HostState before = host_state();
  started_.push_back("sso");
  RunResult r = kestrel({"start", "-cp", clientpack(), "-n", "sso"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(wait_until([&] { return !place_file("kestrel/browser.urls").empty(); }, 30s)) << "no browser opened";
  EXPECT_THAT(lab_->read_etc_file(t_.client_ns, "hosts"), HasSubstr(kCallbackHost));
  EXPECT_THAT(routes(), HasSubstr(t_.controllers[0].endpoint_ip + " via " + t_.router_ips[0]));

  const std::string pid = data("sso").value("pid", "");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return process_gone(pid); }, 5s));
  EXPECT_THAT(lab_->read_etc_file(t_.client_ns, "hosts"), HasSubstr(kCallbackHost)) << "left by the dead runtime";

  r = kestrel({"stop", "-n", "sso"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expect_host_state(before, "after stop");
  EXPECT_FALSE(interface_exists());
  EXPECT_TRUE(client_processes().empty());
  EXPECT_FALSE(data("sso").contains("openid_callback_host"));
}

}  // namespace
}  // namespace kestrel::testing
