// The route fetcher against the HTTPS stand-in controller on a free port of
// 127.0.0.1, with route commands recorded; the choice of mechanism; the
// fetcher thread's registration and lifetime.

#include "routing_agent/route_polling.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "client/controller_api.h"
#include "net/routes_file.h"
#include "os_utils/stop_signal.h"
#include "support/fake_controller.h"
#include "support/fake_reads.h"
#include "support/log_capture.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "routing_agent/test_values.h"

namespace kestrel::routing_agent {
namespace {

using testing::FakeController;
using testing::FakeReply;
using testing::RecordingRunner;
using testing::TempDir;

using test_values::kKey;
using test_values::kListing;

// Tests the predicate every 10 ms on the calling thread. It is tried before the deadline is looked
// at, so a condition that already holds succeeds even with a zero limit. A timeout returns false
// rather than failing by itself, so callers wrap the call in ASSERT_TRUE.
template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Threads of this process.
int thread_count() {
  int n = 0;
  // The kernel keeps one directory per thread here, named by thread id. The entries "." and ".."
  // are left out by their first character. The count stays 0 if the directory cannot be opened.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Their names, for failure messages.
std::string thread_names() {
  std::string out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // Gives id and name together; `comm` holds the thread's name as the kernel knows it, cut to
      // 15 characters.
      out += std::string(e->d_name) + ":" + testing::read_file("/proc/self/task/" + std::string(e->d_name) + "/comm");
    }
    closedir(d);
  }
  return out;
}

class FetcherTest : public ::testing::Test {
 protected:
  FetcherTest() {
    env.logger = log.logger;
    // No "meshgate_version" is set, so the fetcher is chosen over the listener until a test adds
    // one. The blank and the slash in the clientpack id make the request prove its URL encoding.
    // The AllowedIPs here begin the peer list in each expected `wg set` command.
    props = client::Props(Record{{"ConnectionStatus", "up"},
                                 {"ControllerVIP", "127.0.0.1"},
                                 {"Endpoint", "127.0.0.1:51820"},
                                 {"ActiveInterface", "wg0"},
                                 {"ClientpackId", "cp 1/x"},
                                 {"Address", "100.64.0.2/32"},
                                 {"PublicKey", kKey},
                                 {"AllowedIPs", "10.0.0.0/8, 100.64.0.0/10"},
                                 {"RoutePollingInterval", 30},
                                 {"routes_file", routes_file},
                                 // as the gateway monitor has read it
                                 {"local_gateway", "192.168.1.1"}});
    // One answered call: the stand-in's own threads are all up from then
    // on, so that counting threads counts ours.
    api.ping("127.0.0.1", {});
    // Forgets the ping, so that a test starts with an empty request record.
    controller.clear_requests();
  }
  // Runs before any member is destroyed, and also when a failed ASSERT has left the test body
  // early with a fetcher still running. Stopping twice is fine: several tests have already stopped
  // theirs by then.
  ~FetcherTest() override { stop_route_polling(env, props); }

  // One whole update cycle, run synchronously: fetch, compare with the routes file, run commands,
  // rewrite the file. No thread and no polling interval are involved, so results can be checked as
  // soon as it returns.
  void step() {
    update_routes(env, props, routes_file, "127.0.0.1", "wg0", props.text("ClientpackId"), "100.64.0.2/32");
  }
  // Counts listing requests since the last clear_requests(). A request is counted once it has
  // arrived, which may be well before its answer is applied.
  size_t fetches() const { return controller.requests("GET", kListing).size(); }
  std::string file() const { return testing::read_file(routes_file); }

