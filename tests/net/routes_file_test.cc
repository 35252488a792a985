/*
 * Exercises the file that remembers a connection's dynamic routes, one ('destination', prefix)
 * pair to a line. The text format comes first, then clear_routes_file, which creates or empties
 * the file, and delete_dynamic_routes, which turns its lines into platform commands. Props supply
 * the path and the interface. The RecordingRunner is not passed to the calls, so it has to be in
 * scope before them to catch the commands. When the file cannot be opened as required, both calls
 * throw std::system_error.
 */
#include "net/routes_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "support/log_capture.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace kestrel::net {
namespace {

using testing::RecordingRunner;
using testing::TempDir;

// Settings for one platform with a data folder of their own and a captured log, plus access to the
// folder so that a test can place files in it.
class RoutesFileHost {
 public:
  explicit RoutesFileHost(const std::string& platform = "linux")
      : env_({{"PLATFORM", platform}, {"DATA_DIR", dir_.path()}}) {
    env_.logger = log_.logger;
  }
  config::EnvConfig& env() { return env_; }
  const TempDir& dir() const { return dir_; }
  testing::LogCapture& log() { return log_; }

 private:
  // Declared before env_ because members are built in this order and env_ takes the folder's path
  // in its initializer.
  TempDir dir_;
  testing::LogCapture log_;
  config::EnvConfig env_;
};

// Lines are joined by a newline with none after the last, so an empty list gives an empty text.
TEST(RoutesFile, LineFormatRoundTrips) {
  EXPECT_EQ(routes_file_line("10.0.1.0", 24), "('10.0.1.0', 24)");
  auto pair = parse_routes_file_line("('10.0.1.0', 24)");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->destination, "10.0.1.0");
  EXPECT_EQ(pair->prefix, "24");
  // The prefix is held as text; this flag records that it stood in the line as a bare number and
  // not in quotes.
  EXPECT_TRUE(pair->numeric_prefix);
  EXPECT_EQ(routes_file_text({RoutePair("10.0.1.0", 24), RoutePair("fd00::", 64)}),
            "('10.0.1.0', 24)\n('fd00::', 64)");
  EXPECT_EQ(routes_file_text({}), "");
}

// Three lines earn a warning: one that is no pair, one whose prefix is no number and one with
// three elements. The blank line is passed over silently, and the carriage return at the end of
// the last line does not spoil it.
TEST(RoutesFile, MalformedLinesAreSkippedWithAWarning) {
  testing::LogCapture log;
  auto routes = parse_routes_file_text(
      "('10.0.1.0', 24)\n\ngarbage\n('10.0.2.0', 'x')\n('a', 1, 2)\n('fd00::', 64)\r\n", log.logger);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].str(), "('10.0.1.0', 24)");
  EXPECT_EQ(routes[1].str(), "('fd00::', 64)");
  EXPECT_EQ(log.at("warning").size(), 3u);
}

TEST(RoutesFile, ClearCreatesOrEmpties) {
  RoutesFileHost host;
  std::string path = host.dir().file("routes.c1");
  client::Props props(Record{{"routes_file", path}});
  // The file does not exist yet, so this call covers creation; the second one below finds a line
  // in it and has to empty it.
  clear_routes_file(host.env(), props);
  EXPECT_EQ(testing::read_file(path), "");
  host.dir().write("routes.c1", "('10.0.1.0', 24)");
  clear_routes_file(host.env(), props);
  EXPECT_EQ(testing::read_file(path), "");
  // No routes file named: nothing happens.
  clear_routes_file(host.env(), client::Props());
}

