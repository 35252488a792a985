// The route listener's pieces that need no network of their own: reading
// the interface information, announcement rules, the first fetch.

#include "routing_agent/routing_agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "os_utils/clock.h"
#include "os_utils/process.h"

#include "client/controller_api.h"
#include "files/exception.h"
#include "support/fake_reads.h"
#include "support/log_capture.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "support/unanswered_controller.h"
#include "routing_agent/test_values.h"

namespace kestrel::routing_agent {
namespace {

using testing::RecordingRunner;
using testing::TempDir;

using test_values::kKey;

// Checks a route listener step by step: finding the tunnel interface's address, netmask and index,
// parsing command output, judging datagrams, then fetching and applying a route listing. The
// parsers are checked on plain strings, while the agent tests share a fixture whose controller,
// name resolver and command runner are fakes. An accepted datagram goes from handle_message to a
// request at the fake controller, and from there to route commands and a record kept in props.
// Tests that depend on time put in a clock moved by hand, so gaps and log intervals pass without
// waiting. The fakes are scoped objects, so they have to be alive while the agent is being called.
TEST(GatherInterfaceInfo, AddressNetmaskAndIndex) {
  const std::vector<InterfaceAddress> host = {
      {"lo", "127.0.0.1", "255.0.0.0"},
      {"wg0", "127.0.0.5", "255.0.0.0"},
      {"wg0", "100.64.0.2", "255.255.255.0"},
      {"eth0", "192.168.1.20", "255.255.255.0"},
      {"wg0", "100.64.1.9", std::nullopt},
  };
  // The name "wg0 backup" starts with "wg0" and contains a blank, so a match by prefix or by last
  // word would mix up indexes 17 and 23. The name has to be compared whole.
  const char* netsh =
      "\nIdx     Met         MTU          State                Name\n"
      "---  ----------  ----------  ------------  ---------------------------\n"
      "  1          75  4294967295  connected     Loopback Pseudo-Interface 1\n"
      " 17           5        1420  connected     wg0\n"
      " 23          25        1500  connected     wg0 backup\n";
  struct Case {
    std::string platform;
    std::string name;
    std::string addr;
    std::string indx;
    std::vector<std::string> commands;
    std::vector<std::string> found;  // debug lines
  };
  // For the entry without a netmask, linux leaves the part after the slash blank and runs no
  // command. On darwin ifconfig is asked, and 0xfffff000 becomes 255.255.240.0. An index is
  // expected on windows alone, where an interface without an address, "wg0 backup", still gets its
  // own.
  const Case cases[] = {
      {"linux", "wg0", "100.64.1.9", "", {}, {"Found address 100.64.0.2/255.255.255.0 on wg0",
                                              "Found address 100.64.1.9/ on wg0"}},
      {"darwin", "wg0", "100.64.1.9", "", {"ifconfig wg0"},
       {"Found address 100.64.0.2/255.255.255.0 on wg0", "Found address 100.64.1.9/255.255.240.0 on wg0"}},
      {"windows", "wg0", "100.64.1.9", "17", {"netsh interface ipv4 show interfaces"}, {}},
      {"windows", "wg0 backup", "", "23", {"netsh interface ipv4 show interfaces"}, {}},
      {"linux", "lo", "", "", {}, {}},
      {"linux", "wg9", "", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.name);
    TempDir dir;
    config::EnvConfig env({{"PLATFORM", c.platform}, {"DATA_DIR", dir.path()}});
    testing::LogCapture log;
    // The runner is not passed to the call below; being in scope is enough for it to receive the
    // commands.
    RecordingRunner runner;
    runner.always("ifconfig", {0, "wg0: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1420\n"
                                  "\tinet 100.64.1.9 --> 100.64.1.9 netmask 0xfffff000\n", ""});
    runner.always("netsh", {0, netsh, ""});
    InterfaceInfo info = gather_interface_info(env, c.name, host, log.logger);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.addr, c.addr);
    EXPECT_EQ(info.indx, c.indx);
    EXPECT_EQ(runner.commands(), c.commands);
    for (const auto& inv : runner.invocations()) {
      // The command must go out as an argument list without a shell, so that an interface name is
      // never interpreted as shell syntax.
      EXPECT_TRUE(inv.command.is_list);
      EXPECT_FALSE(inv.shell);
    }
    for (const auto& line : c.found) EXPECT_TRUE(log.has("debug " + line)) << log.text();
    // A missing address is a warning and an empty field, not an exception. It covers both lo,
    // whose sole address is loopback, and wg9, which the host does not have.
    if (c.addr.empty()) {
      EXPECT_TRUE(log.has("warning No IPv4 address found on " + c.name)) << log.text();
    }
  }
}

TEST(GatherInterfaceInfo, FailingCommandsReachTheCaller) {
  const std::vector<InterfaceAddress> host = {{"wg0", "100.64.0.2", std::nullopt}};
  for (const char* platform : {"darwin", "windows"}) {
    SCOPED_TRACE(platform);
    TempDir dir;
    config::EnvConfig env(config::Overrides{{"PLATFORM", platform}, {"DATA_DIR", dir.path()}});
    RecordingRunner runner;
    // Whatever command is run exits with 1. Unlike a missing address, this has to surface as a
    // ClientException, here with a null logger as well.
    runner.set_default({1, "", "no such interface"});
    EXPECT_THROW(gather_interface_info(env, "wg0", host, nullptr), ClientException);
  }
}

TEST(IfconfigNetmask, Forms) {
  // Only the hexadecimal form counts, read as four bytes: ff ff ff 00 gives 255.255.255.0. A value
  // over 32 bits, such as the nine digits of 0x1ffffffff, is passed over and the search goes on to
  // the next netmask. No usable value gives nullopt, which differs from the valid mask 0.0.0.0.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"inet 10.0.0.1 netmask 0xffffff00 broadcast 10.0.0.255", "255.255.255.0"},
      {"inet 10.0.0.1 --> 10.0.0.1 netmask 0xffffffff", "255.255.255.255"},
      {"netmask 0x0", "0.0.0.0"},
      {"netmask 0xFFFF0000", "255.255.0.0"},
      {"netmask 255.255.255.0", std::nullopt},
      {"netmask 0x", std::nullopt},
      {"netmask 0x1ffffffff netmask 0xff000000", "255.0.0.0"},
      {"", std::nullopt},
  };
  for (const auto& [output, mask] : cases) EXPECT_EQ(ifconfig_netmask(output), mask) << output;
}

