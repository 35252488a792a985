#include "runtime/login.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/controller_api.h"
#include "files/exception.h"
#include "files/state_file.h"
#include "net/hosts_file.h"
#include "os_utils/browser.h"
#include "os_utils/process.h"
#include "os_utils/stop_signal.h"
#include "runtime/run.h"
#include "support/fake_controller.h"
#include "support/log_capture.h"
#include "support/fake_reads.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace kestrel::runtime {
namespace {

using testing::FakeController;
using testing::FakeReply;
using testing::RecordingRunner;
using testing::TempDir;

const std::string kKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kNewPsk = "c2VjcmV0LXByZXNoYXJlZC1rZXktZm9yLXRlc3RzLTA=";
const std::string kId = "100_64_0_2";
// 32 lower-case hex digits, the same shape as a newly made state, so a kept state and a renewed
// one differ only in value.
const std::string kState = "00112233445566778899aabbccddeeff";
const std::string kConnectPath = "/api/wg-connection/100_64_0_2";
// No login host appears here, so a mapping added by a login shows as one extra line at the end.
const std::string kHosts = "::1 localhost\n192.0.2.5 printer\n";

// The default route (via 192.168.1.1 on eth0) is read from the routing
// table (a FakeRouteReader): no command asks for it.
const std::vector<std::string> kInstalls = {
    "ip route add 10.1.0.0/16 via 192.168.1.1 dev eth0 proto 183",
    "ip  route add 128.0.0.0/1 dev wg0 ",
    "ip  route add 0.0.0.0/1 dev wg0 ",
    "wg set wg0 peer " + kKey + " allowed-ips '0.0.0.0/1, 128.0.0.0/1, 10.0.0.0/24'"};
const std::vector<std::string> kTunnelRemoval = {"ip route del 128.0.0.0/1 dev wg0", "ip route del 0.0.0.0/1 dev wg0",
                                                 "wg set wg0 peer " + kKey + " allowed-ips '10.0.0.0/24'"};

// The terminal query as the runtime runs it on Linux.
std::string tty_query() {
  // Standard input is named through this process's pid, because `/proc/self` inside the spawned
  // command would mean the command itself. `test -c` comes first so that tty is asked only about a
  // character device.
  const std::string input = "/proc/" + std::to_string(getpid()) + "/fd/0";
  return "test -c " + input + " && tty < " + input;
}

// Stands in for the browser: it records each address and returns `result`, so nothing is launched.
// Setting `result` to false plays a desktop on which opening fails.
class ScriptedOpener : public os_utils::BrowserOpener {
 public:
  bool open(const config::EnvConfig&, const std::string& address) override {
    addresses.push_back(address);
    return result;
  }
  bool result = true;
  std::vector<std::string> addresses;
};

// A tunnel-all connection whose controller VIP is the stand-in controller
// (127.0.0.1), during an earlier login (openid, token and refresh_token
// set); `changes` replace keys, a null value removes one.
client::Props make_props(const Record& changes = Record::object()) {
  Record data = {{"type", "wg-tarnwick"},
                 {"TunnelAllTraffic", true},
                 {"ActiveInterface", "wg0"},
                 {"AllowedIPs", "10.0.0.0/24"},
                 {"PublicKey", kKey},
                 {"Endpoint", "198.51.100.7:51820"},
                 {"SecondaryEndpoints", "198.51.100.7"},
                 {"Address", "100.64.0.2"},
                 {"ClientpackId", kId},
                 {"Secret", "s3cr3t"},
                 {"ControllerVIP", "127.0.0.1"},
                 {"NoVIPIncluded", false},
                 {"OpenIdCallbackHost", ""},
                 {"LocalRoutes", "10.1.0.0/16"},
                 {"PresharedKey", "old-psk"},
                 {"meshgate_version", "6.0.0"},
                 {"openid", kState},
                 {"token", "tok"},
                 {"refresh_token", "ref"}};
  for (const auto& [key, value] : changes.items()) {
    // Null means removal, so a test can tell a missing key from an empty one.
    if (value.is_null()) data.erase(key);
    else data[key] = value;
  }
  return client::Props(data);
}

// The same without a controller VIP: the controller is reached on the
// endpoint host (the stand-in controller).
Record no_vip(Record changes = Record::object()) {
  // The VIP is emptied, not removed, and NoVIPIncluded sends the calls to the endpoint host.
  // `changes` is a copy that gets these four keys last, so they win over the same keys passed in.
  changes["ControllerVIP"] = "";
  changes["NoVIPIncluded"] = true;
  changes["Endpoint"] = "127.0.0.1:51820";
  changes["SecondaryEndpoints"] = "127.0.0.1";
  return changes;
}

class LoginTest : public ::testing::Test {
 protected:
  // `hosts`, `terminal` and `log` are declared further down, yet can be used here: members are
  // built before the constructor's body runs.
  LoginTest() {
    env.set(net::HOSTS_FILE_SETTING, hosts);
    env.set("WG_PATH", "wg");
    env.logger = log.logger;
    // Answers the terminal query with the path of a plain file, so a notification can be read back
    // from it. `always` serves repeated queries, where `expect` scripts a single answer.
    runner.always("tty", {0, terminal + "\n", ""});
  }

  std::optional<int> connect(client::Props& props) {
    return wg_connect(env, props, kId, "s3cr3t", log.logger, 5);
  }

