// The supervisor in this process: start failures, whole thread runs driven
// cycle by cycle, stop requests, and fatal errors in thread and process
// runtimes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "files/exception.h"
#include "runtime/supervisor.h"
#include "runtime/clientpack_check.h"
#include "runtime_fixture.h"
#include "support/netlab.h"

namespace kestrel::runtime {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using fixture::count_of;
using fixture::kHandshake;
using testing::FakeReply;
using testing::read_file;

using fixture::kVip;

// Copies the site's paths as they stand at the call, so a test that replaces site.clientpack, as
// StartFailures does, has to do it first. Tests then change single fields of the result.
RunParams params_for(const fixture::Site& site, const std::string& type = "wg-tarnwick") {
  RunParams p;
  p.name = "office";
  p.clientpack = site.clientpack;
  p.state_file = site.data_file;
  p.routes_file = site.routes_file;
  p.interface = "wg0";
  p.type = type;
  p.logger = site.log.logger;
  return p;
}

// A message is put in single quotes unless it contains one itself; x'y therefore comes out in
// double quotes. The start failures below compare against this exact text.
TEST(MessageList, QuotesAsMessagesNeedThem) {
  EXPECT_EQ(message_list({}), "[]");
  EXPECT_EQ(message_list({"a b", "c"}), "['a b', 'c']");
  EXPECT_EQ(message_list({"AllowedIPs must be specified in a network cidr format: x'y"}),
            "[\"AllowedIPs must be specified in a network cidr format: x'y\"]");
}

// Each case writes a clientpack, adjusts the parameters and calls run_client once. A refused start
// has to throw, log its message and leave no trace; an accepted one has to run through to the
// recorded end.
TEST(RunClient, StartFailures) {
  struct Case {
    std::string label;
    std::string type;
    // Empty keeps the default lines, so a case without a private key has to list the address line
    // again.
    std::vector<std::string> interface_lines;  // replaces the default [Interface] key lines
    std::vector<std::string> properties;
    // May be null. It is applied after the parameters were taken from the site, so it has the last
    // word on paths and the interface name.
    std::function<void(RunParams&)> change;
    std::string message;  // "" when the run starts
  };
  // This has to match what clientpack_text writes, character for character. Otherwise the
  // replacement below finds nothing, the key stays in the clientpack, and the cases about a
  // missing PrivateKey would start normally.
  const std::string key_lines = "PrivateKey = " + fixture::kPrivateKey + "\nAddress = 100.64.0.2/32\n";
  const std::string save_config =
      "SaveConfig=true is not supported for tarnwick wireguard connection type. Please use native connection type "
      "to set SaveConfig=true";
  // The two connection types differ in what they check. A wg-tarnwick run gathers native and
  // tarnwick problems in one list, native ones first; a wg-native run reports only native ones,
  // under its own prefix, so SaveConfig = true lets it start.
  const std::vector<Case> cases = {
      {"no clientpack", "wg-tarnwick", {}, {}, [](RunParams& p) { p.clientpack.reset(); }, NO_CLIENTPACK},
      {"clientpack not found", "wg-tarnwick", {}, {}, [](RunParams& p) { p.clientpack = "/nonexistent/wg9.conf"; },
       "Clientpack file not found /nonexistent/wg9.conf"},
      {"tarnwick problem for a tarnwick run", "wg-tarnwick", {}, {"SaveConfig = true"}, nullptr,
       "Problems were found starting up wireguard client: ['" + save_config + "']"},
      {"tarnwick problem for a native run", "wg-native", {}, {"SaveConfig = true"}, nullptr, ""},
      {"native problems first, then tarnwick ones", "wg-tarnwick", {"Address = 100.64.0.2/32"},
       {"#TunnelAllTraffic = yes"}, nullptr,
       "Problems were found starting up wireguard client: ['PrivateKey must be specified in conf file', "
       "'TunnelAllTraffic misconfigured, must be True or False']"},
      {"native problem for a native run", "wg-native", {"Address = 100.64.0.2/32"}, {}, nullptr,
       "Problems were found starting up native wireguard: ['PrivateKey must be specified in conf file']"},
      {"route polling without routes file", "wg-tarnwick", {}, {"#RoutePolling = True"},
       [](RunParams& p) { p.routes_file.reset(); }, ROUTES_FILE_REQUIRED},
      {"route polling with all traffic tunnelled needs none", "wg-tarnwick", {},
       {"#RoutePolling = True", "#TunnelAllTraffic = True"}, [](RunParams& p) { p.routes_file.reset(); }, ""},
      {"an interface name that cannot go into a command", "wg-tarnwick", {}, {},
       [](RunParams& p) { p.interface = "wg0;reboot"; }, "Invalid interface name: wg0;reboot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Controller controller;
    fixture::Site site;
    std::string text = fixture::clientpack_text("192.0.2.1:51820", c.properties);
    if (!c.interface_lines.empty()) {
      text = text::replace_all(text, key_lines, text::join(c.interface_lines, "\n") + "\n");
    }
    site.clientpack = site.dir.write("wg0.conf", text, 0600);
    // Kept as a byte-for-byte reference: a refused start may not touch the data file, not even to
    // write a status.
    const std::string before = read_file(site.data_file);
    fixture::SimulatedHost host;
    RunParams params = params_for(site, c.type);
    if (c.change) c.change(params);
    // A run that starts ends at once: its stop was requested already.
    os_utils::StopSignal stop;
    stop.request();
    // An accepted start still passes through the stop sequence, which is what writes
    // last_disconnect. The checks further down are for refused starts, hence the continue.
    if (c.message.empty()) {
      EXPECT_EQ(run_client(site.env, params, &stop), 0);
      EXPECT_EQ(site.status(), "disconnected");
      EXPECT_TRUE(site.record().contains("last_disconnect"));
      continue;
    }
    // Start problems leave run_client as an exception. That differs from a fatal error in a
    // running connection, which FatalErrors below expects as a return value.
    try {
      run_client(site.env, params, &stop);
      ADD_FAILURE() << "no exception";
    } catch (const ClientException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The same message goes to the log as well as into the exception, so it is found there even
    // when the caller drops the exception.
    EXPECT_THAT(site.log.at("error"), Contains(c.message));
    // Nothing is recorded and nothing is run.
    EXPECT_EQ(read_file(site.data_file), before);
    EXPECT_THAT(host.commands(), IsEmpty());
  }
}

TEST(RunClient, ThreadRunConnectsStaysUpAndStopsOnRequest) {
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", kVip);
  fixture::SimulatedHost host;
  fixture::StatusTrail trail(host, site);
  fixture::LoopSleeper sleeper;
  os_utils::StopSignal stop;
  Record while_up;
  // The record is copied before the stop is requested, because the stop sequence removes pid and
  // runtime from it. Requesting the stop here also bounds the run: without it the loop would go on
  // cycling.
  sleeper.after_pause = [&](int n) {
    if (n == 2) {
      while_up = site.record();
      stop.request();
    }
  };
  // run_client is called on this thread, so the pid a thread run records is expected to be this
  // thread's kernel id.
  const long long tid = static_cast<long long>(::syscall(SYS_gettid));

  EXPECT_EQ(run_client(site.env, params_for(site), &stop), 0);

  // The first cycle resets the connection, the second finds it up and
  // pauses for the monitor interval.
  EXPECT_EQ(sleeper.pauses(), (std::vector<double>{7, 11}));
  EXPECT_EQ(text_or_empty(while_up, "runtime"), "thread");
  EXPECT_EQ(text_or_empty(while_up, "pid"), std::to_string(tid));
  EXPECT_EQ(text_or_empty(while_up, "interface"), "wg0");
  EXPECT_EQ(text_or_empty(while_up, "status"), "connected");
  EXPECT_EQ(trail.trail(), (std::vector<std::string>{"disconnected", "connecting", "connected"}));

  // Read again after the return: pid and runtime describe a live run only, and a leftover pid
  // would point at a thread that no longer belongs to a connection.
  const Record end = site.record();
  EXPECT_EQ(text_or_empty(end, "status"), "disconnected");
  EXPECT_FALSE(end.contains("pid"));
  EXPECT_FALSE(end.contains("runtime"));
  const auto info = site.log.at("info");
  EXPECT_EQ(count_of(info, "========== Starting Connection =========="), 1u);
  EXPECT_EQ(count_of(info, "Connection up on wg0"), 1u);
  EXPECT_EQ(count_of(info, "Thread stop request received. Shutting down."), 1u);
  EXPECT_EQ(count_of(info, "Stopping connection office"), 1u);
  // The controller is told goodbye by the stop sequence of the live tunnel
  // only: not by the teardown before the first reset, when the tunnel is
  // not up yet (the goodbye to the VIP could only wait out its time-out).
  EXPECT_EQ(controller.count("PUT", fixture::kConnectPath), 1u);
  EXPECT_FALSE(host.up);
  EXPECT_THAT(read_file(site.clientpack), HasSubstr("PresharedKey = " + fixture::kPsk));

  // Every thread of the run has ended: nothing runs commands any more.
  const size_t commands = host.commands().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host.commands().size(), commands);
}

TEST(RunClient, RoutePollingStartsWhenUpAndEndsWithTheRun) {
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820",
                        {"#ControllerVIP = 127.0.0.1", "#Secret = " + fixture::kSecret,
                         "#RoutePolling = V1_RoutePolling"});
  fixture::SimulatedHost host;
  fixture::LoopSleeper sleeper;
  os_utils::StopSignal stop;
  const std::string subnets = client::CONNECTED_SUBNETS_PATH;
  size_t fetches_while_down = 0;
  bool fetched_while_up = false;
  sleeper.after_pause = [&](int n) {
    // Sampled after the first pause, before any cycle has found the connection up, so a fetch
    // counted here would mean that polling started too early.
    if (n == 1) fetches_while_down = controller.count("GET", subnets);
    if (n == 2) {
      // The fetcher started when the connection came up.
      fetched_while_up =
          testing::wait_until([&] { return controller.count("GET", subnets) > 0; }, std::chrono::seconds(10));
      stop.request();
    }
  };
  EXPECT_EQ(run_client(site.env, params_for(site), &stop), 0);
  EXPECT_EQ(fetches_while_down, 0u);
  EXPECT_TRUE(fetched_while_up);
  // The fetcher ended with the run.
  const size_t fetches = controller.count("GET", subnets);
  // The count is taken after run_client returned; a fetcher still alive would have these 100 ms to
  // raise it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(controller.count("GET", subnets), fetches);
  EXPECT_EQ(site.status(), "disconnected");
}

TEST(RunClient, StopRequestEndsThePauseOfAnUpConnection) {
  fixture::Controller controller;
  fixture::Site site;
  // The retry interval is short so that the connection comes up quickly. The monitor interval is
  // far beyond the test's 30-second limits, and its length is also how the sleeper's pause is
  // recognised below.
  site.env.set("LOGIN_RETRY_INTERVAL", 1);
  site.env.set("CONN_MONITOR_INTERVAL", 600);
  site.write_clientpack("192.0.2.1:51820", kVip);
  fixture::SimulatedHost host;
  fixture::WaitingSleeper sleeper;
  os_utils::StopSignal stop;
  int status = -1;
  // The run needs its own thread because this one has to request the stop while the pause lasts.
  // The thread writes status, which is read only after the join.
  std::thread runtime([&] { status = run_client(site.env, params_for(site), &stop); });
  // Up, and in the monitor interval's pause.
  const bool connected = testing::wait_until([&] { return sleeper.began(600); }, std::chrono::seconds(30));
  stop.request();
  const auto asked = std::chrono::steady_clock::now();
  runtime.join();
  EXPECT_TRUE(connected);
  EXPECT_EQ(status, 0);
  // Far less than the 600-second pause it was in.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
  EXPECT_EQ(site.status(), "disconnected");
  EXPECT_THAT(site.log.at("info"), Contains("Connection up on wg0"));
}

TEST(RunClient, AFailoverTriesTheNextEndpointFirstAndSaysNoGoodbye) {
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", {"#ControllerVIP = 127.0.0.1", "#Secret = " + fixture::kSecret,
                                            "#SecondaryEndpoints = 192.0.2.2"});
  fixture::SimulatedHost host;
  fixture::LoopSleeper sleeper;
  os_utils::StopSignal stop;
  size_t goodbyes_before_the_stop = 0;
  sleeper.after_pause = [&](int n) {
    if (n == 2) {
      // Up through 192.0.2.1. Then the handshake ages and the controller
      // stops answering its ping.
      auto lock = host.lock();
      host.age = "5 minutes ago";
      controller.server.set_reply("GET", client::PING_PATH, FakeReply{503, "gone"});
    }
    if (n == 4) {
      // Counted before the stop is requested, since the stop sequence sends a goodbye of its own.
      // A single total at the end could not tell which of the two teardowns had sent it.
      goodbyes_before_the_stop = controller.count("PUT", fixture::kConnectPath);
      stop.request();
    }
  };
  EXPECT_EQ(run_client(site.env, params_for(site), &stop), 0);

  // Collects the connection attempts in log order. The exact comparison below thus also fails on a
  // repeated attempt at the first endpoint or on a third attempt.
  std::vector<std::string> attempts;
  for (const auto& line : site.log.at("info")) {
    if (text::starts_with(line, "Connecting to controller: ")) attempts.push_back(line);
  }
  // The start, then the failover: the endpoint that failed goes last.
  EXPECT_EQ(attempts, (std::vector<std::string>{"Connecting to controller: 192.0.2.1",
                                                "Connecting to controller: 192.0.2.2"}));
  EXPECT_THAT(site.log.at("debug"), Contains("Trying to connect via endpoints: ['192.0.2.2', '192.0.2.1']"));
  EXPECT_THAT(site.log.at("info"), Contains("No connectivity to controller, reset"));
  EXPECT_EQ(goodbyes_before_the_stop, 0u);
  // The stop sequence of the live tunnel says goodbye.
  EXPECT_EQ(controller.count("PUT", fixture::kConnectPath), 1u);
  EXPECT_EQ(site.status(), "disconnected");
}