TEST(NetshInterfaceIndex, Lines) {
  // A line counts when it has a numeric index and three more columns before the name. So "x1"
  // rules out wg1, and the missing state column rules out wg2.
  const std::string out = "  5   25  1500  connected  Ethernet\n 12 5 1420 connected wg0\n"
                          "x1 5 1420 connected wg1\n 7 5 1420 wg2\n 8  5  1420  connected  wg3   extra\n";
  // Runs of blanks inside a name compare as one blank, so "wg3 extra" finds index 8 while "wg3"
  // alone finds nothing. An empty name matches no line, and no match is an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"Ethernet", "5"}, {"wg0", "12"}, {"wg1", ""}, {"wg2", ""}, {"wg3 extra", "8"}, {"wg3", ""}, {"", ""},
  };
  for (const auto& [name, index] : cases) EXPECT_EQ(netsh_interface_index(out, name), index) << name;
}

TEST(IsUtf8, Bytes) {
  // Beyond stray and cut-off bytes, the rejected forms include sequences with the right bit
  // pattern but a forbidden value: c0 af would decode to 2f, the slash, which must be written as
  // one byte. A sequence cut off at the end, as in the last case, is invalid too.
  const std::pair<std::string, bool> cases[] = {
      {"1 10.0.0.1 abc", true},
      {"", true},
      {"v\xc3\xa9rsion", true},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc3", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80 x", false},
      {"ok\xe2\x82", false},
  };
  for (const auto& [bytes, ok] : cases) EXPECT_EQ(is_utf8(bytes), ok) << ::testing::PrintToString(bytes);
}

// Counts route listing requests and answers with a fixed listing.
class CountingApi : public testing::UnansweredControllerApi {
 public:
  client::ControllerResponse connected_subnets_text(const std::string& host, const std::string&, const std::string&,
                                                    const client::CallOptions& options) override {
    // Requests can come from several threads, as in the overlap test, so the records are changed
    // and the answer copied under the lock.
    std::lock_guard<std::mutex> lock(mu);
    hosts.push_back(host);
    binds.push_back(options.bind_address);
    return answer;
  }
  std::mutex mu;
  std::vector<std::string> hosts;
  std::vector<std::string> binds;
  client::ControllerResponse answer{200, "- [10.50.1.0, 24]\n", ""};
};

