// The library facade of <kestrel/api.h>, with recorded processes (no
// runtime is really started here; tests/library/library_use.cc runs real
// ones).

#include <kestrel/api.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher_fixture.h"

namespace kestrel::api::test {
namespace {

namespace fs = std::filesystem;
using testing::FakeSleeper;

// Points the data and WireGuard folders at the fixture's temporary ones, so what the facade saves
// and deletes stays inside them. CLI_PATH is just text here: the tests that start a connection
// have FakeProcesses in place of a real spawn.
std::map<std::string, Record> overrides(const LauncherFixture& f) {
  return {{"PLATFORM", "linux"}, {"DATA_DIR", f.data.path()}, {"WG_DIR", f.wg.path()}, {"CLI_PATH", "/opt/k/kestrel"}};
}

TEST(Api, EveryOperationUsesTheBoundSettings) {
  LauncherFixture f;
  // Installs itself as the process control on construction, so the start below is recorded and no
  // program is run.
  FakeProcesses processes;
  FakeSleeper sleeper;
  kestrel::Api api(overrides(f));
  EXPECT_EQ(api.setting("DATA_DIR"), f.data.path());
  EXPECT_TRUE(api.list_connections().empty());

  Record saved = api.save_connection("c1", f.clientpack("c1.conf"));
  EXPECT_EQ(saved["operation"], "create");
  // The clientpack is called c1.conf, yet it is stored under the first free interface name, wg0.
  // That is why the next free one is wg1.
  EXPECT_EQ(saved["conf"], f.wg.file("wg0.conf"));
  EXPECT_EQ(api.get_next_interface(), "wg1");

  Record started = api.start_connection("c1", std::nullopt, std::nullopt, {.verify_up = false});
  // FakeProcesses has no pid set for c1, so it hands out its first running number, 4242.
  EXPECT_EQ(started["pid"], 4242);
  EXPECT_EQ(started["status"], "connecting");
  ASSERT_EQ(processes.spawned.size(), 1u);
  EXPECT_EQ(processes.spawned[0], (std::vector<std::string>{"/opt/k/kestrel", "run", "--name", "'c1'"}));

  EXPECT_EQ(api.list_connections(std::nullopt, true), Record::array({"c1"}));
  EXPECT_EQ(api.get_connection("c1", false)["name"], "c1");
  // The recorded runtime never wrote a pid into the data file, so the stop finds nothing to end
  // and reports a noop.
  EXPECT_EQ(api.stop_connection("c1")["action"], "noop");
  EXPECT_EQ(api.delete_connection("c1")["name"], "c1");
  EXPECT_FALSE(fs::exists(f.data_file("c1")));
  try {
    api.stop_connection("c1");
    ADD_FAILURE() << "stopped a deleted connection";
  } catch (const kestrel::ClientException& e) {
    EXPECT_STREQ(e.what(), "Connection c1 does not exist");
  }
}

TEST(Api, StartAllWithTheOptions) {
  LauncherFixture f;
  FakeProcesses processes;
  FakeSleeper sleeper;
  kestrel::Api api(overrides(f));
  // Just "a" carries the reconnect mark. The start below therefore returns one record, while the
  // stop of all connections covers both.
  api.save_connection("a", f.clientpack("a.conf"), std::nullopt, Record{{"reconnect", "true"}});
  api.save_connection("b", f.clientpack("b.conf"));
  Record started = api.start_all_connections({.reconnect_only = true});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["name"], "a");
  EXPECT_EQ(api.stop_all_connections().size(), 2u);
}

TEST(Api, ClientpackHelpers) {
  LauncherFixture f;
  Record props = kestrel::Api::parse_clientpack(f.clientpack("wg3.conf"));
  EXPECT_EQ(props["Address"], "100.64.0.2");
  EXPECT_EQ(props["ClientpackId"], "100_64_0_2");
  EXPECT_EQ(props["interface"], "wg3");
  props["name"] = "wg3";
  props["type"] = "wg-tarnwick";
  Record problems = kestrel::Api::validate_clientpack(props);
  EXPECT_TRUE(problems.empty()) << problems.dump();
  // Neither the clientpack text nor this test sets HandshakeTimeout, so 180 comes from the
  // library, as a number and in the caller's own record.
  EXPECT_EQ(props["HandshakeTimeout"], 180) << "normalised in place";

  Record broken = Record::object();
  // An empty record names no type, and its problems are filed under wg-native.
  Record broken_problems = kestrel::Api::validate_clientpack(broken);
  EXPECT_TRUE(broken_problems.contains("wg-native")) << broken_problems.dump();
}

TEST(Api, AThreadOfTheApiRunsTheNamedConnectionWithItsSettings) {
  LauncherFixture f;
  kestrel::Api api(overrides(f));
  // No such connection: the run fails at once, before anything is touched.
  kestrel::ClientThread thread(api, "absent");
  EXPECT_EQ(thread.name(), "absent");
  EXPECT_FALSE(thread.alive());
  ASSERT_TRUE(thread.start());
  EXPECT_NE(thread.ident(), 0);
  ASSERT_TRUE(thread.wait_for(10));
  EXPECT_EQ(thread.error(), "connection name=absent does not exist");
  // The run has ended by now, so its identifier no longer leads to a thread.
  EXPECT_FALSE(kestrel::Api::find_connection_thread(thread.ident()).has_value());
  // The text must be a number as a whole: "12a" is refused, not read as 12, and a stop by that
  // identifier reports false.
  EXPECT_EQ(kestrel::ClientThread::validate_ident("12a"), std::nullopt);
  EXPECT_FALSE(kestrel::ClientThread::stop_by_id("12a"));
}

}  // namespace
}  // namespace kestrel::api::test