// For a wg-tarnwick connection that is up, the pause is cut short only if the handshake expires
// between now and the end of the interval. Cached at T - 3 with timeout 10, it expires at T + 7,
// and one second more gives 8. At T + 25 the look would be due after 36 seconds, so the interval
// of 30 wins.
TEST(CyclePause, FollowsTheStateAndTheHandshakeTimeout) {
  // Retry interval 5, monitor interval 30, handshake timeout 10; the clock
  // stands at T.
  const long long T = 1800000000;
  struct Case {
    const char* label;
    std::string type;
    std::string status;
    // The last accepted handshake in seconds since the epoch, on the same scale as T; 0 stands for
    // none accepted yet.
    long long cached;
    double pause;
  };
  // T - 10 and T - 11 mark the boundary: the first expires exactly now and still gets the look one
  // second later, the second has expired already and gets the full interval.
  const Case cases[] = {
      {"not up: the retry interval", "wg-tarnwick", "", T, 5},
      {"up, no handshake accepted yet", "wg-tarnwick", "up", 0, 30},
      {"up, the handshake stale already: pinged every interval", "wg-tarnwick", "up", T - 60, 30},
      {"up, the handshake goes stale in 7 s: a look 1 s after", "wg-tarnwick", "up", T - 3, 8},
      {"up, it goes stale now: a look 1 s later", "wg-tarnwick", "up", T - 10, 1},
      {"up, it went stale a moment ago", "wg-tarnwick", "up", T - 11, 30},
      {"up, it goes stale after the interval", "wg-tarnwick", "up", T + 25, 30},
      {"wg-native has no handshake timeout", "wg-native", "up", T - 3, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Site site;
    site.write_clientpack("192.0.2.1:51820", kVip);
    auto run = site.make_run(c.type);
    run->props.set("ConnectionStatus", c.status);
    run->cached_handshake = c.cached;
    // The number has to equal T. The cached values are offsets from T, so a different clock would
    // give the handshakes other ages than the labels say.
    struct AtT : os_utils::Clock {
      os_utils::TimePoint now() override { return os_utils::TimePoint(std::chrono::seconds(1800000000)); }
    } clock;
    // Declared after the clock, so it is destroyed first and never refers to a clock that is gone.
    os_utils::ScopedClock scope(&clock);
    EXPECT_DOUBLE_EQ(cycle_pause(*run, 5, 30, 10), c.pause);
  }
}

TEST(RunClient, FatalErrors) {
  struct Case {
    std::string label;
    // Decides whether run_client is given a stop signal. A null pointer selects the process
    // runtime.
    bool thread_runtime;
    std::string log_level;
    // A fatal error ends a thread run with 0 and a process run with 1, so only the latter reports
    // failure through its return value.
    int status;
    size_t reports;  // diagnostic reports on standard output
  };
  const std::vector<Case> cases = {
      {"thread runtime", true, "INFO", 0, 1},
      {"process runtime", false, "INFO", 1, 1},
      {"process runtime at debug level", false, "DEBUG", 1, 2},
  };
  // The type name in front keeps other output that merely quotes the permission message from being
  // counted as a report.
  const std::string diagnostic = "kestrel::ClientException: " + std::string(PERMISSION_MESSAGE) + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Controller controller;
    fixture::Site site;
    site.write_clientpack("192.0.2.1:51820", kVip);
    fixture::SimulatedHost host;
    fixture::LoopSleeper sleeper;
    // The second cycle finds the interface, and then its handshake query
    // is refused.
    sleeper.after_pause = [&](int n) {
      if (n != 1) return;
      auto lock = host.lock();
      // The entries are used up in order, one per read: the empty one lets the interface lookup
      // succeed, the second refuses the handshake query after it.
      host.read_errors = {"", "Unable to access interface: Permission denied"};
    };
    os_utils::StopSignal stop;
    RunParams params = params_for(site);
    params.log_level = c.log_level;
    fixture::StdoutCapture out;
    EXPECT_EQ(run_client(site.env, params, c.thread_runtime ? &stop : nullptr), c.status);

    std::string printed = out.text();
    size_t reports = 0;
    // Counts each occurrence by resuming one character after the last match; the debug-level case
    // has to find two.
    for (size_t at = printed.find(diagnostic); at != std::string::npos; at = printed.find(diagnostic, at + 1)) {
      ++reports;
    }
    EXPECT_EQ(reports, c.reports);
    EXPECT_THAT(site.log.at("error"), Contains("Fatal exception for client: " + std::string(PERMISSION_MESSAGE)));
    const auto info = site.log.at("info");
    EXPECT_EQ(count_of(info, "Stopping connection office"), 1u);
    EXPECT_EQ(count_of(info, "Thread stop request received. Shutting down."), 0u);
    // Only the first cycle got as far as its pause. The error leaves the loop at once instead of
    // being retried after another interval.
    EXPECT_EQ(sleeper.pauses().size(), 1u);
    EXPECT_EQ(site.status(), "disconnected");
    EXPECT_FALSE(host.up);
    // The tunnel was still up when the query failed, so the stop sequence says goodbye and brings
    // it down as after a requested stop.
    EXPECT_EQ(controller.count("PUT", fixture::kConnectPath), 1u);
  }
}