class AnnouncementTest : public ::testing::Test {
 protected:
  AnnouncementTest() {
    // The logger has to be in env before the agent is built from it.
    env.logger = log.logger;
    // The loopback interface: found, but without an address to listen on.
    agent = std::make_unique<RoutingAgent>(env, props);
  }
  // Declared before env, whose initializer calls dir.path(); members are initialized in the order
  // of declaration.
  TempDir dir;
  testing::LogCapture log;
  config::EnvConfig env{{{"PLATFORM", "linux"}, {"DATA_DIR", dir.path()}, {"WG_PATH", "wg"}}};
  // The gateway monitor has read the local gateway.
  client::Props props{Record{{"ActiveInterface", "lo"},
                             {"ControllerVIP", "100.64.0.1"},
                             {"Endpoint", "vpn.example:51820"},
                             {"PublicKey", kKey},
                             {"AllowedIPs", "10.0.0.0/8"},
                             {"local_gateway", "192.168.1.1"}}};
  CountingApi api;
  client::ScopedControllerApi scope{&api};
  // The endpoint's name, as the route check resolves it.
  os_utils::ScopedResolver resolver{[](const std::string&) { return std::vector<std::string>{"198.51.100.7"}; }};
  RecordingRunner runner;
  // Declared last, so it is destroyed first, while the props, the fake controller and the runner
  // still exist.
  std::unique_ptr<RoutingAgent> agent;
};

TEST_F(AnnouncementTest, MessageRules) {
  struct Case {
    const char* name;
    std::string datagram;
    bool fetch;
    bool invalid;  // "Invalid message format"
  };
  // A message is three fields separated by any blanks, and only the middle one is compared, as an
  // exact string, with the controller address. Wrong shape or encoding is logged as invalid; a
  // well-formed message for another address is ignored without that error. The outer fields may
  // hold anything, shell characters included.
  const Case cases[] = {
      {"three fields naming the controller", "1 100.64.0.1 9f8e7d", true, false},
      {"other blanks and anything in the outer fields", "\t\xc3\xa9t\xc3\xa9\n100.64.0.1  \r\n#!;$(x)\n", true, false},
      {"two fields", "1 100.64.0.1", false, true},
      {"four fields", "1 100.64.0.1 hash extra", false, true},
      {"empty", "", false, true},
      {"not UTF-8", "1 100.64.0.1 \xff\xfe", false, true},
      {"another controller", "1 100.64.0.9 hash", false, false},
      {"the endpoint host is not the controller address", "1 vpn.example hash", false, false},
      {"controller address with a suffix", "1 100.64.0.1/32 hash", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake controller is shared by the cases, so requests of the previous one must be
    // forgotten.
    api.hosts.clear();
    testing::LogCapture captured;
    env.logger = captured.logger;
    // A new listener per case has no fetch gap open. With a shared one, the second valid message
    // would be postponed instead of fetched at once.
    RoutingAgent listener(env, props);
    RecordingRunner commands;
    listener.handle_message(c.datagram);
    EXPECT_EQ(api.hosts, c.fetch ? std::vector<std::string>{"100.64.0.1"} : std::vector<std::string>{});
    EXPECT_EQ(captured.has("error Invalid message format"), c.invalid) << captured.text();
    if (!c.fetch) {
      EXPECT_TRUE(commands.commands().empty());
    }
  }
}

// A clock that moves only when told.
class StepClock : public os_utils::Clock {
 public:
  os_utils::TimePoint now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return at_;
  }
  void advance(double seconds) {
    std::lock_guard<std::mutex> lock(mu_);
    // The step may be negative, which is how a clock set back is simulated.
    at_ += std::chrono::duration_cast<os_utils::TimePoint::duration>(std::chrono::duration<double>(seconds));
  }

 private:
  std::mutex mu_;
  // Starting about fifty years after the epoch leaves room to step back without reaching negative
  // times.
  os_utils::TimePoint at_ = os_utils::TimePoint() + std::chrono::hours(24 * 365 * 50);
};

