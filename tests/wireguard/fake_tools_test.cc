// Failure paths through the real command runner, with small stand-in tools
// written as shell scripts at test time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/exception.h"
#include "support/fake_reads.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "wireguard/wireguard.h"

namespace kestrel::wireguard {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using kestrel::testing::FakeSleeper;
using kestrel::testing::LogCapture;
using kestrel::testing::read_file;
using kestrel::testing::TempDir;

// Scripts print this inside single quotes, since the shell would otherwise take each | as a pipe.
// It must therefore not contain a single quote itself.
const char* kUsage = "Usage: wg-quick [ up | down | save | strip ] [ CONFIG_FILE | INTERFACE ]";

// Settings, log and a folder for scripts in one place. The order of the members matters: env is
// built from the path of dir, so dir has to be declared before it.
struct FakeTools {
  TempDir dir;
  config::EnvConfig env;
  LogCapture log;

  explicit FakeTools(const std::string& platform = "linux")
      : env(config::Overrides{{"PLATFORM", platform}, {"DATA_DIR", dir.path()}}) {
    // Done in the body because log is constructed after env.
    env.logger = log.logger;
  }

  // Writes a shell script below bin and gives back its path. A mode without execute bits makes a
  // tool that is there but cannot be started.
  std::string script(const std::string& name, const std::string& body, int mode = 0755) {
    return dir.write("bin/" + name, "#!/bin/sh\n" + body + "\n", mode);
  }
  void use(const std::string& wg, const std::string& wg_quick) {
    env.set("WG_PATH", wg);
    env.set("WG_QUICK_PATH", wg_quick);
  }
};

TEST(WireguardFakeTools, SelfTestAnswers) {
  struct Case {
    std::string label;
    std::string body;
    bool passes;
    std::string stderr_reported;
  };
  const std::string usage = kUsage;
  // A working wg-quick is known by its complaint when run without a proper command: the usage
  // text, on standard error, with status 1. Each of the next two rows changes one of these
  // conditions, and the last one prints a different message.
  const std::vector<Case> cases = {
      {"usage on standard error, status 1", "echo '" + usage + "' >&2; exit 1", true, ""},
      {"usage but status 0", "echo '" + usage + "' >&2; exit 0", false, ""},
      {"usage on standard output", "echo '" + usage + "'; exit 1", false, ""},
      {"another complaint", "echo 'wg-quick: must be run as root' >&2; exit 1", false,
       "wg-quick: must be run as root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeTools t;
    std::string path = t.script("wg-quick", c.body);
    std::optional<std::string> error = wg_quick_test(t.env, path);
    if (c.passes) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      // The message is compared whole, so the reported standard error is fixed too, including
      // where it is empty.
      EXPECT_EQ(error, "wg-quick call failed. Path=" + path + ". Stderr=" + c.stderr_reported);
    }
  }
}

TEST(WireguardFakeTools, MissingAndUnrunnableTools) {
  FakeTools t;
  // Nothing is ever created at this path, while the next tool exists and would print a good
  // version but lacks the execute bits. Both must give the same error for wg.
  const std::string missing = t.dir.file("nowhere/wg");
  const std::string not_executable = t.script("wg", "echo wireguard-tools v1.0.1", 0644);
  for (const std::string& path : {missing, not_executable}) {
    SCOPED_TRACE(path);
    TextPair version = get_version(t.env, path);
    EXPECT_EQ(version.first, std::nullopt);
    EXPECT_EQ(version.second, "Invalid wireguard path: " + path);
    std::optional<std::string> quick = wg_quick_test(t.env, path);
    ASSERT_TRUE(quick);
    EXPECT_THAT(*quick, StartsWith("wg-quick call failed. Path=" + path + ". Stderr="));
    EXPECT_THAT(*quick, HasSubstr(path));
  }
  t.use(missing, missing);
  // Does not stop at the first failure: the errors are collected by tool name, and both are looked
  // up below.
  VerifyResult r = verify_wg(t.env);
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.version, std::nullopt);
  EXPECT_EQ(r.errors.at("wg"), "Invalid wireguard path: " + missing);
  // Started as a program (no shell): the system's reason.
  EXPECT_THAT(r.errors.at("wg-quick"), HasSubstr("No such file or directory"));
}