// An exception from the stop sequence of a thread run is treated as a fatal error, whose handling
// runs the sequence again. The interface therefore goes down even though the first attempt gave
// up.
TEST(RunClient, FailingStopSequenceOfAThreadRunIsRunOnceMore) {
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", kVip);
  fixture::SimulatedHost host;
  fixture::LoopSleeper sleeper;
  os_utils::StopSignal stop;
  sleeper.after_pause = [&](int n) {
    if (n == 2) {
      // Both bring-downs of the first stop sequence fail.
      auto lock = host.lock();
      // Two failures use up the bring-down and its one retry, so the first sequence throws. The
      // second sequence succeeds at its first try, which makes three bring-downs in all.
      host.failing_downs = 2;
      stop.request();
    }
  };
  fixture::StdoutCapture out;
  // Still 0, as for other fatal errors of a thread run.
  EXPECT_EQ(run_client(site.env, params_for(site), &stop), 0);
  EXPECT_EQ(count_of(site.log.at("info"), "Stopping connection office"), 2u);
  EXPECT_THAT(site.log.at("error"), Contains("Fatal exception for client: Error: device busy"));
  EXPECT_EQ(host.commands_with("wg-quick down").size(), 3u);
  EXPECT_FALSE(host.up);
  EXPECT_EQ(site.status(), "disconnected");
}

TEST(RunClient, WithoutADataFileNothingIsRecorded) {
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", kVip);
  fixture::SimulatedHost host;
  RunParams params = params_for(site);
  // A path in the site's directory at which no file exists. The run has to go through normally
  // without creating it, since a new data file would make an unregistered connection look
  // registered.
  params.state_file = site.dir.file("connection.unregistered");
  os_utils::StopSignal stop;
  stop.request();
  EXPECT_EQ(run_client(site.env, params, &stop), 0);
  EXPECT_FALSE(fixture::exists(*params.state_file));
  EXPECT_THAT(site.log.at("info"), Contains("No connection data file " + *params.state_file +
                                            ": this run records nothing"));
}

}  // namespace
}  // namespace kestrel::runtime