TEST_F(AnnouncementTest, AFloodOfJunkLogsOneLinePerIntervalWithItsCount) {
  StepClock clock;
  os_utils::ScopedClock clock_scope(&clock);
  testing::LogCapture captured;
  env.logger = captured.logger;
  RoutingAgent listener(env, props);
  // Lines logged while the listener was being built are left out of the comparison.
  const size_t before = captured.lines().size();
  // Even numbers name another controller and odd ones are garbage, 25000 of each. The first of
  // each kind is written and 24999 are held back. The clock moves half an interval midway, which
  // must not release a line.
  for (int i = 0; i < 50000; ++i) {
    listener.handle_message(i % 2 ? "garbage" : "1 100.64.0.9 hash");
    if (i == 25000) clock.advance(JUNK_LOG_INTERVAL / 2);
  }
  auto written = [&] {
    const std::vector<std::string> all = captured.lines();
    return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
  };
  EXPECT_EQ(written(), (std::vector<std::string>{"debug Ignoring route announcement for 100.64.0.9",
                                                 "error Invalid message format"}));
  // Once the interval is over, one line each with the count.
  clock.advance(JUNK_LOG_INTERVAL / 2);
  // These two arrive exactly when the interval is over and join the held-back count: 24999 + 1 =
  // 25000. Each kind keeps its own count, and the summary appears when a further message of that
  // kind comes in.
  listener.handle_message("garbage");
  listener.handle_message("1 100.64.0.9 hash");
  EXPECT_EQ(written(), (std::vector<std::string>{"debug Ignoring route announcement for 100.64.0.9",
                                                 "error Invalid message format",
                                                 "error Invalid message format: 25000 more in 60 seconds",
                                                 "debug Ignoring route announcements for other controllers: 25000 "
                                                 "more in 60 seconds"}));
  EXPECT_TRUE(api.hosts.empty());
}

TEST_F(AnnouncementTest, ControllerAddressIsReadAtEachAnnouncement) {
  StepClock clock;
  os_utils::ScopedClock clock_scope(&clock);
  // Without ControllerVIP the endpoint host is the controller address.
  props.erase("ControllerVIP");
  // The endpoint is "vpn.example:51820", so the port is cut off before the comparison.
  agent->handle_message("1 vpn.example x");
  props.set("ControllerVIP", "100.64.0.7");
  // Past the gap, an accepted message is fetched at once. The one for vpn.example therefore leaves
  // no request because it no longer names the controller, not because it was postponed.
  clock.advance(ANNOUNCEMENT_FETCH_GAP);
  agent->handle_message("1 vpn.example x");
  agent->handle_message("1 100.64.0.7 x");
  EXPECT_EQ(api.hosts, (std::vector<std::string>{"vpn.example", "100.64.0.7"}));
}

TEST_F(AnnouncementTest, AFloodOfAnnouncementsIsCoalesced) {
  StepClock clock;
  os_utils::ScopedClock clock_scope(&clock);
  api.answer = {200, "- [10.50.1.0, 24]\n", ""};
  agent->handle_message("1 100.64.0.1 abc");  // fetches at once
  ASSERT_EQ(api.hosts.size(), 1u);
  // The controller's listing changes while a flood comes in.
  api.answer = {200, "- [10.50.2.0, 24]\n- [10.50.3.0, 24]\n", ""};
  // Inside the gap, announcements merge into one pending fetch, however many come in.
  for (int i = 0; i < 200; ++i) agent->handle_message("1 100.64.0.1 abc");
  clock.advance(ANNOUNCEMENT_FETCH_GAP / 2);
  for (int i = 0; i < 200; ++i) agent->handle_message("1 100.64.0.1 abc");
  EXPECT_EQ(api.hosts.size(), 1u);
  // The wait is counted from the last fetch, not from the last announcement; otherwise a steady
  // flood could postpone the update without end.
  EXPECT_EQ(agent->seconds_until_due(), ANNOUNCEMENT_FETCH_GAP / 2);
  EXPECT_FALSE(agent->fetch_if_due());
  // The last announcement is fetched once the gap is over: no update lost.
  clock.advance(ANNOUNCEMENT_FETCH_GAP / 2);
  EXPECT_EQ(agent->seconds_until_due(), 0.0);
  // The pending fetch is made by this call, so the listening loop has to call it when the wait is
  // over. It asks for the listing as it is now, hence the two new networks.
  EXPECT_TRUE(agent->fetch_if_due());
  EXPECT_EQ(api.hosts.size(), 2u);
  // No value means nothing is pending, while 0.0 above means a fetch is due now.
  EXPECT_EQ(agent->seconds_until_due(), std::nullopt);
  EXPECT_FALSE(agent->fetch_if_due());  // nothing pending any more
  EXPECT_EQ(routes_record(recorded_routes(props)),
            Record::parse(R"([["10.50.2.0/24", "100.64.0.1"], ["10.50.3.0/24", "100.64.0.1"]])"));
  // A direct fetch (the first one at start) also opens a gap.
  clock.advance(10);
  // A direct fetch is made whether or not a gap is open. The announcement right after it has to
  // wait, so the count stays at 3.
  agent->fetch_routes("100.64.0.1");
  agent->handle_message("1 100.64.0.1 abc");
  EXPECT_EQ(api.hosts.size(), 3u);
  // A clock set back does not hold the announcement forever.
  clock.advance(-3600);
  EXPECT_TRUE(agent->fetch_if_due());
  EXPECT_EQ(api.hosts.size(), 4u);
}

