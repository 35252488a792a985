// Command lines of the WireGuard tools on each platform, as recorded by the
// command seam.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

#include "files/exception.h"
#include "support/fake_reads.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "wireguard/wireguard.h"

namespace kestrel::wireguard {
namespace {

using os_utils::Invocation;
using os_utils::ProcessResult;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kestrel::testing::FakeDeviceReader;
using kestrel::testing::LogCapture;
using kestrel::testing::RecordingRunner;
using kestrel::testing::TempDir;

const std::string kLinuxWg = "/usr/bin/wg";
const std::string kLinuxQuick = "/usr/bin/wg-quick";
const std::string kMacWg = "/opt/kestrel/wireguard/bin/wg";
const std::string kMacQuick = "/opt/kestrel/wireguard/bin/wg-quick.darwin.bash";
const std::string kMacImpl = "/opt/kestrel/wireguard/bin/wireguard-go";
// PowerShell text rather than a bare path: & calls the quoted string as a command, and the quotes
// hold the blank in "Program Files" together. Tests append arguments straight after it.
const std::string kWinWg = "& 'C:\\Program Files\\WireGuard\\wg.exe'";
const std::string kWinQuick = "& 'C:\\Program Files\\WireGuard\\wireguard.exe'";
const std::string kConf = "/data/confs/wg/wg0.conf";

// Settings for one platform, with its tool invocations.
struct Platform {
  // Declared before `env` because members are initialized in this order and the initializer of
  // `env` reads dir.path().
  TempDir dir;
  config::EnvConfig env;
  LogCapture log;

  explicit Platform(const std::string& name) : env(overrides(name, dir.path())) {
    // Only the darwin settings name a userspace implementation, which is why the expected macOS
    // command lines carry a second assignment in front of wg-quick and the Linux ones just
    // WG_PATH.
    if (name == "darwin") env.set("WG_IMPL_BINARY", kMacImpl);
    env.logger = log.logger;
  }

