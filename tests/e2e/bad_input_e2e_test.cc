// Bad input at the edges, on a real host: clientpack values that try to
// smuggle commands or configuration lines, hook lines in a clientpack of
// another user, and a controller that answers garbage, slowly or with a
// huge body. kestrel refuses or ignores them with a clear message, and
// nothing runs or changes on the host that should not.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "e2e/kestrel_lab.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every smuggled command creates this file in the place's /tmp.
constexpr const char* kPwned = "/tmp/kestrel/pwned";

class BadInput : public KestrelEndToEnd {
 protected:
  void SetUp() override {
    KestrelEndToEnd::SetUp();
    if (IsSkipped()) return;
    controller().call({{"cmd", "login"}, {"api_token", kE2eToken}});
  }

  LabController& controller() { return *t_.controllers[0].controller; }

  std::vector<std::string> good_lines() {
    return {"#ControllerVIP = " + t_.controller_overlay_ip, std::string("#Secret = ") + kE2eToken, "#APItimeout = 3s",
            "#HandshakeTimeout = 150s"};
  }

  // Runs a connection to its end (or to "connected"): what `start` printed,
  // and whether it came up.
  struct Outcome {
    RunResult start;
    bool connected = false;
  };
  Outcome run_connection(const std::string& clientpack, const std::string& name,
                         std::chrono::milliseconds limit = 20s) {
    started_.push_back(name);
    Outcome o;
    o.start = kestrel({"start", "-cp", clientpack, "-n", name});
    if (o.start.status != 0) return o;
    wait_until(
        [&] {
          Record r = data(name);
          if (!r.is_object()) return true;
          if (r.value("status", "") == "connected") return true;
          const std::string pid = r.value("pid", "");
          return pid.empty() || process_gone(pid);
        },
        limit, 100ms);
    o.connected = data(name).value("status", "") == "connected";
    return o;
  }

  // Stops the connection (if it runs) and checks that the host is as it was.
  void expect_clean(const std::string& name, const HostState& before) {
    Record r = data(name);
    if (r.is_object()) {
      RunResult stopped = kestrel({"stop", "-n", name});
      EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    }
    EXPECT_FALSE(place_file_exists("kestrel/pwned")) << "a smuggled command ran";
    EXPECT_FALSE(interface_exists());
    expect_host_state(before, "after " + name);
    EXPECT_TRUE(wait_until([&] { return client_processes().empty(); }, 5s));
  }
};

// Values of a clientpack that carry shell syntax: each is refused (start
// fails, or the runtime ends with the message) or, for DNS, dropped; no
// command runs.
TEST_F(BadInput, ClientpackValuesCannotSmuggleCommands) {
  struct Case {
    const char* name;
    std::vector<std::string> interface_lines;  // added to [Interface]
    std::vector<std::string> peer_lines;       // added to [Peer]
    std::string endpoint;                      // "" keeps the lab's endpoint
    std::string allowed_ips;                   // "" keeps the lab's
    const char* message;                       // in the output of start or the log
    bool comes_up;
  };
  const std::string touch = std::string("touch ") + kPwned;
  const std::vector<Case> cases = {
      {"allowed_semicolon", {}, {}, "", "100.64.0.0/24; " + touch, "AllowedIPs", false},
      {"allowed_subst", {}, {}, "", "100.64.0.0/24, $(" + touch + ")", "AllowedIPs", false},
      {"local_semicolon", {"#LocalRoutes = 198.51.100.0/24;" + touch}, {}, "", "", "Local route not in CIDR format",
       false},
      {"local_subst", {"#LocalRoutes = $(" + touch + ")/24"}, {}, "", "", "Local route not in CIDR format", false},
      {"endpoint_semicolon", {}, {}, t_.endpoint(0) + ";" + touch, "", "Endpoint", false},
      {"endpoint_subst", {}, {}, "$(" + touch + "):51820", "", "Endpoint", false},
      {"vip_subst", {"#ControllerVIP = $(" + touch + ")"}, {}, "", "", "ControllerVIP", false},
      {"dns_semicolon", {"DNS = 100.64.0.53;" + touch}, {}, "", "", "DNS", true},
      {"dns_subst", {"DNS = $(" + touch + ")"}, {}, "", "", "DNS", true},
  };
  const HostState before = host_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's lines, then the good ones it does not replace.
    std::vector<std::string> lines = c.interface_lines;
    for (const auto& line : good_lines()) {
      const std::string key = line.substr(0, line.find(' '));
      bool replaced = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return text::starts_with(l, key + " "); });
      if (!replaced) lines.push_back(line);
    }
    std::string content = t_.client_config(0, lines, c.peer_lines);
    if (!c.endpoint.empty())
      content = text::replace_all(content, "Endpoint = " + t_.endpoint(0), "Endpoint = " + c.endpoint);
    if (!c.allowed_ips.empty())
      content = text::replace_all(content, "AllowedIPs = " + t_.overlay_network, "AllowedIPs = " + c.allowed_ips);
    Outcome o = run_connection(write_clientpack(content), c.name);
    EXPECT_EQ(o.connected, c.comes_up) << o.start.out << o.start.err;
    const std::string said = o.start.out + o.start.err + connection_log(c.name);
    EXPECT_THAT(said, HasSubstr(c.message));
    if (c.comes_up) {
      // The bad server is dropped: no server of it reaches resolv.conf.
      EXPECT_THAT(lab_->read_etc_file(t_.client_ns, "resolv.conf"), Not(HasSubstr("touch")));
    }
    expect_clean(c.name, before);
    kestrel({"delete", "-n", c.name});
  }
}