  // Member order is part of the fixture. `dir` comes first because controller, env, hosts and
  // terminal take paths from it, and each scope follows the object it points to. Destruction runs
  // backwards, so a scope ends before its api or opener is gone.
  TempDir dir;
  FakeController controller{dir.path(), FakeController::Options::ephemeral()};
  client::CurlControllerApi api{controller.port()};
  client::ScopedControllerApi api_scope{&api};
  testing::LogCapture log;
  config::EnvConfig env{{{"PLATFORM", "linux"}, {"DATA_DIR", dir.path()}, {"STATE_DIR", dir.file("state")}}};
  // No name resolves: the login's callback host is free to be mapped.
  os_utils::ScopedResolver resolver{
      [](const std::string& host) -> std::vector<std::string> { throw os_utils::ResolveError("no " + host); }};
  std::string hosts = dir.write("hosts", kHosts);
  std::string terminal = dir.write("terminal", "");
  RecordingRunner runner;
  testing::FakeRouteReader routes;
  ScriptedOpener opener;
  os_utils::ScopedBrowserOpener opener_scope{&opener};
};

FakeReply json_reply(int status, const Record& body) { return {status, body.dump()}; }

Record login_error(Record error) { return {{"error", std::move(error)}}; }

// `levels` nested arrays, as a hostile controller may send in place of a
// value: far deeper than any answer.
std::string nested_arrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// An answer whose value at `field` (of "response", or of "error" for a 401)
// is 400,000 nested arrays.
std::string deep_answer(const std::string& object, const std::string& field, const std::string& others) {
  // `others` is placed before the deep field and must be empty or end with a comma. Otherwise the
  // answer would be broken JSON and fail for a reason that has nothing to do with depth.
  return "{\"" + object + "\": {" + others + "\"" + field + "\": " + nested_arrays(400000) + "}}";
}

// One connect call: the props, hosts file, browser and replies before it, and what must hold
// afterwards. The defaults describe a call that leaves the host alone: no commands, the same hosts
// file, no address opened and an empty terminal.
struct ConnectCase {
  std::string name = {};
  Record changes = Record::object();  // props before
  std::vector<FakeReply> replies = {};  // answers of the connect call; none: the built-in 200
  Record response = nullptr;  // the built-in 200 answer's "response", when set
  bool browser_opens = true;
  // nullopt is a real expectation, the result of a call that got no usable answer, and does not
  // mean unchecked. It is compared whenever `error` is empty.
  std::optional<int> result = std::nullopt;
  std::string error = {};  // message of the expected ClientException
  Record props_after = Record::object();  // keys compared after the call; null: absent
  // When false, the test insists that openid is still kState, so an unwanted renewal fails the row
  // as well.
  bool new_state = false;  // a fresh openid
  std::vector<std::string> commands = {};
  std::string hosts_before = kHosts;
  std::string hosts_after = kHosts;
  std::string opened_host = {};  // host of the login address opened, "" for none
  std::string terminal = {};  // expected in the terminal file, "" for nothing written
  std::string logged = {};  // a log line expected
  bool mapped_before = false;  // kestrel mapped the login host before the call
};

TEST_F(LoginTest, ConnectStatusPaths) {
  // A complete login request. The provider and its address are what start a login when there is a
  // VIP: the row that lacks the address ends in `Failed to connect` and keeps the old tokens.
  const Record login = {{"message", "Unauthorized"},
                        {"oidc_redirect_host", "login.example.test"},
                        {"oidc_provider", "idp.example.test"},
                        {"oidc_provider_ip", "203.0.113.50"}};
  // Without a redirect host the login falls back on the OpenIdCallbackHost already in props, and
  // fails if that is empty.
  const Record provider_only = {{"message", "Unauthorized"},
                                {"oidc_provider", "idp.example.test"},
                                {"oidc_provider_ip", "203.0.113.50"}};
  const std::string entry = "127.0.0.1  login.example.test\n";
  // What a failed or undecided call must leave alone. The row with a bad psk also answers a usable
  // VIP and refresh token, so comparing against this shows that nothing is stored until the psk
  // has been checked.
  const Record unchanged = {{"PresharedKey", "old-psk"}, {"ControllerVIP", "127.0.0.1"}, {"refresh_token", "ref"},
                            {"token", "tok"},            {"openid", kState},           {"meshgate_version", "6.0.0"}};
  // Starting a login empties the old token and refresh_token, so they do not go out with the new
  // state, while the preshared key stays until an accepted answer replaces it.
  const Record login_started = {{"token", ""},
                                {"refresh_token", ""},
                                {"OpenIdCallbackHost", "login.example.test"},
                                {"OpenIdProviderHost", "idp.example.test"},
                                {"OpenIdProviderIp", "203.0.113.50"},
                                {"browser_supported", true},
                                {"PresharedKey", "old-psk"}};
  // Takes `base` by value and returns the changed copy, so the shared records above stay as they
  // are for the other rows. Keys in `more` win.
  auto with = [](Record base, const Record& more) {
    for (const auto& [k, v] : more.items()) base[k] = v;
    return base;
  };
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // A 200 with a `response` object is accepted, and the login page counts as pending. A 401 starts
  // a login, is pending or is refused, depending on its body. 503, a closed connection and a 400
  // with JSON give nullopt, while a 400 without JSON and a 500 throw. Depth is limited: 30 arrays
  // inside `response` inside the outer object make 32 levels and pass, 40 arrays under an
  // unrelated key do not. An empty psk removes PresharedKey, but an empty VIP or refresh token
  // keeps the old value.
  const std::vector<ConnectCase> cases = {
      {.name = "accepted",
       .response = {{"psk", kNewPsk},
                    {"controller_vip", "100.64.0.1"},
                    {"refresh_token", "ref2"},
                    {"auth", "x"},
                    {"meshgate_version", "6.7.1"}},
       .result = 200,
       .props_after = {{"PresharedKey", kNewPsk},
                       {"ControllerVIP", "100.64.0.1"},
                       {"refresh_token", "ref2"},
                       {"meshgate_version", "6.7.1"},
                       {"openid", kState},
                       {"token", "tok"},
                       {"_auth_attempts", nullptr}},
       .commands = kInstalls,
       .logged = "debug Meshgate version: 6.7.1"},
      {.name = "accepted with empty fields",
       .response = {{"psk", ""}, {"controller_vip", ""}, {"refresh_token", ""}, {"auth", ""}},
       .result = 200,
       .props_after = {{"PresharedKey", nullptr},
                       {"ControllerVIP", "127.0.0.1"},
                       {"refresh_token", "ref"},
                       {"meshgate_version", nullptr}},
       .commands = kInstalls},
      {.name = "accepted with a VIP that is no address",
       .response = {{"psk", kNewPsk}, {"controller_vip", "127.0.0.1; reboot"}, {"refresh_token", ""}, {"auth", ""}},
       .result = 200,
       .props_after = {{"PresharedKey", kNewPsk}, {"ControllerVIP", "127.0.0.1"}},
       .commands = kInstalls,
       .logged = "info Refused controller_vip from the controller: '127.0.0.1; reboot'"},
      {.name = "accepted, meshgate_version nested 400,000 deep",
       .replies = {{200, deep_answer("response", "meshgate_version",
                                     R"("psk": "", "controller_vip": "", "refresh_token": "", "auth": "", )")}},
       .error = "Failed to read the controller's answer: no \"response\" object",
       .props_after = unchanged},
      {.name = "accepted, just as deep elsewhere",
       .replies = {{200, "{\"response\": {\"psk\": \"\", \"controller_vip\": \"\", \"refresh_token\": \"\", "
                         "\"auth\": \"\"}, \"x\": " + nested_arrays(40) + "}"}},
       .error = "Failed to read the controller's answer: no \"response\" object",
       .props_after = unchanged},
      {.name = "accepted, nested as deep as allowed",
       .replies = {{200, "{\"response\": {\"psk\": \"\", \"controller_vip\": \"\", \"refresh_token\": \"\", "
                         "\"auth\": \"\", \"meshgate_version\": " + nested_arrays(30) + "}}"}},
       .result = 200,
       .props_after = {{"meshgate_version", nested_arrays(30)}},
       .commands = kInstalls},
      {.name = "login requested, oidc_redirect_host nested 400,000 deep",
       .replies = {{401, deep_answer("error", "oidc_redirect_host",
                                     R"("message": "Unauthorized", "oidc_provider": "idp.example.test", )"
                                     R"("oidc_provider_ip": "203.0.113.50", )")}},
       .error = "Failed to connect: ",
       .props_after = {{"openid", kState}, {"OpenIdCallbackHost", ""}, {"OpenIdProviderHost", nullptr}}},
      {.name = "400 nested 400,000 deep is no JSON",
       .replies = {{400, nested_arrays(400000)}},
       .error = "connect failure: " + nested_arrays(400000),
       .props_after = unchanged},
      {.name = "accepted after the browser could not be opened",
       .changes = {{"browser_supported", false}},
       .result = 200,
       .props_after = {{"PresharedKey", kNewPsk}, {"meshgate_version", "6.7.0"}},
       .commands = plus(kInstalls, {tty_query()}),
       .terminal = "\n\n\x1b[1m   Authentication successful, your Tarnwick Network vpn connection is up\x1b[0m\n\n"},
      {.name = "null body",
       .replies = {{200, "null"}},
       .result = std::nullopt,
       .props_after = unchanged,
       .logged = "debug received empty response validating wireguard connection with controller, ignore"},
      {.name = "accepted with a psk carrying a configuration line",
       .response = {{"psk", std::string(kNewPsk) + "\nPostUp = touch /tmp/x"},
                    {"controller_vip", "100.64.0.9"},
                    {"refresh_token", "ref2"},
                    {"auth", ""}},
       .error = "Invalid preshared key: not a base64 WireGuard key",
       .props_after = unchanged},
      {.name = "accepted answer lacking psk",
       .response = {{"controller_vip", ""}, {"refresh_token", ""}, {"auth", ""}},
       .error = "Failed to read the controller's answer: no \"psk\"",
       .props_after = unchanged},
      {.name = "accepted answer that is no JSON",
       .replies = {{200, "{\"response\": ", "text/plain"}},
       .error = "Failed to read the controller's answer: no \"response\" object",
       .props_after = unchanged},
      {.name = "login requested",
       .changes = {{"OpenIdCallbackHost", "login.example.test"}},
       .replies = {json_reply(401, login_error(login))},
       .result = 401,
       .props_after = login_started,
       .new_state = true,
       .commands = kTunnelRemoval,
       .hosts_after = kHosts + entry,
       .opened_host = "login.example.test",
       .logged = "info Starting OIDC authentication to login.example.test"},
      {.name = "login requested, kestrel's entry of an earlier login refreshed",
       .changes = {{"OpenIdCallbackHost", "login.example.test"}},
       .replies = {json_reply(401, login_error(login))},
       .result = 401,
       .props_after = login_started,
       .new_state = true,
       .commands = kTunnelRemoval,
       .hosts_after = kHosts + entry,
       .opened_host = "login.example.test",
       .mapped_before = true},
      {.name = "login requested, the same line there already is neither added again nor removed",
       .changes = {{"OpenIdCallbackHost", "login.example.test"}},
       .replies = {json_reply(401, login_error(login))},
       .result = 401,
       .props_after = login_started,
       .new_state = true,
       .commands = kTunnelRemoval,
       .hosts_before = entry + kHosts,
       .hosts_after = entry + kHosts,
       .opened_host = "login.example.test"},
      {.name = "login requested, the browser does not open",
       .changes = {{"OpenIdCallbackHost", "login.example.test"}},
       .replies = {json_reply(401, login_error(login))},
       .browser_opens = false,
       .result = 401,
       .props_after = with(login_started, {{"browser_supported", false}}),
       .new_state = true,
       .commands = plus(kTunnelRemoval, {tty_query()}),
       .hosts_after = kHosts + entry,
       .opened_host = "login.example.test",
       .terminal = "  Meshgate requires completing authentication in your web browser.  Copy and past the "
                   "following URL into your browser:\n\n   https://login.example.test:8000/api/wg-connection/100_64_0_2?state=",
       .logged = "info Browser open failed, authentication url sent to console"},
      {.name = "login requested without a callback host keeps the one props has",
       .changes = {{"OpenIdCallbackHost", "198.51.100.7"}},
       .replies = {json_reply(401, login_error(provider_only))},
       .result = 401,
       .props_after = {{"OpenIdCallbackHost", "198.51.100.7"}, {"OpenIdProviderIp", "203.0.113.50"}},
       .new_state = true,
       .commands = kTunnelRemoval,
       .opened_host = "198.51.100.7",
       .logged = "warning Login host 198.51.100.7 not mapped in the hosts file: it resolves to ['198.51.100.7'] "
                 "already"},
      {.name = "login requested, no callback host anywhere",
       .replies = {json_reply(401, login_error(provider_only))},
       .error = "No OpenId hostname could be determined for the callback",
       .props_after = {{"token", ""}, {"refresh_token", ""}, {"PresharedKey", "old-psk"}},
       .new_state = true},
      {.name = "login requested with a callback host that is no host",
       .replies = {json_reply(401, login_error(with(provider_only, {{"oidc_redirect_host", "a b;reboot"}})))},
       .error = "No OpenId hostname could be determined for the callback",
       .props_after = {{"OpenIdCallbackHost", ""}},
       .new_state = true,
       .logged = "info Refused oidc_redirect_host from the controller: 'a b;reboot'"},
      {.name = "401 without the provider address",
       .replies = {json_reply(401, login_error({{"message", "Clientpack revoked"},
                                                {"oidc_redirect_host", "login.example.test"}}))},
       .error = "Failed to connect: Clientpack revoked",
       .props_after = {{"openid", kState}, {"token", "tok"}, {"OpenIdCallbackHost", "login.example.test"}}},
      {.name = "no VIP: user must login",
       .changes = no_vip({{"OpenIdCallbackHost", "login.example.test"}}),
       .replies = {json_reply(401, login_error({{"message", "User Must Login"}}))},
       .result = 401,
       .props_after = {{"token", ""}, {"refresh_token", ""}, {"browser_supported", true}},
       .new_state = true,
       .commands = kTunnelRemoval,
       .opened_host = "login.example.test"},
      {.name = "no VIP: plain-text 401",
       .changes = no_vip(),
       .replies = {{401, "Unauthorized", "text/plain"}},
       .error = "Failed to connect: ",
       .props_after = {{"openid", kState}}},
      {.name = "no VIP: another message",
       .changes = no_vip({{"OpenIdCallbackHost", "login.example.test"}}),
       .replies = {json_reply(401, login_error({{"message", "Clientpack expired"}}))},
       .error = "Failed to connect: Clientpack expired",
       .props_after = {{"openid", kState}}},
      {.name = "login pending: the login page",
       .replies = {{200, FakeController::LOGIN_PAGE, "text/html"}},
       .result = 401,
       .props_after = with(unchanged, {{"_auth_attempts", 1}}),
       .logged = "debug Waiting on authentication. Attempt 1"},
      {.name = "login pending: the unauthorized error",
       .changes = {{"_auth_attempts", 3}},
       .replies = {{401, "{\"message\":\"Lattix::API::UnauthorizedError\"}"}},
       .result = 401,
       .props_after = with(unchanged, {{"_auth_attempts", 4}})},
      {.name = "controller initializing",
       .replies = {{503, "initializing", "text/plain"}},
       .result = std::nullopt,
       .props_after = unchanged,
       .logged = "debug controller initializing"},
      {.name = "400 with JSON",
       .replies = {json_reply(400, {{"message", "Invalid clientpack"}})},
       .result = std::nullopt,
       .props_after = unchanged},
      {.name = "400 without JSON",
       .replies = {{400, "bad request", "text/plain"}},
       .error = "connect failure: bad request",
       .props_after = unchanged},
      {.name = "another status removes the hosts entry",
       .changes = {{"OpenIdCallbackHost", "login.example.test"}},
       .replies = {{500, "boom", "text/plain"}},
       .error = "connect failure: boom",
       .props_after = unchanged,
       .hosts_after = kHosts,
       .logged = "info connect failure: boom",
       .mapped_before = true},
      {.name = "connection closed before the answer",
       .replies = {{200, "{}", "application/json", 0, true}},
       .result = std::nullopt,
       .props_after = unchanged},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one controller. Replies left over would be served to the wrong case, and
    // requests left over would spoil the count of one checked below.
    controller.clear_replies();
    controller.clear_requests();
    for (const auto& reply : c.replies) controller.push_reply("GET", kConnectPath, reply);
    // The built-in answer stays on the shared controller, so it is set anew in each round, even
    // for rows that give none. Its version 6.7.0 is what the row about the unopened browser
    // compares with.
    if (!c.response.is_null()) controller.set_connect_response(c.response);
    else controller.set_connect_response({{"psk", kNewPsk}, {"controller_vip", ""}, {"refresh_token", ""},
                                          {"auth", ""}, {"meshgate_version", "6.7.0"}});
    testing::TempDir scratch;
    std::string case_hosts = scratch.write("hosts", c.hosts_before);
    std::string case_terminal = scratch.write("terminal", "");
    env.set(net::HOSTS_FILE_SETTING, case_hosts);
    // Whether a hosts line counts as kestrel's own decides if it may be removed, so each case gets
    // a state directory as fresh as its hosts file.
    env.set("STATE_DIR", scratch.file("state"));
    // Declared inside the loop so that it takes over from the fixture's runner and its command
    // list holds this case's commands alone.
    RecordingRunner case_runner;
    case_runner.always("tty", {0, case_terminal, ""});
    ScriptedOpener case_opener;
    case_opener.result = c.browser_opens;
    os_utils::ScopedBrowserOpener opener_in_case(&case_opener);
    testing::LogCapture case_log;
    env.logger = case_log.logger;

    client::Props props = make_props(c.changes);
    // The mapping is made by the real function, not by writing the line into the file: a line
    // merely found there is not treated as kestrel's and stays.
    if (c.mapped_before) {
      net::add_endpoint_to_host_file(env, props);
      ASSERT_EQ(testing::read_file(case_hosts), c.hosts_before + entry);
    }
    std::optional<int> result;
    std::string error;
    // Only ClientException is turned into text; an exception of another type escapes and fails the
    // test.
    try {
      result = wg_connect(env, props, kId, "s3cr3t", case_log.logger, 5);
    } catch (const ClientException& e) {
      error = e.what();
    }
    // Compared in every row: an empty expected text means that no exception may come. The result
    // is checked only in that case, since a throw leaves it unset.
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(result, c.result);
    }

    // What was sent.
    auto requests = controller.requests("GET", kConnectPath);
    // One call sends one request, also when the answer is an error or the connection is closed, so
    // retrying is left to the caller.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.header("api-token"), "s3cr3t");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The request carries the state and tokens that props held before the call, also in rows that
    // end with a new state. The renewal follows the answer, so a new state first goes out with the
    // next call.
    EXPECT_EQ(request.header("state"), kState);
    EXPECT_EQ(request.header("token"), "tok");
    EXPECT_EQ(request.header("refresh-token"), "ref");
    // The state goes to the controller as a header; it appears as a query only in the address
    // meant for the browser.
    EXPECT_EQ(request.query, "");

    // Props after.
    for (const auto& [key, value] : c.props_after.items()) {
      // Absent and empty are different outcomes: an accepted answer with an empty psk removes
      // PresharedKey, while a started login leaves its tokens behind as empty strings.
      if (value.is_null()) {
        EXPECT_FALSE(props.contains(key)) << key;
      } else {
        EXPECT_EQ(props.get(key), value) << key;
      }
    }
    const std::string state = props.text("openid");
    if (c.new_state) {
      EXPECT_NE(state, kState);
      // 32 digits from 0-9a-f are 16 bytes written in hex. npos from the search means that no
      // other character occurs.
      EXPECT_EQ(state.size(), 32u);
      EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
    } else {
      EXPECT_EQ(state, kState);
    }

    // What changed on the host.
    EXPECT_EQ(case_runner.commands(), c.commands);
    EXPECT_EQ(testing::read_file(case_hosts), c.hosts_after);
    if (c.opened_host.empty()) {
      EXPECT_TRUE(case_opener.addresses.empty());
    } else {
      ASSERT_EQ(case_opener.addresses.size(), 1u);
      // The address has to hold the state now stored in props. Later connect calls send the same
      // value, which lets the controller pair them with the browser login.
      EXPECT_EQ(case_opener.addresses[0],
                "https://" + c.opened_host + ":8000/api/wg-connection/100_64_0_2?state=" + state);
    }
    std::string written = testing::read_file(case_terminal);
    if (c.terminal.empty()) {
      EXPECT_EQ(written, "");
    } else {
      // Searched for, not compared whole, because the address printed in it ends with a random
      // state.
      EXPECT_NE(written.find(c.terminal), std::string::npos) << written;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(case_log.has(c.logged)) << case_log.text();
    }
  }
}

