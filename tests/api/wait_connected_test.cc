/*
 * Checks the wait that follows a connection's start and what the user is told when it does not
 * connect. A FakeRuntime plays the started program: each poll by watch_start counts as one look,
 * on which the fake may mark its record connected or report an exit status, while SteppedTime adds
 * up the pauses. Then telling_log_line is tested on picking the log line that best explains the
 * state, and not_connected_message on joining the record, such a line and the stop command into
 * one text.
 */
#include "api/wait_connected.h"

#include <gtest/gtest.h>

#include <sstream>

#include "files/exception.h"
#include "api/registry.h"
#include "files/state_file.h"
#include "launcher_fixture.h"

namespace kestrel::api::test {
namespace {

using testing::SteppedTime;

// A runtime seen through its record: it writes "connected" with its id at
// the look given (0 for never), or ends with `exit_status` at `end_at`.
struct FakeRuntime {
  std::string data_file;
  // Looks are counted from 1, as the count goes up before it is compared, so 0 matches none.
  int connect_at = 0;
  int end_at = 0;
  int exit_status = 1;
  int looks = 0;

  // The callback holds a pointer to this object, so the FakeRuntime must outlive the StartWatch;
  // id is copied. An empty result means the runtime is still running, a number is its exit status.
  StartWatch watch(const std::string& name, const std::string& id) {
    return StartWatch{name, data_file, [this, id]() -> std::optional<int> {
                        ++looks;
                        // Written before the end is tested, so a runtime with connect_at and
                        // end_at both 2 leaves a connected record and fails on the same look.
                        if (looks == connect_at) files::update_data_file(data_file, {{"status", "connected"}, {"pid", id}});
                        if (looks == end_at) return exit_status;
                        return std::nullopt;
                      }};
  }
};

struct WatchCase {
  const char* what;
  int connect_at, end_at, exit_status;
  double seconds;
  StartOutcome outcome;
  double elapsed;  // seconds of pauses
  bool ended;
};

TEST(WatchStart, EndsAsSoonAsTheRecordSaysConnectedOrTheRuntimeEnds) {
  // Looks are half a second apart and the first comes before any pause, so the third falls at 1.0.
  // A wait of 1.2 is 0.5 + 0.5 + 0.2: the last pause is cut to what is left. Exit status 0 also
  // ends the wait early, at 0.5 of 4.5 seconds, but leaves the outcome at watching; runtime_ended
  // tells it from a wait that ran out.
  const WatchCase cases[] = {
      {"connected at once", 1, 0, 0, 4.5, StartOutcome::connected, 0, false},
      {"connected at the third look", 3, 0, 0, 4.5, StartOutcome::connected, 1.0, false},
      {"never: the whole time", 0, 0, 0, 4.5, StartOutcome::watching, 4.5, false},
      {"a wait of 0 looks once", 0, 0, 0, 0, StartOutcome::watching, 0, false},
      {"a wait that is no multiple of the pause", 0, 0, 0, 1.2, StartOutcome::watching, 1.2, false},
      {"failed at the second look", 0, 2, 1, 4.5, StartOutcome::failed, 0.5, true},
      {"stopped as asked (status 0)", 0, 2, 0, 4.5, StartOutcome::watching, 0.5, true},
      {"a failure wins over a connected record", 2, 2, 1, 4.5, StartOutcome::failed, 0.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherFixture f;
    EnvConfig env = f.launcher_env();
    FakeRuntime runtime{f.save(env, "office", {{"status", "connecting"}}), c.connect_at, c.end_at, c.exit_status};
    SteppedTime time;
    StartSeen seen = watch_start(runtime.watch("office", "4242"), c.seconds, nullptr);
    EXPECT_EQ(seen.outcome, c.outcome);
    EXPECT_DOUBLE_EQ(time.elapsed(), c.elapsed);
    EXPECT_EQ(seen.runtime_ended, c.ended);
    EXPECT_EQ(seen.record["name"], "office");
  }
}

TEST(WatchStart, ShowsProgressWhenAsked) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  FakeRuntime runtime{f.save(env, "office", {{"status", "connecting"}}), 4};
  SteppedTime time;
  std::ostringstream progress;
  EXPECT_EQ(watch_start(runtime.watch("office", "4242"), 10, nullptr, &progress).outcome, StartOutcome::connected);
  // Four looks with three pauses between them make 1.5 seconds. Each text starts with a carriage
  // return to stay on the same line, and the line feed comes after the last one.
  EXPECT_EQ(progress.str(),
            "\rWaiting for office: connecting (0s)\rWaiting for office: connecting (0.5s)"
            "\rWaiting for office: connecting (1s)\rWaiting for office: connected (1.5s)\n");
}

const char* const kDefaultFormat = "[%(asctime)s] [level=%(levelname)s] %(message)s";

struct LogLineCase {
  const char* what;
  std::string log;
  std::string format;
  std::optional<std::string> level;
  std::string line;
};

TEST(TellingLogLine, TheNewestWarningOrErrorElseTheNewestInfo) {
  const std::string info1 = "[2026-01-01 10:00:00,000] [level=INFO] Connecting to controller 198.18.0.11\n";
  const std::string error = "[2026-01-01 10:00:01,000] [level=ERROR] Bring-up failed: wg-quick exited with 1\n";
  const std::string warning = "[2026-01-01 10:00:02,000] [level=WARNING] Handshake is 200 seconds old\n";
  const std::string info2 = "[2026-01-01 10:00:03,000] [level=INFO] Could not connect to any endpoint\n";
  const std::string debug = "[2026-01-01 10:00:04,000] [level=DEBUG] Sleeping 5 seconds\n";
  // WARNING and ERROR rank the same, so the later of the two is taken; an INFO line counts when
  // neither is there. The level is looked for where the format puts %(levelname)s: ERROR inside a
  // message does not count, and a format without that field yields nothing.
  const LogLineCase cases[] = {
      {"a warning after an error", info1 + error + warning + info2 + debug, kDefaultFormat, "WARNING", warning},
      {"an error", info1 + error + info2 + debug, kDefaultFormat, "ERROR", error},
      {"only infos: the newest", info1 + info2 + debug, kDefaultFormat, "INFO", info2},
      {"a message that merely says ERROR", "[x] [level=INFO] the word ERROR in a message\n", kDefaultFormat, "INFO",
       "[x] [level=INFO] the word ERROR in a message\n"},
      {"only debug lines", debug, kDefaultFormat, std::nullopt, ""},
      {"no log", "", kDefaultFormat, std::nullopt, ""},
      {"another line format", "10:00 ERROR: no route\n10:01 INFO: retrying\n", "%(asctime)s %(levelname)s: %(message)s",
       "ERROR", "10:00 ERROR: no route\n"},
      {"a format without the level", info1, "%(asctime)s %(message)s", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    // An empty log stands for a missing file: the path is handed over, but the test writes nothing
    // to it.
    const std::string log = c.log.empty() ? dir.file("none.log") : dir.write("c.log", c.log);
    auto found = telling_log_line(log, c.format);
    ASSERT_EQ(found.has_value(), c.level.has_value());
    if (!found) continue;
    EXPECT_EQ(found->level, *c.level);
    EXPECT_EQ(found->line + "\n", c.line);
  }
}

struct MessageCase {
  const char* what;
  Record extra;       // record keys
  std::string log;    // "" for no log file
  bool ended;
  std::string tail;   // what follows the first sentence
};

TEST(NotConnectedMessage, SaysWhyAndThatTheRuntimeGoesOn) {
  // The name is quoted for the shell because of its space; office, further down, stands bare.
  const std::string stop = " The runtime keeps trying in the background; to stop it: kestrel stop -n 'my office'.";
  // The rows follow the order of preference: the record's problem beats even an ERROR in the log,
  // then comes a warning or error, then an INFO line. Once the runtime has ended, the sentence
  // with the stop command is left out.
  const MessageCase cases[] = {
      {"the record's problem first", {{"problem", "resolv.conf is on a read-only file system"}},
       "[t] [level=ERROR] boom\n", false, stop + " The runtime reports: resolv.conf is on a read-only file system"},
      {"the last warning of the log", Record::object(),
       "[t] [level=WARNING] Handshake is old\n[t] [level=INFO] Could not connect\n", false,
       stop + " Last warning or error in its log: [t] [level=WARNING] Handshake is old"},
      {"an INFO line when nothing worse is there", Record::object(),
       "[t] [level=INFO] Connecting\n[t] [level=INFO] Could not connect to any endpoint\n", false,
       stop + " Last in its log: [t] [level=INFO] Could not connect to any endpoint"},
      {"terminal controls in the log are written out", Record::object(), "[t] [level=ERROR] \x1b[2Jcleared\n", false,
       stop + " Last warning or error in its log: [t] [level=ERROR] \\x1b[2Jcleared"},
      {"a runtime that ended keeps nothing going", Record::object(), "[t] [level=ERROR] gone\n", true,
       " Last warning or error in its log: [t] [level=ERROR] gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherFixture f;
    EnvConfig env = f.launcher_env();
    Record extra = c.extra;
    extra["status"] = "connecting";
    save_connection(env, "my office", f.clientpack("office.conf"));
    files::update_data_file(f.data_file("my_office"), extra);
    StartSeen seen;
    seen.record = parse_connection_data_file(f.data_file("my_office"));
    seen.runtime_ended = c.ended;
    const std::string log_file = seen.record["log_file"];
    // Keeps the path from logs/ on, relative to the fixture's directory: in /a/logs/x.log the
    // match is at 2, and substr(3) gives logs/x.log.
    if (!c.log.empty()) f.data.write(log_file.substr(log_file.rfind("/logs/") + 1), c.log);
    EXPECT_EQ(not_connected_message(env, "my office", seen, 2.5),
              "Connection my office is not connected after 2.5 seconds (status connecting)." + c.tail);
  }
  // With no log there is no line to quote, so the message names the path where the log is
  // expected, as the record gives it.
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  f.save(env, "office");
  StartSeen seen;
  seen.record = parse_connection_data_file(f.data_file("office"));
  EXPECT_EQ(not_connected_message(env, "office", seen, 30),
            "Connection office is not connected after 30 seconds (status disconnected). The runtime keeps trying in "
            "the background; to stop it: kestrel stop -n office. Nothing in its log " +
                seen.record["log_file"].get<std::string>() + " yet.");
}

}  // namespace
}  // namespace kestrel::api::test