// A clientpack that belongs to another user and asks wg-quick to run a
// hook: kestrel, running as root, refuses to hand it over. The user writes
// it with printf, so that a NUL byte can hide the key from a plain reading
// (wg-quick's shell drops the byte and reads "PreUp").
TEST_F(BadInput, HookLinesOfAnotherUsersClientpackAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the clientpack to another user";
  struct Case {
    const char* name;
    const char* printf_line;  // printf format of the line the user adds to [Interface]
    const char* message;
  };
  const Case cases[] = {
      {"hooked", "PostUp = touch %s\\n", "PostUp"},
      {"nulhook", "Pre\\0Up = touch %s\\n", "NUL byte"},
      {"nuldown", "post\\0down = touch %s\\n", "NUL byte"},
      {"crhook", "Pre\\rUp = touch %s\\n", "control byte 0x0d"},
      {"bomhook", "\\357\\273\\277PreUp = touch %s\\n", "outside ASCII"},
  };
  const HostState before = host_state();
  // The user's own folder in the place's /tmp, where it writes its
  // clientpack around the good lines kestrel's lab gives it.
  const std::string user_dir = lab_->tmp_path(place_, "kestrel/nobody");
  std::filesystem::create_directories(user_dir);
  ASSERT_EQ(::chown(user_dir.c_str(), 65534, 65534), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = t_.client_config(0, good_lines());
    const size_t peer = content.find("[Peer]");
    ASSERT_NE(peer, std::string::npos);
    std::ofstream(lab_->tmp_path(place_, "kestrel/head")) << content.substr(0, peer);
    std::ofstream(lab_->tmp_path(place_, "kestrel/tail")) << content.substr(peer);
    const std::string clientpack = "/tmp/kestrel/nobody/" + interface_ + ".conf";
    RunResult written = lab_->run(
        place_, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                 std::string("{ cat /tmp/kestrel/head; printf '") + c.printf_line + "' " + kPwned +
                     "; cat /tmp/kestrel/tail; } > " + clientpack});
    ASSERT_EQ(written.status, 0) << written.out << written.err;
    Outcome o = run_connection(clientpack, c.name);
    EXPECT_NE(o.start.status, 0);
    EXPECT_FALSE(o.connected);
    const std::string said = o.start.out + o.start.err + connection_log(c.name);
    EXPECT_THAT(said, HasSubstr("belongs to another user")) << said;
    EXPECT_THAT(said, HasSubstr(c.message)) << said;
    expect_clean(c.name, before);
    kestrel({"delete", "-n", c.name});
  }
}

