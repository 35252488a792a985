/*
 * Runs the status, interface-down, log and inspect calls against an ApiFixture, whose fake
 * devices, routes, controller and command runner replace the host. Most tests follow one path:
 * script the state of wg0, write record c1 to its data file, make the call, then compare the
 * returned record, the file on disk and the commands the runner recorded. Because a check may
 * rewrite the record it reads, the returned copy and the stored copy are checked separately. The
 * device state and the record have to be in place before the call, as both are its input. Log
 * tests capture printed text in a stream and followed logs through a scoped terminal runner, and a
 * few tests need root because they change user or file owner.
 */
#include "api/status.h"
#include "os_utils/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "api/registry.h"
#include "api/terminal.h"
#include "files/exception.h"
#include "files/state_file.h"
#include "files/text.h"
#include "fixture.h"

namespace kestrel::api::test {
namespace {

namespace fs = std::filesystem;
using os_utils::ProcessResult;

const char* const kShowUp =
    "interface: wg0\n"
    "  public key: c2VydmVyc2VydmVyc2VydmVyc2VydmVyc2VydmVyc2U=\n"
    "  private key: (hidden)\n"
    "  listening port: 51820\n"
    "\n"
    "peer: cGVlcnBlZXJwZWVycGVlcnBlZXJwZWVycGVlcnBlZXI=\n"
    "  endpoint: 203.0.113.9:51820\n"
    "  allowed ips: 100.64.0.0/16\n"
    "  latest handshake: 5 seconds ago\n"
    "  transfer: 1.20 KiB received, 3.40 KiB sent\n";

// `down` and `denied` are different answers: with `down` the interface is known to be absent, with
// `denied` nobody can tell, and the tests expect the second to count as up.
enum class Wg { up, down, denied };
// Selects both the pid and the runtime key of a record. `none` writes neither key, `thread` writes
// runtime "thread", and the other two write "subprocess".
enum class Pid { none, dead, live, thread };
enum class Details { none, report, error };

// The state of interface wg0: read in-process on Linux, shown by `wg show`
// elsewhere (both from the fixture's devices).
void script_wg(ApiFixture& f, Wg wg) {
  // Has to run before the call under test. `down` adds nothing, so wg0 is simply not among the
  // fixture's devices.
  switch (wg) {
    case Wg::up: f.devices.set(testing::FakeDeviceReader::one_peer("wg0", 5)); break;
    case Wg::down: break;
    case Wg::denied:
      // Both ways of finding wg0 are closed: the listing is unavailable and the single read is
      // refused. With only the read refused, the listing would still answer whether wg0 exists.
      f.devices.unlisted();
      f.devices.refuse("wg0", "Unable to access interface: Permission denied");
      break;
  }
}

// A process shaped like the runtime of c1, ended with the test program.
std::string live_runtime_pid() {
  struct Runtime {
    // The shell runs the endless loop, and the words after it become $0, $1 and so on, which the
    // script ignores. They still appear in the process's argument list, which makes it look like
    // the runtime of c1. The loop also keeps the shell itself alive as the process with these
    // arguments.
    long pid = os_utils::process_control().spawn({"/bin/sh", "-c", "while :; do sleep 1; done", "kestrel", "run", "--name", "'c1'"});
    ~Runtime() {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      // SIGKILL alone would leave a zombie until the parent collects it, so the child is reaped
      // right after the kill.
      os_utils::process_control().reap(pid);
    }
  };
  // Static, so the first caller starts the child and later cases share it. Its destructor runs
  // when the test program exits normally.
  static Runtime runtime;
  // Until the child has started the program, its arguments are ours.
  EnvConfig env(Overrides{{"PLATFORM", "linux"}});
  // Polls every 10 ms for at most 500 rounds, about 5 seconds, and goes on for any answer other
  // than a definite true. When the rounds run out the pid is returned anyway, and the test using
  // it then fails on its own expectations.
  for (int i = 0; i < 500 && os_utils::process_control().is_runtime(env, std::to_string(runtime.pid), "c1") != true; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::to_string(runtime.pid);
}

// Turns the chosen kind into the text stored under "pid". The `thread` value is a fixed number
// that belongs to no runtime thread this test started, and `live` may block while the child starts
// up.
std::string pid_text(Pid pid) {
  switch (pid) {
    case Pid::dead: return dead_pid();
    case Pid::live: return live_runtime_pid();
    case Pid::thread: return "987654321";
    case Pid::none: break;
  }
  // Reached for `none` only. write_connection does not call this function in that case, so an
  // empty pid is not stored by it.
  return "";
}

// Writes connection c1 with its conf copy and a routes file.
std::string write_connection(const ApiFixture& f, const std::string& type, const std::string& status, Pid pid,
                             bool with_interface) {
  // The record is built key by key so that a case can leave out a key altogether, which is not the
  // same as storing an empty value. The caller gets back the path of the data file, ready for
  // reading or for further updates.
  Record r = Record::object();
  r["name"] = "c1";
  r["log_file"] = f.data.file("logs/connection.c1.log");
  // The one line written here is what the status test later expects back under "routes" when no
  // correction took place.
  r["routes_file"] = f.data.write("routes.c1", "('10.0.0.0', 24)\n");
  r["created"] = "2026-01-02 12:30:00";
  r["state_file"] = f.data_file("c1");
  r["status"] = status;
  if (with_interface) r["interface"] = "wg0";
  // The conf is written and recorded even when the interface key is left out, so a case without an
  // interface differs from the others in that key alone.
  r["conf"] = f.wg.write("wg0.conf", kClientpack, 0600);
  // An empty type means no "type" key at all, which is how the table builds the record that should
  // count as wg-tarnwick.
  if (!type.empty()) r["type"] = type;
  if (pid != Pid::none) {
    r["pid"] = pid_text(pid);
    r["runtime"] = pid == Pid::thread ? "thread" : "subprocess";
  }
  files::put_data_file(f.data_file("c1"), r);
  return f.data_file("c1");
}

// Matches a substring of a single recorded command, so a needle may leave out leading words or
// trailing arguments. It says nothing about order or about how often the command ran.
bool ran(const RecordingRunner& runner, const std::string& needle) {
  for (const auto& c : runner.commands())
    if (c.find(needle) != std::string::npos) return true;
  return false;
}

// One row holds the input (platform, record and interface state) followed by what is expected of
// the result, the stored file and the commands. The initialisers are positional, so a new field
// must be added to each row at the same place.
struct StatusCase {
  const char* what;
  std::string platform, type, status;
  Pid pid;
  bool interface;
  Wg wg;
  // expected
  std::string status_after;
  // Covers the pid in the result as well as pid and runtime in the file: the keys are expected to
  // stay or go together.
  bool runtime_kept;
  std::string message;
  // Selects how "interface_details" is checked: absent, a real report, or an object holding
  // nothing but an error. `error` below is read only for the last of these.
  Details details;
  std::string error;
  bool brought_down;
  // True when the check rewrote the record. It can be true with an unchanged status, as when only
  // a stale pid is removed.
  bool corrected;
  // Refers to the stored file only. It is false both when the key was never written and when a
  // correction removed it.
  bool interface_kept;
};

// Also the start of longer messages: tests where the undo is partial or the clientpack is gone
// append their sentence to it.
const std::string kNotRunning = "Status connected/connecting but client is not running";
const std::string kNoDevice = "Interface does not exist [interface=wg0] [wg=wg]";

TEST(ShowConnection, StatusCheckCorrectsOnlyWhenNoRuntimeRuns) {
  // In the first row the pid is dead and wg0 is up: "connected" becomes "disconnected", pid and
  // runtime go, wg-quick down runs on the conf, and the result still carries the interface report.
  // With a live pid the same record stays untouched. For wg-native without a runtime the status
  // follows the interface instead, so "disconnected" with wg0 up turns into "connected", while
  // "connecting" is kept.
  const StatusCase cases[] = {
      {"dead runtime, interface still up", "linux", "wg-tarnwick", "connected", Pid::dead, true, Wg::up,
       "disconnected", false, kNotRunning, Details::report, "", true, true, true},
      {"live runtime", "linux", "wg-tarnwick", "connected", Pid::live, true, Wg::up,
       "connected", true, "", Details::report, "", false, false, true},
      {"dead runtime while connecting, interface gone", "linux", "wg-tarnwick", "connecting", Pid::dead, true,
       Wg::down, "disconnected", false, kNotRunning, Details::none, "", false, true, true},
      {"stale pid on a disconnected record", "linux", "wg-tarnwick", "disconnected", Pid::dead, true, Wg::down,
       "disconnected", false, "", Details::none, "", false, true, true},
      {"stale pid on a disconnected record, interface up: left up", "linux", "wg-tarnwick", "disconnected",
       Pid::dead, true, Wg::up, "disconnected", false, "", Details::report, "", false, true, true},
      {"thread runtime not in this process", "linux", "wg-tarnwick", "connected", Pid::thread, true, Wg::up,
       "disconnected", false, kNotRunning, Details::report, "", true, true, true},
      {"record without type counts as wg-tarnwick", "linux", "", "connected", Pid::dead, true, Wg::down,
       "disconnected", false, kNotRunning, Details::none, "", false, true, true},
      {"wg-native brought up by hand", "linux", "wg-native", "disconnected", Pid::none, true, Wg::up, "connected",
       false, "Status disconnected but interface is up. Status should be connected.", Details::report, "", false,
       true, true},
      {"wg-native connected, interface gone", "linux", "wg-native", "connected", Pid::none, true, Wg::down,
       "disconnected", false, "Status connected but interface not up. Status should be disconnected.",
       Details::none, "", false, true, true},
      {"wg-native connecting keeps its status", "linux", "wg-native", "connecting", Pid::dead, true, Wg::down,
       "connecting", false, "", Details::error, kNoDevice, false, true, true},
      {"wg-native with a live runtime: message only", "linux", "wg-native", "connected", Pid::live, true,
       Wg::down, "connected", true, "Status connected but interface not up. Status should be disconnected.",
       Details::error, kNoDevice, false, false, true},
      // With no runtime the runtime keys are cleared; when there are none,
      // nothing changes and nothing is written or reported.
      {"disconnected without interface", "linux", "wg-tarnwick", "disconnected", Pid::none, false, Wg::down,
       "disconnected", false, "", Details::none, "", false, false, false},
      {"connecting without interface", "linux", "wg-tarnwick", "connecting", Pid::live, false, Wg::down,
       "connecting", true, "", Details::error, "no interface found", false, false, false},
      {"interface unreadable counts as up", "linux", "wg-tarnwick", "connected", Pid::live, true, Wg::denied,
       "connected", true, "", Details::error,
       "Interface exists but invalid permissions. Please run as admin for full details [interface=wg0] [wg=wg]",
       false, false, true},
      {"other types: runtime keys only", "linux", "wg-other", "connected", Pid::dead, true, Wg::down,
       "connected", false, "", Details::error, kNoDevice, false, true, true},
      {"macOS: a correction to disconnected removes only pid and runtime", "darwin", "wg-tarnwick", "connected",
       Pid::dead, true, Wg::up, "disconnected", false, kNotRunning, Details::report, "", true, true, true},
      {"macOS: other corrections also remove the interface", "darwin", "wg-native", "connecting", Pid::dead,
       true, Wg::down, "connecting", false, "", Details::error, kNoDevice, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each row keeps recorded commands, devices and files of one case out of the
    // next.
    ApiFixture f;
    script_wg(f, c.wg);
    EnvConfig env = f.env(c.platform);
    const std::string data_file = write_connection(f, c.type, c.status, c.pid, c.interface);
    // Taken by parsing the file rather than from the values written, so the later comparison is
    // between two reads of the same file.
    const Record before = files::parse_data_file(data_file);

    Record r = get_connection_data(env, "c1");
    // Read after the call, so it shows what the check saved. Comparing it with `r` catches a
    // correction that reaches the caller but not the disk, or the other way round.
    const Record stored = files::parse_data_file(data_file);

    EXPECT_EQ(r["status"], c.status_after);
    EXPECT_EQ(stored["status"], c.status_after);
    EXPECT_EQ(r.contains("pid"), c.runtime_kept);
    EXPECT_EQ(stored.contains("pid"), c.runtime_kept);
    EXPECT_EQ(stored.contains("runtime"), c.runtime_kept);
    EXPECT_EQ(stored.contains("interface"), c.interface_kept);
    // An absent key is expected rather than an empty string, so callers can test for the presence
    // of a message.
    if (c.message.empty()) EXPECT_FALSE(r.contains("message")) << r.dump();
    else EXPECT_EQ(r.value("message", ""), c.message);
    switch (c.details) {
      case Details::none: EXPECT_FALSE(r.contains("interface_details")) << r.dump(); break;
      case Details::report:
        // ASSERT rather than EXPECT, because the next line indexes into the details and is
        // meaningless without them.
        ASSERT_TRUE(r.contains("interface_details")) << r.dump();
        EXPECT_EQ(r["interface_details"]["listening_port"], "51820");
        break;
      case Details::error: EXPECT_EQ(r["interface_details"], (Record{{"error", c.error}})) << r.dump(); break;
    }
    // Compares in both directions: a bring-down that was not expected fails the case just as a
    // missing one does. The full conf path is part of the needle, so running it on another file
    // does not count.
    EXPECT_EQ(ran(f.runner, "wg-quick down " + f.wg.file("wg0.conf")), c.brought_down);
    // A corrected record comes back marked as an update and without its routes. An untouched one
    // has the text of the routes file and no operation key.
    if (c.corrected) {
      EXPECT_EQ(r.value("operation", ""), "update");
      EXPECT_FALSE(r.contains("routes"));
    } else {
      EXPECT_FALSE(r.contains("operation"));
      EXPECT_EQ(r["routes"], Record{"('10.0.0.0', 24)\n"});
      EXPECT_EQ(stored, before) << "nothing written";
    }
  }
}

TEST(ShowConnection, ARuntimeThatDiedLeavesNoHostChangesBehindTheCorrection) {
  // A runtime killed outright leaves its DNS settings and the routes through
  // the local gateway; they outlive the interface, so the correction undoes
  // them whether or not the interface is still there. Only the goodbye and
  // the bring-down need the interface.
  // A log file that cannot be opened (here a folder stands at its path)
  // changes nothing of that: the check goes on without it.
  struct Case {
    // `interface_recorded` is about the record and `wg` about the device; they vary separately.
    // `undone` covers the route and the DNS entry, while `up` covers the goodbye and the
    // bring-down.
    const char* what;
    Wg wg;
    bool interface_recorded;
    bool undone;
    bool up;
    bool log_unopenable;
  } cases[] = {
      {"interface still up", Wg::up, true, true, true, false},
      {"interface already gone", Wg::down, true, true, false, false},
      {"no interface recorded: nothing is known to undo", Wg::down, false, false, false, false},
      {"interface still up, log file cannot be opened", Wg::up, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApiFixture f;
    script_wg(f, c.wg);
    EnvConfig env = f.env("linux");
    const std::string registry = f.dns.write("LINUX_ACTIVE_TUNNELS_FILE", "[\"wg0\"]");
    // A host route to the controller endpoint through the local gateway. Its last argument, 183,
    // is the number that returns as "proto 183" in the removal command expected below.
    f.routes.routes.push_back(testing::FakeRouteReader::route(AF_INET, "203.0.113.9", 32, "192.168.1.1", "eth0", 183));
    write_connection(f, "wg-tarnwick", "connected", Pid::dead, c.interface_recorded);
    // A folder at the log path makes opening it for writing fail even for root, which a
    // restrictive file mode would not do.
    if (c.log_unopenable) fs::create_directories(f.data.file("logs/connection.c1.log"));

    Record r = get_connection_data(env, "c1");

    EXPECT_EQ(r["status"], "disconnected");
    const auto commands = f.runner.commands();
    // Gives the index of the first command holding the needle, or -1 when there is none, so one
    // number serves for both presence and order.
    auto position = [&](const std::string& needle) {
      for (size_t i = 0; i < commands.size(); ++i)
        if (commands[i].find(needle) != std::string::npos) return static_cast<long>(i);
      return -1L;
    };
    const long route = position("ip route del 203.0.113.9 proto 183");
    const long down = position("wg-quick down");
    EXPECT_EQ(route >= 0, c.undone) << "the controller endpoint route";
    // The left side is true when wg0 is no longer in the registry file, so a row with nothing to
    // undo also checks that the entry is still there.
    EXPECT_EQ(testing::read_file(registry).find("wg0") == std::string::npos, c.undone) << "its DNS registration";
    EXPECT_EQ(down >= 0, c.up);
    // Order matters only when both commands ran. A missing route removal would be -1 and pass the
    // comparison, but the `undone` check above already fails in that case.
    if (c.up) {
      EXPECT_LT(route, down) << "the routes go before the interface";
    }
    // Compares the whole list, so a second goodbye or one to another address fails too.
    EXPECT_EQ(f.controller.goodbyes,
              c.up ? std::vector<std::string>{"203.0.113.9"} : std::vector<std::string>{});
  }
}

// Reads no interface and, at the first read of wg0, lets a runtime record
// itself: the status check's read and its write are then on two sides of
// the runtime's write.
class RuntimeStartsDuringCheck : public wireguard::DeviceReader {
 public:
  // Owns a copy of the path, so it does not depend on the lifetime of the caller's string.
  explicit RuntimeStartsDuringCheck(std::string data_file) : data_file_(std::move(data_file)) {}
  wireguard::DeviceRead read(const std::string& interface) override {
    // The flag makes the write happen once. Without it, each later read of wg0 would put the
    // runtime's values back and hide an erasure done in between.
    if (!started_ && interface == "wg0") {
      started_ = true;
      // Uses the pid of the test program itself, which surely exists while the test runs, so the
      // new entry cannot be mistaken for a dead process.
      files::update_data_file(data_file_, Record{{"pid", std::to_string(getpid())},
                                                 {"runtime", "subprocess"},
                                                 {"status", "connecting"}});
    }
    // The answer is "no such device", which together with the old record calls for a correction to
    // "disconnected". That is exactly the write that must not land on top of the new entry.
    return {std::nullopt, "Unable to access interface: No such device"};
  }
  std::optional<std::vector<std::string>> interfaces() override { return std::nullopt; }

 private:
  std::string data_file_;
  bool started_ = false;
};

TEST(ShowConnection, CorrectionNeverErasesARuntimeThatRecordedItself) {
  // With `dead` the check starts from a pid that it wants to clear, with `none` from a record
  // without a pid. In both cases the pid that appears meanwhile has to survive.
  for (Pid pid : {Pid::dead, Pid::none}) {
    ApiFixture f;
    EnvConfig env = f.env();
    const std::string data_file = write_connection(f, "wg-tarnwick", "connected", pid, true);
    // Declared before `scoped`, which is given its address. Locals are destroyed in reverse order,
    // so the reader outlives its registration.
    RuntimeStartsDuringCheck runtime(data_file);
    wireguard::ScopedDeviceReader scoped(&runtime);

    Record r = get_connection_data(env, "c1");

    const Record stored = files::parse_data_file(data_file);
    EXPECT_EQ(stored.value("pid", ""), std::to_string(getpid()));
    EXPECT_EQ(stored.value("runtime", ""), "subprocess");
    EXPECT_EQ(stored["status"], "connecting");
    EXPECT_EQ(r.value("pid", ""), std::to_string(getpid())) << "the result shows the file as it is";
    // No operation key, because this check changed nothing: the correction was dropped once the
    // file no longer matched what it had been based on.
    EXPECT_FALSE(r.contains("operation"));
  }
}

TEST(ShowConnection, NoVerificationReadsOnly) {
  ApiFixture f;
  EnvConfig env = f.env();
  // A record that would be corrected under verification, with its dead pid and absent interface.
  // An unchanged file therefore shows that the check was skipped, not that it had nothing to do.
  const std::string data_file = write_connection(f, "wg-tarnwick", "connected", Pid::dead, true);
  const std::string before = testing::read_file(data_file);
  Record r = get_connection_data(env, "c1", false);
  EXPECT_EQ(r["status"], "connected");
  EXPECT_TRUE(f.runner.commands().empty());
  // Compares the raw text, so even a rewrite with equal values but other formatting would be
  // noticed.
  EXPECT_EQ(testing::read_file(data_file), before);
}

// The clientpack of a dead runtime is gone: the record, the DNS registry
// and the routing table are enough to undo what it left, and wg-quick
// (which would take another configuration of that name) is not run.
TEST(ShowConnection, ADeadRuntimeWhoseClientpackIsGoneIsUndoneFromItsRecord) {
  ApiFixture f;
  script_wg(f, Wg::up);
  EnvConfig env = f.env("linux");
  const std::string registry = f.dns.write("LINUX_ACTIVE_TUNNELS_FILE", "[\"wg0\"]");
  f.routes.routes.push_back(testing::FakeRouteReader::route(AF_INET, "203.0.113.9", 32, "192.168.1.1", "eth0", 183));
  const std::string data_file = write_connection(f, "wg-tarnwick", "connected", Pid::dead, true);
  files::update_data_file(data_file, Record{{"endpoint", "203.0.113.9"}});  // as the registry records it
  fs::remove(f.wg.file("wg0.conf"));

  Record r = get_connection_data(env, "c1");

  EXPECT_EQ(r["status"], "disconnected");
  EXPECT_EQ(files::parse_data_file(data_file)["status"], "disconnected");
  EXPECT_EQ(r.value("message", ""), kNotRunning + ". Its clientpack " + f.wg.file("wg0.conf") +
                                        " is gone: its host changes were undone from its record");
  EXPECT_TRUE(ran(f.runner, "ip route del 203.0.113.9 proto 183"));
  // Takes the place of wg-quick down here, since deleting the link needs only the interface name
  // and no conf.
  EXPECT_TRUE(ran(f.runner, "ip link delete dev wg0"));
  EXPECT_FALSE(ran(f.runner, "wg-quick"));
  EXPECT_FALSE(f.devices.has("wg0"));
  EXPECT_EQ(testing::read_file(registry).find("wg0"), std::string::npos);
}

// An undo that cannot remove everything (here a user's check of root's
// connection: the route removal is refused) leaves the record "connected"
// for the next check, which finishes it.
TEST(ShowConnection, ARecordIsDisconnectedOnlyOnceItsUndoSucceeded) {
  ApiFixture f;
  EnvConfig env = f.env("linux");
  f.routes.routes.push_back(testing::FakeRouteReader::route(AF_INET, "203.0.113.9", 32, "192.168.1.1", "eth0", 183));
  const std::string data_file = write_connection(f, "wg-tarnwick", "connected", Pid::dead, true);
  // The refusal answers one command only: the second check below runs the same removal and
  // succeeds. Replies that should last for a whole test are set with `always` instead.
  f.runner.expect("ip route del 203.0.113.9", {2, "", "RTNETLINK answers: Operation not permitted"});

  Record first = get_connection_data(env, "c1");

  EXPECT_EQ(first["status"], "connected");
  Record stored = files::parse_data_file(data_file);
  EXPECT_EQ(stored["status"], "connected");
  // The two parts of the correction are separate: the dead pid is cleared at once, while the
  // status waits for the undo.
  EXPECT_FALSE(stored.contains("pid")) << "no runtime runs";
  EXPECT_EQ(first.value("message", ""),
            kNotRunning + ". Its host changes could not all be undone (left: route 203.0.113.9/32)");

  // The record now says "connected" without any pid. That still counts as not running, so the
  // check tries the undo again and this time completes it.
  Record second = get_connection_data(env, "c1");

  EXPECT_EQ(second["status"], "disconnected");
  EXPECT_EQ(second.value("message", ""), kNotRunning);
  EXPECT_EQ(files::parse_data_file(data_file)["status"], "disconnected");
}

// A listing of many dead runtimes reads the routing table once and runs
// removals only of the routes that are there; interfaces that are gone
// are not asked about one by one.
TEST(ListConnections, CorrectsDeadRuntimesFromOneReadOfTheRoutes) {
  ApiFixture f;
  EnvConfig env = f.env("linux");
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    const std::string pack = std::string(kClientpack).replace(std::string(kClientpack).find("203.0.113.9"), 11,
                                                               "203.0.113." + n);
    files::put_data_file(f.data_file("c" + n), Record{{"name", "c" + n},
                                                      {"state_file", f.data_file("c" + n)},
                                                      {"status", "connected"},
                                                      {"interface", "wg" + n},
                                                      {"conf", f.wg.write("wg" + n + ".conf", pack, 0600)},
                                                      {"pid", dead_pid()},
                                                      {"runtime", "subprocess"}});
  }
  // Of the four endpoints only the one of c3 has a route, so the other three records have to reach
  // "disconnected" without running a command.
  f.routes.routes.push_back(testing::FakeRouteReader::route(AF_INET, "203.0.113.3", 32, "192.168.1.1", "eth0", 183));

  Record all = list_connections(env);

  ASSERT_EQ(all.size(), 4u);
  for (const auto& r : all) EXPECT_EQ(r["status"], "disconnected") << r.dump();
  // Equality with the whole list rules out attempts to remove routes of c1, c2 and c4, as well as
  // bring-downs of interfaces that are gone.
  EXPECT_EQ(f.runner.commands(), std::vector<std::string>{"ip route del 203.0.113.3 proto 183"});
  EXPECT_TRUE(f.devices.reads.empty()) << "the listing said they are gone";
  EXPECT_LE(f.routes.reads, 6) << "once, and again after the one removal";
}

TEST(ListConnections, AppliesTheCheckToEachConnection) {
  ApiFixture f;
  script_wg(f, Wg::down);
  EnvConfig env = f.env();
  write_connection(f, "wg-tarnwick", "connected", Pid::dead, true);
  Record all = list_connections(env);
  // ASSERT guards the indexing below, which needs at least one entry.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["status"], "disconnected");
  EXPECT_EQ(all[0]["message"], kNotRunning);
}

// Five wg-native records "connected" on interfaces wg1 to wg5.
void write_native_records(const ApiFixture& f) {
  // The records have neither pid nor conf, so their status depends on the interface alone. Record
  // n uses interface wg<n>, for example c2 on wg2.
  for (int i = 1; i <= 5; ++i) {
    const std::string n = std::to_string(i);
    files::put_data_file(f.data_file("c" + n), Record{{"name", "c" + n},
                                                      {"state_file", f.data_file("c" + n)},
                                                      {"status", "connected"},
                                                      {"interface", "wg" + n},
                                                      {"type", "wg-native"}});
  }
}

TEST(ListConnections, AsksWhichInterfacesExistOnceAndDetailsOnlyOfThoseThatDo) {
  ApiFixture f;
  write_native_records(f);
  f.devices.set(testing::FakeDeviceReader::one_peer("wg2", 5));
  // An interface that exists but belongs to no record. It must not be read, which the exact list
  // of reads below checks.
  f.devices.set(testing::FakeDeviceReader::one_peer("wg9", 5));
  EnvConfig env = f.env();

  Record all = list_connections(env);

  EXPECT_TRUE(f.runner.commands().empty()) << "nothing run: the interfaces are read in-process";
  EXPECT_EQ(f.devices.listings, 1);
  // One read for five records: the other four are settled by the single listing, and wg2 is read
  // for its peers.
  EXPECT_EQ(f.devices.reads, std::vector<std::string>{"wg2"});
  ASSERT_EQ(all.size(), 5u);
  for (const auto& r : all) {
    const std::string interface = r["interface"];
    if (interface == "wg2") {
      EXPECT_EQ(r["status"], "connected");
      EXPECT_TRUE(r["interface_details"].contains("peers")) << r.dump();
    } else {
      EXPECT_EQ(r["status"], "disconnected") << interface;
      EXPECT_EQ(r["message"], "Status connected but interface not up. Status should be disconnected.") << interface;
    }
  }
}

TEST(ListConnections, AsksEachInterfaceWhenTheyCannotBeListed) {
  ApiFixture f;
  write_native_records(f);
  f.devices.unlisted();
  // A refusal for each name, so no read can settle whether its interface exists and each record
  // has to keep its "connected" status.
  for (int i = 1; i <= 5; ++i) f.devices.refuse("wg" + std::to_string(i), "Unable to access interface: Permission denied");
  EnvConfig env = f.env();

  Record all = list_connections(env);

  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(f.devices.listings, 1);
  EXPECT_EQ(f.devices.reads.size(), 5u) << "one listing, then each record on its own";
  for (const auto& r : all) {
    EXPECT_EQ(r["status"], "connected") << "an interface that cannot be read counts as up: " << r.dump();
  }
}

TEST(VerifyConnectionState, ProcessOfAnotherUserIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  ApiFixture f;
  EnvConfig env = f.env();
  Record record = {{"name", "c1"}, {"status", "connected"}, {"type", "wg-tarnwick"}, {"interface", "wg0"},
                   {"pid", "1"},   {"runtime", "subprocess"}};
  // The result leaves the callback as a number: 1 means updates were proposed, 2 means the message
  // differed and 0 means both were right, so a failing EXPECT_EQ tells which part broke. Pid 1
  // exists on a running system, so the question is one of permission and not of existence.
  int rc = as_nobody([&] {
    auto [updates, message] = verify_connection_state(env, record, true);
    if (!updates.empty()) return 1;
    if (message != "Process 1 might be running but os pid query not permitted. Invalid permissions.") return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// --- interface-down ---

struct DownCase {
  // `interface_after` looks at the stored key and not at the device: after a bring-down the Linux
  // row keeps the key and the macOS row loses it. It is not used in the row without a record.
  const char* what;
  std::string platform;
  bool record, interface, conf;
  Wg wg;
  bool result;
  bool interface_after;
};

TEST(DownInterface, TakesTheInterfaceDownOnlyWhenThereIsOne) {
  const DownCase cases[] = {
      {"no connection", "linux", false, true, true, Wg::up, false, false},
      {"no interface", "linux", true, false, true, Wg::up, false, false},
      {"already down", "linux", true, true, true, Wg::down, false, true},
      {"conf missing", "linux", true, true, false, Wg::up, false, true},
      {"up on Linux", "linux", true, true, true, Wg::up, true, true},
      {"up on macOS", "darwin", true, true, true, Wg::up, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApiFixture f;
    script_wg(f, c.wg);
    EnvConfig env = f.env(c.platform);
    if (c.record) write_connection(f, "wg-tarnwick", "connected", Pid::live, c.interface);
    // Removed after write_connection, which creates it. The record then still names a conf that is
    // no longer there.
    if (!c.conf) fs::remove(f.wg.file("wg0.conf"));

    Record r = down_interface(env, "c1");

    // The call answers either true or null. Having nothing to take down is not an error, so none
    // of the rows expects an exception.
    EXPECT_EQ(r, c.result ? Record(true) : Record(nullptr));
    EXPECT_EQ(ran(f.runner, "wg-quick down"), c.result);
    // Without a record there is no data file to parse, so the row ends here, after checking that
    // no command at all was run.
    if (!c.record) {
      EXPECT_TRUE(f.runner.commands().empty());
      continue;
    }
    const Record stored = files::parse_data_file(f.data_file("c1"));
    EXPECT_EQ(stored.contains("interface"), c.interface_after);
    EXPECT_EQ(stored["status"], "connected") << "the status is not changed";
  }
  ApiFixture f;
  EnvConfig env = f.env();
  // The inner handler checks the text and throws again, so EXPECT_THROW can check the type. If
  // nothing is thrown the inner checks are skipped and EXPECT_THROW fails.
  EXPECT_THROW(
      {
        try {
          down_interface(env, std::nullopt);
        } catch (const ClientException& e) {
          EXPECT_STREQ(e.what(), "name is required to down interface");
          throw;
        }
      },
      ClientException);
}

// --- logs ---

std::string numbered_lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

std::string newest_first(int from, int count) {
  std::string out;
  for (int i = from; i > from - count && i > 0; --i) out += "line " + std::to_string(i) + "\n";
  return out;
}

struct LogCase {
  const char* what;
  int file_lines;
  // An absent value and 0 are separate inputs that lead to the same default of 25 lines, so 30
  // lines print as 30 down to 6.
  std::optional<long long> lines;
  std::string expected;
};

TEST(GetLogs, NewestLinesFirst) {
  const LogCase cases[] = {
      {"default 25", 30, std::nullopt, newest_first(30, 25)},
      {"0 counts as none", 30, 0, newest_first(30, 25)},
      {"given count", 30, 3, newest_first(30, 3)},
      {"shorter file prints all", 2, 10, newest_first(2, 2)},
      {"empty file", 0, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApiFixture f;
    EnvConfig env = f.env();
    write_connection(f, "wg-tarnwick", "disconnected", Pid::none, true);
    // Written after the record, at the path the record gives as its log_file.
    f.data.write("logs/connection.c1.log", numbered_lines(c.file_lines));
    std::ostringstream out;
    get_logs(env, "c1", c.lines, false, out);
    EXPECT_EQ(out.str(), c.expected);
  }
}

// A log is a file its user may write: lines holding terminal controls are
// printed with them written out.
TEST(GetLogs, ControlCharactersOfTheLogNeverReachTheTerminal) {
  ApiFixture f;
  EnvConfig env = f.env();
  write_connection(f, "wg-tarnwick", "disconnected", Pid::none, true);
  f.data.write("logs/connection.c1.log",
               "plain line\n\x1b]0;root@host\x07title\n\x1b[2J\x1b[8mhidden\rover\x7f\n"
               "tab\tand \xc2\x9b[1m C1 and \x9b lone byte and B\xc3\xbcro\n");
  std::ostringstream out;
  get_logs(env, "c1", std::nullopt, false, out);
  // Four lines in reverse order. The carriage return inside the third input line does not split
  // it; it is printed as \r in place.
  EXPECT_EQ(out.str(),
            "tab\tand \\u009b[1m C1 and \\x9b lone byte and B\xc3\xbcro\n"
            "\\x1b[2J\\x1b[8mhidden\\rover\\x7f\n"
            "\\x1b]0;root@host\\x07title\n"
            "plain line\n");
}

struct FollowCase {
  std::string platform;
  std::optional<long long> lines;
  std::vector<std::string> argv;  // "<log>" stands for the log file
};

TEST(GetLogs, FollowsThroughTheTerminalRunner) {
  // Without a count, or with 0, tail gets no -n and keeps its own default, while the PowerShell
  // form always names a number and uses 50. This default is not the 25 used when a log is printed.
  const FollowCase cases[] = {
      {"linux", std::nullopt, {"tail", "-F", "<log>"}},
      {"linux", 0, {"tail", "-F", "<log>"}},
      {"linux", 7, {"tail", "-n", "7", "-F", "<log>"}},
      {"darwin", 40, {"tail", "-n", "40", "-F", "<log>"}},
      {"windows", std::nullopt, {"powershell", "Get-Content \"<log>\" -Tail 50 -Wait"}},
      {"windows", 7, {"powershell", "Get-Content \"<log>\" -Tail 7 -Wait"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + (c.lines ? std::to_string(*c.lines) : "none"));
    ApiFixture f;
    EnvConfig env = f.env(c.platform);
    write_connection(f, "wg-tarnwick", "disconnected", Pid::none, true);
    const std::string log = f.data.file("logs/connection.c1.log");  // need not exist yet
    std::vector<std::vector<std::string>> seen;
    // Stands in for the terminal while it is in scope: it notes the arguments and returns 0 at
    // once, where a real follow would not end.
    ScopedTerminalRunner terminal([&](const std::vector<std::string>& argv, const std::optional<files::Identity>&) {
      seen.push_back(argv);
      return 0;
    });
    std::ostringstream out;
    get_logs(env, "c1", c.lines, true, out);

    std::vector<std::string> expected;
    for (const auto& a : c.argv) expected.push_back(text::replace_all(a, "<log>", log));
    // Exactly one program is started. ASSERT also protects the access to seen[0].
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], expected);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(f.runner.commands().empty()) << "nothing captured";
  }
}

TEST(GetLogs, Failures) {
  ApiFixture f;
  EnvConfig env = f.env();
  std::ostringstream out;
  EXPECT_THROW(get_logs(env, std::nullopt, std::nullopt, false, out), ClientException);
  try {
    get_logs(env, "missing-link", std::nullopt, false, out);
    // Reached only when the call returns normally. Without it, a missing exception would let the
    // test pass unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const ClientException& e) {
    EXPECT_STREQ(e.what(), "missing-link does not exist");
  }
  // A log file that does not exist yet is an unexpected failure naming it.
  write_connection(f, "wg-tarnwick", "disconnected", Pid::none, true);
  const std::string log = f.data.file("logs/connection.c1.log");
  // The two handlers separate the kinds of failure: a ClientException fails the test, and any
  // other standard exception must name the log path so that the user can tell which file was
  // meant.
  try {
    get_logs(env, "c1", std::nullopt, false, out);
    ADD_FAILURE() << "no failure";
  } catch (const ClientException&) {
    ADD_FAILURE() << "must not be a ClientException";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(log), std::string::npos) << e.what();
  }
  // A log path the record names (PowerShell would expand its "$") is not
  // the connection's own: left alone, the own path is followed.
  EnvConfig windows = f.env("windows");
  files::update_data_file(f.data_file("c1"), Record{{"log_file", "C:\\logs\\$(evil).log"}});
  // This local hides the helper function of the same name for the rest of the test.
  std::vector<std::string> ran;
  ScopedTerminalRunner terminal([&](const std::vector<std::string>& argv, const std::optional<files::Identity>&) {
    ran = argv;
    return 0;
  });
  get_logs(windows, "c1", std::nullopt, true, out);
  EXPECT_EQ(ran, (std::vector<std::string>{"powershell", "Get-Content \"" + log + "\" -Tail 50 -Wait"}));
}

// Root follows a user's log as that user.
TEST(GetLogs, FollowedAsTheOwnerOfTheLogsFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  ApiFixture f;
  EnvConfig env = f.env();
  write_connection(f, "wg-tarnwick", "disconnected", Pid::none, true);
  fs::create_directories(f.data.file("logs"));
  // Filled by the callback at each follow, so it always shows the latest call: first no identity,
  // then the new owner's.
  std::optional<files::Identity> as;
  ScopedTerminalRunner terminal([&](const std::vector<std::string>&, const std::optional<files::Identity>& who) {
    as = who;
    return 0;
  });
  std::ostringstream out;
  get_logs(env, "c1", std::nullopt, true, out);
  EXPECT_FALSE(as.has_value()) << "root's own folder";
  // Changes the folder only, while the log file does not even exist. The identity can therefore
  // come only from the owner of the logs folder. ASSERT is needed because without the change the
  // second call would repeat the first.
  ASSERT_EQ(chown(f.data.file("logs").c_str(), 65534, 65534), 0);
  get_logs(env, "c1", std::nullopt, true, out);
  ASSERT_TRUE(as.has_value());
  EXPECT_EQ(as->uid, 65534u);
}

// The real reason of a log that cannot be printed, and no file outside
// DATA_DIR printed at all.
TEST(GetLogs, ReasonsAndPaths) {
  ApiFixture f;
  TempDir outside;
  EnvConfig env = f.env();
  write_connection(f, "wg-tarnwick", "disconnected", Pid::none, true);
  const std::string log = f.data.file("logs/connection.c1.log");
  // Gives the text of the failure, or "<no failure>", which matches none of the expected texts. It
  // also checks that nothing was printed before the failure, so partial output counts as an error.
  auto failure = [&]() -> std::string {
    std::ostringstream out;
    try {
      get_logs(env, "c1", std::nullopt, false, out);
    } catch (const std::exception& e) {
      EXPECT_EQ(out.str(), "");
      return e.what();
    }
    return "<no failure>";
  };
  fs::create_directories(log);
  EXPECT_EQ(failure(), log + " is a folder: Is a directory");
  fs::remove(log);
  // A plain blocking open of a FIFO for reading waits until someone writes, so a reader that
  // opened it without care would hang here instead of failing.
  ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
  EXPECT_NE(failure().find("not a regular file"), std::string::npos);
  fs::remove(log);

  // A log file named elsewhere is not read, nor is one reached through a
  // link: the connection's own path is, and nothing of the other is shown.
  const std::string secret = outside.write("secret", "not yours\n");
  files::update_data_file(f.data_file("c1"), Record{{"log_file", secret}});
  // The connection's own log was removed just above, so a message about that path shows where the
  // call went. Had it followed the record, it would have printed the other file and returned "<no
  // failure>".
  EXPECT_EQ(failure(), "cannot open " + log + ": No such file or directory");
  const std::string link = f.data.file("logs/link.log");
  // This link lies inside the logs folder but leads out of it, so looking only at the written path
  // would not be enough to reject it.
  fs::create_symlink(secret, link);
  files::update_data_file(f.data_file("c1"), Record{{"log_file", link}});
  EXPECT_EQ(failure(), "cannot open " + log + ": No such file or directory");
  fs::create_symlink(secret, log);
  // rfind with start position 0 tests for a prefix: the path and the words "is a symbolic link"
  // must open the message, and what follows is left free.
  EXPECT_EQ(failure().rfind(log + " is a symbolic link", 0), 0u) << failure();
  fs::remove(log);

  // A return and not a skip, because the checks above have already run and count without root.
  if (geteuid() != 0) return;
  files::update_data_file(f.data_file("c1"), Record{{"log_file", log}});
  f.data.write("logs/connection.c1.log", "line\n", 0600);
  // The folders and the record are opened to other users so that the 0600 mode of the log is the
  // one obstacle left. Otherwise the call would fail earlier and with another message.
  chmod(f.data.path().c_str(), 0755);
  chmod(f.data.file("logs").c_str(), 0755);
  chmod(f.data_file("c1").c_str(), 0644);
  int rc = as_nobody([&] { return failure() == "cannot open " + log + ": Permission denied" ? 0 : 1; });
  EXPECT_EQ(rc, 0);
}

// The conf a record names is handed to wg-quick only when it is the
// connection's own copy in WG_DIR: another one is left alone, and the copy
// is used.
TEST(ShowConnection, ConfOutsideWgDirIsNotBroughtDown) {
  ApiFixture f;
  TempDir outside;
  script_wg(f, Wg::up);
  EnvConfig env = f.env();
  const std::string data_file = write_connection(f, "wg-tarnwick", "connected", Pid::dead, true);
  // wg-quick runs PostDown lines as shell commands when it takes an interface down, so which conf
  // it is given decides what gets executed.
  const std::string evil = "[Interface]\nPostDown = touch /tmp/pwned\n";
  const std::string elsewhere = outside.write("evil.conf", evil);
  files::update_data_file(data_file, Record{{"conf", elsewhere}});
  // Both words have to be in the same command. Two separate `ran` calls could be satisfied by two
  // different commands.
  auto quick_uses = [&](const std::string& path) {
    for (const auto& c : f.runner.commands()) {
      if (c.find("wg-quick") != std::string::npos && c.find(path) != std::string::npos) return true;
    }
    return false;
  };
  Record shown = get_connection_data(env, "c1");
  EXPECT_EQ(shown["status"], "disconnected");
  EXPECT_FALSE(quick_uses(elsewhere));
  EXPECT_TRUE(quick_uses(f.wg.file("wg0.conf")));
  // Sets the foreign path once more, so that down_interface also starts from a record naming it,
  // whatever the first check left there.
  files::update_data_file(data_file, Record{{"conf", elsewhere}});
  down_interface(env, "c1");
  EXPECT_FALSE(quick_uses(elsewhere));
  // The foreign file is neither edited nor replaced, besides not being used.
  EXPECT_EQ(read_file(elsewhere), evil);
}

// A record the check finds right is left as it is: `list` and `show`
// write nothing, so neither its bytes nor its modification time change.
TEST(ShowConnection, ARecordThatNeedsNoCorrectionIsNotWritten) {
  // Each row is a state in which status, runtime and interface already agree. The "connecting" row
  // belongs here because a live runtime may not have its interface yet.
  struct Row {
    const char* what;
    std::string type, status;
    Pid pid;
    Wg wg;
  } rows[] = {
      {"disconnected, no runtime", "wg-tarnwick", "disconnected", Pid::none, Wg::down},
      {"connected, runtime alive", "wg-tarnwick", "connected", Pid::live, Wg::up},
      {"connecting, runtime alive", "wg-tarnwick", "connecting", Pid::live, Wg::down},
      {"native, connected and up", "wg-native", "connected", Pid::none, Wg::up},
      {"native, disconnected and down", "wg-native", "disconnected", Pid::none, Wg::down},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ApiFixture f;
    script_wg(f, row.wg);
    EnvConfig env = f.env();
    const std::string path = write_connection(f, row.type, row.status, row.pid, true);
    // An old modification time: a rewrite within the same tick would not
    // show otherwise.
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Sets access and modification time to a moment long past. Any write by the calls below would
    // move the modification time to the present, a difference that whole seconds are enough to
    // show.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    const std::string before = read_file(path);
    struct stat st_before {};
    ASSERT_EQ(::stat(path.c_str(), &st_before), 0);

    // Both ways of running the check go over the same file before it is compared, so a write by
    // either one is caught.
    Record listed = list_connections(env);
    Record shown = get_connection_data(env, "c1");

    struct stat st_after {};
    ASSERT_EQ(::stat(path.c_str(), &st_after), 0);
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
    // A file replaced by renaming a new one over it gets another inode, even if its content and
    // times were copied.
    EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "not replaced either";
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].contains("operation")) << listed[0].dump();
    EXPECT_FALSE(shown.contains("operation")) << shown.dump();
  }
}

TEST(RunInTerminal, WaitsAndReportsTheStatus) {
  // These calls start real programs, with no scoped runner in place. The exit status is passed
  // through, as 3 here, while -1 stands for a program that could not be started and for an empty
  // argument list.
  EXPECT_EQ(run_in_terminal({"sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(run_in_terminal({"true"}), 0);
  EXPECT_EQ(run_in_terminal({"/nonexistent/program"}), -1);
  EXPECT_EQ(run_in_terminal({}), -1);
}

// --- inspect ---

TEST(InspectSelf, ReportsVersionsAndHidesTheSecret) {
  ApiFixture f;
  f.runner.always("wg --version", {0, "wireguard-tools v1.0.20210914 - https://example.invalid/", ""});
  // Exit status 1 with a usage text is an accepted answer from wg-quick: the test expects no error
  // in the log, so a non-zero status by itself does not mark it as missing.
  f.runner.always("wg-quick", {1, "", "Usage: wg-quick [ up | down | save | strip ] [ CONFIG_FILE | INTERFACE ]"});
  EnvConfig env = f.env("linux", {{"OVERLAY_API_SECRET", "s3cr3t-value"}});
  env.set("BUILD", "4711");
  // The pattern puts the level before the text, as in "error|...", which lets the tests search for
  // errors or compare a whole line.
  testing::LogCapture log("%l|%v");
  env.logger = log.logger;

  Record r = inspect_self(env);

  EXPECT_EQ(r["version"], "1.3.0");
  // Cut out of the scripted "wireguard-tools v1.0.20210914 - ..." line: the program name, the
  // leading "v" and the rest after the number are dropped.
  EXPECT_EQ(r["wg_version"], "1.0.20210914");
  EXPECT_EQ(r["build"], "4711");
  EXPECT_EQ(r["username"], env.username());
  EXPECT_EQ(r["env"]["OVERLAY_API_SECRET"], "<hidden>");
  EXPECT_EQ(r["env"]["DATA_DIR"], f.data.path());
  // Searches the complete output, so the secret may not turn up under another key either. The
  // check after it makes sure that hiding was done on a copy and not in the settings themselves.
  EXPECT_EQ(r.dump().find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(env.get_text("OVERLAY_API_SECRET"), "s3cr3t-value") << "the settings keep the secret";
  EXPECT_EQ(log.text().find("error|"), std::string::npos) << log.text();
}

TEST(InspectSelf, MissingWireguardIsLoggedNotRaised) {
  ApiFixture f;
  // 127 is the status a shell gives for a command it cannot find, and the text matches what sh
  // prints in that case.
  f.runner.always("wg --version", {127, "", "sh: 1: wg: not found"});
  f.runner.always("wg-quick", {127, "", "sh: 1: wg-quick: not found"});
  EnvConfig env = f.env();
  testing::LogCapture log("%l|%v");
  env.logger = log.logger;

  Record r = inspect_self(env);

  EXPECT_FALSE(r.contains("wg_version"));
  // BUILD is not set in this environment, so the key is left out instead of being stored empty.
  EXPECT_FALSE(r.contains("build"));
  // Both failures arrive in one log line. They are joined without a separator, which is why
  // "wireguard path: wg." runs straight into "wg-quick:". Since the whole log is compared, a
  // second line would fail the test.
  EXPECT_EQ(log.text(),
            "error|['wireguard errors: wg: Invalid wireguard path: wg.wg-quick: wg-quick call failed. "
            "Path=wg-quick. Stderr=sh: 1: wg-quick: not found']\n");
}

}  // namespace
}  // namespace kestrel::api::test
