// Disk faults on demand (support/fault_calls.h) under the commands that
// write a connection's files: every write, sync, rename, creation and
// removal of save, start (the launcher's and the runtime's record writes),
// stop and delete fails in turn with ENOSPC, EIO and EROFS, and the
// machine stops at every change in turn with what was not synced dropped.
// Whatever happens, the record is the old one or the new one, a command
// that fails says what failed, and the same command afterwards works.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "api/launcher.h"
#include "api/registry.h"
#include "files/state_file.h"
#include "launcher_fixture.h"
#include "runtime/run.h"
#include "support/fault_calls.h"

namespace kestrel::api::test {
namespace {

using testing::FaultCalls;
using testing::FileOp;

struct Scenario {
  const char* name;
  // The connection as it is before the command (written without faults).
  std::function<void(LauncherFixture&, EnvConfig&)> prepare;
  std::function<void(LauncherFixture&, EnvConfig&)> command;
  // Whether the command may be run again once it has done its work (a
  // deleted connection cannot be deleted twice).
  bool repeatable = true;
};

// The record without the keys that hold times, with the fixture's
// folders as placeholders (null when there is none).
Record comparable(const LauncherFixture& f) {
  Record r = files::parse_data_file(f.data_file("c1"));
  if (!r.is_object()) return r;
  for (const char* key : {"created", "last_connect", "last_disconnect"}) r.erase(key);
  for (auto it = r.begin(); it != r.end(); ++it) {
    if (!it->is_string()) continue;
    std::string text = it->get<std::string>();
    text = text::replace_all(text, f.data.path(), "<data>");
    text = text::replace_all(text, f.wg.path(), "<wg>");
    *it = text;
  }
  return r;
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"save of a new connection", [](LauncherFixture&, EnvConfig&) {},
       [](LauncherFixture& f, EnvConfig& e) { save_connection(e, "c1", f.clientpack("c1.conf")); }},
      {"save of a new clientpack",
       [](LauncherFixture& f, EnvConfig& e) { save_connection(e, "c1", f.clientpack("c1.conf")); },
       [](LauncherFixture& f, EnvConfig& e) {
         save_connection(e, "c1", f.clientpack("two.conf", text::replace_all(kClientpack, "100.64.0.2", "100.64.0.7")));
       }},
      {"start of a connection left connected",
       [](LauncherFixture& f, EnvConfig& e) { f.save(e, "c1", {{"status", "connected"}}); },
       [](LauncherFixture&, EnvConfig& e) { start_connection(e, "c1", std::nullopt, std::nullopt, {{"verify_up", false}}); }},
      {"the runtime recording itself connected",
       [](LauncherFixture& f, EnvConfig& e) { f.save(e, "c1", {{"status", "connecting"}}); },
       [](LauncherFixture& f, EnvConfig& e) {
         EnvConfig settings = e;
         settings.state_file = f.data_file("c1");
         runtime::Run run(settings, nullptr);
         runtime::record_status(run, "connected");
         runtime::record_interface(run, "wg0");
       }},
      {"stop", [](LauncherFixture& f, EnvConfig& e) { f.save(e, "c1", {{"status", "connected"}}); },
       [](LauncherFixture&, EnvConfig& e) { stop_connection(e, "c1"); }},
      {"delete", [](LauncherFixture& f, EnvConfig& e) { f.save(e, "c1"); },
       [](LauncherFixture&, EnvConfig& e) { delete_connection(e, "c1"); }, false},
  };
  return all;
}

class DiskFaults : public ::testing::TestWithParam<Scenario> {
 protected:
  struct Run {
    Record before, after;
    std::string failure;
    bool injected = false;
    std::map<FileOp, int> counts;
    int changes = 0;
  };

  // Runs the scenario in a fresh fixture; `faults` sets up the wrapper
  // (null: none), and `cut` drops what was not synced afterwards.
  Run run(const std::function<void(FaultCalls&)>& faults, bool cut) {
    LauncherFixture f;
    EnvConfig env = f.launcher_env();
    FakeProcesses processes;
    PacedSleeper sleeper(std::chrono::milliseconds(0));
    GetParam().prepare(f, env);
    Run r;
    r.before = comparable(f);
    {
      FaultCalls calls;
      if (faults) faults(calls);
      try {
        GetParam().command(f, env);
      } catch (const std::exception& e) {
        r.failure = e.what();
      }
      if (cut) calls.drop_unsynced();
      r.injected = calls.injected();
      for (FileOp op : testing::all_file_ops()) r.counts[op] = calls.count(op);
      r.changes = calls.changes();
    }
    r.after = comparable(f);
    // The next command, without faults, works.
    if (GetParam().repeatable || r.after.is_object()) {
      try {
        GetParam().command(f, env);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the command after the fault failed: " << e.what();
      }
    }
    return r;
  }
};

TEST_P(DiskFaults, TheRecordIsTheOldOneOrTheNewOne) {
  // A run without faults: what the record was and becomes, and how many
  // calls of each kind there are to fail.
  const Run clean = run(nullptr, false);
  ASSERT_EQ(clean.failure, "") << "the command works without faults";
  ASSERT_NE(clean.before, clean.after) << "the command changes the record";
  auto old_or_new = [&](const Record& now) { return now == clean.before || now == clean.after; };

  int runs = 0;
  for (FileOp op : testing::all_file_ops()) {
    for (int nth = 1; nth <= clean.counts.at(op); ++nth) {
      for (int error : {ENOSPC, EIO, EROFS}) {
        const std::string where = std::string(testing::op_name(op)) + " #" + std::to_string(nth) + " " +
                                  std::strerror(error);
        SCOPED_TRACE(where);
        const Run r = run([&](FaultCalls& calls) { calls.fail_nth(op, nth, error); }, false);
        ++runs;
        EXPECT_TRUE(r.injected) << r.counts.at(op) << " calls";
        EXPECT_TRUE(old_or_new(r.after)) << r.after.dump();
        if (!r.failure.empty()) {
          EXPECT_NE(r.failure.find(std::strerror(error)), std::string::npos) << "says what failed: " << r.failure;
        } else {
          EXPECT_EQ(r.after, clean.after) << "a command that reports no failure did its work";
        }
      }
    }
  }
  for (int change = 1; change <= clean.changes; ++change) {
    SCOPED_TRACE("power cut at change " + std::to_string(change));
    const Run r = run([&](FaultCalls& calls) { calls.stop_at_change(change); }, true);
    ++runs;
    EXPECT_TRUE(old_or_new(r.after)) << r.after.dump();
  }
  EXPECT_GT(runs, 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, DiskFaults, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           std::string name;
                           for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace kestrel::api::test
