/*
 * Tests how an address reaches the user's browser. It must have a plain http or https form, and is
 * then handed to the platform's opener as one element of an argument list; under sudo on Linux,
 * runuser starts the opener as the user named by SUDO_UID. The fixture clears the session
 * variables, so the machine running the tests does not affect the result. A RecordingRunner
 * catches the commands, except in the last two tests, which run a real script named xdg-open found
 * through PATH.
 */
#include "os_utils/browser.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace kestrel::os_utils {
namespace {

using testing::RecordingRunner;
using testing::ScopedEnv;
using testing::TempDir;

// Contains "?" and "&", which a shell would act on if the address were ever part of its script.
const std::string kAddress = "https://login.example.test:8000/api/wg-connection/100_64_0_2?state=0f&x=1";
// The address comes in as $1 and is no part of the script text. The redirects keep a browser from
// holding on to the caller's streams, and exec makes the exit status that of xdg-open.
const std::string kXdgScript = "exec xdg-open \"$1\" </dev/null >/dev/null 2>&1";

// Records the addresses it is given and returns a fixed result without starting anything.
class ScriptedOpener : public BrowserOpener {
 public:
  explicit ScriptedOpener(bool result) : result_(result) {}
  bool open(const config::EnvConfig&, const std::string& address) override {
    addresses.push_back(address);
    return result_;
  }
  std::vector<std::string> addresses;

 private:
  bool result_;
};

// No sudo and no desktop session unless a test sets them.
class BrowserTest : public ::testing::Test {
 protected:
  config::EnvConfig env_for(const std::string& platform) {
    return config::EnvConfig({{"PLATFORM", platform}, {"DATA_DIR", dir.path()}});
  }
  TempDir dir;
  ScopedEnv session{"SUDO_UID", std::nullopt};
  // Runs before each test body and adds the two display variables to the scope that already unsets
  // SUDO_UID. A test that needs values sets them in a scope of its own.
  BrowserTest() {
    session.set("DISPLAY", std::nullopt);
    session.set("WAYLAND_DISPLAY", std::nullopt);
  }
};

TEST_F(BrowserTest, ScriptedOpenerStandsInForTheSystemOne) {
  auto env = env_for("linux");
  // Kept to show after the block that the very same opener is back in place.
  BrowserOpener* system = &browser_opener();
  {
    ScriptedOpener scripted(false);
    // Takes a pointer, so the scripted opener is declared first and outlives the scope.
    ScopedBrowserOpener scope(&scripted);
    RecordingRunner runner;
    EXPECT_FALSE(browser_opener().open(env, kAddress));
    EXPECT_EQ(scripted.addresses, std::vector<std::string>{kAddress});
    EXPECT_TRUE(runner.commands().empty());
  }
  EXPECT_EQ(&browser_opener(), system);
}

TEST(BrowserAddress, OnlyPlainHttpAddresses) {
  const std::pair<std::string, bool> cases[] = {
      {kAddress, true},
      {"http://192.0.2.1:8000/x", true},
      {"https://[fd00::1]:8000/api/wg-connection/a?state=b", true},
      {"https://h/a%20b;c=d&e|f", false},
      {"https://h/a b", false},
      {"https://h/a\"b", false},
      {"https://h/a\nb", false},
      {"https://h/a\\b", false},
      {"https://h/a`id`", false},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"--help", false},
      {"HTTPS://h/", false},
      {"", false},
  };
  for (const auto& [address, ok] : cases) EXPECT_EQ(is_browser_address(address), ok) << address;
}

struct OpenerCase {
  std::string platform;
  std::vector<std::string> args;
  bool no_window;
};