// The hosts file is the whole machine's: a login maps only a callback host
// the clientpack allows (its OpenIdCallbackHost, or a name under one of the
// controller's endpoint names) and only when the name does not resolve
// elsewhere already. The login itself goes on either way.
TEST_F(LoginTest, OnlyACallbackHostTheClientpackAllowsIsMapped) {
  struct Case {
    std::string name;
    Record changes;
    std::string answered;  // the controller's oidc_redirect_host
    bool mapped;
    std::string logged;
  };
  // Gives the controller a name in place of the plain address in make_props. Being a name under
  // the endpoint can be tested only against such a name.
  const Record named_endpoint = {{"Endpoint", "vpn.corp.example:51820"}, {"SecondaryEndpoints", "vpn.corp.example"}};
  auto with = [](Record base, const Record& more) {
    for (const auto& [k, v] : more.items()) base[k] = v;
    return base;
  };
  // Matching ignores letter case and goes by whole labels: login.vpn.corp.example is under
  // vpn.corp.example, evilvpn.corp.example merely ends with the same characters, and the parent
  // corp.example is too wide. Names among the comma-separated secondary endpoints count too.
  // Passing this test is not enough: a name that already resolves elsewhere keeps its address,
  // since a mapping would redirect it for every program on the machine.
  const Case cases[] = {
      {"the clientpack's own callback host", {{"OpenIdCallbackHost", "login.example.test"}}, "login.example.test",
       true, ""},
      {"the same name in other letters", {{"OpenIdCallbackHost", "Login.Example.Test"}}, "login.example.test", true,
       ""},
      {"a hostile answer", {{"OpenIdCallbackHost", "login.example.test"}}, "security.debian.org", false,
       "warning Login host security.debian.org not mapped in the hosts file: it is neither the clientpack's "
       "OpenIdCallbackHost nor a name under the controller's own"},
      {"a hostile answer, no callback host in the clientpack", Record::object(), "security.debian.org", false,
       "warning Login host security.debian.org not mapped"},
      {"a name under the controller's endpoint name", named_endpoint, "login.vpn.corp.example", true, ""},
      {"the endpoint name itself", named_endpoint, "vpn.corp.example", true, ""},
      {"a name under a secondary endpoint's name",
       {{"SecondaryEndpoints", "198.51.100.7, vpn2.corp.example"}}, "sso.vpn2.corp.example", true, ""},
      {"the endpoint's parent domain is not under it", named_endpoint, "corp.example", false,
       "warning Login host corp.example not mapped"},
      {"a name that only ends like it", named_endpoint, "evilvpn.corp.example", false,
       "warning Login host evilvpn.corp.example not mapped"},
      {"allowed, but it resolves elsewhere", {{"OpenIdCallbackHost", "portal.example.test"}}, "portal.example.test",
       false,
       "warning Login host portal.example.test not mapped in the hosts file: it resolves to ['198.18.7.7'] already"},
      {"allowed, and it resolves to the controller already", {{"OpenIdCallbackHost", "vip.example.test"}},
       "vip.example.test", false, "debug Login host vip.example.test resolves to the controller already"},
  };
  os_utils::ScopedResolver names([](const std::string& host) -> std::vector<std::string> {
    if (host == "portal.example.test") return {"198.18.7.7"};
    if (host == "vip.example.test") return {"::1", "127.0.0.1"};
    throw os_utils::ResolveError("no " + host);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller.clear_replies();
    controller.push_reply("GET", kConnectPath,
                          json_reply(401, login_error({{"message", "Unauthorized"},
                                                       {"oidc_redirect_host", c.answered},
                                                       {"oidc_provider", "idp.example.test"},
                                                       {"oidc_provider_ip", "203.0.113.50"}})));
    testing::TempDir scratch;
    const std::string case_hosts = scratch.write("hosts", kHosts);
    env.set(net::HOSTS_FILE_SETTING, case_hosts);
    // A fresh state directory goes with the fresh hosts file, so a mapping made for one row cannot
    // influence the next.
    env.set("STATE_DIR", scratch.file("state"));
    ScriptedOpener case_opener;
    os_utils::ScopedBrowserOpener opener_in_case(&case_opener);
    testing::LogCapture case_log;
    client::Props props = make_props(with(Record::object(), c.changes));
    // 401 in every row: a mapping that is declined gets logged, but it neither throws nor stops
    // the login.
    EXPECT_EQ(wg_connect(env, props, kId, "s3cr3t", case_log.logger, 5), 401);
    EXPECT_EQ(testing::read_file(case_hosts), c.mapped ? kHosts + "127.0.0.1  " + c.answered + "\n" : kHosts);
    EXPECT_EQ(case_opener.addresses.size(), 1u) << "the login goes on";
    if (!c.logged.empty()) {
      bool found = false;
      // rfind with position 0 tests for a prefix, so a row may give just the start of a long log
      // line.
      for (const std::string& line : case_log.lines()) found = found || line.rfind(c.logged, 0) == 0;
      EXPECT_TRUE(found) << case_log.text();
    }
  }
}

// Addresses on this host or its local link: a controller that names one as
// its VIP or its login host would turn the controller calls, the routes,
// the hosts file or the browser against the host itself.
TEST_F(LoginTest, AddressesOffThisHostOnlyFromTheController) {
  // Loopback (also written as an IPv4-mapped IPv6 address), link-local, multicast and unspecified
  // addresses, each in both IP versions.
  const char* refused[] = {"127.0.0.1", "127.0.0.53",     "::1",     "::ffff:127.0.0.1", "169.254.169.254",
                           "fe80::1",   "224.99.102.116", "ff02::1", "0.0.0.0",          "::"};
  for (const char* address : refused) {
    SCOPED_TRACE(address);
    controller.clear_replies();
    // As the VIP of an accepted answer: the VIP props has stays.
    controller.set_connect_response(
        {{"psk", kNewPsk}, {"controller_vip", address}, {"refresh_token", ""}, {"auth", ""}});
    client::Props props = make_props({{"ControllerVIP", "198.51.100.9"}, {"Endpoint", "127.0.0.1:51820"},
                                      {"NoVIPIncluded", true}});
    testing::LogCapture vip_log;
    // The connection is still accepted: an unusable VIP is dropped and logged, and the rest of the
    // answer takes effect.
    EXPECT_EQ(wg_connect(env, props, kId, "s3cr3t", vip_log.logger, 5), 200);
    EXPECT_EQ(props.text("ControllerVIP"), "198.51.100.9");
    EXPECT_TRUE(vip_log.has(std::string("info Refused controller_vip from the controller: '") + address + "'"))
        << vip_log.text();

    // As the login's callback host: no login starts, the hosts file stays.
    controller.push_reply("GET", kConnectPath,
                          json_reply(401, login_error({{"message", "Unauthorized"},
                                                       {"oidc_redirect_host", address},
                                                       {"oidc_provider", "idp.example.test"},
                                                       {"oidc_provider_ip", "203.0.113.50"}})));
    // These props have an empty OpenIdCallbackHost, so once the answered host is refused nothing
    // is left to send the browser to. That makes the refusal fatal here, unlike that of the VIP.
    client::Props login_props = make_props();
    testing::LogCapture login_log;
    try {
      wg_connect(env, login_props, kId, "s3cr3t", login_log.logger, 5);
      ADD_FAILURE() << "a login to " << address << " must not start";
    } catch (const ClientException& e) {
      EXPECT_STREQ(e.what(), "No OpenId hostname could be determined for the callback");
    }
    EXPECT_EQ(login_props.text("OpenIdCallbackHost"), "");
    EXPECT_EQ(testing::read_file(hosts), kHosts);
    EXPECT_TRUE(opener.addresses.empty());
    EXPECT_TRUE(login_log.has(std::string("info Refused oidc_redirect_host from the controller: '") + address + "'"))
        << login_log.text();
  }
  // Names the system reads as a loopback address are refused alike.
  for (const char* name : {"127.1", "2130706433", "0x7f000001"}) {
    // Short and numeric spellings of 127.0.0.1. `127.1` has its middle parts filled with zeros,
    // and 2130706433 is 127 * 16777216 + 1, the same number as 0x7f000001. A check that knew only
    // the dotted form with four parts would take them for host names.
    SCOPED_TRACE(name);
    controller.clear_replies();
    controller.push_reply("GET", kConnectPath,
                          json_reply(401, login_error({{"oidc_redirect_host", name},
                                                       {"oidc_provider", "idp.example.test"},
                                                       {"oidc_provider_ip", "203.0.113.50"}})));
    client::Props props = make_props();
    EXPECT_THROW(connect(props), ClientException);
    EXPECT_EQ(props.text("OpenIdCallbackHost"), "");
    EXPECT_EQ(testing::read_file(hosts), kHosts);
  }
}

TEST_F(LoginTest, TwentyPendingAnswersThenTheRunFails) {
  // set_reply keeps giving the login page for the whole loop, where push_reply would serve a
  // single call.
  controller.set_reply("GET", kConnectPath, {200, FakeController::LOGIN_PAGE, "text/html"});
  client::Props props = make_props();
  // Calls 1 to 20 return 401 and leave the count equal to the number of the call. The 21st raises
  // it to 21, beyond MAX_AUTH_ATTEMPTS, and throws.
  for (int attempt = 1; attempt <= MAX_AUTH_ATTEMPTS; ++attempt) {
    ASSERT_EQ(connect(props), 401) << attempt;
    EXPECT_EQ(props.get("_auth_attempts"), attempt);
  }
  try {
    connect(props);
    FAIL() << "the 21st pending answer must fail the run";
  } catch (const ClientException& e) {
    EXPECT_STREQ(e.what(),
                 "Failed waiting for login via browser. Please retry and login via the browser pop-up window");
  }
  EXPECT_EQ(props.get("_auth_attempts"), 21);
  // The last call also asks the controller before it fails, so a login completed just before it
  // would still have been accepted.
  EXPECT_EQ(controller.requests("GET", kConnectPath).size(), 21u);
}

TEST_F(LoginTest, PendingAnswersCountAcrossTheRun) {
  // Starting from 19, the first pending answer makes 20 and is still allowed. The acceptance in
  // between does not set the count back, so the next pending answer makes 21 and throws.
  client::Props props = make_props({{"_auth_attempts", 19}});
  controller.push_reply("GET", kConnectPath, {200, FakeController::LOGIN_PAGE, "text/html"});
  EXPECT_EQ(connect(props), 401);
  EXPECT_EQ(connect(props), 200);  // the built-in acceptance leaves the count alone
  EXPECT_EQ(props.get("_auth_attempts"), 20);
  controller.push_reply("GET", kConnectPath, {200, FakeController::LOGIN_PAGE, "text/html"});
  EXPECT_THROW(connect(props), ClientException);
}

TEST_F(LoginTest, LaterCallsCarryTheNewLoginState) {
  client::Props props = make_props();
  controller.push_reply("GET", kConnectPath,
                        json_reply(401, login_error({{"message", "Unauthorized"},
                                                     {"oidc_redirect_host", "login.example.test"},
                                                     {"oidc_provider", "idp.example.test"},
                                                     {"oidc_provider_ip", "203.0.113.50"}})));
  ASSERT_EQ(connect(props), 401);
  // The state made by the 401 is read back, because the two calls that follow have to send this
  // value and no longer kState.
  const std::string state = props.text("openid");
  controller.set_connect_response(
      {{"psk", kNewPsk}, {"controller_vip", ""}, {"refresh_token", "ref-after-login"}, {"auth", ""}});
  ASSERT_EQ(connect(props), 200);
  ASSERT_EQ(connect(props), 200);
  auto requests = controller.requests("GET", kConnectPath);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("state"), state);
  EXPECT_FALSE(requests[1].header("token").has_value());  // sent empty
  // The login emptied both tokens, and a header without a value never arrives as a header. The
  // check is therefore for absence and not for an empty string.
  EXPECT_FALSE(requests[1].header("refresh-token").has_value());
  EXPECT_EQ(requests[2].header("state"), state);
  // The refresh token of the first acceptance goes out with the very next call, so it must have
  // been stored in props along with the answer.
  EXPECT_EQ(requests[2].header("refresh-token"), "ref-after-login");
}