  static config::Overrides overrides(const std::string& name, const std::string& data_dir) {
    config::Overrides o{{"PLATFORM", name}, {"DATA_DIR", data_dir}};
    if (name == "linux") {
      o["WG_PATH"] = kLinuxWg;
      o["WG_QUICK_PATH"] = kLinuxQuick;
    } else if (name == "darwin") {
      o["WG_PATH"] = kMacWg;
      o["WG_QUICK_PATH"] = kMacQuick;
    } else {
      // Any name other than linux and darwin lands here, so a misspelt platform would get the
      // Windows tools.
      o["WG_PATH"] = kWinWg;
      o["WG_QUICK_PATH"] = kWinQuick;
    }
    return o;
  }
};

// What one recorded invocation must look like: a POSIX command text (started
// as its words, without a shell), or the text handed to PowerShell as its
// one argument (through the general runner's shell).
struct Expected {
  std::string text;
  bool powershell = false;
  bool no_window = false;
};

Expected posix(const std::string& text) { return {text, false, false}; }
Expected ps(const std::string& text, bool no_window) { return {text, true, no_window}; }

// Compares recorded invocations with the expected ones in order. A failed ASSERT returns from this
// helper only, so a table-driven caller goes on with its next case; the label and index in the
// trace tell which entry failed.
void expect_invocations(const std::vector<Invocation>& seen, const std::vector<Expected>& expected,
                        const std::string& label) {
  // The sizes must agree before the loop, which indexes `expected` by positions of `seen`.
  ASSERT_EQ(seen.size(), expected.size()) << label;
  for (size_t i = 0; i < seen.size(); ++i) {
    const Invocation& inv = seen[i];
    const Expected& want = expected[i];
    SCOPED_TRACE(label + " #" + std::to_string(i));
    // One flag of the expectation settles three fields: a PowerShell call has `shell` and
    // `windows` set and a list command, a POSIX one has both clear and a plain text.
    EXPECT_EQ(inv.shell, want.powershell);
    EXPECT_FALSE(inv.input.has_value());
    EXPECT_EQ(inv.no_window, want.no_window);
    EXPECT_EQ(inv.windows, want.powershell);
    if (want.powershell) {
      // Fatal, because for a command that is not a list the argument comparison below would say
      // nothing useful.
      ASSERT_TRUE(inv.command.is_list);
      EXPECT_THAT(inv.command.args, ElementsAre("powershell", want.text));
    } else {
      EXPECT_FALSE(inv.command.is_list);
      EXPECT_EQ(inv.command.text, want.text);
    }
  }
}

// The two answers differ in exit status as well as text: status 0 with a description for an
// interface that is there, status 1 with only standard error for one that is not.
const ProcessResult kShowUp{0, "interface: wg0\n  public key: abc=\n  listening port: 51820\n", ""};
const ProcessResult kShowDown{1, "", "Unable to access interface: No such device"};

struct CommandCase {
  std::string label;
  std::string platform;
  // Drives both sources of state: the scripted `wg show` answer and, when true, a device in the
  // fake reader that Linux uses instead.
  bool interface_up;  // what `wg show` answers
  std::function<void(config::EnvConfig&)> action;
  std::vector<Expected> expected;
};

// Each row runs one action on fresh settings and fresh fakes, then compares everything that was
// recorded. Return values are ignored here; the later tests check them.
TEST(WireguardCommands, CommandLinesPerPlatform) {
  auto version = [](config::EnvConfig& env) { get_version(env, env.get_text("WG_PATH")); };
  auto quick_test = [](config::EnvConfig& env) { wg_quick_test(env, env.get_text("WG_QUICK_PATH")); };
  auto state = [](config::EnvConfig& env) { is_interface_down(env, "wg0"); };
  auto details = [](config::EnvConfig& env) { get_interface_details(env, env.get_text("WG_PATH"), "wg0"); };
  auto up = [](config::EnvConfig& env) { wg_quick_up(env, "wg0", kConf); };
  // The wrappers leave out either the configuration or the interface, since the command's last
  // word depends on which is given: on Linux the path is preferred, and the name is used when
  // there is no path.
  auto up_by_name = [](config::EnvConfig& env) { wg_quick_up(env, "wg0", std::nullopt); };
  auto up_conf_only = [](config::EnvConfig& env) { wg_quick_up(env, std::nullopt, kConf); };
  auto down = [](config::EnvConfig& env) { wg_quick_down(env, "wg0", kConf); };
  auto down_by_name = [](config::EnvConfig& env) { wg_quick_down(env, "wg0", std::nullopt); };
  auto down_conf_only = [](config::EnvConfig& env) { wg_quick_down(env, std::nullopt, kConf); };

  const std::string mac_env = "WG_PATH=" + kMacWg + " WG_QUICK_USERSPACE_IMPLEMENTATION=" + kMacImpl;
  // Rows differ in more than the tool path. "up" puts its target in single quotes even when it is
  // a plain word, while "down" leaves a plain word bare. On macOS and Windows a state query comes
  // first when an interface is named, so "windows up from file only" expects one command where
  // "windows up" expects two. Windows installs by configuration path but uninstalls by interface
  // name. The Windows details query is also the one PowerShell row with no_window false.
  const std::vector<CommandCase> cases = {
      {"linux version", "linux", false, version, {posix("/usr/bin/wg --version")}},
      {"linux self-test", "linux", false, quick_test, {posix("/usr/bin/wg-quick")}},
      // Linux reads the interface itself: no `wg show`.
      {"linux state", "linux", false, state, {}},
      {"linux details", "linux", false, details, {}},
      {"linux up", "linux", false, up, {posix("WG_PATH=/usr/bin/wg /usr/bin/wg-quick up '" + kConf + "'")}},
      {"linux up by name", "linux", false, up_by_name, {posix("WG_PATH=/usr/bin/wg /usr/bin/wg-quick up 'wg0'")}},
      {"linux up from file only",
       "linux",
       false,
       up_conf_only,
       {posix("WG_PATH=/usr/bin/wg /usr/bin/wg-quick up '" + kConf + "'")}},
      {"linux down", "linux", true, down, {posix("WG_PATH=/usr/bin/wg /usr/bin/wg-quick down " + kConf)}},
      {"linux down by name", "linux", true, down_by_name, {posix("WG_PATH=/usr/bin/wg /usr/bin/wg-quick down wg0")}},
      {"linux down from file only",
       "linux",
       true,
       down_conf_only,
       {posix("WG_PATH=/usr/bin/wg /usr/bin/wg-quick down " + kConf)}},
      {"darwin version", "darwin", false, version, {posix(kMacWg + " --version")}},
      {"darwin self-test", "darwin", false, quick_test, {posix(kMacQuick)}},
      {"darwin state", "darwin", false, state, {posix(kMacWg + " show wg0")}},
      {"darwin details", "darwin", false, details, {posix(kMacWg + " show wg0")}},
      {"darwin up",
       "darwin",
       false,
       up,
       {posix(kMacWg + " show wg0"), posix(mac_env + " " + kMacQuick + " up '" + kConf + "'")}},
      {"darwin down",
       "darwin",
       true,
       down,
       {posix(kMacWg + " show wg0"), posix(mac_env + " " + kMacQuick + " down " + kConf)}},
      {"windows version", "windows", false, version, {ps(kWinWg + " --version", true)}},
      {"windows self-test", "windows", false, quick_test, {ps(kWinQuick + " /help | select", true)}},
      {"windows state", "windows", false, state, {ps(kWinWg + " show wg0", true)}},
      {"windows details", "windows", false, details, {ps(kWinWg + " show wg0", false)}},
      {"windows up",
       "windows",
       false,
       up,
       {ps(kWinWg + " show wg0", true), ps(kWinQuick + " /installtunnelservice '" + kConf + "'", true)}},
      {"windows up by name",
       "windows",
       false,
       up_by_name,
       {ps(kWinWg + " show wg0", true), ps(kWinQuick + " /installtunnelservice 'wg0'", true)}},
      {"windows up from file only",
       "windows",
       false,
       up_conf_only,
       {ps(kWinQuick + " /installtunnelservice '" + kConf + "'", true)}},
      {"windows down",
       "windows",
       true,
       down,
       {ps(kWinWg + " show wg0", true), ps(kWinQuick + " /uninstalltunnelservice wg0", true)}},
      {"windows down without interface", "windows", true, down_conf_only, {}},
  };
  for (const auto& c : cases) {
    // Settings, recorder and device reader are made anew for each row, so no command or scripted
    // answer carries over to the next.
    Platform p(c.platform);
    RecordingRunner runner;
    runner.always("show", c.interface_up ? kShowUp : kShowDown);
    FakeDeviceReader devices;
    // For a row with the interface down the fake stays without a device, which is how Linux sees
    // that it is missing.
    if (c.interface_up) devices.set(FakeDeviceReader::one_peer("wg0", 5));
    c.action(p.env);
    expect_invocations(runner.invocations(), c.expected, c.label);
    // Only Linux reads the interface in-process.
    if (c.platform != "linux") {
      EXPECT_THAT(devices.reads, IsEmpty()) << c.label;
    }
  }
}

// Asks for the state that already holds: up on an interface that is up, down on one that is down.
// Finding that out may cost one state query, but no wg-quick or tunnel service command may follow.
TEST(WireguardCommands, UpAndDownRunNothingWhenAlreadyThere) {
  struct Case {
    std::string platform;
    bool interface_up;
  };
  for (const Case& c : std::vector<Case>{{"linux", true}, {"linux", false}, {"darwin", true}, {"darwin", false},
                                         {"windows", true}, {"windows", false}}) {
    SCOPED_TRACE(c.platform + (c.interface_up ? " up" : " down"));
    Platform p(c.platform);
    RecordingRunner runner;
    runner.always("show", c.interface_up ? kShowUp : kShowDown);
    FakeDeviceReader devices;
    if (c.interface_up) devices.set(FakeDeviceReader::one_peer("wg0", 5));
    TextPair result = c.interface_up ? wg_quick_up(p.env, "wg0", kConf) : wg_quick_down(p.env, "wg0", kConf);
    // Both halves are nullopt when no tool ran. That differs from an empty string, which the
    // Windows down test below expects from a tool that ran and printed nothing.
    EXPECT_EQ(result.first, std::nullopt);
    EXPECT_EQ(result.second, std::nullopt);
    if (c.platform == "linux") {
      EXPECT_THAT(runner.commands(), IsEmpty());
      // Exactly one read of the interface, by its name; a second check would add another entry and
      // fail here.
      EXPECT_THAT(devices.reads, ElementsAre("wg0"));
    } else {
      ASSERT_EQ(runner.commands().size(), 1u);
      EXPECT_THAT(runner.commands()[0], ::testing::HasSubstr("show wg0"));
    }
  }
}

// A failing "up" hands back the tool's output and error text and does not throw, even though the
// text contains "Error". This is unlike "down" on Linux and macOS, where such text raises
// ClientException.
TEST(WireguardCommands, UpReturnsTheToolsAnswerUnchanged) {
  for (const std::string platform : {"linux", "windows"}) {
    SCOPED_TRACE(platform);
    Platform p(platform);
    RecordingRunner runner;
    runner.always("show", kShowDown);
    FakeDeviceReader devices;
    // The pattern has to pick out the tool command and not the state query before it. The blanks
    // around "up" match it as a separate word of the wg-quick line.
    runner.expect(platform == "windows" ? "installtunnelservice" : " up ",
                  {1, "partial output\n", "Error: cannot create tunnel\n"});
    TextPair failed = wg_quick_up(p.env, "wg0", kConf);
    // The scripted text ends in a newline and the returned one does not: "partial output\n" comes
    // back as "partial output".
    EXPECT_EQ(failed.first, "partial output");
    EXPECT_EQ(failed.second, "Error: cannot create tunnel");

    // Standard error of a run that exits 0 is not an error.
    runner.expect(platform == "windows" ? "installtunnelservice" : " up ", {0, "done", "[#] ip link add"});
    // The same call can be repeated because the fakes still report the interface as down;
    // otherwise it would return early without running the tool.
    TextPair ok = wg_quick_up(p.env, "wg0", kConf);
    EXPECT_EQ(ok.first, "done");
    EXPECT_EQ(ok.second, std::nullopt);
  }
}

// The Windows uninstall command takes an interface name, so a configuration path alone is not
// enough to build it. The call logs a warning and returns two nullopts instead of throwing, and
// does not even query the state.
TEST(WireguardCommands, WindowsDownWithoutInterfaceWarnsAndRunsNothing) {
  Platform p("windows");
  RecordingRunner runner;
  TextPair result = wg_quick_down(p.env, std::nullopt, kConf);
  EXPECT_EQ(result.first, std::nullopt);
  EXPECT_EQ(result.second, std::nullopt);
  EXPECT_THAT(runner.commands(), IsEmpty());
  EXPECT_THAT(p.log.at("warning"), ElementsAre("wg-quick down called on windows but no interface provided"));
}

TEST(WireguardCommands, WindowsDownReturnsToolErrorWithoutThrowing) {
  Platform p("windows");
  RecordingRunner runner;
  runner.always("show", kShowUp);
  // The interface is reported as up, so the uninstall command really runs. Its error comes back in
  // the second half of the pair, and the empty output as "" rather than nullopt.
  runner.expect("uninstalltunnelservice", {1, "", "Error: service not found"});
  TextPair result = wg_quick_down(p.env, "wg0", std::nullopt);
  EXPECT_EQ(result.first, "");
  EXPECT_EQ(result.second, "Error: service not found");
}

struct DownErrorCase {
  std::string label;
  std::string platform;
  std::optional<std::string> interface;
  std::optional<std::string> conf;
  std::string error;
  // True when ClientException is expected with exactly `error` as its message; false when the call
  // returns the tool's output and no error.
  bool throws;
  std::vector<std::string> cleanup;  // rm commands after the down command
  std::vector<std::string> info;     // info lines logged
};

// The wording of the tool's error decides the outcome: text containing "error" in any letter case
// throws, other text counts as done. macOS removes its run files in both cases, Linux in neither.
TEST(WireguardCommands, DownErrorsAndMacCleanup) {
  const std::string office = "/data/confs/wg/office.conf";
  // The path gives the clean-up its first file name: office.conf leads to office.name, while the
  // socket follows the interface, utun5.sock. With no path, as in the wg3 row, both files take the
  // interface's name.
  const std::vector<DownErrorCase> cases = {
      {"mac error text throws after clean-up",
       "darwin",
       "utun5",
       office,
       "Error: utun5 is not a WireGuard interface",
       true,
       {"rm /var/run/wireguard/office.name", "rm /var/run/wireguard/utun5.sock"},
       {"WG down error: Error: utun5 is not a WireGuard interface", "Cleaning up office.name and utun5.sock",
        "wg-quick error: Error: utun5 is not a WireGuard interface"}},
      {"mac other text cleans up and counts as done",
       "darwin",
       "utun5",
       office,
       "wg-quick: `utun5' is not a WireGuard interface",
       false,
       {"rm /var/run/wireguard/office.name", "rm /var/run/wireguard/utun5.sock"},
       {"WG down error: wg-quick: `utun5' is not a WireGuard interface", "Cleaning up office.name and utun5.sock"}},
      {"mac without configuration path names both files after the interface",
       "darwin",
       "wg3",
       std::nullopt,
       "ERROR: failed",
       true,
       {"rm /var/run/wireguard/wg3.name", "rm /var/run/wireguard/wg3.sock"},
       {"WG down error: ERROR: failed", "Cleaning up wg3.name and wg3.sock", "wg-quick error: ERROR: failed"}},
      {"linux error text throws without clean-up",
       "linux",
       "wg3",
       office,
       "Error: device busy",
       true,
       {},
       {"wg-quick error: Error: device busy"}},
      {"linux other text counts as done", "linux", "wg3", office, "Usage: wg-quick down", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Platform p(c.platform);
    RecordingRunner runner;
    std::string name = c.interface.value_or("x");
    // Both sources report the same interface as up, because "down" on a missing one would return
    // before reaching the tool.
    runner.always("show", {0, "interface: " + name, ""});
    FakeDeviceReader devices;
    devices.set(FakeDeviceReader::one_peer(name, 5));
    // Every row fails with status 1 and prints "out", so the error text is what separates the rows
    // on one platform.
    runner.expect(" down ", {1, "out", c.error});
    if (c.throws) {
      // Written out instead of EXPECT_THROW so that the message can be compared too: it must be
      // the tool's text with nothing added.
      try {
        wg_quick_down(p.env, c.interface, c.conf);
        ADD_FAILURE() << "no exception";
      } catch (const ClientException& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    } else {
      TextPair result = wg_quick_down(p.env, c.interface, c.conf);
      EXPECT_EQ(result.first, "out");
      EXPECT_EQ(result.second, std::nullopt);
    }
    std::vector<std::string> commands = runner.commands();
    // Linux asked the interface itself whether it is up; macOS ran `wg show`.
    const size_t down_at = c.platform == "linux" ? 0 : 1;
    // State query if there was one, the down command, then the clean-up. A macOS row with two rm
    // commands gives 1 + 1 + 2 = 4, a Linux row 0 + 1 + 0 = 1. Being fatal, the check also guards
    // the indexing below.
    ASSERT_EQ(commands.size(), down_at + 1 + c.cleanup.size());
    EXPECT_THAT(commands[down_at], ::testing::HasSubstr(" down "));
    std::vector<std::string> rm(commands.begin() + down_at + 1, commands.end());
    EXPECT_EQ(rm, c.cleanup);
    // The whole list is compared in order, so the clean-up lines must come before the final
    // "wg-quick error" line, which appears only in rows that throw.
    EXPECT_EQ(p.log.at("info"), c.info);
  }
}

TEST(WireguardCommands, HandleQuickOutput) {
  LogCapture log;
  TextPair ok = handle_wg_quick_output("out", "", log.logger);
  EXPECT_EQ(ok.first, "out");
  EXPECT_EQ(ok.second, std::nullopt);
  TextPair warned = handle_wg_quick_output("out", "Warning: config world accessible", log.logger);
  EXPECT_EQ(warned.first, "out");
  EXPECT_EQ(warned.second, std::nullopt);
  // "error" is found in any letter case. The null logger shows that the function can be called
  // without one.
  EXPECT_THROW(handle_wg_quick_output("", "some eRRor here", nullptr), ClientException);
  // The first two calls had this logger and wrote nothing to it, not even for the warning text.
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(WireguardCommands, QuickEnvironment) {
  Platform linux_p("linux");
  EXPECT_EQ(build_quick_env(linux_p.env), "WG_PATH=/usr/bin/wg");
  Platform mac("darwin");
  EXPECT_EQ(build_quick_env(mac.env), "WG_PATH=" + kMacWg + " WG_QUICK_USERSPACE_IMPLEMENTATION=" + kMacImpl);
  // An invocation with blanks stays one assignment on the shell line.
  linux_p.env.set("WG_PATH", "ip netns exec ns1 wg");
  // Setting the implementation adds the second assignment on Linux as well, so it depends on the
  // setting and not on the platform. Each value is quoted by itself, with the variable name and
  // "=" outside the quotes.
  linux_p.env.set("WG_IMPL_BINARY", "/opt/my tools/wireguard-go");
  EXPECT_EQ(build_quick_env(linux_p.env),
            "WG_PATH='ip netns exec ns1 wg' WG_QUICK_USERSPACE_IMPLEMENTATION='/opt/my tools/wireguard-go'");
}

// A blank would split the path into two words and * is a glob character, so both paths need
// quotes. The plain path in the table above stays bare.
TEST(WireguardCommands, DownQuotesAPathThatIsNotAPlainWord) {
  Platform p("linux");
  RecordingRunner runner;
  wg_quick_down(p.env, std::nullopt, "/home/jo smith/.tarnwick/confs/wg/wg0.conf");
  wg_quick_down(p.env, std::nullopt, "/data/wg*.conf");
  EXPECT_THAT(runner.commands(),
              ElementsAre("WG_PATH=/usr/bin/wg /usr/bin/wg-quick down '/home/jo smith/.tarnwick/confs/wg/wg0.conf'",
                          "WG_PATH=/usr/bin/wg /usr/bin/wg-quick down '/data/wg*.conf'"));
}

// Names and paths end up in command lines, so quotes, separators, redirections, substitutions and
// line breaks must throw first. The accepted counterparts are in the last test.
TEST(WireguardCommands, BadInterfaceNamesAndPathsAreRefusedBeforeAnyCommand) {
  const std::vector<std::string> bad_names = {"",      " ",         "wg 0",   "wg0'",      "wg0\"", "wg0;reboot",
                                              "wg0\n", "wg0$(id)",  "wg0|x",  "wg0&",      "wg/0",  "wg0`id`"};
  const std::vector<std::string> bad_paths = {"/tmp/a'b.conf", "/tmp/a\"b.conf", "/tmp/$HOME.conf",
                                              "/tmp/`id`.conf", "/tmp/a;b.conf",  "/tmp/a&b.conf",
                                              "/tmp/a|b.conf",  "/tmp/a<b.conf",  "/tmp/a>b.conf",
                                              "/tmp/a\nb.conf", "/tmp/a\rb.conf"};
  for (const std::string platform : {"linux", "darwin", "windows"}) {
    Platform p(platform);
    RecordingRunner runner;
    // The interface is reported as up, so a bad name that got past the check would show up as a
    // recorded query.
    runner.always("show", kShowUp);
    for (const auto& name : bad_names) {
      SCOPED_TRACE(platform + " name [" + name + "]");
      EXPECT_THROW(wg_quick_up(p.env, name, kConf), ClientException);
      EXPECT_THROW(wg_quick_down(p.env, name, kConf), ClientException);
      EXPECT_THROW(wg_quick_up(p.env, name, std::nullopt), ClientException);
      EXPECT_THROW(is_interface_down(p.env, name), ClientException);
      EXPECT_THROW(is_interface_up(p.env, name), ClientException);
      EXPECT_THROW(get_interface_details(p.env, "wg", name), ClientException);
    }
    for (const auto& path : bad_paths) {
      SCOPED_TRACE(platform + " path [" + path + "]");
      EXPECT_THROW(wg_quick_up(p.env, "wg0", path), ClientException);
      EXPECT_THROW(wg_quick_up(p.env, std::nullopt, path), ClientException);
      EXPECT_THROW(wg_quick_down(p.env, "wg0", path), ClientException);
      EXPECT_THROW(wg_quick_down(p.env, std::nullopt, path), ClientException);
    }
    // With neither a name nor a path there is nothing to act on, and that is an error on all three
    // platforms.
    EXPECT_THROW(wg_quick_up(p.env, std::nullopt, std::nullopt), ClientException);
    EXPECT_THROW(wg_quick_down(p.env, std::nullopt, std::nullopt), ClientException);
    // Checked once per platform, after 12 names with 6 calls each, 11 paths with 4 each and the 2
    // calls above: 118 calls, not one command.
    EXPECT_THAT(runner.commands(), IsEmpty()) << platform;
  }
}

// wg-quick runs a configuration's hook lines as shell commands: root
// hands it no configuration of another user that sets them.
TEST(WireguardCommands, RootRefusesHooksInAnotherUsersConfiguration) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  struct Case {
    const char* what;
    std::string content;
    uid_t owner;
    bool refused;
  };
  // A hook counts when the whole key matches, in any letter case, with or without blanks around
  // it, and in any section: "  postup = id" and a PreDown under [Peer] are refused. Text after #
  // does not count, nor does a longer key such as MyPostUp. Owner and content matter together:
  // root's own file may set hooks, and another user's file without them is accepted.
  const Case cases[] = {
      {"PostDown of another user", "[Interface]\nPostDown = touch /tmp/x\n", 65534, true},
      {"PreUp of another user", "[Interface]\nPreUp=id\n", 65534, true},
      {"hook key in any letter case", "[Interface]\n  postup = id\n", 65534, true},
      {"PreDown after other keys", "[Interface]\nAddress = 10.0.0.2/32\n\n[Peer]\nPreDown = id\n", 65534, true},
      {"commented hook", "[Interface]\n#PostUp = id\nAddress = 10.0.0.2/32 # PostDown = id\n", 65534, false},
      {"another user, no hooks", "[Interface]\nAddress = 10.0.0.2/32\n", 65534, false},
      {"root's own file with hooks", "[Interface]\nPostDown = touch /tmp/x\n", 0, false},
      {"a key merely containing the name", "[Interface]\n#PostUpNote = x\nMyPostUp = x\n", 65534, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Platform p("linux");
    RecordingRunner runner;
    FakeDeviceReader devices;
    // The interface is up, so "up" has nothing to run, yet a refused file must make it throw all
    // the same: the owner check has to come before the state check.
    devices.set(FakeDeviceReader::one_peer("wg0", 5));
    const std::string conf = p.dir.write("wg0.conf", c.content, 0600);
    // Changing the owner to another user takes root, hence the skip at the top of the test.
    ASSERT_EQ(chown(conf.c_str(), c.owner, 0), 0);
    for (bool up : {true, false}) {
      auto call = [&] { up ? wg_quick_up(p.env, "wg0", conf) : wg_quick_down(p.env, "wg0", conf); };
      if (c.refused) {
        try {
          call();
          ADD_FAILURE() << "handed over";
        } catch (const ClientException& e) {
          EXPECT_THAT(std::string(e.what()), ::testing::HasSubstr("Refusing to hand " + conf + " to wg-quick as root"));
        }
      } else {
        EXPECT_NO_THROW(call());
      }
    }
    // Collected over both calls. In an accepted row it is the "down" call that runs wg-quick,
    // since "up" finds the interface already there; in a refused row neither call may.
    bool quick_ran = false;
    for (const auto& command : runner.commands()) quick_ran |= command.find("wg-quick") != std::string::npos;
    EXPECT_EQ(quick_ran, !c.refused);
  }
  // Windows has no such owner rule.
  Platform windows("windows");
  RecordingRunner runner;
  const std::string conf = windows.dir.write("wg0.conf", "PostUp = id\n", 0600);
  ASSERT_EQ(chown(conf.c_str(), 65534, 0), 0);
  EXPECT_NO_THROW(wg_quick_up(windows.env, "wg0", conf));
}

// The counterpart of the refusals above. Names may hold _ = + . and - besides letters and digits.
// Paths may hold blanks, backslashes, a drive colon, parentheses, # and ~, so passing this check
// does not make a path a plain shell word; quoting is still needed.
TEST(WireguardCommands, AcceptedNamesAndPaths) {
  for (const std::string name : {"wg0", "utun12", "a_b=c+d.e-F9"}) {
    EXPECT_NO_THROW(validate_interface_name(name)) << name;
  }
  for (const std::string path : {"/data/confs/wg/wg0.conf", "C:\\Users\\Jo Smith\\wg0.conf", "/tmp/(x) #1 ~.conf"}) {
    EXPECT_NO_THROW(validate_conf_path(path)) << path;
  }
}

}  // namespace
}  // namespace kestrel::wireguard