// Announcements from the listening thread: a burst gives one fetch at once
// and one when the gap is over, never one per datagram.
class SlowApi : public CountingApi {
 public:
  client::ControllerResponse connected_subnets_text(const std::string& host, const std::string& user,
                                                    const std::string& secret,
                                                    const client::CallOptions& options) override {
    in_flight.fetch_add(1);
    max_in_flight.store(std::max(max_in_flight.load(), in_flight.load()));
    // The sleep comes before the base class takes its lock. Were it inside, the fake itself would
    // line the calls up and overlapping fetches would go unseen.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto answer = CountingApi::connected_subnets_text(host, user, secret, options);
    in_flight.fetch_sub(1);
    return answer;
  }
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
};

TEST_F(AnnouncementTest, FetchesNeverOverlap) {
  SlowApi slow;
  // Takes the place of the fixture's fake controller until the test ends.
  client::ScopedControllerApi slow_scope(&slow);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) agent->fetch_routes("100.64.0.1");
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with five calls each make 20 requests: direct fetches are queued, not merged like
  // announcements.
  EXPECT_EQ(slow.hosts.size(), 20u);
  EXPECT_EQ(slow.max_in_flight.load(), 1);
}

TEST_F(AnnouncementTest, FetchAppliesTheListingOrChangesNothing) {
  agent->fetch_routes("100.64.0.1");
  EXPECT_EQ(runner.commands().size(), 2u);  // the route, the allowed IPs
  EXPECT_EQ(recorded_routes(props).size(), 1u);
  // A failed request and an unreadable listing leave routes and record.
  const client::ControllerResponse failures[] = {{401, "denied", ""}, {0, "", "timed out"}, {200, "- [a, 24\n", ""},
                                                 {200, "<!DOCTYPE html>", ""},
                                                 // one bad item between routes, the recorded one after it
                                                 {200, "- [10.60.0.0, 16]\n- [10.0.2.300, 24]\n- [10.50.1.0, 24]\n",
                                                  ""}};
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.body + failure.error);
    api.answer = failure;
    testing::LogCapture captured;
    env.logger = captured.logger;
    // The new listener works on the same props, so the route recorded by the first fetch is what a
    // failure must leave alone.
    RoutingAgent listener(env, props);
    // A fresh runner, so the two commands of the successful fetch are not counted here.
    RecordingRunner commands;
    listener.fetch_routes("100.64.0.1");
    EXPECT_TRUE(commands.commands().empty());
    EXPECT_EQ(recorded_routes(props).size(), 1u);
    EXPECT_TRUE(captured.has("error Failed to get updated routes from API")) << captured.text();
  }
  // The request leaves from the interface address (none here).
  EXPECT_EQ(api.binds.front(), agent->interface().addr);
}

TEST_F(AnnouncementTest, TheFirstFetchKnowsTheLocalGateway) {
  // The listener's first fetch comes as soon as the connection is up,
  // before the gateway monitor's first reading: the host is asked, and a
  // listed route that covers its gateway is skipped at once.
  props.erase("local_gateway");
  api.answer = {200, "- [10.50.1.0, 24]\n- [10.60.0.0, 16]\n", ""};
  testing::LogCapture captured;
  env.logger = captured.logger;
  RoutingAgent listener(env, props);
  RecordingRunner commands;
  testing::FakeRouteReader table;
  table.routes = {testing::FakeRouteReader::route(AF_INET, "0.0.0.0", 0, "10.50.1.1", "eth0")};
  listener.fetch_routes("100.64.0.1");
  EXPECT_EQ(routes_record(recorded_routes(props)), Record::parse(R"([["10.60.0.0/16", "100.64.0.1"]])"));
  EXPECT_TRUE(captured.has("warning Route 10.50.1.0/24 skipped: it covers 10.50.1.1, the way to the controller "
                           "outside the tunnel"))
      << captured.text();
  // The skipped network must not show up in any command, not just be absent from the record.
  for (const auto& command : commands.commands()) EXPECT_EQ(command.find("10.50.1.0"), std::string::npos) << command;
}

TEST_F(AnnouncementTest, NoAddressToListenOn) {
  EXPECT_EQ(agent->interface().addr, "");
  // Building an agent without an address is allowed; it is start that refuses, and it must leave
  // the agent not running.
  EXPECT_THROW(agent->start(), std::runtime_error);
  EXPECT_FALSE(agent->running());
  agent->stop();  // stopping a stopped listener does nothing
}

}  // namespace
}  // namespace kestrel::routing_agent
