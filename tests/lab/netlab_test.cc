// The end-to-end lab itself: namespaces joined by routers, a WireGuard
// tunnel set up by hand, the stand-in controller program answering on the
// overlay, the browser login it plays, the route-change announcement over
// the tunnel, and a clean slate after the lab is gone.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <stdexcept>

#include "files/text.h"
#include "support/controller_control.h"
#include "support/netlab.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// This has to be a macro because GTEST_SKIP returns from the function it stands in; inside a
// helper it would end only the helper. The variable arguments let a braced list such as {"ping",
// "curl"} through, whose comma would otherwise split it into two macro arguments.
#define SKIP_WITHOUT_LAB(...)                                                    \
  do {                                                                           \
    if (auto why = netlab_unavailable_reason(__VA_ARGS__); !why.empty()) {       \
      GTEST_SKIP() << why;                                                       \
    }                                                                            \
  } while (0)

// The defaults describe a request that got nowhere: code stays 0 unless curl printed a number, so
// a test that expects 200 cannot pass on a failed run.
struct Http {
  int curl_status = -1;  // 0, or curl's error (7 refused, 28 timed out)
  int code = 0;
  std::string body;
};

// An HTTPS GET with curl inside a namespace (the certificate is self-signed).
Http https_get(NetLab& lab, const std::string& ns, const std::string& url,
               const std::vector<std::string>& headers = {}, int max_seconds = 5) {
  // The -w format makes curl print a line break and the status code after the body. A body "busy"
  // with status 503 arrives as "busy\n503".
  std::vector<std::string> argv = {"curl", "-sk", "-m", std::to_string(max_seconds), "-w", "\n%{http_code}"};
  for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
  argv.push_back(url);
  // The outer limit is 10 seconds longer than curl's own, so curl gives up first and its error 28
  // is reported, instead of the status of a killed process.
  RunResult r = lab.run(ns, argv, {}, std::chrono::seconds(max_seconds + 10));
  Http out;
  out.curl_status = r.status;
  // Searching from the end finds the break that curl added, even when the body has line breaks of
  // its own; those stay in the body.
  auto cut = r.out.rfind('\n');
  if (cut != std::string::npos) {
    out.body = r.out.substr(0, cut);
    const std::string code = r.out.substr(cut + 1);
    // std::stoi throws on text that is not a number, so anything else leaves code at 0.
    if (text::is_digits(code)) out.code = std::stoi(code);
  }
  return out;
}

bool ping(NetLab& lab, const std::string& ns, const std::string& address) {
  // One echo request with a wait of one second. A lost first packet gives false, which is why
  // callers waiting for a tunnel repeat this through wait_until.
  return lab.run(ns, {"ping", "-c", "1", "-W", "1", address}).status == 0;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link or a socket counts as present. A path that
  // cannot be examined counts as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

// --- Names -------------------------------------------------------------------

TEST(NetLabNames, InterfaceNamesFitAndNeverRepeat) {
  // Both labs are alive together and share one set of seen names, so a name repeated between two
  // labs fails just as one repeated within a lab does. Linux allows 15 characters for an interface
  // name, and "abcde" tries the longest role, as six letters are refused in the next test.
  NetLab a, b;
  std::set<std::string> seen;
  for (NetLab* lab : {&a, &b}) {
    for (const std::string role : {"c", "va", "wgcl", "abcde"}) {
      std::string name = lab->unique_name(role);
      EXPECT_LE(name.size(), 15u) << name;
      EXPECT_TRUE(seen.insert(name).second) << name << " repeated";
    }
  }
  EXPECT_NE(a.id(), b.id());
}

TEST(NetLabNames, RolesThatWouldBreakNamesAreRefused) {
  NetLab lab;
  for (const std::string role : {"", "abcdef", "a-b", "a b", "a/b"}) {
    EXPECT_THROW(lab.unique_name(role), std::invalid_argument) << "'" << role << "'";
  }
}

// --- The stand-in controller program (loopback, no namespace needed) ---------

class ControllerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tool_installed("curl")) GTEST_SKIP() << "curl is not installed";
    // The empty namespace name stands for the host itself, and port 0 lets the system pick a free
    // port, which port() then reports. The test framework builds a new fixture for each test, so
    // replies and login modes set in one test do not reach the next. The pointer is borrowed from
    // lab_ and must not be used after it.
    controller_ = &lab_.start_controller("", "127.0.0.1", 0);
    base_ = "https://127.0.0.1:" + std::to_string(controller_->port());
  }
  Http get(const std::string& path, const std::vector<std::string>& headers = {}, int max_seconds = 5) {
    return https_get(lab_, "", base_ + path, headers, max_seconds);
  }
  NetLab lab_;
  LabController* controller_ = nullptr;
  std::string base_;
};

TEST_F(ControllerProgram, ConnectAnswerIsTheOneSetThroughControl) {
  // Asked before any command, this pins the default answer: status 200, an empty psk and a
  // version. The comparison of the whole record further down would fail if the version survived
  // the replacement.
  Http before = get("/api/wg-connection/cp1");
  EXPECT_EQ(before.code, 200);
  Record first = Record::parse(before.body);
  EXPECT_EQ(first["response"]["psk"], "");
  EXPECT_EQ(first["response"]["meshgate_version"], "6.7.0");

  Record response = {{"psk", "cHNrLXBzay1wc2stcHNrLXBzay1wc2stcHNrLXBzay0="},
                     {"controller_vip", "100.64.0.1"},
                     {"refresh_token", "r1"},
                     {"auth", "a"}};
  controller_->call({{"cmd", "connect_response"}, {"response", response}});
  Http after = get("/api/wg-connection/cp1");
  EXPECT_EQ(after.code, 200);
  EXPECT_EQ(Record::parse(after.body)["response"], response);  // replaced whole: no version any more
}

