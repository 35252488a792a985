// The health decision of one supervision cycle, per row of the connection
// state table: simulated WireGuard tools and the stand-in controller.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/exception.h"
#include "runtime/health.h"

#include "net/hosts_file.h"
#include "runtime_fixture.h"

namespace kestrel::runtime {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using fixture::kHandshake;
using testing::FakeReply;

// The hosts-file line of a pending login: the callback host mapped to the
// controller VIP.
const std::string kLoginLine = "127.0.0.1  login.example.test\n";  // as kestrel writes it

// One cycle, described by the state before and after it. Most defaults describe a healthy
// interface, so a row names just what departs from that; the expected reset, both statuses and the
// cache have no default and are spelled out in each row.
struct Row {
  std::string label;
  std::string type = "wg-tarnwick";
  // Before the cycle.
  std::optional<std::string> active = "wg0";
  std::string connection_status = "";
  bool up = true;
  std::string age = "10 seconds ago";
  long long latest = kHandshake;
  // The handshake time the run last accepted. Whether the controller is asked again depends on
  // `latest` minus this value, not on the printed `age`.
  long long cache = kHandshake;
  // nullopt leaves the controller's built-in answer in place, which counts as success for both the
  // ping and the connect call.
  std::optional<FakeReply> ping = std::nullopt;
  std::optional<FakeReply> connect = std::nullopt;
  // After it.
  bool reset;
  std::string connection_status_after;
  std::string status_after;  // the data file's status
  long long cache_after;
  size_t pings = 0;
  size_t connects = 0;
  std::vector<std::string> info = {};  // expected info lines, in order
  bool hosts_entry_removed = false;
};

// Two states are followed: ConnectionStatus in props, either `up` or empty, and the status in the
// data file. `connected` is written on entering up, not in each healthy cycle, so the row that is
// up already leaves the file at `disconnected`.
TEST(NeedsInterfaceReset, StateTable) {
  const FakeReply login_page{200, testing::FakeController::LOGIN_PAGE, "text/html"};
  // For the default type, handshake minus cache decides on a controller call: kHandshake + 181
  // exceeds the timeout of 180 and asks, kHandshake + 180 does not, and a cache of 0 asks as well.
  // The cache moves forward only in rows that end healthy, so a pending or failed re-check is due
  // again in the next cycle. A stale age alone does not reset an interface that is up; the ping
  // has to fail too.
  const std::vector<Row> rows = {
      {.label = "no active interface",
       .active = std::nullopt,
       .reset = true,
       .connection_status_after = "",
       .status_after = "connecting",
       .cache_after = kHandshake},
      {.label = "interface not up",
       .connection_status = "up",
       .up = false,
       .reset = true,
       .connection_status_after = "",
       .status_after = "connecting",
       .cache_after = kHandshake},
      {.label = "up, handshake stale and controller unreachable",
       .connection_status = "up",
       .age = "5 minutes ago",
       .ping = FakeReply{500, "down"},
       .reset = true,
       .connection_status_after = "",
       .status_after = "disconnected",
       .cache_after = kHandshake,
       .pings = 1,
       .info = {"No connectivity to controller, reset"}},
      {.label = "up, handshake stale but the controller answers its ping",
       .connection_status = "up",
       .age = "5 minutes ago",
       .reset = false,
       .connection_status_after = "up",
       .status_after = "disconnected",
       .cache_after = kHandshake,
       .pings = 1,
       .hosts_entry_removed = true},
      {.label = "re-check: a login is pending",
       .latest = kHandshake + 181,
       .connect = login_page,
       .reset = false,
       .connection_status_after = "",
       .status_after = "disconnected",
       .cache_after = kHandshake,
       .connects = 1,
       .info = {"Waiting for user to authenticate or secret failed"}},
      {.label = "re-check: no answer",
       .connection_status = "up",
       .latest = kHandshake + 181,
       .connect = FakeReply{503, "initializing"},
       .reset = true,
       .connection_status_after = "up",
       .status_after = "disconnected",
       .cache_after = kHandshake,
       .connects = 1,
       .info = {"Could not validate controller connection"}},
      {.label = "re-check: accepted, entering up",
       .latest = kHandshake + 181,
       .reset = false,
       .connection_status_after = "up",
       .status_after = "connected",
       .cache_after = kHandshake + 181,
       .connects = 1,
       .info = {"Connection up on wg0"},
       .hosts_entry_removed = true},
      {.label = "first healthy cycle after a login (cache 0)",
       .cache = 0,
       .reset = false,
       .connection_status_after = "up",
       .status_after = "connected",
       .cache_after = kHandshake,
       .connects = 1,
       .info = {"Connection up on wg0"},
       .hosts_entry_removed = true},
      {.label = "healthy, within the cache's timeout: no controller call",
       .latest = kHandshake + 180,
       .reset = false,
       .connection_status_after = "up",
       .status_after = "connected",
       .cache_after = kHandshake + 180,
       .info = {"Connection up on wg0"},
       .hosts_entry_removed = true},
      {.label = "healthy and up already: nothing recorded",
       .connection_status = "up",
       .reset = false,
       .connection_status_after = "up",
       .status_after = "disconnected",
       .cache_after = kHandshake,
       .hosts_entry_removed = true},
      {.label = "wg-native with an old handshake: never asks the controller",
       .type = "wg-native",
       .age = "1 year, 2 days ago",
       .latest = kHandshake + 100000,
       .reset = false,
       .connection_status_after = "up",
       .status_after = "connected",
       .cache_after = kHandshake + 100000,
       .info = {"Connection up on wg0"},
       .hosts_entry_removed = true},
      // A native tunnel is up only once its peer has answered.
      {.label = "wg-native up without a handshake yet: not up, no reset",
       .type = "wg-native",
       .age = "",
       .latest = 0,
       .reset = false,
       .connection_status_after = "",
       .status_after = "disconnected",
       .cache_after = kHandshake},
      {.label = "wg-native that was up and shows no handshake any more",
       .type = "wg-native",
       .connection_status = "up",
       .age = "",
       .latest = 0,
       .reset = false,
       .connection_status_after = "",
       .status_after = "connecting",
       .cache_after = kHandshake},
      {.label = "wg-native interface down",
       .type = "wg-native",
       .up = false,
       .reset = true,
       .connection_status_after = "",
       .status_after = "connecting",
       .cache_after = kHandshake},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fixture::Controller controller;
    fixture::ScriptedOpener opener;
    fixture::Site site;
    site.write_clientpack("192.0.2.1:51820",
                          {"#ControllerVIP = 127.0.0.1", "#Secret = " + fixture::kSecret,
                           "#OpenIdCallbackHost = login.example.test"});
    auto run = site.make_run(row.type);
    // A pending login's hosts-file entry (kestrel's, journalled), which a
    // healthy cycle removes.
    net::add_endpoint_to_host_file(run->env, run->props);
    // Checks the starting point: if the login line were not in the file, the removal compared at
    // the end of the row would prove nothing.
    ASSERT_EQ(testing::read_file(site.hosts_file), "::1 localhost\n" + kLoginLine);
    fixture::SimulatedHost host;
    host.up = row.up;
    host.age = row.age;
    host.latest = row.latest;
    if (row.active) {
      run->props.set("ActiveInterface", *row.active);
    } else {
      run->props.set("ActiveInterface", nullptr);
    }
    run->props.set("ConnectionStatus", row.connection_status);
    run->cached_handshake = row.cache;
    if (row.ping) controller.server.set_reply("GET", client::PING_PATH, *row.ping);
    if (row.connect) controller.server.set_reply("GET", fixture::kConnectPath, *row.connect);

    EXPECT_EQ(needs_interface_reset(*run, 180), row.reset);

    EXPECT_EQ(run->props.text("ConnectionStatus"), row.connection_status_after);
    EXPECT_EQ(run->cached_handshake, row.cache_after);
    const Record record = site.record();
    EXPECT_EQ(text_or_empty(record, "status"), row.status_after);
    // pid has to be this run's own id, which ties the connected record to one runtime.
    // last_connect differs from run to run, so just its length is compared. Rows that do not end
    // connected must write neither key.
    if (row.status_after == "connected") {
      EXPECT_EQ(text_or_empty(record, "pid"), run->runtime_id);
      EXPECT_EQ(text_or_empty(record, "last_connect").size(), 19u);
    } else {
      EXPECT_FALSE(record.contains("pid"));
      EXPECT_FALSE(record.contains("last_connect"));
    }
    // Call counts matter as much as the decision: a healthy cycle within the timeout costs no
    // controller call, and the wg-native rows make none at all.
    EXPECT_EQ(controller.count("GET", client::PING_PATH), row.pings);
    EXPECT_EQ(controller.count("GET", fixture::kConnectPath), row.connects);
    EXPECT_EQ(site.log.at("info"), row.info);
    const std::string hosts = testing::read_file(site.hosts_file);
    // Compares two booleans, the line being absent and its removal being expected. Rows that end
    // in a reset or a pending login keep the entry.
    EXPECT_EQ(hosts.find(kLoginLine) == std::string::npos, row.hosts_entry_removed);
    // Without an active interface the reset is decided before any tool is asked.
    if (!row.active) {
      EXPECT_THAT(host.commands(), IsEmpty());
    }
  }
}

TEST(NeedsInterfaceReset, ControllerErrorsEndTheRun) {
  // A re-check whose answer is neither accepted, pending nor "no answer"
  // fails the run (through the fatal-error handler of the supervisor).
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", {"#ControllerVIP = 127.0.0.1", "#Secret = " + fixture::kSecret});
  auto run = site.make_run();
  fixture::SimulatedHost host;
  host.up = true;
  host.age = "Now";
  // A real handshake time with a cache of 0 forces the controller re-check, as in the table's
  // first cycle after a login.
  host.latest = kHandshake;
  run->cached_handshake = 0;
  // A 500 on the connect call is fatal, unlike the table's 503, which counts as no answer and
  // leads to a reset. The body becomes the tail of the exception's message.
  controller.server.set_reply("GET", fixture::kConnectPath, FakeReply{500, "internal trouble", "text/plain"});
  try {
    needs_interface_reset(*run, 180);
    ADD_FAILURE() << "no exception";
  } catch (const ClientException& e) {
    EXPECT_EQ(std::string(e.what()), "connect failure: internal trouble");
  }
  // The exception leaves before anything is recorded: props do not turn to `up` and the data file
  // keeps its status.
  EXPECT_EQ(run->props.text("ConnectionStatus"), "");
  EXPECT_EQ(site.status(), "disconnected");
}

TEST(NeedsInterfaceReset, PermissionFailureOfTheHandshakeQuery) {
  fixture::Controller controller;
  fixture::Site site;
  site.write_clientpack("192.0.2.1:51820", {"#ControllerVIP = 127.0.0.1"});
  auto run = site.make_run();
  fixture::SimulatedHost host;
  host.up = true;
  host.age = "Now";
  // The interface shows as up, but the handshake query is refused.
  host.read_errors = {"", "Unable to access interface: Permission denied"};
  // The scripted errors are used up one per read: the empty entry lets the first read through and
  // the text fails the second. The refusal must surface as an exception, because a reset cannot
  // cure a missing permission.
  EXPECT_THROW(needs_interface_reset(*run, 180), ClientException);
  // A ping here would mean that the refusal had been mistaken for a stale handshake.
  EXPECT_EQ(controller.count("GET", client::PING_PATH), 0u);
}

}  // namespace
}  // namespace kestrel::runtime