// A runtime or stopper acting as root for a connection in a user's data
// folder opens the routes file as that user could: never through a link,
// never a folder, never a file she may not write; a missing one is made
// for her.
TEST(RoutesFile, OpenedAsTheConnectionsOwnerCould) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  enum class At { nothing, user_file, root_file, link_to_root_file, folder };
  struct Row {
    const char* what;
    At at;
    bool opened;
  } rows[] = {
      {"missing: made for the user", At::nothing, true},
      {"the user's own file", At::user_file, true},
      {"root's file", At::root_file, false},
      {"a link to root's file", At::link_to_root_file, false},
      {"a folder", At::folder, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Built anew for each row, so no file or owner carries over from the row before.
    RoutesFileHost host;
    // The user's data folder: root works there as her.
    ASSERT_EQ(::chown(host.dir().path().c_str(), 65534, static_cast<gid_t>(-1)), 0);
    // The props carry no user id; the owner shows only in this state file and in the folder, both
    // given to uid 65534. A group of -1 leaves the group as it is.
    const std::string data_file = host.dir().write("connection.alice", "name:alice");
    ASSERT_EQ(::chown(data_file.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    const std::string path = host.dir().file("routes.alice");
    // Stays root's and holds a well-formed route, so following the link would show either as a
    // changed file or as a delete command.
    const std::string victim = host.dir().write("victim", "('10.9.0.0', 16)");
    switch (row.at) {
      case At::nothing: break;
      case At::user_file:
        host.dir().write("routes.alice", "('10.0.1.0', 24)");
        ASSERT_EQ(::chown(path.c_str(), 65534, static_cast<gid_t>(-1)), 0);
        break;
      // Written by root and not handed over, which is the one difference from the user's own file.
      case At::root_file: host.dir().write("routes.alice", "('10.0.1.0', 24)"); break;
      case At::link_to_root_file: std::filesystem::create_symlink(victim, path); break;
      case At::folder: std::filesystem::create_directory(path); break;
    }
    client::Props props(Record{{"routes_file", path}, {"state_file", data_file}, {"ActiveInterface", "wg0"}});
    RecordingRunner runner;
    // Both calls are tried in every row, each with its own flag, so an exception from the first
    // does not hide what the second does.
    bool cleared = true;
    try {
      clear_routes_file(host.env(), props);
    } catch (const std::system_error&) {
      cleared = false;
    }
    EXPECT_EQ(cleared, row.opened);
    bool read = true;
    try {
      // Runs after the clear, so a file that could be opened is already empty by now. That is why
      // no command is expected in any row, not even for the user's own file that began with a
      // route.
      delete_dynamic_routes(host.env(), props);
    } catch (const std::system_error&) {
      read = false;
    }
    EXPECT_EQ(read, row.opened);
    EXPECT_EQ(testing::read_file(victim), "('10.9.0.0', 16)");
    EXPECT_TRUE(runner.commands().empty()) << "no route of another file is deleted";
    if (row.opened) {
      struct stat st {};
      // lstat looks at the path itself and not at a link's target. In the row that starts without
      // a file, this shows that the new one belongs to the user and not to root.
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(testing::read_file(path), "");
    } else if (row.at == At::root_file) {
      EXPECT_EQ(testing::read_file(path), "('10.0.1.0', 24)") << "not truncated";
    }
  }
}

// Four lines give two commands: the pair with ";reboot" fails the route check and "bad" does not
// parse, yet the lines after them are still handled. The IPv6 route needs its own form on each
// platform.
TEST(RoutesFile, DeleteDynamicRoutesPerPlatform) {
  struct Case {
    std::string platform;
    std::vector<std::string> commands;
  } cases[] = {
      {"linux", {"ip route del 10.0.1.0/24 dev wg0", "ip -6 route del fd00::/64 dev wg0"}},
      {"darwin", {"route delete -net 10.0.1.0/24 -interface wg0", "route delete -inet6 fd00::/64 -interface wg0"}},
      {"windows", {"route delete 10.0.1.0", "netsh interface ipv6 delete route fd00::/64 wg0"}},
  };
  for (const auto& c : cases) {
    RoutesFileHost host(c.platform);
    std::string path = host.dir().write("routes.c1", "('10.0.1.0', 24)\n('10.0.1.0;reboot', 24)\nbad\n('fd00::', 64)");
    client::Props props(Record{{"routes_file", path}, {"ActiveInterface", "wg0"}});
    RecordingRunner runner;
    delete_dynamic_routes(host.env(), props);
    EXPECT_EQ(runner.commands(), c.commands) << c.platform;
    // The log shows the prefix in quotes although the file holds a bare number.
    EXPECT_TRUE(host.log().has("debug Deleting dynamic route: ('10.0.1.0', '24')")) << host.log().text();
    EXPECT_FALSE(host.log().at("info").empty());  // the refused pair
    // Deleting the routes leaves the file as it was; emptying it is the job of clear_routes_file.
    EXPECT_EQ(testing::read_file(path), "('10.0.1.0', 24)\n('10.0.1.0;reboot', 24)\nbad\n('fd00::', 64)");
  }
}

// A routes file that was never written holds no route to remove; one that
// cannot be opened (a folder at its path) is an error.
TEST(RoutesFile, DeleteDynamicRoutesWithoutTheFile) {
  // Three cases share one runner: a path with no file, a folder as the path, and props that name
  // no file. None may run a command or log an error, and the folder alone throws.
  RoutesFileHost host;
  RecordingRunner runner;
  EXPECT_NO_THROW(delete_dynamic_routes(host.env(), client::Props(Record{{"routes_file", host.dir().file("none")}})));
  EXPECT_THROW(delete_dynamic_routes(host.env(), client::Props(Record{{"routes_file", host.dir().path()}})),
               std::system_error);
  delete_dynamic_routes(host.env(), client::Props());
  EXPECT_TRUE(runner.commands().empty());
  EXPECT_TRUE(host.log().at("error").empty());
}

}  // namespace
}  // namespace kestrel::net