// What the controller answers to the connect call. A slow answer, a huge
// body or a connection closed halfway count as no answer, and the next
// attempt connects; an accepted answer that cannot be read or carries a
// key with a line break (which would add a configuration line) ends the run
// with a message; an address with a command in it is refused and the
// clientpack's address kept, and so is a loopback address; JSON nested far
// too deep ends the run with the call's message and never crashes it. The
// connection's configuration copy never
// gains a line, and the host is left as it was.
TEST_F(BadInput, ControllerAnswersThatAreGarbageSlowOrHuge) {
  struct Case {
    const char* name;
    Record reply;  // the "reply" command, used once
    const char* message;
    bool comes_up;
  };
  const std::string path = "/api/wg-connection/100_64_0_2";
  const std::string psk_with_hook =
      R"({"response": {"psk": "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=\nPostUp = touch /tmp/kestrel/pwned", )"
      R"("controller_vip": "", "refresh_token": "", "auth": ""}})";
  const std::string vip_with_command =
      R"({"response": {"psk": "", "controller_vip": "100.64.0.1; touch /tmp/kestrel/pwned", "refresh_token": "", )"
      R"("auth": ""}})";
  // 400,000 nested arrays where a text belongs: far deeper than any answer.
  const std::string deep = std::string(400000, '[') + std::string(400000, ']');
  const std::string deep_version = R"({"response": {"psk": "", "controller_vip": "", "refresh_token": "", )"
                                   R"("auth": "", "meshgate_version": )" + deep + "}}";
  const std::string deep_login = R"({"error": {"message": "Unauthorized", "oidc_redirect_host": )" + deep + "}}";
  const std::string loopback_vip =
      R"({"response": {"psk": "", "controller_vip": "127.0.0.1", "refresh_token": "", "auth": ""}})";
  const std::vector<Case> cases = {
      {"deep_version", {{"status", 200}, {"body", deep_version}}, "Failed to read the controller's answer", false},
      {"deep_login", {{"status", 401}, {"body", deep_login}}, "Failed to connect: ", false},
      {"loopback_vip", {{"status", 200}, {"body", loopback_vip}}, "Refused controller_vip from the controller",
       true},
      {"slow", {{"status", 200}, {"body", "{}"}, {"delay", 16}}, "Failed to access controller", true},
      {"huge", {{"status", 200}, {"body", "0123456789abcdef"}, {"repeat", 4 * 1024 * 1024}}, "larger than", true},
      {"hangs_up", {{"status", 200}, {"body", "{}"}, {"close", true}}, "Failed to access controller", true},
      {"vip_command", {{"status", 200}, {"body", vip_with_command}}, "Refused controller_vip from the controller",
       true},
      {"not_json", {{"status", 200}, {"body", "<html>certainly not json</html>"}},
       "Failed to read the controller's answer", false},
      {"psk_line_break", {{"status", 200}, {"body", psk_with_hook}}, "Invalid preshared key", false},
  };
  const HostState before = host_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record reply = c.reply;
    reply["cmd"] = "reply";
    reply["method"] = "GET";
    reply["path"] = path;
    reply["once"] = true;
    controller().call(reply);
    // Time enough to read a huge or deep answer on a busy machine, and
    // still well short of the slow answer.
    std::vector<std::string> lines = good_lines();
    std::replace(lines.begin(), lines.end(), std::string("#APItimeout = 3s"), std::string("#APItimeout = 10s"));
    const std::string clientpack = write_clientpack(t_.client_config(0, lines));
    Outcome o = run_connection(clientpack, c.name, 60s);
    EXPECT_EQ(o.connected, c.comes_up) << data(c.name).dump() << o.start.out;
    EXPECT_THAT(o.start.out + connection_log(c.name), HasSubstr(c.message));
    const std::string conf = place_file("kestrel/data/confs/wg/" + interface_ + ".conf");
    EXPECT_THAT(conf, Not(HasSubstr("PostUp")));
    EXPECT_THAT(conf, Not(HasSubstr("touch")));
    if (c.comes_up) {
      const std::string pid = data(c.name).value("pid", "");
      EXPECT_TRUE(!pid.empty() && !process_gone(pid)) << "the runtime did not stay up";
      EXPECT_TRUE(wait_until([&] { return ping(t_.controller_overlay_ip); }, 10s, 200ms));
    } else {
      const std::string pid = data(c.name).value("pid", "");
      EXPECT_TRUE(pid.empty() || process_gone(pid)) << "the run goes on after a refused answer";
    }
    expect_clean(c.name, before);
    kestrel({"delete", "-n", c.name});
    controller().call({{"cmd", "clear_replies"}});
  }
}

}  // namespace
}  // namespace kestrel::testing
