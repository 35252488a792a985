// kestrel run as a user runs it, inside the client namespace of the lab:
// start, show, list, stop and delete of real connections to the stand-in
// controller over userspace WireGuard, with the runtime in the background
// (fixture in kestrel_lab.h).

#include "e2e/kestrel_lab.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = kE2eToken;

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

TEST_F(KestrelEndToEnd, NativeConnectionIsConnectedOnlyAfterAHandshake) {
  // A peer that never answers: the interface comes up, but the connection
  // is not "connected", and a start that waits for it fails.
  const std::string dead = write_clientpack(
      text::replace_all(t_.client_config(0), "Endpoint = " + t_.endpoint(0), "Endpoint = 198.18.0.99:51820"));
  const HostState before = host_state();
  started_.push_back("dead");
  RunResult r = kestrel({"start", "-cp", dead, "-n", "dead", "--type", "wg-native", "-p", "wait=5"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(interface_exists()) << "the runtime keeps trying with its interface up";
  EXPECT_EQ(data("dead").value("status", ""), "connecting");
  expect_stopped("dead", before);
  expect_deleted("dead");

  // A peer without PersistentKeepalive answers once something is sent to
  // it: the runtime sends one keepalive, and the connection comes up
  // without any traffic.
  const std::string without_keepalive = text::replace_all(t_.client_config(0), "PersistentKeepalive = 1\n", "");
  ASSERT_THAT(without_keepalive, Not(HasSubstr("PersistentKeepalive")));
  const std::string quiet = write_clientpack(without_keepalive);
  start({"start", "-cp", quiet, "-n", "quiet", "--type", "wg-native"}, "quiet");
  // Its keepalive is off again.
  EXPECT_THAT(wg_show(interface_, "persistent-keepalive"), HasSubstr("off"));
  EXPECT_GT(lab_->latest_handshake(t_.controllers[0].wg.name, t_.client_keys.public_key), 0);
  expect_stopped("quiet", before);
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