TEST_F(ControllerProgram, TokenLoginChecksTheApiToken) {
  controller_->call({{"cmd", "login"}, {"mode", "token"}, {"api_token", "right"}});
  struct Row {
    std::vector<std::string> headers;
    int code;
  } rows[] = {
      {{"api-token: right"}, 200},
      {{"api-token: wrong"}, 401},
      {{}, 401},
  };
  for (const auto& row : rows) {
    Http r = get("/api/wg-connection/cp1", row.headers);
    EXPECT_EQ(r.code, row.code) << (row.headers.empty() ? "no token" : row.headers[0]);
    if (row.code == 401) {
      // The 401 of a browser login carries oidc_ fields, as the login test over the tunnel shows.
      // A refused token must not carry them, or the two kinds of refusal could not be told apart.
      EXPECT_THAT(r.body, Not(HasSubstr("oidc_")));
    }
  }
}

TEST_F(ControllerProgram, SubnetListingsInBothFormsBehindBasicAuth) {
  // One entry has a netmask and the other a prefix length, both as text. They must come back
  // unchanged in either form.
  Record subnets = Record::array({Record::array({"10.1.0.0", "255.255.255.0"}), Record::array({"fd00:1::", "64"})});
  controller_->call({{"cmd", "subnets"}, {"subnets", subnets}});
  controller_->call({{"cmd", "overlay_credentials"}, {"user", "watcher"}, {"secret", "s3"}});
  // watcher:s3
  const std::string good = "Authorization: Basic d2F0Y2hlcjpzMw==";
  struct Row {
    std::string name;
    std::vector<std::string> headers;
    int code;
    std::string body;
  } rows[] = {
      {"json", {good}, 200, R"({"response":[["10.1.0.0","255.255.255.0"],["fd00:1::","64"]]})"},
      {"yaml", {good, "Accept: text/plain"}, 200, "- ['10.1.0.0', '255.255.255.0']\n- ['fd00:1::', '64']\n"},
      {"wrong secret", {"Authorization: Basic d2F0Y2hlcjp4"}, 401, ""},
      {"no credentials", {}, 401, ""},
  };
  for (const auto& row : rows) {
    Http r = get("/api/status/connected_subnets?cp=cp1", row.headers);
    EXPECT_EQ(r.code, row.code) << row.name;
    if (!row.body.empty()) {
      EXPECT_EQ(r.body, row.body) << row.name;
    }
  }
}

TEST_F(ControllerProgram, ScriptedRepliesOutagesAndResume) {
  // The one-shot reply answers the first request with 503 and is then used up, so the second
  // request gets the normal answer again.
  controller_->call({{"cmd", "reply"}, {"path", "/api/system/ping"}, {"status", 503}, {"body", "busy"}, {"once", true}});
  Http once = get("/api/system/ping");
  EXPECT_EQ(once.code, 503);
  EXPECT_EQ(once.body, "busy");
  EXPECT_EQ(get("/api/system/ping").code, 200) << "a one-shot reply is used once";

  controller_->call({{"cmd", "reply"}, {"path", "/api/system/ping"}, {"status", 200}, {"body", "late"}, {"delay", 3}});
  // The reply waits 3 seconds and curl only 1, so curl must end with 28. The reply is not a
  // one-shot, hence the clear afterwards.
  Http slow = get("/api/system/ping", {}, 1);
  EXPECT_EQ(slow.curl_status, 28) << "a delayed reply outlasts the client's limit";
  controller_->call({{"cmd", "clear_replies"}});

  // The body is sent as many times as "repeat" says: 10 bytes times 300000 is 3000000. The request
  // for 100000000 bytes below is refused by the command itself, which call() reports as an
  // exception.
  controller_->call({{"cmd", "reply"}, {"path", "/api/system/ping"}, {"body", "0123456789"}, {"repeat", 300000}});
  EXPECT_EQ(get("/api/system/ping").body.size(), 3000000u) << "a large answer";
  EXPECT_THROW(controller_->call({{"cmd", "reply"}, {"path", "/x"}, {"body", "0123456789"}, {"repeat", 10000000}}),
               std::runtime_error);

  controller_->call({{"cmd", "reply"}, {"path", "/api/system/ping"}, {"body", "cut"}, {"close", true}});
  Http cut = get("/api/system/ping");
  // Only a failure is asked for, not a particular curl error, since the moment at which the
  // connection breaks decides which one is reported.
  EXPECT_NE(cut.curl_status, 0) << "the connection is closed before the body";
  controller_->call({{"cmd", "clear_replies"}});

  // The two ways of not answering look different to a client. With "hang" curl runs into its time
  // limit (28), with "close" it is refused at once (7).
  controller_->call({{"cmd", "stop_answering"}, {"mode", "hang"}});
  EXPECT_EQ(get("/api/system/ping", {}, 1).curl_status, 28);
  controller_->call({{"cmd", "stop_answering"}, {"mode", "close"}});
  EXPECT_EQ(get("/api/system/ping").curl_status, 7) << "connections are refused";
  controller_->call({{"cmd", "resume"}});
  // base_ was fixed in SetUp, so this answer also proves that the program listens on its old port
  // again.
  EXPECT_EQ(get("/api/system/ping").code, 200) << "the same port again after resume";

  EXPECT_THROW(controller_->call({{"cmd", "stop_answering"}, {"mode", "sometimes"}}), std::runtime_error);
  EXPECT_THROW(controller_->call({{"cmd", "no such command"}}), std::runtime_error);
}