// On Linux the second "sh" fills $0 of the script, which puts the address in $1.
TEST_F(BrowserTest, SystemOpenerCommandsPerPlatform) {
  const OpenerCase cases[] = {
      {"linux", {"sh", "-c", kXdgScript, "sh", kAddress}, false},
      {"darwin", {"open", kAddress}, false},
      {"windows", {"rundll32", "url.dll,FileProtocolHandler", kAddress}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    auto env = env_for(c.platform);
    // The command's exit status decides the result: 0 gives true and 1 gives false, with the same
    // arguments both times.
    for (int status : {0, 1}) {
      RecordingRunner runner;
      runner.set_default({status, "", status ? "no browser" : ""});
      SystemBrowserOpener opener;
      EXPECT_EQ(opener.open(env, kAddress), status == 0);
      auto invocations = runner.invocations();
      ASSERT_EQ(invocations.size(), 1u);
      // One argument list, no shell around it: "&" in the address stays text.
      EXPECT_TRUE(invocations[0].command.is_list);
      EXPECT_FALSE(invocations[0].shell);
      EXPECT_EQ(invocations[0].command.args, c.args);
      EXPECT_EQ(invocations[0].no_window, c.no_window);
    }
  }
}

// The quote and blanks fail the address check, and that has to happen before any command is built,
// on all three platforms.
TEST_F(BrowserTest, RefusedAddressRunsNothing) {
  for (const char* platform : {"linux", "darwin", "windows"}) {
    auto env = env_for(platform);
    RecordingRunner runner;
    SystemBrowserOpener opener;
    EXPECT_FALSE(opener.open(env, "https://h/\" & calc")) << platform;
    EXPECT_TRUE(runner.commands().empty()) << platform;
  }
}

struct SudoCase {
  std::string name;
  std::optional<std::string> sudo_uid;
  std::optional<std::string> display;
  std::optional<std::string> wayland;
  std::string platform;
  // Expected arguments before the address opener; empty: the plain opener;
  // nullopt: nothing is run.
  std::optional<std::vector<std::string>> prefix;
};

// A desktop session is required only when the opener has to switch to another user: "no sudo" and
// "root ran sudo" open without one. An X11 or a Wayland variable will do, but an empty one counts
// as unset. A SUDO_UID that is no number or has no account runs nothing, and it does not fall back
// to opening as root.
TEST_F(BrowserTest, UnderSudoOpensAsTheInvokingUser) {
  if (!env_for("linux").is_admin()) GTEST_SKIP() << "the sudo path applies only to an administrator";
  passwd* nobody = getpwuid(65534);
  if (!nobody) GTEST_SKIP() << "no user with id 65534";
  const std::string user = nobody->pw_name;
  using Prefix = std::vector<std::string>;
  const SudoCase cases[] = {
      {"X11 session", "65534", ":0", std::nullopt, "linux", Prefix{"runuser", "-u", user, "--"}},
      {"Wayland session", "65534", std::nullopt, "wayland-0", "linux", Prefix{"runuser", "-u", user, "--"}},
      {"no desktop session", "65534", std::nullopt, std::nullopt, "linux", std::nullopt},
      {"empty session variables", "65534", "", "", "linux", std::nullopt},
      {"unknown user", "3999999999", ":0", std::nullopt, "linux", std::nullopt},
      {"user id that is no number", "65534; reboot", ":0", std::nullopt, "linux", std::nullopt},
      {"root ran sudo", "0", std::nullopt, std::nullopt, "linux", Prefix{}},
      {"no sudo", std::nullopt, std::nullopt, std::nullopt, "linux", Prefix{}},
      {"macOS opens as it is", "65534", std::nullopt, std::nullopt, "darwin", Prefix{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lies inside the fixture's scope; a nullopt in the case unsets the variable and does not
    // leave an old value standing.
    ScopedEnv vars;
    vars.set("SUDO_UID", c.sudo_uid);
    vars.set("DISPLAY", c.display);
    vars.set("WAYLAND_DISPLAY", c.wayland);
    auto env = env_for(c.platform);
    RecordingRunner runner;
    SystemBrowserOpener opener;
    bool opened = opener.open(env, kAddress);
    auto invocations = runner.invocations();
    // No prefix at all means that nothing may run, which differs from an empty prefix, where the
    // plain opener runs.
    if (!c.prefix) {
      EXPECT_FALSE(opened);
      EXPECT_TRUE(invocations.empty());
      continue;
    }
    EXPECT_TRUE(opened);
    ASSERT_EQ(invocations.size(), 1u);
    std::vector<std::string> expected = *c.prefix;
    // The prefix goes in front of the usual sh command on Linux. The macOS case has an empty
    // prefix and a different opener, so its list is replaced as a whole.
    if (c.platform == "linux") {
      for (const auto& arg : {std::string("sh"), std::string("-c"), kXdgScript, std::string("sh"), kAddress})
        expected.push_back(arg);
    } else {
      expected = {"open", kAddress};
    }
    EXPECT_EQ(invocations[0].command.args, expected);
    EXPECT_FALSE(invocations[0].shell);
  }
}

// The real opener with an xdg-open of our own on the search path: it records
// the address and leaves a "browser" behind that still holds the standard
// streams it was given, until the test releases it (or its folder goes).
TEST_F(BrowserTest, RealOpenerReturnsWhileTheBrowserRuns) {
  const std::string record = dir.file("opened");
  const std::string release = dir.file("release");
  const std::string done = dir.file("browser-done");
  // The script writes the address and exits at once, while its background loop goes on as the
  // browser. That loop ends on the release file, on the loss of the record, or after 200 rounds of
  // 0.1 s, about 20 seconds, so a failed test leaves no process behind for good.
  dir.write("bin/xdg-open",
            "#!/bin/sh\n"
            "printf '%s' \"$1\" > '" + record + "'\n"
            "( i=0; while [ -e '" + record + "' ] && [ ! -e '" + release + "' ] && [ $i -lt 200 ]; do "
            "sleep 0.1; i=$((i+1)); done; touch '" + done + "' ) &\n"
            "exit 0\n",
            0755);
  const char* path = std::getenv("PATH");
  // Our folder comes first, so this xdg-open is found before an installed one, while sh and sleep
  // still come from the rest of the path.
  ScopedEnv search_path("PATH", dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin"));
  auto env = env_for("linux");

  SystemBrowserOpener opener;
  EXPECT_TRUE(opener.open(env, kAddress));
  // The script prints without a newline, so the text must match exactly, "&" included.
  EXPECT_EQ(testing::read_file(record), kAddress);
  // The opener came back while the browser still runs.
  EXPECT_FALSE(std::ifstream(done).good());
  // Creates the file the loop waits for; it notices at its next round.
  std::ofstream(release).put('x');
}

// Status 3 has to come back through the sh wrapper for the opener to return false.
TEST_F(BrowserTest, RealOpenerReportsAFailingOpener) {
  dir.write("bin/xdg-open", "#!/bin/sh\nexit 3\n", 0755);
  const char* path = std::getenv("PATH");
  ScopedEnv search_path("PATH", dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin"));
  auto env = env_for("linux");
  SystemBrowserOpener opener;
  EXPECT_FALSE(opener.open(env, kAddress));
}

}  // namespace
}  // namespace kestrel::os_utils
