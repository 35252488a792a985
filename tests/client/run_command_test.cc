/*
 * Runs commands through run_command and run_command_windows and compares output, error text, log
 * and exception with what is expected, then uses a recording runner to check how commands are
 * started. The two differ in what counts as a failure: for the first only a non-zero status, for
 * the second also text on standard error. The failure text goes to the logger or, with the raise
 * flag, into a ClientException.
 */
#include "client/run_command.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "config/env_config.h"
#include "files/exception.h"
#include "files/text.h"
#include "support/recording_runner.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestrel::client {
namespace {

// Settings of a given platform (the runners take it from there).
class Settings {
 public:
  explicit Settings(const std::string& platform = "linux")
      : env_({{"PLATFORM", platform}, {"DATA_DIR", dir_.path()}}) {}
  const config::EnvConfig& operator*() const { return env_; }

 private:
  // Must stay above env_, whose initialiser reads dir_.path(): members are built in this order and
  // destroyed in reverse, so the folder also outlives the settings.
  testing::TempDir dir_;
  config::EnvConfig env_;
};

using os_utils::Command;
using testing::RecordingRunner;

TEST(RuntimeRunner, FailsOnNonZeroStatusOnly) {
  // The error is nullopt after a success but a text after a failure, empty when nothing was
  // written. Both streams come back trimmed: ' bad ' becomes bad, and the output of cat loses its
  // final line break. A program that cannot be started counts as status 127.
  struct Case {
    Command command;
    std::optional<std::string> input;
    std::string out;
    std::optional<std::string> err;
    std::string logged;  // failure text, "" when not a failure
  } cases[] = {
      {"printf out; printf warn >&2", std::nullopt, "out", std::nullopt, ""},  // stderr of a success is dropped
      {"exit 3", std::nullopt, "", "", "Command failed (code=3). command=exit 3: "},
      {"printf x; echo ' bad ' >&2; exit 2", std::nullopt, "x", "bad",
       "Command failed (code=2). command=printf x; echo ' bad ' >&2; exit 2: bad"},
      {Command({"sh", "-c", "echo oops >&2; exit 4"}), std::nullopt, "", "oops",
       "Command failed (code=4). command=['sh', '-c', 'echo oops >&2; exit 4']: oops"},
      // An argument list runs without a shell: nothing is expanded.
      {Command({"printf", "%s", "$HOME;`id`"}), std::nullopt, "$HOME;`id`", std::nullopt, ""},
      {Command({"cat"}), "caf\xc3\xa9\n", "caf\xc3\xa9", std::nullopt, ""},
      {"read line; printf '<%s>' \"$line\"", "from input\n", "<from input>", std::nullopt, ""},
      {Command({"kestrel-no-such-program-4711"}), std::nullopt, "",
       "[Errno 2] No such file or directory: 'kestrel-no-such-program-4711'",
       "Command failed (code=127). command=['kestrel-no-such-program-4711']: [Errno 2] No such file or directory: "
       "'kestrel-no-such-program-4711'"},
  };
  Settings env;
  for (const auto& c : cases) {
    // The pattern %v logs the bare message, so the whole log can be compared, and a success must
    // leave it empty.
    testing::LogCapture log("%v");
    auto [out, err] = run_command(*env, c.command, log.logger, false, c.input);
    EXPECT_EQ(out, c.out) << c.command.display();
    EXPECT_EQ(err, c.err) << c.command.display();
    EXPECT_EQ(log.out.str(), c.logged.empty() ? "" : c.logged + "\n") << c.command.display();
  }
}

TEST(RuntimeRunner, LargeInput) {
  Settings env;
  // This makes 3145728 bytes, far more than a pipe usually holds, so the input has to be fed while
  // the child reads. The count from wc -c shows whether bytes were lost.
  std::string input(3 * 1024 * 1024, 'k');
  auto [out, err] = run_command(*env, Command({"wc", "-c"}), nullptr, false, input);
  EXPECT_EQ(out, std::to_string(input.size()));
  EXPECT_EQ(err, std::nullopt);
}

TEST(RuntimeRunner, RaiseFlagThrowsTheFailureText) {
  Settings env;
  try {
    run_command(*env, "echo gone >&2; exit 7", nullptr, true);
    ADD_FAILURE();
  } catch (const ClientException& e) {
    EXPECT_STREQ(e.what(), "Command failed (code=7). command=echo gone >&2; exit 7: gone");
  }
  // Text on standard error with status 0 does not throw here, unlike in run_command_windows.
  EXPECT_NO_THROW(run_command(*env, "echo chatter >&2", nullptr, true));
}

TEST(RuntimeRunner, OnlyTextsThatNeedTheShellGoThroughIt) {
  for (const std::string platform : {"linux", "darwin", "windows"}) {
    Settings env(platform);
    RecordingRunner runner;
    run_command(*env, "ip route show");
    run_command(*env, Command({"ip", "route", "show"}), nullptr, false, "input");
    // The pipe sign needs a shell, so this one goes through it on all three platforms.
    run_command(*env, "ip route show | head -n1");
    auto inv = runner.invocations();
    // Stops the test on a wrong count, as the indexes below could run past the end.
    ASSERT_EQ(inv.size(), 3u);
    // A plain line is started as its words on POSIX, the text recorded as
    // it was given; Windows keeps its command line.
    EXPECT_EQ(inv[0].shell, platform == "windows") << platform;
    EXPECT_EQ(testing::command_text(inv[0].command), "ip route show");
    EXPECT_FALSE(inv[0].input.has_value());
    EXPECT_FALSE(inv[1].shell);
    EXPECT_EQ(inv[1].input, "input");
    EXPECT_TRUE(inv[2].shell);
    // The no-window flag and the Windows command line follow the settings'
    // platform, not the host's.
    EXPECT_EQ(inv[0].no_window, platform == "windows") << platform;
    EXPECT_EQ(inv[1].no_window, platform == "windows") << platform;
    EXPECT_EQ(inv[1].windows, platform == "windows") << platform;
  }
}

TEST(WindowsRuntimeRunner, StandardErrorAloneIsAFailure) {
  // The error is a plain string here: a quiet success gives an empty text, not nullopt. The row
  // that prints both out and warn ends with status 0 and is still logged as a failure, with
  // code=0.
  struct Case {
    Command command;
    std::string out;
    std::string err;
    std::string logged;
  } cases[] = {
      {"printf done", "done", "", ""},
      {"printf out; printf warn >&2", "out", "warn", "Command failed (code=0). command=printf out; printf warn >&2: warn"},
      {"exit 3", "", "", "Command failed (code=3). command=exit 3: "},
      {Command({"sh", "-c", "echo e >&2; exit 1"}), "", "e", "Command failed (code=1). command=['sh', '-c', 'echo e >&2; exit 1']: e"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log("%v");
    auto [out, err] = run_command_windows(c.command, log.logger);
    EXPECT_EQ(out, c.out) << c.command.display();
    EXPECT_EQ(err, c.err) << c.command.display();
    EXPECT_EQ(log.out.str(), c.logged.empty() ? "" : c.logged + "\n") << c.command.display();
  }
  try {
    run_command_windows("printf warn >&2", nullptr, true);
    ADD_FAILURE();
  } catch (const ClientException& e) {
    EXPECT_STREQ(e.what(), "Command failed (code=0). command=printf warn >&2: warn");
  }
}

TEST(WindowsRuntimeRunner, NeverThroughAShellAndNoWindow) {
  RecordingRunner runner;
  run_command_windows("route print");
  run_command_windows(Command({"netsh", "interface", "show"}));
  run_command_windows(Command({"powershell", "Get-NetRoute -DestinationPrefix '10.0.0.0/8'"}));
  for (const auto& inv : runner.invocations()) {
    EXPECT_FALSE(inv.shell);
    EXPECT_TRUE(inv.no_window);
    EXPECT_TRUE(inv.windows);
    EXPECT_FALSE(inv.input.has_value());
  }
  // The loop above also passes on an empty list, so the count is checked as well, before index 2
  // is used.
  ASSERT_EQ(runner.invocations().size(), 3u);
  // Only the argument with blanks gets double quotes; the single quotes inside it stay as they
  // are.
  EXPECT_EQ(os_utils::command_line(runner.invocations()[2]),
            "powershell \"Get-NetRoute -DestinationPrefix '10.0.0.0/8'\"");
}

}  // namespace
}  // namespace kestrel::client