TEST_F(LoginTest, TheCallbackHostOfALoginIsRecordedInTheDataFile) {
  // The host comes from the controller's answer: the stop of a runtime that
  // dies while the login is pending finds the hosts entry through it.
  const std::string data = dir.write("connection.office", "name:office\nstatus:connecting");
  // With state_file set, the call updates this connection's record. The file is plain `key:value`
  // lines, as in the text written above.
  env.state_file = data;
  client::Props props = make_props();
  controller.push_reply("GET", kConnectPath,
                        json_reply(401, login_error({{"message", "Unauthorized"},
                                                     {"oidc_redirect_host", "login.example.test"},
                                                     {"oidc_provider", "idp.example.test"},
                                                     {"oidc_provider_ip", "203.0.113.50"}})));
  ASSERT_EQ(connect(props), 401);
  // The file is parsed again from disk, since the point is what another process could find there,
  // not what props hold.
  Record record = files::parse_data_file(data);
  EXPECT_EQ(record.value(CALLBACK_HOST_KEY, ""), "login.example.test");
  EXPECT_EQ(record.value("status", ""), "connecting") << "the other keys stay";

  // An accepted connection records nothing.
  const std::string other = dir.write("connection.lab", "name:lab");
  env.state_file = other;
  client::Props accepted = make_props();
  ASSERT_EQ(connect(accepted), 200);
  // Shows that the key is tied to starting a login and is not written by each successful call.
  EXPECT_FALSE(files::parse_data_file(other).contains(CALLBACK_HOST_KEY));
}