TEST(WireguardFakeTools, WorkingInstallation) {
  FakeTools t;
  t.use(t.script("wg", "echo 'wireguard-tools v1.0.20210914 - fake'"),
        t.script("wg-quick", std::string("echo '") + kUsage + "' >&2; exit 1"));
  VerifyResult r = verify_wg(t.env);
  EXPECT_TRUE(r.valid);
  // The leading v and everything after the number are cut from the tool's line.
  EXPECT_EQ(r.version, "1.0.20210914");
  EXPECT_TRUE(r.errors.empty());
}

// The tool's refusal (macOS runs `wg show`), and the same refusal of the
// interface read in-process (Linux).
TEST(WireguardFakeTools, PermissionDenied) {
  for (const std::string platform : {"darwin", "linux"}) {
    SCOPED_TRACE(platform);
    FakeTools t(platform);
    t.use(t.script("wg", "echo \"Unable to access interface: Permission denied\" >&2; exit 1"), "wg-quick");
    testing::FakeDeviceReader devices;
    // One failure for is_interface_down and three for the first try and two retries of
    // get_interface_details. On darwin none of them is used, as the script above answers there.
    for (int i = 0; i < 4; ++i) devices.fail_next("Unable to access interface: Permission denied");
    FakeSleeper sleeper;
    // An interface that may not be read counts as down, and the log line is what tells this apart
    // from one that is really down.
    EXPECT_TRUE(is_interface_down(t.env, "wg7"));
    EXPECT_THAT(t.log.at("error"), ElementsAre("Invalid permissions for wireguard show interface. Please run as admin."));
    auto [details, error] = get_interface_details(t.env, t.env.get_text("WG_PATH"), "wg7", 2, 0.8);
    EXPECT_FALSE(details);
    EXPECT_EQ(error,
              "Interface exists but invalid permissions. Please run as admin for full details [interface=wg7] [wg=" +
                  t.env.get_text("WG_PATH") + "]");
    // Two retries mean two waits of 0.8 seconds, recorded by the fake sleeper.
    EXPECT_EQ(sleeper.sleeps, (std::vector<double>{0.8, 0.8}));
    EXPECT_EQ(devices.reads.size(), platform == "linux" ? 4u : 0u);
  }
}

TEST(WireguardFakeTools, ArgumentsAndEnvironmentReachTheTool) {
  FakeTools t;
  const std::string record = t.dir.file("record");
  // Records each run's arguments (one a line) and the two variables.
  std::string quick = t.script("wg-quick",
                               "{ printf '%s\\n' \"$#\" \"$@\"; printf 'WG_PATH=%s\\nIMPL=%s\\n' \"$WG_PATH\" "
                               "\"$WG_QUICK_USERSPACE_IMPLEMENTATION\"; } >> '" +
                                   record + "'");
  // WG_PATH may be a command of several words. It has to reach wg-quick's environment as one
  // unchanged string.
  t.use("ip netns exec some-ns wg", quick);
  t.env.set("WG_IMPL_BINARY", "/opt/my tools/wireguard-go");
  // The blank and the * would be split or expanded if a shell saw the path unquoted. The script
  // also writes its argument count, which would then be 3 instead of 2.
  const std::string conf = t.dir.file("my confs/wg*0.conf");

  TextPair up = wg_quick_up(t.env, std::nullopt, conf);
  EXPECT_EQ(up.second, std::nullopt);
  TextPair down = wg_quick_down(t.env, std::nullopt, conf);
  EXPECT_EQ(down, (TextPair{"", std::nullopt}));
  // The script appends, so the file holds the up call followed by the down call, each with its
  // arguments and both variables.
  EXPECT_EQ(read_file(record), "2\nup\n" + conf +
                                   "\nWG_PATH=ip netns exec some-ns wg\nIMPL=/opt/my tools/wireguard-go\n"
                                   "2\ndown\n" +
                                   conf + "\nWG_PATH=ip netns exec some-ns wg\nIMPL=/opt/my tools/wireguard-go\n");
}

TEST(WireguardFakeTools, DownErrorThrows) {
  FakeTools t;
  t.use("wg", t.script("wg-quick", "echo 'Error: boom' >&2; exit 1"));
  try {
    wg_quick_down(t.env, std::nullopt, "/tmp/wg0.conf");
    ADD_FAILURE() << "no exception";
  } catch (const ClientException& e) {
    // An exact match: the newline that echo adds must not be part of the message.
    EXPECT_STREQ(e.what(), "Error: boom");
  }
  // The failure is logged as well as thrown, and at info level rather than error.
  EXPECT_THAT(t.log.at("info"), ElementsAre("wg-quick error: Error: boom"));
}

}  // namespace
}  // namespace kestrel::wireguard