  // Comes first because `env`, `routes_file` and `controller` below take their paths from it in
  // their initializers.
  TempDir dir;
  testing::LogCapture log;
  config::EnvConfig env{{{"PLATFORM", "linux"}, {"DATA_DIR", dir.path()}, {"WG_PATH", "wg"}}};
  std::string routes_file = dir.file("routes.c1");
  FakeController controller{dir.path(), FakeController::Options::ephemeral()};
  client::CurlControllerApi api{controller.port()};
  // update_routes() takes no client argument; this scope is what makes it talk to `api` for as
  // long as the fixture lives.
  client::ScopedControllerApi scope{&api};
  // A run's stop signal outlives the workers started under it; so does the
  // runner the workers' commands go to.
  os_utils::StopSignal run;
  // Many tests declare a local runner of the same name, which hides this one and records just the
  // commands of that test or step. This one serves the tests that don't.
  RecordingRunner runner;
  // Last, and so destroyed first: its destruction joins a fetcher still registered in it, while
  // the signal, the runner and the client above still exist.
  client::Props props;
};

std::string wg_set(const std::string& extra) {
  return std::string("wg set wg0 peer ") + kKey + " allowed-ips \"10.0.0.0/8, 100.64.0.0/10" + extra + "\"";
}

// The steps build on each other: the routes file left by one step is what the next listing is
// compared with, so their order cannot be changed freely.
TEST_F(FetcherTest, ChangingListingIsFollowed) {
  struct Step {
    const char* name;
    std::vector<std::pair<std::string, std::string>> subnets;
    std::optional<FakeReply> reply;      // instead of the listing
    std::vector<std::string> commands;   // in order
    std::string file;                    // afterwards
  };
  const std::string first = "('10.1.0.0', 16)\n('10.2.0.0', 24)\n('fd00::', 64)";
  const std::string second = "('10.2.0.0', 24)\n('192.168.5.0', 24)\n('fd00::', 64)";
  const std::vector<Step> steps = {
      {"first fetch adds everything",
       {{"fd00::", "ffff:ffff:ffff:ffff::"}, {"10.2.0.0", "255.255.255.0"}, {"10.1.0.0", "255.255.0.0"}},
       std::nullopt,
       {wg_set(", 10.1.0.0/16, 10.2.0.0/24, fd00::/64"), "ip  route add 10.1.0.0/16 dev wg0 ",
        "ip  route add 10.2.0.0/24 dev wg0 ", "ip -6 route add fd00::/64 dev wg0 "},
       first},
      {"same listing changes nothing",
       {{"10.1.0.0", "255.255.0.0"}, {"fd00::", "ffff:ffff:ffff:ffff::"}, {"10.2.0.0", "255.255.255.0"}},
       std::nullopt,
       {},
       first},
      {"one route replaced",
       {{"10.2.0.0", "255.255.255.0"}, {"192.168.5.0", "255.255.255.0"}, {"fd00::", "ffff:ffff:ffff:ffff::"}},
       std::nullopt,
       {wg_set(", 10.2.0.0/24, 192.168.5.0/24, fd00::/64"), "ip  route add 192.168.5.0/24 dev wg0 ",
        "ip route del 10.1.0.0/16 dev wg0"},
       second},
      {"unauthorized", {}, FakeReply{401, "{\"error\": \"no\"}"}, {}, second},
      {"initializing", {}, FakeReply{503, "Service Unavailable", "text/plain"}, {}, second},
      {"answer is not JSON", {}, FakeReply{200, "- [10.0.0.0, 8]"}, {}, second},
      {"answer without response", {}, FakeReply{200, "{\"routes\": []}"}, {}, second},
      {"one bad netmask discards the answer", {}, FakeReply{200, R"({"response": [["10.2.0.0", "255.255.255.0"],
          ["10.3.0.0", "255.0.255.0x"]]})"}, {}, second},
      {"one bad address discards the answer", {}, FakeReply{200, R"({"response": [["10.2.0.0", "255.255.255.0"],
          ["10.3.0.0; reboot", "255.255.0.0"]]})"}, {}, second},
      {"entry of another shape discards the answer", {}, FakeReply{200, R"({"response": [["10.2.0.0"]]})"}, {},
       second},
      {"connection closed", {}, FakeReply{200, "", "application/json", 0, true}, {}, second},
      {"an entry nested 400,000 deep discards the answer", {},
       FakeReply{200, R"({"response": [["10.2.0.0", "255.255.255.0"], )" + std::string(400000, '[') +
                          std::string(400000, ']') + "]}"},
       {}, second},
      {"empty listing removes everything", {}, std::nullopt,
       {wg_set(""), "ip route del 10.2.0.0/24 dev wg0", "ip route del 192.168.5.0/24 dev wg0",
        "ip -6 route del fd00::/64 dev wg0"},
       ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // A canned reply takes the place of the listing, so one left from the previous step would hide
    // this step's subnets.
    controller.clear_replies();
    controller.clear_requests();
    if (s.reply) controller.set_reply("GET", kListing, *s.reply);
    controller.set_subnets(s.subnets);
    // A new recorder per step, so that the comparison sees this step's commands alone.
    RecordingRunner runner;
    step();
    EXPECT_EQ(runner.commands(), s.commands);
    EXPECT_EQ(file(), s.file);
    // Exactly one request, for failures too: a step does not retry, it leaves that to the next
    // cycle.
    ASSERT_EQ(fetches(), 1u);
  }
  // The request: the clientpack id as `cp`, the overlay API credentials.
  auto request = controller.requests("GET", kListing).front();
  EXPECT_EQ(request.param("cp"), "cp 1/x");
  EXPECT_EQ(request.header("Authorization"), "Basic cm91dGV3YXRjaDp4");
  // The sets in this line hold the differences only: of the three routes in `second`, just the new
  // one appears under Add.
  EXPECT_NE(log.text().find("info Route change detected. Add={('192.168.5.0', 24)} Del={('10.1.0.0', 16)}"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("debug Syncing routes from 127.0.0.1"), std::string::npos);
  EXPECT_NE(log.text().find("debug Fetching routes failed (401): {\"error\": \"no\"}"), std::string::npos);
  EXPECT_NE(log.text().find("debug Fetching routes failed. Controller=127.0.0.1 Exception="), std::string::npos);
  // The deeply nested answer is refused by its depth and ends as an ordinary logged failure;
  // parsing 400,000 levels by recursion could exhaust the stack and take the process down.
  EXPECT_NE(log.text().find("Exception=the answer nests JSON deeper than 32 levels"), std::string::npos);
}

// The first fetch comes as soon as the connection is up, before the gateway
// monitor's first reading: the host's gateway is asked then, and a route
// covering it is skipped at once, not only at a later fetch.
TEST_F(FetcherTest, TheFirstFetchKnowsTheLocalGateway) {
  // The fixture sets this value; without it the step has to find the gateway itself.
  props.erase("local_gateway");
  controller.set_subnets({{"10.20.0.0", "255.255.0.0"}, {"10.30.0.0", "255.255.0.0"}});
  RecordingRunner runner;
  testing::FakeRouteReader table;
  table.routes = {testing::FakeRouteReader::route(AF_INET, "0.0.0.0", 0, "10.20.0.1", "eth0")};
  step();
  EXPECT_EQ(file(), "('10.30.0.0', 16)");
  EXPECT_TRUE(log.has("warning Route 10.20.0.0/16 skipped: it covers 10.20.0.1, the way to the controller outside "
                      "the tunnel"))
      << log.text();
  // Looks through all commands, so the skipped network may not turn up in the peer's allowed IPs
  // either, not just in `ip route add`.
  for (const auto& command : runner.commands()) EXPECT_EQ(command.find("10.20.0.0"), std::string::npos) << command;
  EXPECT_GT(table.reads, 0) << "the gateway is read from the routing table";
  // The reading must come from the reader above, not from running an `ip route show` command.
  for (const auto& command : runner.commands()) EXPECT_EQ(command.find("route show"), std::string::npos) << command;
}

// The controller endpoint (127.0.0.1 here, and 2001:db8::7) and the local
// gateway (192.168.1.1) must stay reachable outside the tunnel.
TEST_F(FetcherTest, RoutesCapturingTheWayToTheControllerAreSkipped) {
  // Endpoints come as a comma-separated list with IPv6 in brackets; the brackets must be taken off
  // before the address can be compared with a network.
  props.set("SecondaryEndpoints", "127.0.0.1, [2001:db8::7]");
  props.set("local_gateway", "192.168.1.1");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> subnets;
    std::vector<std::string> skipped;  // "<network> ... covers <address>"
    std::string file;
  };
  const Case cases[] = {
      {"the default route in halves",
       {{"0.0.0.0", "128.0.0.0"}, {"128.0.0.0", "128.0.0.0"}, {"10.2.0.0", "255.255.255.0"}},
       {"0.0.0.0/1 skipped: it covers 127.0.0.1", "128.0.0.0/1 skipped: it covers 192.168.1.1"},
       "('10.2.0.0', 24)"},
      {"halves of the local network",
       {{"192.168.1.0", "255.255.255.128"}, {"192.168.1.128", "255.255.255.128"}},
       {"192.168.1.0/25 skipped: it covers 192.168.1.1"},
       "('192.168.1.128', 25)"},
      {"the endpoint itself", {{"127.0.0.1", "255.255.255.255"}, {"127.0.0.2", "255.255.255.255"}},
       {"127.0.0.1/32 skipped: it covers 127.0.0.1"}, "('127.0.0.2', 32)"},
      {"IPv6 covering an endpoint", {{"2000::", "e000::"}, {"fd00::", "ffff:ffff:ffff:ffff::"}},
       {"2000::/3 skipped: it covers 2001:db8::7"}, "('fd00::', 64)"},
      {"nothing left", {{"0.0.0.0", "0.0.0.0"}}, {"0.0.0.0/0 skipped: it covers 127.0.0.1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture case_log;
    env.logger = case_log.logger;
    // Each case starts with no routes on record; otherwise the routes kept by the case before
    // would show up as deletions.
    net::clear_routes_file(env, props);
    controller.set_subnets(c.subnets);
    RecordingRunner runner;
    step();
    EXPECT_EQ(file(), c.file);
    for (const auto& command : runner.commands()) {
      for (const auto& skipped : c.skipped) {
        EXPECT_EQ(command.find(skipped.substr(0, skipped.find(' '))), std::string::npos) << command;
      }
    }
    // One warning for each skipped route and none for those kept.
    EXPECT_EQ(case_log.at("warning").size(), c.skipped.size()) << case_log.text();
    for (const auto& skipped : c.skipped) {
      EXPECT_TRUE(case_log.has("warning Route " + skipped + ", the way to the controller outside the tunnel"))
          << case_log.text();
    }
  }
}

// The status has to be exactly "up": an empty value and "UP" both count as not connected. The
// recorded route and the listing differ on purpose, so a step that went ahead would have commands
// to run.
TEST_F(FetcherTest, NothingHappensUnlessTheConnectionIsUp) {
  net::lock_routes_file(routes_file).write_all("('10.1.0.0', 16)");
  controller.set_subnets({{"10.2.0.0", "255.255.255.0"}});
  for (const char* status : {"down", "", "UP"}) {
    props.set("ConnectionStatus", status);
    RecordingRunner runner;
    step();
    EXPECT_TRUE(runner.commands().empty()) << status;
  }
  // Counted over all three statuses: the check comes before the request, not just before the
  // changes.
  EXPECT_EQ(fetches(), 0u);
  EXPECT_EQ(file(), "('10.1.0.0', 16)");
}

TEST_F(FetcherTest, DamagedRoutesFileLinesAreSkipped) {
  net::lock_routes_file(routes_file).write_all("('10.1.0.0', 16)\ngarbage\n('10.9.0.0', 'x')\n('10.2.0.0', 24)");
  controller.set_subnets({{"10.2.0.0", "255.255.255.0"}});
  RecordingRunner runner;
  step();
  EXPECT_EQ(runner.commands(), (std::vector<std::string>{wg_set(", 10.2.0.0/24"), "ip route del 10.1.0.0/16 dev wg0"}));
  EXPECT_EQ(file(), "('10.2.0.0', 24)");
  EXPECT_EQ(log.at("warning").size(), 2u) << log.text();
}

// Without the recorded routes there is nothing to compare the listing with, so the step gives up
// with a single warning rather than treating the file as empty, which would add every listed route
// again.
TEST_F(FetcherTest, UnreadableRoutesFileChangesNothing) {
  controller.set_subnets({{"10.2.0.0", "255.255.255.0"}});
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"a folder", dir.path()},
      {"in a missing folder", dir.file("missing/routes.c1")},
      {"too large", dir.write("big", std::string(5 * 1024 * 1024, '\n'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture captured;
    env.logger = captured.logger;
    RecordingRunner runner;
    // Called directly because step() is tied to the fixture's own routes file.
    update_routes(env, props, c.path, "127.0.0.1", "wg0", "cp1", "100.64.0.2");
    EXPECT_TRUE(runner.commands().empty());
    // An ASSERT, since the next line reads element 0.
    ASSERT_EQ(captured.at("warning").size(), 1u) << captured.text();
    EXPECT_NE(captured.at("warning")[0].find("Routes file " + c.path + " cannot be read"), std::string::npos);
  }
}

TEST_F(FetcherTest, StepWaitsForTheRoutesFileLock) {
  controller.set_subnets({{"10.2.0.0", "255.255.255.0"}});
  RecordingRunner runner;
  // Held in an optional so that the lock can be let go in the middle of the test, by reset().
  std::optional<files::LockedFile> held(net::lock_routes_file(routes_file));
  std::thread fetcher([this] { step(); });
  ASSERT_TRUE(wait_until([&] { return fetches() == 1; }));
  // Leaves time for a step that ignored the lock to run its commands, which the check below would
  // then see.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Fetched, but nothing applied while the file is held.
  EXPECT_TRUE(runner.commands().empty());
  // Writes the very route the fetcher has just been given. The step finds no difference only if it
  // reads the file after getting the lock; a copy read earlier would lack the route and lead to an
  // `ip route add`.
  held->write_all("('10.2.0.0', 24)");
  held.reset();
  fetcher.join();
  // It read what the holder left: nothing to change.
  EXPECT_TRUE(runner.commands().empty());
  EXPECT_EQ(file(), "('10.2.0.0', 24)");
}

TEST_F(FetcherTest, StopDuringAFetchAppliesNothing) {
  controller.set_subnets({{"10.2.0.0", "255.255.255.0"}});
  // The answer is held back for 5 seconds, longer than the 3 seconds allowed below, so the test
  // passes only if the stop breaks off the waiting request.
  controller.set_reply("GET", kListing, {200, R"({"response": [["10.2.0.0", "255.255.255.0"]]})", "application/json", 5});
  RecordingRunner runner;
  std::thread fetcher([&] {
    // Opened inside the new thread, so that the step running there is under `run`.
    os_utils::StopScope scope(&run);
    step();
  });
  // Makes sure the stop arrives while the request is open, not before it was sent.
  ASSERT_TRUE(wait_until([&] { return fetches() == 1; }));
  auto asked = std::chrono::steady_clock::now();
  run.request();
  fetcher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_TRUE(runner.commands().empty());
  EXPECT_EQ(file(), "");
}

TEST(FetcherAllowedIps, CommandsPerPlatform) {
  struct Case {
    std::string platform;
    std::optional<std::vector<net::RoutePair>> routes;
    std::string command;
    bool shell;
  };
  const std::vector<net::RoutePair> routes = {{"10.2.0.0", 24}, {"10.1.0.0", 16}, {"10.2.0.0", 24}, {"fd00::", 64}};
  const std::string tail = std::string(kKey) + " allowed-ips \"10.0.0.0/8, 100.64.0.0/10, 10.1.0.0/16, 10.2.0.0/24, fd00::/64\"";
  // A plain command line: started as its words on POSIX, no shell.
  const Case cases[] = {
      {"linux", routes, "wg set wg0 peer " + tail, false},
      {"darwin", routes, "wg set wg0 peer " + tail, false},
      {"windows", routes, "powershell wg set wg0 peer " + tail, false},
      {"linux", std::nullopt, "wg set wg0 peer " + std::string(kKey) + " allowed-ips \"10.0.0.0/8, 100.64.0.0/10\"",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    TempDir dir;
    config::EnvConfig env({{"PLATFORM", c.platform}, {"DATA_DIR", dir.path()}, {"WG_PATH", "wg"}});
    testing::LogCapture log;
    env.logger = log.logger;
    // The comma is spaced oddly on purpose: the command carries the list with its separators made
    // regular, while the log line checked below shows the value as configured.
    client::Props props(Record{{"ActiveInterface", "wg0"}, {"PublicKey", kKey}, {"AllowedIPs", "10.0.0.0/8 ,100.64.0.0/10"}});
    RecordingRunner runner;
    // The caller gets the command's output with the surrounding blanks and newline trimmed off,
    // hence "done".
    runner.set_default({0, " done\n", ""});
    EXPECT_EQ(wg_allowed_ips(env, c.routes, props), "done");
    ASSERT_EQ(runner.invocations().size(), 1u);
    EXPECT_EQ(testing::command_text(runner.invocations()[0].command), c.command);
    EXPECT_EQ(runner.invocations()[0].shell, c.shell);
    EXPECT_NE(log.text().find("debug Adding allowed ips: wg set wg0 peer " + std::string(kKey) +
                              " allowed-ips '10.0.0.0/8 ,100.64.0.0/10"),
              std::string::npos);
  }
}

// Each case spoils one value among otherwise valid ones. The refusal must give an empty result,
// run no command at all and log its reason, on each of the three platforms.
TEST(FetcherAllowedIps, RefusedValuesRunNothing) {
  struct Case {
    const char* name;
    Record props;
    std::vector<net::RoutePair> routes;
    const char* logged;
  };
  // A route's prefix may come as text or as a number. 33 is refused because an IPv4 prefix ends at
  // 32, and a null AllowedIPs is reported as an empty value.
  const Case cases[] = {
      {"AllowedIPs entry with ;", {{"AllowedIPs", "10.0.0.0/8; reboot"}}, {}, "refused AllowedIPs"},
      {"AllowedIPs entry with $()", {{"AllowedIPs", "10.0.0.0/8, $(reboot)"}}, {}, "refused AllowedIPs"},
      {"AllowedIPs with a quote", {{"AllowedIPs", "10.0.0.0/8\" \""}}, {}, "refused AllowedIPs"},
      {"no AllowedIPs", {{"AllowedIPs", nullptr}}, {}, "refused AllowedIPs ''"},
      {"public key that is no key", {{"PublicKey", "abc"}}, {}, "refused public key 'abc'"},
      {"public key with a blank", {{"PublicKey", std::string(kKey).substr(0, 20) + " x"}}, {}, "refused public key"},
      {"interface with a semicolon", {{"ActiveInterface", "wg0;reboot"}}, {}, "refused interface name 'wg0;reboot'"},
      {"route with a quote", {}, {{"10.1.0.0\"", "16"}}, "refused routes"},
      {"route with a slash", {}, {{"10.1.0.0/8", "16"}}, "refused routes"},
      {"route prefix too long", {}, {{"10.1.0.0", 33}}, "refused routes"},
  };
  for (const auto& c : cases) {
    for (const char* platform : {"linux", "darwin", "windows"}) {
      SCOPED_TRACE(std::string(c.name) + " on " + platform);
      TempDir dir;
      config::EnvConfig env({{"PLATFORM", platform}, {"DATA_DIR", dir.path()}, {"WG_PATH", "wg"}});
      testing::LogCapture log;
      env.logger = log.logger;
      Record data = {{"ActiveInterface", "wg0"}, {"PublicKey", kKey}, {"AllowedIPs", "10.0.0.0/8"}};
      // Lays the case's entries over the valid defaults, so the refusal can be traced to that one
      // value.
      for (auto it = c.props.begin(); it != c.props.end(); ++it) data[it.key()] = it.value();
      client::Props props(data);
      RecordingRunner runner;
      EXPECT_EQ(wg_allowed_ips(env, c.routes, props), "");
      EXPECT_TRUE(runner.commands().empty());
      EXPECT_NE(log.text().find("info Allowed IPs not set: " + std::string(c.logged)), std::string::npos) << log.text();
    }
  }
}

// The listener needs a version of at least 6.7.0 in three numeric parts. Parts compare as numbers:
// 6.10.0 is above 6.7.0, though as text it would sort below. Text after the third number is
// tolerated ("6.7.0-rc1"); a missing part, a leading "v", an empty part or a number too large
// means the fetcher. "V1_RoutePolling" forces the fetcher whatever the version, whereas false does
// not.
TEST(SupportsRouteListener, VersionRule) {
  struct Case {
    std::optional<std::string> version;
    Record route_polling;
    bool listener;
  };
  const Case cases[] = {
      {"6.7.0", true, true},
      {"7.0.1", true, true},
      {"6.10.0", true, true},
      {"10.0.0", true, true},
      {"6.7.0-rc1", true, true},
      {"6.7.12build3", true, true},
      {"6.6.9", true, false},
      {"5.9.9", true, false},
      {std::nullopt, true, false},
      {"7.0.1", "V1_RoutePolling", false},
      {"7.0.1", false, true},
      {"6.7", true, false},
      {"v6.7.0", true, false},
      {"6.7.x", true, false},
      {"6..7.0", true, false},
      {"", true, false},
      {"99999999999999.0.0", true, false},
  };
  for (const auto& c : cases) {
    client::Props props(Record{{"RoutePolling", c.route_polling}});
    // A case without a version leaves the key out altogether, which differs from the empty string
    // tested further up.
    if (c.version) props.set("meshgate_version", *c.version);
    EXPECT_EQ(supports_route_listener(props), c.listener) << c.version.value_or("<none>") << " "
                                                          << c.route_polling.dump();
  }
}

// The fetcher thread: the stand-in answers at once; the pause between
// fetches is real.
TEST_F(FetcherTest, OneFetcherPerRun) {
  controller.set_subnets({{"10.2.0.0", "255.255.255.0"}});
  const int baseline = thread_count();

  start_route_polling(env, props);
  ASSERT_TRUE(route_fetcher_registered(props));
  // Identifies the running fetcher: it stays the same when a second start finds one already there,
  // and differs after a stop and a new start.
  const std::string first = props.text(ROUTE_FETCH_THREAD);
  EXPECT_FALSE(first.empty());
  EXPECT_FALSE(props.contains(ROUTING_AGENT));
  // The first fetch comes at once.
  ASSERT_TRUE(wait_until([&] { return fetches() == 1; }));
  // Waited for separately, because the request is counted before its answer has been applied.
  ASSERT_TRUE(wait_until([&] { return file() == "('10.2.0.0', 24)"; }));
  EXPECT_EQ(thread_count(), baseline + 1) << thread_names();

  // Started again: still the one.
  start_route_polling(env, props);
  EXPECT_EQ(props.text(ROUTE_FETCH_THREAD), first);
  EXPECT_EQ(thread_count(), baseline + 1);

  // Stop, then start within the interval: the old thread is gone, the new
  // one fetches at once.
  stop_route_polling(env, props);
  EXPECT_FALSE(props.contains(ROUTE_FETCH_THREAD));
  EXPECT_FALSE(route_fetcher_registered(props));
  // Compared at once, without waiting: stop_route_polling() returns after the thread has ended.
  EXPECT_EQ(thread_count(), baseline);
  start_route_polling(env, props);
  EXPECT_NE(props.text(ROUTE_FETCH_THREAD), first);
  ASSERT_TRUE(wait_until([&] { return fetches() == 2; }));
  EXPECT_EQ(thread_count(), baseline + 1);
  // Far shorter than the 30-second interval, so a third request would mean that a second fetcher
  // is running or the pause is ignored.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fetches(), 2u);

  stop_route_polling(env, props);
  EXPECT_EQ(thread_count(), baseline);
  EXPECT_NE(log.text().find("debug Starting routes fetcher"), std::string::npos);
}

TEST_F(FetcherTest, FetcherPollsAtItsIntervalAndEndsWhenUnregistered) {
  controller.set_subnets({{"10.2.0.0", "255.255.255.0"}});
  // A fraction of a second is accepted, which lets the test see several cycles quickly.
  props.set("RoutePollingInterval", 0.1);
  const int baseline = thread_count();
  start_route_polling(env, props);
  ASSERT_TRUE(wait_until([&] { return fetches() >= 3; }));
  // Removing the registration ends the thread at its next cycle.
  props.erase(ROUTE_FETCH_THREAD);
  // Erasing the key does not join the thread, so its end has to be waited for, unlike after
  // stop_route_polling().
  ASSERT_TRUE(wait_until([&] { return thread_count() == baseline; }));
  // Read after the thread has gone, so the number is final and can be compared after the pause.
  size_t seen = fetches();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fetches(), seen);
  EXPECT_FALSE(route_fetcher_registered(props));
  // Started afresh, it polls again.
  start_route_polling(env, props);
  EXPECT_TRUE(route_fetcher_registered(props));
  ASSERT_TRUE(wait_until([&] { return fetches() > seen; }));
}

TEST_F(FetcherTest, ListenerChoiceRemovesTheFetcher) {
  controller.set_subnets({{"10.2.0.0", "255.255.255.0"}});
  const int baseline = thread_count();
  start_route_polling(env, props);
  ASSERT_TRUE(route_fetcher_registered(props));
  props.set("meshgate_version", "6.7.0");
  // The choice now falls on the listener. The check takes the fetcher away and waits for its
  // thread, but starts nothing in its place; starting is left to start_route_polling().
  check_route_polling(env, props);
  EXPECT_FALSE(props.contains(ROUTE_FETCH_THREAD));
  EXPECT_EQ(thread_count(), baseline);
  // Checking again, or for the fetcher, leaves things as they are.
  props.erase("meshgate_version");
  check_route_polling(env, props);
  EXPECT_FALSE(props.contains(ROUTE_FETCH_THREAD));
  EXPECT_FALSE(props.contains(ROUTING_AGENT));
}

TEST_F(FetcherTest, ListenerWithoutAnIpv4AddressFallsBackToTheFetcher) {
  // A listener-capable controller over an overlay whose interface has no
  // IPv4 address (here: none at all) cannot hear announcements.
  controller.set_subnets({{"10.2.0.0", "255.255.255.0"}});
  props.set("meshgate_version", "6.7.0");
  props.set("ActiveInterface", "kestrel-none0");
  ASSERT_TRUE(supports_route_listener(props));
  const int baseline = thread_count();
  ASSERT_NO_THROW(start_route_polling(env, props));
  EXPECT_FALSE(route_listener_registered(props));
  EXPECT_FALSE(props.contains(ROUTING_AGENT));
  EXPECT_TRUE(route_fetcher_registered(props));
  // The controller still supports the listener, yet the choice is now the fetcher: the failed
  // attempt is remembered for this interface. Without that, the check below would remove the
  // fetcher again.
  EXPECT_FALSE(route_listener_chosen(props));
  EXPECT_NE(log.text().find("warning No IPv4 address on kestrel-none0 to listen for route announcements; "
                            "fetching routes instead"),
            std::string::npos)
      << log.text();
  ASSERT_TRUE(wait_until([&] { return file() == "('10.2.0.0', 24)"; }));
  EXPECT_EQ(thread_count(), baseline + 1);
  // The next start (the connection up again) and a check keep the fetcher.
  const std::string registration = props.text(ROUTE_FETCH_THREAD);
  start_route_polling(env, props);
  check_route_polling(env, props);
  EXPECT_EQ(props.text(ROUTE_FETCH_THREAD), registration);
  EXPECT_TRUE(route_fetcher_registered(props));
  // Another interface gets its own try at the listener.
  props.set("ActiveInterface", "kestrel-none1");
  // The remembered failure belongs to kestrel-none0, so a change of name makes the listener the
  // choice again.
  EXPECT_TRUE(route_listener_chosen(props));
  stop_route_polling(env, props);
  EXPECT_EQ(thread_count(), baseline);
}

TEST_F(FetcherTest, StopAfterTheChoiceChangedStillStopsTheFetcher) {
  // A login between start and stop may report a listener-capable
  // controller; the running fetcher must not outlive the run all the same.
  controller.set_subnets({{"10.2.0.0", "255.255.255.0"}});
  const int baseline = thread_count();
  start_route_polling(env, props);
  props.set("meshgate_version", "7.1.0");
  // Has to go by what is registered, not by what would be chosen now; by the new version alone, it
  // would look for a listener and leave the fetcher running.
  stop_route_polling(env, props);
  EXPECT_FALSE(props.contains(ROUTE_FETCH_THREAD));
  EXPECT_EQ(thread_count(), baseline);
}

TEST_F(FetcherTest, EndingTheRunStopsTheFetcher) {
  controller.set_subnets({{"10.2.0.0", "255.255.255.0"}});
  // Every answer takes long: the run ends during a fetch.
  controller.set_reply("GET", kListing, {200, R"({"response": []})", "application/json", 10});
  const int baseline = thread_count();
  {
    // Surrounds the start alone. The fetcher takes the signal over when started and must still
    // obey it after this scope has closed.
    os_utils::StopScope scope(&run);
    start_route_polling(env, props);
  }
  ASSERT_TRUE(wait_until([&] { return fetches() == 1; }));
  auto asked = std::chrono::steady_clock::now();
  run.request();
  // No stop_route_polling() yet: the thread must end by itself on the signal, within 3 seconds
  // although the answer is held back for 10.
  ASSERT_TRUE(wait_until([&] { return thread_count() == baseline; }, std::chrono::seconds(3))) << thread_names();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2500));
  EXPECT_TRUE(runner.commands().empty());
  // The registration is cleared here even though its thread has already ended.
  stop_route_polling(env, props);
  EXPECT_FALSE(props.contains(ROUTE_FETCH_THREAD));
}

TEST_F(FetcherTest, PropsGoingAwayJoinsTheFetcher) {
  controller.set_subnets({{"10.2.0.0", "255.255.255.0"}});
  const int baseline = thread_count();
  {
    // A separate object with the same values, so that its lifetime can end inside the test while
    // the fixture's own props hold no registration.
    auto run_props = std::make_unique<client::Props>(props.snapshot());
    start_route_polling(env, *run_props);
    ASSERT_TRUE(wait_until([&] { return fetches() == 1; }));
    EXPECT_EQ(thread_count(), baseline + 1);
  }
  // Checked without waiting, as destroying the props must have joined the thread, even in the
  // middle of its 30-second pause.
  EXPECT_EQ(thread_count(), baseline);
}

// Zero, negative, null and non-numeric values fall back to 30 seconds. Numeric text counts ("60"
// gives 60), but it must be a number as a whole: "10s" gives 30, not 10.
TEST(RoutePollingInterval, FromProps) {
  const std::pair<Record, double> cases[] = {
      {30, 30}, {45, 45}, {0.5, 0.5}, {0, 30}, {-5, 30}, {nullptr, 30}, {"60", 60}, {"abc", 30}, {"10s", 30},
  };
  for (const auto& [value, seconds] : cases) {
    client::Props props(Record{{"RoutePollingInterval", value}});
    EXPECT_EQ(route_polling_interval(props), seconds) << value.dump();
  }
}

}  // namespace
}  // namespace kestrel::routing_agent