// A controller API that cannot make any call, as when the HTTP library
// cannot be loaded.
class UnavailableApi : public client::ControllerApi {
 public:
  client::ControllerResponse connect(const std::string&, const std::string&, const client::ConnectHeaders&,
                                     const client::CallOptions&) override {
    return none();
  }
  client::ControllerResponse disconnect(const std::string&, const std::string&, const std::string&,
                                        const client::CallOptions&) override {
    return none();
  }
  client::ControllerResponse ping(const std::string&, const client::CallOptions&) override { return none(); }
  client::ControllerResponse connected_subnets(const std::string&, const std::string&, const std::string&,
                                               const std::string&, const client::CallOptions&) override {
    return none();
  }
  client::ControllerResponse connected_subnets_text(const std::string&, const std::string&, const std::string&,
                                                    const client::CallOptions&) override {
    return none();
  }

 private:
  static client::ControllerResponse none() {
    client::ControllerResponse r;
    r.error = "the HTTP library libkestrel-http.so cannot be loaded: /x/lib may be changed by other users";
    // This flag separates a transport that cannot be used from a single failed connection. Only
    // the former is recorded in the data file, as the end of the next test shows.
    r.unavailable = true;
    return r;
  }
};

TEST_F(LoginTest, AnUnloadableHttpLibraryIsAnErrorRecordedOnce) {
  UnavailableApi unavailable;
  // Takes precedence over the fixture's api while it is the innermost scope, without the fixture
  // having to be rebuilt.
  client::ScopedControllerApi scope(&unavailable);
  const std::string data = dir.write("connection.office", "name:office\nstatus:connecting");
  env.state_file = data;
  client::Props props = make_props();
  const std::string problem =
      "Cannot reach the controller: the HTTP library libkestrel-http.so cannot be loaded: /x/lib may be changed by "
      "other users";

  // Both calls return nullopt, the ordinary result for no answer, so a caller can go on retrying.
  // Using the same props twice shows that the problem is reported as an error once and the repeat
  // goes to debug.
  EXPECT_EQ(connect(props), std::nullopt);
  EXPECT_EQ(connect(props), std::nullopt);
  EXPECT_EQ(log.at("error"), std::vector<std::string>{problem}) << "said once, at error level";
  EXPECT_TRUE(log.has("debug " + problem)) << "the retry at debug level";
  Record record = files::parse_data_file(data);
  // The recorded text has `, ` where the log has `: `. The data file separates key from value with
  // a colon, so colons are kept out of the stored message.
  EXPECT_EQ(record.value(PROBLEM_KEY, ""),
            "Cannot reach the controller, the HTTP library libkestrel-http.so cannot be loaded, /x/lib may be changed "
            "by other users");
  EXPECT_EQ(record.value("status", ""), "connecting") << "the other keys stay";

  // A controller that closes the connection is no such problem.
  const std::string other = dir.write("connection.lab", "name:lab");
  // A new data file and new props, so that neither the record nor the memory of having reported
  // the problem carries over from above.
  env.state_file = other;
  client::Props closed = make_props();
  client::ScopedControllerApi real(&api);
  controller.push_reply("GET", kConnectPath, FakeReply{200, "{}", "application/json", 0, true});
  EXPECT_EQ(connect(closed), std::nullopt);
  EXPECT_FALSE(files::parse_data_file(other).contains(PROBLEM_KEY));
}