TEST_F(ControllerProgram, RecordsRequestsForAssertions) {
  // Emptying the list first makes the expected count of one depend on the following GET alone.
  controller_->call({{"cmd", "clear_requests"}});
  get("/api/wg-connection/cp9?x=1", {"api-token: t0k", "state: st"});
  std::vector<Record> requests = controller_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/api/wg-connection/cp9");
  EXPECT_EQ(requests[0]["query"], "x=1");
  EXPECT_EQ(requests[0]["headers"]["api-token"], "t0k");
  EXPECT_EQ(requests[0]["headers"]["state"], "st");
  // The sender's address is kept in a field next to the headers. Among them it could be mistaken
  // for a header that the client sent.
  EXPECT_FALSE(requests[0]["headers"].contains("remote_addr")) << "only what the client sent";
  EXPECT_EQ(requests[0]["remote_addr"], "127.0.0.1");
}

TEST_F(ControllerProgram, CommandLineClientPrintsRequestsAsJsonLines) {
  get("/api/system/ping");
  get("/api/system/ping?again=1");
  // The same control socket is used here through the program's own "ctl" mode, in a process of its
  // own, instead of through call().
  RunResult r = lab_.run("", {test_controller_program(), "ctl", controller_->control_socket(), "requests"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The trim takes off the final line break, which would otherwise give a third, empty line. The
  // count is asserted before lines[1] is read.
  auto lines = text::split(text::trim(r.out), "\n");
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(Record::parse(lines[1])["query"], "again=1");

  // An argument is written name=value, and here the value is JSON. The GET that follows shows that
  // the running controller took it over.
  RunResult set = lab_.run("", {test_controller_program(), "ctl", controller_->control_socket(), "subnets",
                                R"(subnets=[["10.9.0.0","24"]])"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(get("/api/status/connected_subnets", {"Authorization: Basic cm91dGV3YXRjaDp4"}).body,
            R"({"response":[["10.9.0.0","24"]]})");

  // A refused command must be visible to a shell script: exit status 1, with the reason on the
  // error output.
  RunResult bad = lab_.run("", {test_controller_program(), "ctl", controller_->control_socket(), "login",
                                "mode=sometimes"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("login mode"));
}

TEST_F(ControllerProgram, SigtermEndsItCleanly) {
  const std::string socket = controller_->control_socket();
  // The socket is checked before the stop as well, since its absence afterwards would prove
  // nothing if the path had never existed.
  ASSERT_TRUE(exists(socket));
  EXPECT_EQ(controller_->stop(), 0);
  EXPECT_FALSE(exists(socket));
  EXPECT_THAT(controller_->log(), HasSubstr("stopping on SIGTERM"));
}

TEST(ControllerProgramStart, AnAddressItCannotListenOnIsReportedWithTheLog) {
  NetLab lab;
  // An address of the documentation range, assigned nowhere here.
  try {
    lab.start_controller("", "192.0.2.77", 0);
    FAIL() << "the controller should not have come up";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot start"));
    // The address must appear in the exception's own text, so that a failed start can be
    // understood without looking for a log file.
    EXPECT_THAT(e.what(), HasSubstr("192.0.2.77"));
  }
}

// --- Namespaces ------------------------------------------------------------------

TEST(NetLabNamespaces, EtcFilesAreSeenInsideAndRewrittenInPlace) {
  SKIP_WITHOUT_LAB();
  NetLab lab;
  NamespaceFiles files;
  files.hosts = "127.0.0.1 localhost\n100.64.0.1 login.lab\n";
  const std::string ns = lab.add_namespace("client", files);
  RunResult seen = lab.run(ns, {"cat", "/etc/hosts"});
  EXPECT_EQ(seen.out, files.hosts);

  // A program already running sees a later rewrite: the file keeps its inode.
  const std::string out = lab.dir() + "/late.txt";
  // The shell sleeps first, so its cat runs after the rewrite although the process was started
  // before it. Its output goes to a file because the test does not wait for it here.
  pid_t pid = lab.spawn(ns, {"sh", "-c", "sleep 0.6; cat /etc/hosts"}, {}, out);
  ASSERT_TRUE(wait_until(
      [&] {
        auto pids = lab.processes_in_lab();
        return std::find(pids.begin(), pids.end(), pid) != pids.end();
      },
      5s));
  struct stat before, after;
  ASSERT_EQ(::stat(lab.etc_path(ns, "hosts").c_str(), &before), 0);
  // `ip netns exec` bind-mounts the namespace's files over those in /etc, and a bind mount stays
  // with the inode it was made from. A rewrite by rename would leave running programs with the old
  // hosts file, hence the comparison of inodes.
  lab.write_etc_file(ns, "hosts", "127.0.0.1 localhost\n100.64.0.9 login.lab\n");
  ASSERT_EQ(::stat(lab.etc_path(ns, "hosts").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The exit is awaited before the output file is read, or the file could still be empty.
  EXPECT_EQ(lab.wait_process(pid, 5s), 0);
  EXPECT_THAT(read_file(out), HasSubstr("100.64.0.9 login.lab"));
}

TEST(NetLabNamespaces, RunReportsStatusOutputEnvironmentAndTimeLimit) {
  SKIP_WITHOUT_LAB();
  NetLab lab;
  const std::string ns = lab.add_namespace("box");
  RunResult r = lab.run(ns, {"sh", "-c", "echo \"$GREETING\"; echo oops >&2; exit 3"}, {{"GREETING", "hello"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.timed_out);

  // cat ends only when its input does, so this also shows that the input is closed after the text
  // has been handed over.
  RunResult input = lab.run(ns, {"cat"}, {}, 5s, "fed\n");
  EXPECT_EQ(input.out, "fed\n");

  auto started = std::chrono::steady_clock::now();
  RunResult slow = lab.run(ns, {"sleep", "30"}, {}, 300ms);
  EXPECT_TRUE(slow.timed_out);
  // A program stopped at the time limit is reported as a shell would report it, 128 plus the
  // signal number: 137 for SIGKILL. The bound of 10 seconds below shows that the sleep of 30 was
  // really cut short.
  EXPECT_EQ(slow.status, 128 + SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // Only the namespace's own links are there.
  EXPECT_EQ(lab.links(ns), std::vector<std::string>{"lo"});
}

TEST(NetLabNamespaces, APrivateTmpIsSharedByItsProgramsAndSeenByNoOther) {
  SKIP_WITHOUT_LAB();
  NetLab lab;
  NamespaceFiles files;
  files.hosts = "127.0.0.1 localhost\n100.64.0.1 box.lab\n";
  const std::string ns = lab.add_namespace("box", files);
  NetLab::PrivateTmp a = lab.add_private_tmp(ns);
  NetLab::PrivateTmp b = lab.add_private_tmp(ns);
  // The process id in the name keeps two test programs running at once from meeting in the host's
  // /tmp, which is checked for this very name below.
  const std::string name = "kestrel-lab-" + std::to_string(::getpid()) + "-shared";

  // One program writes, a later one of the same place reads; a program
  // that keeps running in the background still sees the place's /tmp.
  ASSERT_EQ(lab.run(a, {"sh", "-c", "echo first > /tmp/" + name}).status, 0);
  EXPECT_EQ(lab.run(a, {"cat", "/tmp/" + name}).out, "first\n");
  EXPECT_EQ(read_file(lab.tmp_path(a, name)), "first\n");
  // The subshell goes to the background with its output sent to /dev/null, so nothing holds the
  // pipes of this run open. It reads and writes 0.3 seconds later, by which time the command that
  // started it has normally ended.
  ASSERT_EQ(lab.run(a, {"sh", "-c", "(sleep 0.3; cat /tmp/" + name + " > /tmp/" + name + ".late) >/dev/null 2>&1 &"})
                .status,
            0);
  EXPECT_TRUE(wait_until([&] { return exists(lab.tmp_path(a, name + ".late")); }, 5s));

  // Not in the other place, not in the host's /tmp, not in the namespace
  // as `ip netns exec` shows it.
  EXPECT_NE(lab.run(b, {"cat", "/tmp/" + name}).status, 0);
  EXPECT_FALSE(exists("/tmp/" + name));
  EXPECT_NE(lab.run(ns, {"cat", "/tmp/" + name}).status, 0);

  // The place is in the namespace, with the namespace's files.
  EXPECT_EQ(lab.run(a, {"cat", "/etc/hosts"}).out, files.hosts);
  EXPECT_EQ(lab.run(a, {"ip", "-o", "link", "show", "lo"}).status, 0);
  // One link line means that the place sees the lab's namespace with its lone loopback, not the
  // links of the host.
  EXPECT_EQ(lab.run(a, {"sh", "-c", "ip -o link show | wc -l"}).out, "1\n");

  const pid_t holder = a.holder;
  lab.cleanup();
  // A process that has ended but was not waited for still has its entry in /proc, so this asks for
  // the holder to be reaped as well as stopped.
  EXPECT_FALSE(exists("/proc/" + std::to_string(holder))) << "the holder is stopped with the lab";
  EXPECT_TRUE(lab.cleanup_problems().empty());
}

// --- Tunnel, controller, login, announcement ------------------------------------

class LabTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, and the framework then leaves out the test body, so no test
    // runs with an empty topology. A failed ASSERT in SetUp has the same effect.
    SKIP_WITHOUT_LAB({"ping", "curl"});
    LabTopologyOptions options;
    options.client_tunnel = true;
    options.start_controllers = true;
    options.routers = 2;
    t_ = build_lab_topology(lab_, options);
    controller_ = t_.controllers[0].controller;
    // The first packets can be lost while the tunnel is still coming up, so the ping is repeated
    // for up to 15 seconds. The tests that follow can therefore count on a handshake having taken
    // place.
    ASSERT_TRUE(wait_until([&] { return ping(lab_, t_.client_ns, t_.controller_overlay_ip); }, 15s, 100ms))
        << "no tunnel to the controller";
  }
  std::string url(const std::string& path) const {
    return "https://" + t_.controller_overlay_ip + ":8000" + path;
  }
  NetLab lab_;
  LabTopology t_;
  LabController* controller_ = nullptr;
};

TEST_F(LabTunnel, ClientReachesTheControllerThroughTheTunnel) {
  // WireGuard reports 0 for a peer it has never shaken hands with. Both ends are asked, each about
  // the other's public key.
  EXPECT_GT(lab_.latest_handshake(t_.client_wg->name, t_.controller_keys.public_key), 0);
  EXPECT_GT(lab_.latest_handshake(t_.controllers[0].wg.name, t_.client_keys.public_key), 0);
  // The underlay path goes through the first router; the overlay through
  // the WireGuard interface.
  EXPECT_THAT(lab_.ip_output(t_.client_ns, {"route", "get", t_.controllers[0].endpoint_ip}),
              HasSubstr("via " + t_.router_ips[0]));
  EXPECT_THAT(lab_.ip_output(t_.client_ns, {"route", "get", t_.controller_overlay_ip}),
              HasSubstr("dev " + t_.client_wg->name));
}

TEST_F(LabTunnel, SecondRouterTakesOverTheDefaultRoute) {
  // Routers count from 0, so 1 is the second. Only the path to the controller's endpoint changes;
  // the tunnel is not set up again.
  t_.use_router(lab_, 1);
  EXPECT_THAT(lab_.ip_output(t_.client_ns, {"route", "get", t_.controllers[0].endpoint_ip}),
              HasSubstr("via " + t_.router_ips[1]));
  // The endpoint must answer through the second router before the first link goes down, so that a
  // failure afterwards points to the tunnel and not to the new route.
  EXPECT_TRUE(ping(lab_, t_.client_ns, t_.controllers[0].endpoint_ip));
  // With the first router's link down, the tunnel still carries traffic.
  lab_.set_link(t_.client_ns, t_.client_links[0], false);
  EXPECT_TRUE(wait_until([&] { return ping(lab_, t_.client_ns, t_.controller_overlay_ip); }, 15s, 100ms));
}

TEST_F(LabTunnel, ControllerAnswersHttpsOnTheOverlayAddress) {
  Http r = https_get(lab_, t_.client_ns, url("/api/system/ping"));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, R"({"response":"pong"})");
  std::vector<Record> requests = controller_->requests();
  ASSERT_FALSE(requests.empty());
  // A request that went around the tunnel would show another source address. The list is asserted
  // not to be empty first, because back() on an empty vector is undefined.
  EXPECT_EQ(requests.back()["remote_addr"], t_.client_overlay_ip) << "the request came through the tunnel";
}

TEST_F(LabTunnel, BrowserLoginGoesFromLoginRequestThroughPendingToAccepted) {
  // The callback host is a name the client's hosts file maps to the overlay.
  lab_.write_etc_file(t_.client_ns, "hosts", "127.0.0.1 localhost\n" + t_.controller_overlay_ip + " login.lab\n");
  controller_->call({{"cmd", "login"},
                     {"mode", "browser"},
                     {"oidc_redirect_host", "login.lab"},
                     {"oidc_provider", "idp.lab"},
                     {"oidc_provider_ip", "100.64.0.50"}});
  const std::string connect = url("/api/wg-connection/cp7");
  const std::string state = "0123456789abcdef0123456789abcdef";

  // Without a state header the controller asks for a login: 401 and the fields that tell the
  // client where to send the browser.
  Http required = https_get(lab_, t_.client_ns, connect, {"api-token: secret"});
  EXPECT_EQ(required.code, 401);
  Record error = Record::parse(required.body)["error"];
  EXPECT_EQ(error["message"], "user must login");
  EXPECT_EQ(error["oidc_redirect_host"], "login.lab");
  EXPECT_EQ(error["oidc_provider"], "idp.lab");
  EXPECT_EQ(error["oidc_provider_ip"], "100.64.0.50");

  // With a state whose login is not finished, the answer is an HTML page instead of JSON. The test
  // knows this phase by the body and does not look at the status.
  Http pending = https_get(lab_, t_.client_ns, connect, {"api-token: secret", "state: " + state});
  EXPECT_THAT(text::lower(pending.body), HasSubstr("doctype"));

  // A login under another state does not complete this one.
  https_get(lab_, t_.client_ns, "https://login.lab:8000/api/wg-connection/cp7?state=ffff");
  EXPECT_THAT(https_get(lab_, t_.client_ns, connect, {"state: " + state}).body, HasSubstr("DOCTYPE"));

  // This plays the browser: the state travels in the query, not in a header, and the host name is
  // resolved through the hosts file written above. Afterwards the client's request with the same
  // state is accepted, and the state is listed among the completed logins.
  Http browser = https_get(lab_, t_.client_ns, "https://login.lab:8000/api/wg-connection/cp7?state=" + state);
  EXPECT_EQ(browser.code, 200);
  Http accepted = https_get(lab_, t_.client_ns, connect, {"api-token: secret", "state: " + state});
  EXPECT_EQ(accepted.code, 200);
  EXPECT_TRUE(Record::parse(accepted.body)["response"].contains("psk"));
  EXPECT_THAT(controller_->call({{"cmd", "completed_logins"}})["states"], ::testing::Contains(state));

  // The other pending form: the unauthorized error text.
  controller_->call({{"cmd", "login"}, {"mode", "browser"}, {"pending", "error"}});
  // The state "another" was never completed, so the answer must be the pending one, now in the
  // form chosen by "pending".
  Http error_form = https_get(lab_, t_.client_ns, connect, {"state: another"});
  EXPECT_THAT(error_form.body, HasSubstr(R"(message":"Lattix::API::UnauthorizedError)"));
}

TEST_F(LabTunnel, AcceptedConnectSetsThePresharedKeyOnTheControllerPeer) {
  const std::string psk = make_wg_psk();
  controller_->call({{"cmd", "connect_response"},
                     {"response", {{"psk", psk}, {"controller_vip", ""}, {"refresh_token", ""}, {"auth", ""}}}});
  // The connect request is what puts the key in place; setting the response alone is not what this
  // test relies on. Its status is asserted first, so that a failed request is not mistaken for a
  // missing key.
  ASSERT_EQ(https_get(lab_, t_.client_ns, url("/api/wg-connection/cp1")).code, 200);
  // `wg show ... preshared-keys` prints the peer's public key, a tab and the key. It can be asked
  // from the host's namespace because wireguard-go answers on a socket in the file system.
  RunResult keys = lab_.run("", {"wg", "show", t_.controllers[0].wg.name, "preshared-keys"});
  EXPECT_THAT(keys.out, HasSubstr(t_.client_keys.public_key + "\t" + psk));
}

// Receives datagrams on a socket of the client's namespace that joined the
// announcement group on the client's WireGuard interface, until `enough`
// says so or the time is up.
std::vector<std::string> receive_announcements(NetLab& lab, const LabTopology& t, std::chrono::milliseconds limit,
                                               const std::function<bool(const std::vector<std::string>&)>& enough) {
  // A socket belongs for good to the network namespace it was made in. So it is opened, bound and
  // joined inside, and then handed out for use by a thread that does not have to stay there.
  UniqueFd fd = lab.in_namespace(t.client_ns, [&] {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) throw std::runtime_error("socket");
    int on = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const std::string& dev = t.client_wg->name;
    // Bound to the device, the socket gets only what comes in through the tunnel, so a datagram
    // that reached the namespace another way is not counted.
    if (::setsockopt(s.get(), SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), static_cast<socklen_t>(dev.size())) != 0)
      throw std::runtime_error("bind to device");
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(ANNOUNCE_PORT);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) throw std::runtime_error("bind");
    ip_mreq mreq{};
    inet_pton(AF_INET, ANNOUNCE_GROUP, &mreq.imr_multiaddr);
    // The client's overlay address selects the interface on which the group is joined. Without it
    // the kernel would choose one by its routes.
    inet_pton(AF_INET, t.client_overlay_ip.c_str(), &mreq.imr_interface);
    if (::setsockopt(s.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
      throw std::runtime_error("join group");
    return s;
  });
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!enough(got)) {
    // The time left is worked out anew each round from a fixed deadline, so a steady flow of
    // datagrams cannot stretch the limit. When poll times out or is interrupted, the loop comes
    // back here and ends once nothing is left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // A datagram of length 0 is valid and is kept as an empty string. Each entry is one datagram,
    // as recv never joins two.
    if (n >= 0) got.emplace_back(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(LabTunnel, AnnouncementsArriveOverTheTunnelOnlyWhenThePeerListsTheGroup) {
  struct Row {
    std::string name;
    bool group_allowed;
  } rows[] = {{"group in the peer's allowed IPs", true}, {"group not allowed", false}};
  const std::string burst = announcement_text("2", t_.controller_overlay_ip, "burst");
  for (const auto& row : rows) {
    NetLab::WgPeer client;
    client.public_key = t_.client_keys.public_key;
    client.allowed_ips = {t_.client_overlay_ip + "/32"};
    // On the sending side WireGuard picks the peer by its allowed IPs. A packet to the group with
    // no peer listing that address is dropped before it enters the tunnel. The second row depends
    // on the peer being set anew without the group that the first row allowed.
    if (row.group_allowed) client.allowed_ips.push_back(std::string(ANNOUNCE_GROUP) + "/32");
    lab_.set_wireguard_peer(t_.controllers[0].wg, client);

    // The receiver thread alone writes `got`, and the test reads it only after join(). While both
    // run, the atomic `arrived` is what passes between them.
    std::vector<std::string> got;
    std::atomic<bool> arrived{false};
    auto burst_count = [&](const std::vector<std::string>& list) {
      return std::count(list.begin(), list.end(), burst);
    };
    std::thread receiver([&] {
      // The row that expects datagrams normally ends early, at the 20th burst message. The other
      // has to wait out its whole time to show that nothing came, so its limit is short.
      got = receive_announcements(lab_, t_, row.group_allowed ? 8s : 1500ms, [&](const auto& list) {
        if (!list.empty()) arrived = true;
        return burst_count(list) >= 20;
      });
    });
    // The receiver has joined once the client's namespace shows the membership.
    ASSERT_TRUE(wait_until(
        [&] {
          return text::contains(lab_.ip_output(t_.client_ns, {"maddress", "show", "dev", t_.client_wg->name}),
                                ANNOUNCE_GROUP);
        },
        5s));
    const Record announce = {
        {"cmd", "announce"}, {"source", t_.controller_overlay_ip}, {"interface", t_.controllers[0].wg.name}};
    // Announced again until one arrives: the first may race the join.
    bool first = wait_until(
        [&] {
          controller_->call(announce);
          return arrived.load();
        },
        row.group_allowed ? 4s : 1s, 300ms);
    // The burst is sent only once a datagram has got through, so none of the 20 can be lost to a
    // join that is still under way. In the row without the group this is not reached.
    if (first) {
      Record many = announce;
      many["message"] = burst;
      many["count"] = 20;
      EXPECT_EQ(controller_->call(many)["sent"], 20);
    }
    receiver.join();
    if (!row.group_allowed) {
      EXPECT_TRUE(got.empty()) << row.name;
      continue;
    }
    ASSERT_FALSE(got.empty()) << row.name;
    // The burst starts after the first arrival, so the front entry is an announcement with the
    // default text: "1", the source address and 32 hex digits.
    auto fields = text::split(got.front(), " ");
    ASSERT_EQ(fields.size(), 3u) << got.front();
    EXPECT_EQ(fields[0], "1");
    EXPECT_EQ(fields[1], t_.controller_overlay_ip);
    EXPECT_THAT(fields[2], ::testing::MatchesRegex("[0-9a-f]{32}"));
    // Only exact copies of the burst text are counted. The repeated announcements sent before it
    // may also be in the list and do no harm.
    EXPECT_EQ(burst_count(got), 20) << "every datagram of a burst";
  }
}

// --- Clean-up -------------------------------------------------------------------

struct LabTrace {
  // Plain copies of names and process ids, with no pointer into the lab, so they can still be
  // checked after it has been destroyed.
  std::vector<std::string> namespaces;
  std::vector<std::string> wireguard_interfaces;
  std::vector<pid_t> pids;
  std::string controller_socket;
};

LabTrace fill_lab(NetLab& lab) {
  LabTopologyOptions options;
  options.client_tunnel = true;
  options.start_controllers = true;
  options.controllers = 2;
  LabTopology t = build_lab_topology(lab, options);
  // A process the lab did not start itself, left behind in the client's
  // namespace (as a runtime started by a program under test would be).
  RunResult stray = lab.run(t.client_ns, {"sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $!"});
  LabTrace trace;
  trace.namespaces = lab.namespaces();
  trace.wireguard_interfaces = {t.client_wg->name, t.controllers[0].wg.name, t.controllers[1].wg.name};
  // Taken after the stray process was started, so the list must hold it too; the check below makes
  // sure that the lab finds processes it did not start.
  trace.pids = lab.processes_in_lab();
  if (text::is_digits(text::trim(stray.out))) {
    pid_t pid = static_cast<pid_t>(std::stol(text::trim(stray.out)));
    EXPECT_NE(std::find(trace.pids.begin(), trace.pids.end(), pid), trace.pids.end());
  }
  trace.controller_socket = t.controllers[0].controller->control_socket();
  return trace;
}

void expect_nothing_left(const LabTrace& trace) {
  // An empty trace would pass the loops below without checking a thing, so it fails here.
  ASSERT_FALSE(trace.namespaces.empty());
  for (const auto& ns : trace.namespaces) {
    EXPECT_FALSE(exists("/var/run/netns/" + ns)) << ns;
    EXPECT_FALSE(exists("/etc/netns/" + ns)) << ns;
  }
  for (const auto& name : trace.wireguard_interfaces) {
    EXPECT_FALSE(exists("/var/run/wireguard/" + name + ".sock")) << name;
  }
  EXPECT_GE(trace.pids.size(), 5u) << "three wireguard-go, two controllers and the stray process";
  for (pid_t pid : trace.pids) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in a stat line stands in parentheses and may itself contain spaces or a
    // ")", so the last ")" is the one to look for. The state letter follows two characters on: in
    // "42 (sh) Z 1" the ")" is at 6 and the Z at 8. A zombie has ended and only waits to be
    // reaped, so it counts as gone.
    auto close = stat.rfind(')');
    bool gone = stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
    EXPECT_TRUE(gone) << "process " << pid << " is still running";
  }
  EXPECT_FALSE(exists(trace.controller_socket));
}

TEST(NetLabCleanup, NothingIsLeftWhenTheLabEnds) {
  SKIP_WITHOUT_LAB();
  LabTrace trace;
  {
    NetLab lab;
    trace = fill_lab(lab);
    // Cleaned up by hand while the lab still exists, because its list of problems can be read only
    // then.
    lab.cleanup();
    EXPECT_THAT(lab.cleanup_problems(), ::testing::IsEmpty());
  }
  expect_nothing_left(trace);
}

TEST(NetLabCleanup, NothingIsLeftWhenATestThrows) {
  SKIP_WITHOUT_LAB();
  LabTrace trace;
  try {
    NetLab lab;
    trace = fill_lab(lab);
    // No cleanup() is called here. The lab is destroyed as the exception leaves the block, before
    // the handler runs, and that alone has to remove everything. `trace` is declared outside so
    // that it survives.
    throw std::runtime_error("test failed half way");
  } catch (const std::runtime_error& e) {
    // Building the lab can throw the same type, so the text is compared to be sure that the lab
    // was really filled.
    EXPECT_STREQ(e.what(), "test failed half way");
  }
  expect_nothing_left(trace);
}

// Namespaces named like a lab's, made by hand, removed again by the test
// whatever happens.
struct HandMadeNamespaces {
  // Held by reference, so the lab must be declared before this object; it is then still alive when
  // the destructor runs its commands.
  NetLab& lab;
  std::vector<std::string> names;
  void add(const std::string& name) {
    ASSERT_EQ(lab.run("", {"ip", "netns", "add", name}).status, 0);
    names.push_back(name);
    fs::create_directories("/etc/netns/" + name);
  }
  ~HandMadeNamespaces() {
    for (const auto& name : names) {
      // A sweep may already have removed the namespace, so it is looked for before the delete.
      if (exists("/var/run/netns/" + name)) lab.run("", {"ip", "netns", "del", name});
      std::error_code ec;
      // The overload with an error code does not throw for a file system error, which matters in a
      // destructor, where an escaping exception ends the program.
      fs::remove_all("/etc/netns/" + name, ec);
    }
  }
};

TEST(NetLabSweep, NamespacesLeftByDeadTestProgramsAreRemoved) {
  SKIP_WITHOUT_LAB();
  NetLab helper;
  // A process that has run and been waited for gives an id whose owner is gone. If it was 4321,
  // the name below is "klab-4321-0-left". This helper lab is made before the two namespaces exist,
  // so it cannot be the one that removes them.
  pid_t dead = helper.spawn("", {"true"});
  ASSERT_EQ(helper.wait_process(dead, 5s), 0);
  HandMadeNamespaces made{helper, {}};
  const std::string left = "klab-" + std::to_string(dead) + "-0-left";
  const std::string alive = "klab-1-0-alive";  // its owner (pid 1) still runs
  made.add(left);
  made.add(alive);

  // Making a lab is what starts the sweep; nothing is called on it. It must take the namespace
  // with the dead owner, with its folder in /etc/netns, and leave the one whose owner still runs.
  NetLab lab;
  EXPECT_FALSE(exists("/var/run/netns/" + left));
  EXPECT_FALSE(exists("/etc/netns/" + left));
  EXPECT_TRUE(exists("/var/run/netns/" + alive));
}

// A test program killed outright (SIGKILL, as a timeout does) leaves its
// namespace with a runtime that shrugs off SIGTERM and a wireguard-go
// running: the next lab made removes all of it.
TEST(NetLabSweep, WhatAKilledTestProgramLeftIsRemovedByTheNextLab) {
  SKIP_WITHOUT_LAB();
  TempDir shared;
  const std::string ready = shared.file("ready");
  // The child gets a copy of any text still buffered for output, which could then be printed
  // twice.
  std::fflush(nullptr);
  const pid_t run = ::fork();
  if (run == 0) {
    // The killed test program: a lab with a namespace, a WireGuard
    // interface, and a process in it that ignores SIGTERM. It writes what
    // it made and waits for its end.
    try {
      // The lab is made in the child, so its owner is the process that will be killed.
      NetLab lab;
      const std::string ns = lab.add_namespace("left");
      NetLab::WgInterface wg = lab.add_wireguard(ns, "lft", make_wg_keys(), "10.99.0.1/24", 0);
      // The inner shell ignores SIGTERM and loops for ever, so it goes away only if the sweep uses
      // something stronger. The outer shell prints its process id and ends.
      RunResult stray = lab.run(ns, {"sh", "-c", "sh -c 'trap \"\" TERM; while :; do sleep 1; done' >/dev/null 2>&1 & echo $!"});
      std::ofstream(ready + ".part") << ns << "\n" << wg.name << "\n" << wg.pid << "\n" << text::trim(stray.out) << "\n";
      // A rename appears all at once, so the parent, which waits for this name, cannot read a list
      // with only some of its four lines.
      fs::rename(ready + ".part", ready);
      // The child must not leave this block, since the lab's destructor would then tidy up.
      // pause() returns after a handled signal, hence the loop.
      for (;;) ::pause();
    } catch (...) {
      ::_exit(3);
    }
  }
  // A failed fork gives -1, and kill(-1, SIGKILL) would reach every process this user may signal,
  // so the test has to stop before that.
  ASSERT_GT(run, 0);
  // The result is only stored here. The child has to be killed and waited for even when it never
  // got ready, and an ASSERT at this point would leave it running.
  const bool made = wait_until([&] { return exists(ready); }, 60s);
  ::kill(run, SIGKILL);
  // Waiting for the child removes its process entry. Until then it would still be listed in /proc,
  // although the next lab has to find its owner dead.
  int status = 0;
  ::waitpid(run, &status, 0);
  ASSERT_TRUE(made) << "the lab run did not get ready";
  const std::vector<std::string> left = text::split(text::trim(read_file(ready)), "\n");
  ASSERT_EQ(left.size(), 4u);
  const std::string ns = left[0], interface = left[1];
  const std::vector<pid_t> pids = {static_cast<pid_t>(std::stol(left[2])), static_cast<pid_t>(std::stol(left[3]))};
  // Whatever happens below, nothing of it outlives the test.
  NetLab helper;
  // The name is put in directly and not through add(), because the namespace was made by the
  // killed child. On destruction it is deleted only if the sweep left it.
  HandMadeNamespaces guard{helper, {ns}};
  EXPECT_FALSE(exists("/var/run/netns/" + ns)) << "the lab made by this test removed it";
  EXPECT_FALSE(exists("/etc/netns/" + ns));
  EXPECT_FALSE(exists("/var/run/wireguard/" + interface + ".sock"));
  for (pid_t pid : pids) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    const bool gone = stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
    EXPECT_TRUE(gone) << "process " << pid << " still runs";
    if (!gone) ::kill(pid, SIGKILL);  // made by this test's lab run
  }
}

}  // namespace
}  // namespace kestrel::testing
