// Handshake queries (latest handshake time, handshake age) per platform, and
// the macOS interface discovery, through recorded commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/exception.h"
#include "runtime/health.h"
#include "runtime_fixture.h"
#include "support/fake_reads.h"
#include "support/recording_runner.h"

namespace kestrel::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeSleeper;
using testing::LogCapture;
using testing::RecordingRunner;
using testing::TempDir;

// The exact text the macOS query must run. `head -n1` keeps the first peer's line and awk prints
// its second column, so `KEY\t1700000000` becomes 1700000000; lines of further peers are dropped
// by the pipeline, not by C++ code.
const std::string kLatestQuery = "wg show wg0 latest-handshakes | head -n1 | awk '{print $2;}'";

// wg0's latest handshake is `time`, or, without one, the read fails with
// `message`.
void expect_handshake(config::EnvConfig& env, const std::optional<long long>& time, const std::string& message) {
  // A present time means the call must return that number. `message` is then ignored, so rows that
  // succeed may leave it empty or, as in the Linux test, pass the permission text anyway.
  if (time) {
    EXPECT_EQ(get_last_handshake(env, "wg0"), *time);
    return;
  }
  try {
    get_last_handshake(env, "wg0");
    // Without this line a call that quietly returned a number would pass. ADD_FAILURE records the
    // failure and still lets the caller's later checks run; an exception of another type is not
    // caught here and fails the test through gtest.
    ADD_FAILURE() << "no exception";
  } catch (const ClientException& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// The platform is a setting, so the macOS and Windows branches can be tested on another system.
// WG_PATH is plain `wg` so that recorded commands can be compared with fixed text.
config::EnvConfig env_for(const TempDir& dir, const std::string& platform, const LogCapture& log) {
  config::EnvConfig env(config::Overrides{{"PLATFORM", platform}, {"DATA_DIR", dir.path()}, {"WG_PATH", "wg"}});
  env.logger = log.logger;
  return env;
}

TEST(LastHandshake, MacosPipeline) {
  struct Case {
    std::string label;
    os_utils::ProcessResult answer;
    std::optional<long long> time;  // nullopt: throws
    std::string message;
  };
  // No output counts as time 0, the same as a printed `0`: having no handshake is a value, not an
  // error. The refusal is spelled PERMISSION here and in other letters in the Linux and Windows
  // tests, so recognising it must not depend on case. -5 parses as a number but is still refused,
  // and the message quotes the refused text.
  const std::vector<Case> cases = {
      {"a handshake", {0, "1700000000\n", ""}, 1700000000, ""},
      {"none yet", {0, "0", ""}, 0, ""},
      {"no output", {0, "", ""}, 0, ""},
      {"permission refused", {1, "", "Unable to access interface: PERMISSION denied"}, std::nullopt,
       PERMISSION_MESSAGE},
      {"not a number", {0, "(none)", ""}, std::nullopt, "Could not read the latest handshake time of wg0: (none)"},
      {"a negative number", {0, "-5", ""}, std::nullopt, "Could not read the latest handshake time of wg0: -5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    LogCapture log;
    config::EnvConfig env = env_for(dir, "darwin", log);
    RecordingRunner runner;
    runner.expect("latest-handshakes", c.answer);
    expect_handshake(env, c.time, c.message);
    // An ASSERT, because the two checks below take the first element and would read past the end
    // of an empty list.
    ASSERT_EQ(runner.invocations().size(), 1u);
    EXPECT_EQ(runner.commands()[0], kLatestQuery);
    // The pipes in the query mean something only to a shell; run as a plain argument list, `|` and
    // `head` would be handed to wg as arguments.
    EXPECT_TRUE(runner.invocations()[0].shell);
  }
}

// Linux reads the interface itself: the peer the tool would list first (the
// latest handshake), no command at all.
TEST(LastHandshake, LinuxReadsTheInterface) {
  struct Case {
    std::string label;
    std::vector<long long> handshakes;  // one peer each; empty: no interface
    std::string error;                  // the read's error instead
    std::optional<long long> time;      // nullopt: throws the permission message
  };
  const std::vector<Case> cases = {
      {"a handshake", {1700000000}, "", 1700000000},
      {"the latest of two peers", {1600000000, 1700000123}, "", 1700000123},
      {"none yet", {0}, "", 0},
      {"no interface", {}, "", 0},
      {"permission refused", {}, "Unable to access interface: Permission denied", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    LogCapture log;
    config::EnvConfig env = env_for(dir, "linux", log);
    RecordingRunner runner;
    // get_last_handshake receives only env and a name, so the fake reader works by being alive
    // during the call. Rows without handshakes leave it holding no device.
    testing::FakeDeviceReader devices;
    if (!c.handshakes.empty()) {
      // one_peer supplies a ready-made wg0 device; its single peer is thrown away and replaced by
      // one peer per time in the row.
      wireguard::DeviceState device = testing::FakeDeviceReader::one_peer("wg0", -1);
      device.peers.clear();
      // The peers may share a key because the query is about their times. With {1600000000,
      // 1700000123} the newer time sits second, so code that took the first peer would return
      // 1600000000 and fail the row.
      for (long long time : c.handshakes) {
        wireguard::PeerState peer;
        peer.public_key = fixture::kPeerKey;
        peer.last_handshake = time;
        device.peers.push_back(peer);
      }
      devices.set(device);
    }
    if (!c.error.empty()) devices.fail_next(c.error);
    expect_handshake(env, c.time, PERMISSION_MESSAGE);
    EXPECT_THAT(runner.commands(), ::testing::IsEmpty());
    // Exactly one read, of wg0, even when that read fails: a retry would add an entry and break
    // the match.
    EXPECT_THAT(devices.reads, ElementsAre("wg0"));
  }
}

TEST(LastHandshake, WindowsTwoPowerShellSteps) {
  TempDir dir;
  LogCapture log;
  config::EnvConfig env = env_for(dir, "windows", log);
  RecordingRunner runner;
  // Two peers come back. The first line holds the time expected below and the second an older one,
  // so forwarding the wrong line shows up in the second command's text.
  runner.expect("latest-handshakes", {0, fixture::kPeerKey + "\t1700000123\n" + fixture::kPsk + "\t1600000000", ""});
  // A WireGuard key in base64 ends with a single `=`, so splitting `KEY=\t1700000123` at `=`
  // leaves the tab and the time at index 1. The runner does not execute that script; it just hands
  // back the time as if already cut out.
  runner.expect("Split", {0, "1700000123", ""});
  EXPECT_EQ(get_last_handshake(env, "wg0"), 1700000123);
  const auto inv = runner.invocations();
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_THAT(inv[0].command.args, ElementsAre("powershell", "wg show wg0 latest-handshakes"));
  // Not a shell command: powershell gets its script as one element of an argument list, so no
  // other shell interprets the quotes or `$_`.
  EXPECT_FALSE(inv[0].shell);
  // Only the first peer's line reaches the second step.
  EXPECT_THAT(inv[1].command.args,
              ElementsAre("powershell", "echo '" + fixture::kPeerKey + "\t1700000123'| %{ $_.Split('=')[1]; }"));
  EXPECT_FALSE(inv[1].shell);
}

TEST(LastHandshake, WindowsRefusals) {
  struct Case {
    std::string label;
    os_utils::ProcessResult first;
    // nullopt scripts no second answer, for rows in which the query has to stop after the first
    // command.
    std::optional<os_utils::ProcessResult> second;
    std::optional<long long> time;
    std::string message;
    size_t commands;
  };
  // An empty first output gives 0 without a second step. The permission rows show that a refusal
  // is recognised from the error text of either step. In the last row the message quotes `x`, the
  // output of the second step, not the line that step was given.
  const std::vector<Case> cases = {
      {"no peer", {0, "", ""}, std::nullopt, 0, "", 1},
      {"permission on the query", {1, "", "Access denied: permission"}, std::nullopt, std::nullopt, PERMISSION_MESSAGE,
       1},
      // A line that could end the quoted text of the second step never
      // reaches it.
      {"a quote in the output", {0, "abc'; Remove-Item x; '\t5", ""}, std::nullopt, std::nullopt,
       "Could not read the latest handshake time of wg0: abc'; Remove-Item x; '\t5", 1},
      {"second step fails with permission", {0, fixture::kPeerKey + "\t5", ""},
       os_utils::ProcessResult{1, "", "Permission denied"}, std::nullopt, PERMISSION_MESSAGE, 2},
      {"second step gives no number", {0, fixture::kPeerKey + "\t5", ""}, os_utils::ProcessResult{0, "x", ""},
       std::nullopt, "Could not read the latest handshake time of wg0: x", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    LogCapture log;
    config::EnvConfig env = env_for(dir, "windows", log);
    RecordingRunner runner;
    runner.expect("latest-handshakes", c.first);
    if (c.second) runner.expect("Split", *c.second);
    expect_handshake(env, c.time, c.message);
    EXPECT_EQ(runner.invocations().size(), c.commands);
  }
}

// The age `wg show` prints (macOS), or the age of the handshake read from
// the interface (Linux, written as the tool writes it).
TEST(HandshakeRange, AgeAgainstTimeout) {
  struct Case {
    std::string label;
    std::string age;                 // the tool's text ("" = no handshake line)
    std::optional<long long> seconds;  // the same age read on Linux; nullopt: the tool's text only
    long long timeout;
    bool in_range;
    std::string info;   // expected info line, "" for none
    std::string debug;  // expected debug line, "" for none
  };
  // The limit is inclusive: with a timeout of 180, an age of 180 seconds is in range and 181 is
  // not. 367 * 86400 is a year of 365 days plus 2 days, and an age that reaches years is reported
  // as no handshake, at info level. `Now` counts as a handshake while the text `0 seconds ago`
  // does not. -1 seconds stands for a peer without a handshake. The out-of-range debug line ends
  // with a blank, which the exact comparison includes.
  const std::vector<Case> cases = {
      {"in range", "1 minute, 10 seconds ago", 70, 180, true, "",
       "Connection handshake in range (180): wg0 handshake: 1 minute, 10 seconds ago"},
      {"at the limit", "3 minutes ago", 180, 180, true, "",
       "Connection handshake in range (180): wg0 handshake: 3 minutes ago"},
      {"out of range", "3 minutes, 1 second ago", 181, 180, false, "",
       "Connection handshake out of range (180): wg0 handshake: 3 minutes, 1 second ago "},
      {"now", "Now", 0, 10, true, "", "Connection handshake in range (10): wg0 handshake: Now"},
      {"an age with a year", "1 year, 2 days ago", 367 * 86400, 180, false,
       "No connection handshake for wg0 handshake: 1 year, 2 days ago", ""},
      {"a zero age", "0 seconds ago", std::nullopt, 180, false,
       "No connection handshake for wg0 handshake: 0 seconds ago", ""},
      {"no handshake line", "", -1, 180, false, "Client must disconnected. No latest handshake detected.", ""},
  };
  for (const std::string platform : {"darwin", "linux"}) {
    for (const auto& c : cases) {
      // An age of 0 read on Linux is written as `Now`, so the text `0 seconds ago` can come only
      // from the tool and its row is left out here.
      if (platform == "linux" && !c.seconds) continue;
      SCOPED_TRACE(platform + ": " + c.label);
      TempDir dir;
      LogCapture log;
      config::EnvConfig env = env_for(dir, platform, log);
      RecordingRunner runner;
      // Both sources are prepared on both platforms; the command checks after the call then tell
      // which one was used.
      runner.expect("wg show wg0", {0, fixture::show_text("wg0", c.age), ""});
      testing::FakeDeviceReader devices;
      devices.set(testing::FakeDeviceReader::one_peer("wg0", c.seconds.value_or(-1)));
      EXPECT_EQ(is_handshake_within_range(env, "wg0", c.timeout), c.in_range);
      if (platform == "linux") {
        EXPECT_THAT(runner.commands(), ::testing::IsEmpty());
      } else {
        EXPECT_THAT(runner.commands(), ElementsAre("wg show wg0"));
      }
      // Info lines are compared as a complete list, so an extra line fails the row. The debug log
      // is only searched, which leaves room for unrelated debug lines.
      if (c.info.empty()) {
        EXPECT_THAT(log.at("info"), ::testing::IsEmpty());
      } else {
        EXPECT_THAT(log.at("info"), ElementsAre(c.info));
      }
      if (c.debug.empty()) {
        EXPECT_THAT(log.at("debug"), ::testing::Not(::testing::Contains(HasSubstr("Connection handshake"))));
      } else {
        EXPECT_THAT(log.at("debug"), ::testing::Contains(c.debug));
      }
    }
  }
}

// A missing interface is answered with false, not with an exception: on macOS from wg's exit
// status 1 and `No such device`, on Linux from a reader that holds no device. Both end in the info
// line used for a peer without a handshake.
TEST(HandshakeRange, MissingInterface) {
  for (const std::string platform : {"darwin", "linux"}) {
    SCOPED_TRACE(platform);
    TempDir dir;
    LogCapture log;
    config::EnvConfig env = env_for(dir, platform, log);
    RecordingRunner runner;
    runner.expect("wg show wg0", {1, "", "Unable to access interface: No such device"});
    testing::FakeDeviceReader devices;
    EXPECT_FALSE(is_handshake_within_range(env, "wg0", 180));
    EXPECT_THAT(log.at("info"), ElementsAre("Client must disconnected. No latest handshake detected."));
  }
}

TEST(HandshakeRange, PermissionAndPlatformCommand) {
  for (const auto& platform : {"linux", "darwin", "windows"}) {
    SCOPED_TRACE(platform);
    TempDir dir;
    LogCapture log;
    config::EnvConfig env = env_for(dir, platform, log);
    RecordingRunner runner;
    // `show wg0` is the part shared by the macOS command line and the Windows PowerShell argument,
    // so one expectation serves both. On Linux the refusal comes from the reader's scripted
    // failure instead.
    runner.expect("show wg0", {1, "", "Unable to access interface: Permission denied"});
    testing::FakeDeviceReader devices;
    devices.fail_next("Unable to access interface: Permission denied");
    try {
      is_handshake_within_range(env, "wg0", 180);
      ADD_FAILURE() << "no exception";
    } catch (const ClientException& e) {
      EXPECT_EQ(std::string(e.what()), PERMISSION_MESSAGE);
    }
    const auto inv = runner.invocations();
    // `platform` is a const char* in this loop, so it is turned into a std::string to compare
    // characters and not pointers.
    if (std::string(platform) == "linux") {
      EXPECT_TRUE(inv.empty());
      EXPECT_THAT(devices.reads, ElementsAre("wg0"));
      continue;
    }
    ASSERT_EQ(inv.size(), 1u);
    if (std::string(platform) == "windows") {
      EXPECT_THAT(inv[0].command.args, ElementsAre("powershell", "wg show wg0"));
      EXPECT_FALSE(inv[0].shell);
    } else {
      EXPECT_EQ(inv[0].command.text, "wg show wg0");
    }
  }
}

// Each name would change a command's meaning: `;` and `$(...)` are shell syntax, a leading `-`
// reads as an option, a blank splits the argument and an empty name makes it vanish. Both queries
// have to throw for each of them.
TEST(HandshakeQueries, RefuseInterfaceNamesBeforeAnyCommand) {
  TempDir dir;
  LogCapture log;
  config::EnvConfig env = env_for(dir, "linux", log);
  RecordingRunner runner;
  for (const std::string name : {"wg0; reboot", "$(id)", "-wg0", "", "wg 0"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(get_last_handshake(env, name), ClientException);
    EXPECT_THROW(is_handshake_within_range(env, name, 180), ClientException);
  }
  EXPECT_TRUE(runner.commands().empty());
}

// Discovery has two stages. It counts the ifconfig lines holding the overlay address until there
// is exactly one, then fetches that line with the one before it (`-B 1`), whose text up to the
// colon is the interface name.
TEST(InterfaceDiscovery, MacosFindsTheUtunDevice) {
  fixture::Site site("darwin");
  site.write_clientpack("192.0.2.1:51820", {"#ControllerVIP = 10.0.0.1"});
  auto run = site.make_run();
  EXPECT_EQ(run->props.get("ActiveInterface"), nullptr);
  RecordingRunner runner;
  FakeSleeper sleeper;
  // Equal needles are answered in the order they were added: the first count is 0, which costs one
  // sleep of 0.5 seconds, and the second is 1, which ends the wait.
  runner.expect("ifconfig | grep 100.64.0.2 | wc -l", {0, "0", ""});
  runner.expect("ifconfig | grep 100.64.0.2 | wc -l", {0, "1", ""});
  runner.expect("ifconfig | grep -B 1 100.64.0.2",
                {0, "utun4: flags=8051<UP,POINTOPOINT,RUNNING>\n\tinet 100.64.0.2", ""});
  EXPECT_EQ(find_and_update_interface_by_overlay_ip(*run), "utun4");
  EXPECT_EQ(run->props.text("ActiveInterface"), "utun4");
  // The name is kept in two places, the run's props and the connection's data file, and both have
  // to agree with the returned value.
  EXPECT_EQ(text_or_empty(site.record(), "interface"), "utun4");
  EXPECT_EQ(sleeper.sleeps, std::vector<double>{0.5});
  EXPECT_THAT(site.log.at("debug"), ::testing::IsSupersetOf({"Searching for active interface for IP 100.64.0.2",
                                                             "Changing interface to utun4"}));
}

TEST(InterfaceDiscovery, MacosFailures) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, os_utils::ProcessResult>> answers;
    std::string message;  // "" when nothing is found and nothing thrown
  };
  // Six counts of 2 keep the search from seeing exactly one match, so it gives up and puts the
  // count in its message.
  std::vector<std::pair<std::string, os_utils::ProcessResult>> never_one;
  for (int i = 0; i < 6; ++i) never_one.push_back({"wc -l", {0, "2", ""}});
  // In the second row the text before the colon is `utun4;rm -rf x`, which must be refused before
  // it is stored as a name. An empty listing after a count of 1 is no error: the function returns
  // nullopt.
  const std::vector<Case> cases = {
      {"two matches through every retry", never_one, "Could not determine interface for IP. Found 2 interfaces."},
      {"a name that is no interface name",
       {{"wc -l", {0, "1", ""}}, {"grep -B 1", {0, "utun4;rm -rf x: flags", ""}}},
       "Invalid interface name"},
      {"nothing listed", {{"wc -l", {0, "1", ""}}, {"grep -B 1", {0, "", ""}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Site site("darwin");
    site.write_clientpack("192.0.2.1:51820", {});
    auto run = site.make_run();
    RecordingRunner runner;
    FakeSleeper sleeper;
    for (const auto& [needle, answer] : c.answers) runner.expect(needle, answer);
    if (c.message.empty()) {
      EXPECT_EQ(find_and_update_interface_by_overlay_ip(*run), std::nullopt);
    } else {
      try {
        find_and_update_interface_by_overlay_ip(*run);
        ADD_FAILURE() << "no exception";
      } catch (const ClientException& e) {
        EXPECT_THAT(std::string(e.what()), HasSubstr(c.message));
      }
    }
    // Whatever the failure, neither store takes a new name: props still have no active interface
    // and the data file still says `wg0`.
    EXPECT_EQ(run->props.get("ActiveInterface"), nullptr);
    EXPECT_EQ(text_or_empty(site.record(), "interface"), "wg0");
  }
}

}  // namespace
}  // namespace kestrel::runtime