TEST_F(LoginTest, EachLoginGetsAFreshState) {
  std::set<std::string> states;
  // Fifty values of 32 hex digits will not collide by chance, so a set smaller than 50 would mean
  // that states repeat.
  for (int i = 0; i < 50; ++i) {
    std::string state = new_login_state();
    EXPECT_EQ(state.size(), 32u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
    states.insert(state);
  }
  EXPECT_EQ(states.size(), 50u);
}

TEST_F(LoginTest, ConnectMakesNoCallOnceTheRunIsStopping) {
  os_utils::StopSignal stop;
  // The stop is requested before the call, which then returns nullopt as for no answer. Neither a
  // request nor a command may follow, as changes made now would get in the way of the shutdown.
  stop.request();
  os_utils::StopScope scope(&stop);
  client::Props props = make_props();
  EXPECT_EQ(connect(props), std::nullopt);
  EXPECT_TRUE(controller.requests().empty());
  EXPECT_TRUE(runner.commands().empty());
}

TEST_F(LoginTest, NoVipConnectsToTheEndpointHost) {
  // A VIP learnt from an earlier answer does not change where a clientpack
  // without one connects to (192.0.2.99 answers nothing).
  Record changes = no_vip();
  // Overwrites the empty VIP set by no_vip while NoVIPIncluded stays true. That flag has to choose
  // the host; going by a non-empty ControllerVIP would send the call to 192.0.2.99.
  changes["ControllerVIP"] = "192.0.2.99";
  client::Props props = make_props(changes);
  EXPECT_EQ(connect(props), 200);
  EXPECT_TRUE(log.has("debug Connecting to controller: 127.0.0.1 for clientpack 100_64_0_2 via 127.0.0.1"));
}

struct DisconnectCase {
  std::string name;
  // nullopt takes the controller's built-in answer, which acknowledges the disconnect.
  std::optional<FakeReply> reply;
  bool stopped = false;  // the controller is gone
  std::string logged;    // "" : nothing but the first debug line
};

// None of the three outcomes may throw. An acknowledgement is logged at debug level, an unexpected
// status at info level with its body, and a closed connection adds nothing to the opening line.
TEST_F(LoginTest, DisconnectNeverFails) {
  const DisconnectCase cases[] = {
      {"acknowledged", std::nullopt, false, "debug Disconnecting acknowledged 100_64_0_2"},
      {"refused", FakeReply{404, "no such clientpack", "text/plain"}, false,
       "info Unexpected status code disconnecting [404]: no such clientpack"},
      {"connection closed", FakeReply{200, "{}", "application/json", 0, true}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller.clear_requests();
    if (c.reply) controller.push_reply("PUT", kConnectPath, *c.reply);
    testing::LogCapture case_log;
    EXPECT_NO_THROW(wg_disconnect(env, "127.0.0.1", kId, "s3cr3t", case_log.logger));
    auto requests = controller.requests("PUT", kConnectPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("api-token"), "s3cr3t");
    auto lines = case_log.lines();
    ASSERT_FALSE(lines.empty());
    // The opening line comes before the request, so it is in the log whatever the controller does.
    EXPECT_EQ(lines[0], "debug Disconnecting from 127.0.0.1 for clientpack 100_64_0_2");
    if (c.logged.empty()) {
      EXPECT_EQ(lines.size(), 1u) << case_log.text();
    } else {
      EXPECT_TRUE(case_log.has(c.logged)) << case_log.text();
    }
  }
}

TEST_F(LoginTest, DisconnectGivesUpAfterTwoSeconds) {
  // Answered after 10 seconds: well within the controller call timeout, so
  // only the disconnect's own limit keeps the acknowledgement from coming.
  controller.push_reply("PUT", kConnectPath, {200, "{}", "application/json", 10});
  testing::LogCapture case_log;
  wg_disconnect(env, "127.0.0.1", kId, "s3cr3t", case_log.logger);
  // wg_disconnect's outcome shows only in the log, so the missing acknowledgement is the evidence
  // that the call did not wait for the late answer.
  EXPECT_FALSE(case_log.has("debug Disconnecting acknowledged 100_64_0_2")) << case_log.text();
  // The request itself did arrive: what is given up is the wait for the answer, not the
  // disconnect.
  EXPECT_EQ(controller.requests("PUT", kConnectPath).size(), 1u);
}

TEST_F(LoginTest, DisconnectFromAControllerThatIsGone) {
  controller.stop();
  testing::LogCapture case_log;
  EXPECT_NO_THROW(wg_disconnect(env, "127.0.0.1", kId, "s3cr3t", case_log.logger));
  // Just the opening line: a controller that cannot be reached is passed over in silence, like one
  // that closes the connection.
  EXPECT_EQ(case_log.lines().size(), 1u) << case_log.text();
  // A host that is no host is not called at all.
  EXPECT_NO_THROW(wg_disconnect(env, "127.0.0.1/../x", kId, "s3cr3t", case_log.logger));
}

TEST_F(LoginTest, ReachabilityPing) {
  struct Case {
    std::string name;
    std::optional<FakeReply> reply;
    bool reachable;
    std::string logged;
  };
  // A 200 counts as reachable. With a 502 the controller's side did answer, but that is still
  // false, and the status ends up in the debug line.
  const Case cases[] = {
      {"pong", std::nullopt, true, "debug Controller is up via 127.0.0.1"},
      {"error status", FakeReply{502, "bad gateway", "text/plain"}, false,
       "debug Ping controller failed via 127.0.0.1 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) controller.push_reply("GET", "/api/system/ping", *c.reply);
    testing::LogCapture case_log;
    client::Props props = make_props();
    EXPECT_EQ(verify_meshgate_connectivity(env, props, 5, case_log.logger), c.reachable);
    EXPECT_TRUE(case_log.has("debug Pinging controller: 198.51.100.7")) << case_log.text();
    EXPECT_TRUE(case_log.has(c.logged)) << case_log.text();
  }
  // No VIP: the endpoint host is pinged.
  controller.clear_requests();
  client::Props props = make_props(no_vip());
  EXPECT_TRUE(verify_meshgate_connectivity(env, props, 5, log.logger));
  EXPECT_EQ(controller.requests("GET", "/api/system/ping").size(), 1u);

  // Stopped last and pinged with the props that worked a moment ago, so the false result comes
  // from the controller being gone.
  controller.stop();
  testing::LogCapture case_log;
  EXPECT_FALSE(verify_meshgate_connectivity(env, props, 5, case_log.logger));
  auto info = case_log.at("info");
  ASSERT_EQ(info.size(), 1u) << case_log.text();
  // Just the start of the line is compared, because the rest is the error text for the failed
  // connection, which may vary.
  EXPECT_EQ(info[0].rfind("Failed to ping controller: 127.0.0.1:error:", 0), 0u) << info[0];
}

TEST(CheckLoginResponse, CopiesTheLoginHosts) {
  struct Case {
    std::string name;
    Record response;
    Record after;  // null: absent
  };
  const Case cases[] = {
      {"all three",
       {{"error",
         {{"oidc_redirect_host", "login.example.test"},
          {"oidc_provider", "idp.example.test"},
          {"oidc_provider_ip", "203.0.113.50"}}}},
       {{"OpenIdCallbackHost", "login.example.test"},
        {"OpenIdProviderHost", "idp.example.test"},
        {"OpenIdProviderIp", "203.0.113.50"}}},
      {"provider without address", {{"error", {{"oidc_provider", "idp.example.test"}}}},
       {{"OpenIdCallbackHost", "old.example.test"}, {"OpenIdProviderHost", "idp.example.test"},
        {"OpenIdProviderIp", ""}}},
      {"IPv6 callback host", {{"error", {{"oidc_redirect_host", "fd00::1"}}}},
       {{"OpenIdCallbackHost", "fd00::1"}, {"OpenIdProviderHost", nullptr}}},
      {"callback host with a line break", {{"error", {{"oidc_redirect_host", "a.example.test\n10.0.0.1 x"}}}},
       {{"OpenIdCallbackHost", "old.example.test"}}},
      {"no error object", {{"message", "nope"}}, {{"OpenIdCallbackHost", "old.example.test"},
                                                  {"OpenIdProviderHost", nullptr}}},
      {"not an object", Record::array({1, 2}), {{"OpenIdCallbackHost", "old.example.test"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a known old host, so a value that was kept can be told from one that
    // was replaced.
    client::Props props(Record{{"OpenIdCallbackHost", "old.example.test"}});
    check_login_response(props, c.response);
    for (const auto& [key, value] : c.after.items()) {
      if (value.is_null()) {
        EXPECT_FALSE(props.contains(key)) << key;
      } else {
        EXPECT_EQ(props.get(key), value) << key;
      }
    }
  }
}

TEST_F(LoginTest, NotificationGoesToTheTerminal) {
  // `\xc3\xa9` is é in UTF-8; its two bytes have to reach the terminal unchanged.
  send_notification(env, "hello \xc3\xa9t\xc3\xa9");
  // `\x1b[1m` switches to bold and `\x1b[0m` switches back, so text printed later is not affected.
  // The line breaks set the message apart from whatever the terminal shows already.
  EXPECT_EQ(testing::read_file(terminal), "\n\n\x1b[1mhello \xc3\xa9t\xc3\xa9\x1b[0m\n\n");
  EXPECT_EQ(runner.commands(), std::vector<std::string>{tty_query()});
  EXPECT_TRUE(log.at("info").empty()) << log.text();
}

TEST_F(LoginTest, NotificationFailuresAreLoggedAndSwallowed) {
  struct Case {
    std::string name;
    os_utils::ProcessResult answer;
    std::string error;  // end of the info line
  };
  // The rows fail at different points: tty's exit status, the opening of the device and the form
  // of the answer. 127 is the shell's status for a command it cannot find, and its error text is
  // passed on to the log. `pts/3` comes with status 0 but is refused, since a relative path would
  // be opened from the current directory.
  const Case cases[] = {
      {"no terminal", {1, "not a tty", ""}, " no terminal"},
      {"tty tool missing", {127, "", "sh: 1: tty: not found"}, " sh: 1: tty: not found"},
      {"device that cannot be opened", {0, dir.file("missing/tty"), ""}, "No such file or directory"},
      {"relative answer", {0, "pts/3", ""}, " no terminal: 'pts/3'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner case_runner;
    case_runner.always("tty", c.answer);
    testing::LogCapture case_log;
    env.logger = case_log.logger;
    EXPECT_NO_THROW(send_notification(env, "hello"));
    const std::string text = case_log.text();
    // The undelivered message is repeated in the log, formatting included, so a text meant for the
    // terminal can still be found there.
    EXPECT_EQ(text.rfind("info Could not send message to terminal: \n\n\x1b[1mhello\x1b[0m\n\n", 0), 0u) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

// The real `tty`, with a pseudo-terminal as our standard input for a moment.
TEST_F(LoginTest, NotificationReachesARealTerminal) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process,
  // which would expose it to the terminal's signals.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  // A system or container without pseudo-terminals is a reason to skip, not to fail. The master
  // may have been opened before a later step failed, so it is closed first.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    if (master >= 0) close(master);
    GTEST_SKIP() << "no pseudo-terminals here";
  }
  // Copied into a string at once, because ptsname returns a static buffer that a later call may
  // overwrite.
  const std::string device = ptsname(master);
  int slave = open(device.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // A second descriptor for the original standard input, since dup2 onto 0 closes whatever was
  // there.
  int saved_input = dup(0);
  ASSERT_GE(saved_input, 0);
  {
    // nullptr selects the real process runner in place of the fixture's recording one; the block
    // ends that choice together with the swapped input.
    os_utils::ScopedCommandRunner real(nullptr);  // the process runner
    // The terminal query names descriptor 0 of this process, so the slave side has to be there at
    // the moment of the call. It is put back right afterwards, so later tests see the original
    // input.
    dup2(slave, 0);
    send_notification(env, "real");
    dup2(saved_input, 0);
  }
  close(saved_input);
  std::string got;
  char buffer[256];
  int flags = fcntl(master, F_GETFL);
  // With O_NONBLOCK the loop below ends when read returns -1 on an empty terminal. A blocking read
  // would hang there, because the slave side is still open.
  fcntl(master, F_SETFL, flags | O_NONBLOCK);
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  close(slave);
  close(master);
  // Only the bold text is searched for, because a terminal normally turns each `\n` into `\r\n` on
  // output.
  EXPECT_NE(got.find("\x1b[1mreal\x1b[0m"), std::string::npos) << got << log.text();
}

TEST_F(LoginTest, NotificationWithoutTerminalForRealIsLogged) {
  // Our standard input under the test runner is no terminal (or, when it is
  // one, this run says nothing about the failure path).
  if (isatty(0)) GTEST_SKIP() << "standard input is a terminal";
  // The real runner again, so the query fails because of the actual standard input and not because
  // of a scripted answer.
  os_utils::ScopedCommandRunner real(nullptr);
  EXPECT_NO_THROW(send_notification(env, "hello"));
  // The reason given varies with what standard input is (a file, a pipe, /dev/null), so only the
  // fixed part of the line is checked.
  EXPECT_NE(log.text().find("info Could not send message to terminal: "), std::string::npos) << log.text();
}

}  // namespace
}  // namespace kestrel::runtime
