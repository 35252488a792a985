/*
 * Follows a command from its text or argument list to the started process, and from the exit
 * status and standard error to a logged or thrown failure. Tests with real children check the
 * pipes, descriptors and signals of ProcessRunner. Others hold a RecordingRunner, which takes the
 * calls in place of real processes while it lives and keeps the flags they were made with. The
 * three failing runners differ in their rule: one needs a non-zero status together with error
 * text, one goes by the status alone, and one fails on either. Tables pin the quoting and
 * word-splitting rules that decide how a command line is joined and whether a shell is needed.
 */
#include "os_utils/run_command.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <vector>

#include "config/env_config.h"
#include "files/exception.h"
#include "files/text.h"
#include "os_utils/command.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"

namespace kestrel::os_utils {
namespace {

using testing::command_text;
using testing::RecordingRunner;
using testing::TempDir;

TEST(RunFailingOnStatusWithStderr, ReportsStandardErrorOnlyForFailures) {
  // Failure takes both a non-zero status and error text. Output is trimmed at both ends, error
  // text of a success comes back empty, and a list reaches the program as it is, so $(id) in an
  // argument stays literal. In the last row the octal escapes 303 and 251 are the bytes C3 and A9,
  // which must come through unaltered.
  struct Case {
    Command command;
    std::string out;
    std::string err;
    std::string logged;  // failure text, "" when not a failure
  } cases[] = {
      {"printf 'out\\n'; printf 'progress' >&2", "out", "", ""},
      {"printf '  padded \\n\\n'", "padded", "", ""},
      {"printf partial; exit 3", "partial", "", ""},  // non-zero but silent: not a failure
      {"false", "", "", ""},
      {"printf x; printf ' bad \\n' >&2; exit 2", "x", "bad", "Command stderr. command=printf x; printf ' bad \\n' >&2; exit 2: bad"},
      {Command({"sh", "-c", "echo oops >&2; exit 4"}), "", "oops", "Command stderr. command=['sh', '-c', 'echo oops >&2; exit 4']: oops"},
      {Command({"printf", "%s|", "a b", "it's", "$(id)"}), "a b|it's|$(id)|", "", ""},
      {"printf 'caf\\303\\251'", "caf\xc3\xa9", "", ""},
  };
  for (const auto& c : cases) {
    // The pattern keeps just the message itself, so the log can be compared as a whole, and a row
    // without a failure must leave it empty.
    testing::LogCapture log("%v");
    auto [out, err] = run_failing_on_status_with_stderr(c.command, log.logger);
    EXPECT_EQ(out, c.out) << c.command.display();
    EXPECT_EQ(err, c.err) << c.command.display();
    EXPECT_EQ(log.out.str(), c.logged.empty() ? "" : c.logged + "\n") << c.command.display();
  }
}

TEST(RunFailingOnStatusWithStderr, RaiseFlagThrowsTheFailureText) {
  try {
    // The third argument asks for an exception, which carries the same text that would be logged;
    // the logger may be null.
    run_failing_on_status_with_stderr(Command({"sh", "-c", "echo broken >&2; exit 1"}), nullptr, true);
    ADD_FAILURE();
  } catch (const ClientException& e) {
    EXPECT_STREQ(e.what(), "Command stderr. command=['sh', '-c', 'echo broken >&2; exit 1']: broken");
  }
  // Not failures by the general runner's rule: nothing thrown.
  EXPECT_NO_THROW(run_failing_on_status_with_stderr("exit 5", nullptr, true));
  // Error text with status 0 is chatter and not a failure, so even with the flag set nothing is
  // thrown.
  EXPECT_NO_THROW(run_failing_on_status_with_stderr("echo chatter >&2", nullptr, true));
}

TEST(RunFailingOnStatusWithStderr, MissingProgramSurfacesAsTheStartsError) {
  // A plain command line starts the program itself; one that needs the
  // shell reports the shell's words.
  auto [out, err] = run_failing_on_status_with_stderr("kestrel-no-such-program-4711 --help");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "[Errno 2] No such file or directory: 'kestrel-no-such-program-4711'");
  // The semicolon makes the line need a shell. The wording then is the shell's and differs between
  // shells, so the test looks for its common part.
  auto [shell_out, shell_err] = run_failing_on_status_with_stderr("kestrel-no-such-program-4711 --help; exit 3");
  EXPECT_TRUE(text::contains(shell_err, "not found")) << shell_err;
}

TEST(RunFailingOnStatusWithStderr, OnlyWhatNeedsTheShellGoesThroughItAndNoWindowOnlyWhenAsked) {
  RecordingRunner runner;
  run_failing_on_status_with_stderr("wg show");
  run_failing_on_status_with_stderr(Command({"wg", "show"}), nullptr, false, true);
  run_failing_on_status_with_stderr("wg show | head -n1");
  auto inv = runner.invocations();
  ASSERT_EQ(inv.size(), 3u);
  EXPECT_FALSE(inv[0].shell);
  // Although the line was started as separate words, the record keeps the text as it was given.
  EXPECT_EQ(command_text(inv[0].command), "wg show");
  EXPECT_FALSE(inv[0].no_window);
  EXPECT_FALSE(inv[0].input.has_value());
  EXPECT_FALSE(inv[1].shell);
  EXPECT_TRUE(inv[1].no_window);
  EXPECT_FALSE(inv[1].input.has_value());
  // The pipe cannot be expressed as words for one program, so this line goes through the shell.
  EXPECT_TRUE(inv[2].shell);
}

// What a shell would run as nothing but words is started without one; the
// words are the shell's.
TEST(PlainCommandLine, WordsAsTheShellMakesThem) {
  // A row without args expects plain_command_line to give nothing, which tells the caller to use a
  // shell.
  struct Case {
    std::string line;
    std::optional<std::vector<std::string>> args;  // nullopt: needs a shell
    std::vector<std::string> assignments = {};
  };
  using Words = std::vector<std::string>;
  // Quoted and unquoted pieces that touch form one word, so a'b c'd becomes ab cd, and a bare ''
  // is an empty word. An assignment counts before the program name only: x=1 after tool is an
  // argument, and a quoted 'A=1' is an ordinary word. Lines with no program, or with builtins such
  // as exit and cd, need a shell although they hold no special character.
  const std::vector<Case> cases = {
      {"ip  route add 0.0.0.0/1 dev wg0 ", Words{"ip", "route", "add", "0.0.0.0/1", "dev", "wg0"}},
      {"ip -6 route add ::/0 dev wg0 metric 50", Words{"ip", "-6", "route", "add", "::/0", "dev", "wg0", "metric", "50"}},
      {"wg set wg0 peer AgIC+/= allowed-ips '0.0.0.0/1, 128.0.0.0/1, 10.0.0.0/24'",
       Words{"wg", "set", "wg0", "peer", "AgIC+/=", "allowed-ips", "0.0.0.0/1, 128.0.0.0/1, 10.0.0.0/24"}},
      {"wg set wg0 allowed-ips \"10.0.0.0/8, 10.1.0.0/16\"", Words{"wg", "set", "wg0", "allowed-ips", "10.0.0.0/8, 10.1.0.0/16"}},
      {"WG_PATH=/usr/bin/wg wg-quick up '/etc/my wg/wg0.conf'", Words{"wg-quick", "up", "/etc/my wg/wg0.conf"},
       {"WG_PATH=/usr/bin/wg"}},
      {"a'b c'd ''", Words{"ab cd", ""}},
      {"tool x=1", Words{"tool", "x=1"}},
      {"'A=1' tool", Words{"A=1", "tool"}},
      // Anything a shell would make more of needs the shell.
      {"ip route show default | awk '/default/ {print $3}'", std::nullopt},
      {"echo $HOME", std::nullopt},
      {"echo \"$HOME\"", std::nullopt},
      {"echo `id`", std::nullopt},
      {"a; b", std::nullopt},
      {"a && b", std::nullopt},
      {"a > f", std::nullopt},
      {"ls *", std::nullopt},
      {"echo ~", std::nullopt},
      {"echo 'open", std::nullopt},
      {"a\\ b", std::nullopt},
      {"X=1", std::nullopt},
      {"", std::nullopt},
      {"exit 5", std::nullopt},
      {"X=1 cd /tmp", std::nullopt},
  };
  for (const auto& c : cases) {
    auto plain = plain_command_line(c.line);
    ASSERT_EQ(plain.has_value(), c.args.has_value()) << c.line;
    // Nothing more to compare for lines that need a shell; going on would read an empty optional.
    if (!plain) continue;
    EXPECT_EQ(plain->args, *c.args) << c.line;
    EXPECT_EQ(plain->assignments, c.assignments) << c.line;
  }
}


// Goes straight to ProcessRunner, so output arrives untrimmed and the raw exit code can be seen,
// unlike with the failing runners.
ProcessResult run_real(const Command& command, bool shell = true, std::optional<std::string> input = std::nullopt) {
  ProcessRunner runner;
  return runner.run(Invocation{command, shell, std::move(input), false});
}

TEST(ProcessRunner, PlainLineRunsWithItsAssignmentsAsEnvironment) {
  // printenv sees the variable although no shell is asked for: the assignment in front becomes
  // part of the child's environment, with its quotes removed.
  auto r = run_real("KESTREL_PLAIN_TEST='a b' printenv KESTREL_PLAIN_TEST", false);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "a b\n");
  // printf repeats its format for each argument, so the commas show where one word ends: x y and z
  // arrive as two.
  r = run_real("printf %s, 'x y' z", false);
  EXPECT_EQ(r.out, "x y,z,");
}

TEST(ProcessRunner, ChattyCommandDoesNotDeadlock) {
  // 4 MB on each stream, interleaved in pieces far larger than a pipe.
  auto r = run_real(
      "o=$(head -c 40000 /dev/zero | tr '\\0' o); e=$(head -c 40000 /dev/zero | tr '\\0' e); "
      "i=0; while [ $i -lt 100 ]; do printf %s \"$o\"; printf %s \"$e\" >&2; i=$((i+1)); done");
  EXPECT_EQ(r.exit_code, 0);
  // 100 rounds of 40000 bytes on each stream. A runner that read one stream to its end before the
  // other would leave the child stuck on a full pipe, and both would wait for ever.
  EXPECT_EQ(r.out.size(), 4000000u);
  EXPECT_EQ(r.err.size(), 4000000u);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
}

TEST(ProcessRunner, LargeStandardInput) {
  std::string input;
  // Adds up to 3488890 bytes, far more than a pipe holds, so writing the whole input before
  // reading the output would hang.
  for (int i = 0; i < 300000; ++i) input += "line " + std::to_string(i) + "\n";
  // cat echoes while we still write: both pipes are full at once.
  auto r = run_real(Command({"cat"}), false, input);
  EXPECT_EQ(r.exit_code, 0);
  // Compared as a bool, so that a mismatch prints two sizes and not megabytes of text.
  EXPECT_TRUE(r.out == input) << r.out.size() << " of " << input.size();
  // A reader that stops early must not hurt us.
  auto early = run_real("head -c 10", true, input);
  // head closes its end while input is still being written. The broken pipe must neither end the
  // test process by SIGPIPE nor count as a failure of the command.
  EXPECT_EQ(early.exit_code, 0);
  // The ten bytes are the seven of the first line with its newline, and three of the second.
  EXPECT_EQ(early.out, "line 0\nlin");
  // No input: standard input is closed at once.
  auto none = run_real(Command({"cat"}), false);
  // With standard input left open, cat would wait for data and never end.
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
}

TEST(ProcessRunner, ChildInheritsOnlyTheStandardDescriptors) {
  TempDir dir;
  std::string path = dir.write("held-open", "x");
  int fd = open(path.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  // A second inheritable copy at a high number, well away from the low descriptors; dup2 leaves
  // close-on-exec off on the copy.
  int high = dup2(fd, 57);
  ASSERT_EQ(high, 57);
  int p[2];
  ASSERT_EQ(pipe(p), 0);  // also inheritable
  for (bool shell : {true, false}) {
    // Both ways of starting are tested, since descriptors can leak into a shell as well as into a
    // program started directly. In either case it is ls that lists its own table.
    auto r = shell ? run_real("ls /proc/self/fd") : run_real(Command({"ls", "/proc/self/fd"}), false);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto fds = text::split(text::trim(r.out), "\n");
    // ls itself holds one descriptor for the directory it lists.
    EXPECT_LE(fds.size(), 4u) << r.out;
    // 0, 1 and 2 are the standard streams and 3 is the directory ls has open, so a higher number
    // would be a descriptor leaked from the test.
    for (const auto& f : fds) EXPECT_LE(std::stoi(f), 3) << r.out;
  }
  close(p[0]);
  close(p[1]);
  close(high);
  close(fd);
}

TEST(ProcessRunner, ChildStartsWithNoBlockedSignalsAndDefaultSigpipe) {
  // A runtime blocks its termination signals in every thread and ignores
  // SIGPIPE; the commands it runs must not inherit either.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  // A blocked mask and an ignored signal both survive fork and exec, so the child would inherit
  // them unless the runner resets them on the way.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore = {}, old_pipe = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  // grep reads its own status file, so the masks shown are those of a started child and not of the
  // test process.
  auto r = run_real(Command({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}), false);
  // Both settings are restored before the assertions, because a failing ASSERT returns at once and
  // would leave them in place for the tests that follow.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("SigBlk:\t0000000000000000"));
  // SIGPIPE is signal 13: bit 12 of the ignored set.
  auto ign = r.out.substr(r.out.find("SigIgn:") + 8, 16);
  // The label and its tab take 8 characters and 16 hex digits follow. Signal n is bit n - 1, so
  // the mask here is 1 shifted left by 12, or 0x1000.
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(ProcessRunner, StartFailuresAndSignals) {
  TempDir dir;
  // A file without execute permission fails with errno 13. The next one may be executed but has no
  // format the kernel knows, which gives errno 8.
  const std::string plain = dir.write("plain", "not a program\n", 0644);
  const std::string garbage = dir.write("garbage", std::string("\x01\x02\x03\x04", 4), 0755);
  // A program that cannot be started gives 127 with the system's reason as its error text. A child
  // ended by a signal gives the negated signal number, so kill -9 on the shell itself reads as -9,
  // while ordinary exit codes come back as they are.
  struct Case {
    Command command;
    bool shell;
    int exit_code;
    std::string err;
  } cases[] = {
      {Command({"kestrel-no-such-program-4711", "x"}), false, 127,
       "[Errno 2] No such file or directory: 'kestrel-no-such-program-4711'"},
      {Command({plain}), false, 127, "[Errno 13] Permission denied: '" + plain + "'"},
      {Command({garbage}), false, 127, "[Errno 8] Exec format error: '" + garbage + "'"},
      {"kill -9 $$", true, -9, ""},
      {"exit 42", true, 42, ""},
  };
  for (const auto& c : cases) {
    auto r = run_real(c.command, c.shell);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command.display();
    EXPECT_EQ(r.err, c.err) << c.command.display();
  }
}

// The command line handed to the system: Windows lists by list2cmdline,
// POSIX lists by shell quoting, texts as they are.
TEST(CommandLine, JoinedByThePlatformsRules) {
  const std::vector<std::string> args = {"C:\\Program Files\\WireGuard\\wg.exe", "show", "it's"};
  // The last field selects the Windows rules. As the next check shows, the shell flag has no
  // influence on how the list is joined.
  EXPECT_EQ(command_line(Invocation{Command(args), true, std::nullopt, true, true}), list2cmdline(args));
  EXPECT_EQ(command_line(Invocation{Command(args), false, std::nullopt, true, true}),
            "\"C:\\Program Files\\WireGuard\\wg.exe\" show it's");
  EXPECT_EQ(command_line(Invocation{Command(args), true, std::nullopt, false, false}),
            "'C:\\Program Files\\WireGuard\\wg.exe' show 'it'\"'\"'s'");
  // Text is taken as a finished command line: neither its double blank nor its quotes are touched,
  // even under the Windows rules.
  EXPECT_EQ(command_line(Invocation{Command("a  'b'"), true, std::nullopt, false, true}), "a  'b'");
}

// The general runner takes the platform from the settings when given them.
TEST(RunFailingOnStatusWithStderr, WindowsSettingsJoinListsByWindowsRules) {
  TempDir dir;
  for (const std::string platform : {"linux", "windows"}) {
    config::EnvConfig env({{"PLATFORM", platform}, {"DATA_DIR", dir.path()}});
    RecordingRunner runner;
    // The overload that takes settings; the call after it has none and falls back on the host,
    // which these tests expect to be POSIX.
    run_failing_on_status_with_stderr(env, Command({"powershell", "Get-Process -Id 42"}), nullptr, false, true);
    run_failing_on_status_with_stderr(Command({"powershell", "x"}));
    auto inv = runner.invocations();
    ASSERT_EQ(inv.size(), 2u);
    // The flag has to follow the PLATFORM setting, so the windows round yields a Windows command
    // line on a Linux host.
    EXPECT_EQ(inv[0].windows, platform == "windows");
    EXPECT_TRUE(inv[0].no_window);
    // A list runs without a shell on POSIX; Windows joins it into one line.
    EXPECT_EQ(inv[0].shell, platform == "windows");
    EXPECT_FALSE(inv[1].windows) << "without settings: the host's rules";
    EXPECT_EQ(command_line(inv[0]), platform == "windows" ? "powershell \"Get-Process -Id 42\""
                                                          : "powershell 'Get-Process -Id 42'");
  }
}

TEST(CommandDisplay, TextUnchangedListBracketed) {
  EXPECT_EQ(Command("ip route show").display(), "ip route show");
  EXPECT_EQ(Command({"a", "b"}).display(), "['a', 'b']");
  // An empty list still shows its brackets, so a log line can tell it from an empty text.
  EXPECT_EQ(Command(std::vector<std::string>{}).display(), "[]");
}

TEST(List2cmdline, WindowsQuotingRules) {
  // An argument gets quotes when it is empty or holds a blank or a tab. Backslashes are doubled
  // only in front of a double quote: two of them followed by a quote become 2 * 2 + 1 = 5 and the
  // quote. A trailing backslash stays single without quotes but is doubled inside them, or it
  // would escape the closing quote.
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"a", "b"}, "a b"},
      {{"a b", "c"}, "\"a b\" c"},
      {{""}, "\"\""},
      {{"a", "", "b"}, "a \"\" b"},
      {{"tab\there"}, "\"tab\there\""},
      {{"a\"b"}, "a\\\"b"},
      {{"a\\b"}, "a\\b"},
      {{"a\\\\\"b"}, "a\\\\\\\\\\\"b"},
      {{"ab\\"}, "ab\\"},
      {{"a b\\"}, "\"a b\\\\\""},
      {{"a b\\\\"}, "\"a b\\\\\\\\\""},
      {{"\\\\server\\share path"}, "\"\\\\server\\share path\""},
      {{"powershell", "Get-Process -Id 42"}, "powershell \"Get-Process -Id 42\""},
      {{"C:\\Program Files\\WireGuard\\wg.exe", "show"}, "\"C:\\Program Files\\WireGuard\\wg.exe\" show"},
  };
  for (const auto& c : cases) EXPECT_EQ(list2cmdline(c.args), c.expected) << c.expected;
}

TEST(ShellQuote, QuotesWhatTheShellWouldInterpret) {
  // Single quotes keep everything between them literal except a single quote itself. For it's the
  // quoting is therefore closed, the quote is added within double quotes, and the quoting is
  // opened again. An empty argument needs '' or it would vanish from the line.
  struct Case {
    std::string arg;
    std::string expected;
  } cases[] = {
      {"abc", "abc"},
      {"10.0.0.1/24", "10.0.0.1/24"},
      {"--flag=x,y:z@w%v+u", "--flag=x,y:z@w%v+u"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"$(id)", "'$(id)'"},
      {"a;b", "'a;b'"},
      {"*", "'*'"},
      {"~", "'~'"},
      {"x\ny", "'x\ny'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.arg), c.expected) << c.arg;
  // Whatever the text, the shell hands it back unchanged.
  std::string line = "printf '%s\\0'";
  std::vector<std::string> args;
  for (const auto& c : cases) args.push_back(c.arg);
  // Adds the remaining special characters in one argument, among them both kinds of quotes, a
  // backslash and a tab.
  args.push_back("\\ \" ` ! & | < > ' '' \t");
  // printf repeats its format for each argument and ends each with a NUL byte. An argument cannot
  // contain that byte, so the output splits without doubt even where an argument holds a newline.
  for (const auto& a : args) line += " " + shell_quote(a);
  auto r = run_real(Command(line));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The output ends with a NUL, so the split leaves an empty piece after it; the expected list
  // gets one more empty entry to match.
  EXPECT_EQ(text::split(r.out, std::string(1, '\0')), [&] {
    auto v = args;
    v.push_back("");
    return v;
  }());
}

// Settings of a given platform (the runners take it from there).
class Settings {
 public:
  explicit Settings(const std::string& platform = "linux")
      : env_({{"PLATFORM", platform}, {"DATA_DIR", dir_.path()}}) {}
  // Hands out a reference into this object, so the Settings must outlive the call that uses it.
  const config::EnvConfig& operator*() const { return env_; }

 private:
  // Must stay declared before env_: members are built in this order, and the constructor reads
  // dir_.path() to build env_.
  testing::TempDir dir_;
  config::EnvConfig env_;
};

TEST(RunFailingOnStatus, FailsOnNonZeroStatusOnly) {
  // The status alone decides here. The error text is absent after a success, even when something
  // was written, and present after a failure, where it may be empty: exit 3 gives an empty text
  // and a message that ends after the colon. A program that cannot be started counts as a failure
  // with code 127.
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
    testing::LogCapture log("%v");
    auto [out, err] = run_failing_on_status(*env, c.command, log.logger, false, c.input);
    EXPECT_EQ(out, c.out) << c.command.display();
    EXPECT_EQ(err, c.err) << c.command.display();
    EXPECT_EQ(log.out.str(), c.logged.empty() ? "" : c.logged + "\n") << c.command.display();
  }
}

TEST(RunFailingOnStatus, LargeInput) {
  Settings env;
  // 3 MiB, so wc must report 3145728. The count is compared after trimming, without the newline wc
  // prints.
  std::string input(3 * 1024 * 1024, 'k');
  auto [out, err] = run_failing_on_status(*env, Command({"wc", "-c"}), nullptr, false, input);
  EXPECT_EQ(out, std::to_string(input.size()));
  EXPECT_EQ(err, std::nullopt);
}

TEST(RunFailingOnStatus, RaiseFlagThrowsTheFailureText) {
  Settings env;
  try {
    run_failing_on_status(*env, "echo gone >&2; exit 7", nullptr, true);
    ADD_FAILURE();
  } catch (const ClientException& e) {
    EXPECT_STREQ(e.what(), "Command failed (code=7). command=echo gone >&2; exit 7: gone");
  }
  // Unlike a non-zero status, text on standard error does not trigger the exception.
  EXPECT_NO_THROW(run_failing_on_status(*env, "echo chatter >&2", nullptr, true));
}

TEST(RunFailingOnStatus, OnlyTextsThatNeedTheShellGoThroughIt) {
  for (const std::string platform : {"linux", "darwin", "windows"}) {
    Settings env(platform);
    RecordingRunner runner;
    run_failing_on_status(*env, "ip route show");
    run_failing_on_status(*env, Command({"ip", "route", "show"}), nullptr, false, "input");
    run_failing_on_status(*env, "ip route show | head -n1");
    auto inv = runner.invocations();
    ASSERT_EQ(inv.size(), 3u);
    // A plain line is started as its words on POSIX, the text recorded as
    // it was given; Windows keeps its command line.
    EXPECT_EQ(inv[0].shell, platform == "windows") << platform;
    EXPECT_EQ(testing::command_text(inv[0].command), "ip route show");
    EXPECT_FALSE(inv[0].input.has_value());
    // A list goes without a shell on each of the three platforms, including windows. This differs
    // from run_failing_on_status_with_stderr, where Windows settings turn the shell flag on for a
    // list.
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

TEST(RunWindowsFailingOnStatusOrStderr, StandardErrorAloneIsAFailure) {
  // Either sign is enough: warn with status 0 is reported as code=0, and exit 3 fails with nothing
  // written. Both results are returned even when the call counts as failed.
  struct Case {
    Command command;
    std::string out;
    std::string err;
    std::string logged;
  } cases[] = {
      {"printf done", "done", "", ""},
      {"printf out; printf warn >&2", "out", "warn",
       "Command failed (code=0). command=printf out; printf warn >&2: warn"},
      {"exit 3", "", "", "Command failed (code=3). command=exit 3: "},
      {Command({"sh", "-c", "echo e >&2; exit 1"}), "", "e",
       "Command failed (code=1). command=['sh', '-c', 'echo e >&2; exit 1']: e"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log("%v");
    auto [out, err] = run_windows_failing_on_status_or_stderr(c.command, log.logger);
    EXPECT_EQ(out, c.out) << c.command.display();
    EXPECT_EQ(err, c.err) << c.command.display();
    EXPECT_EQ(log.out.str(), c.logged.empty() ? "" : c.logged + "\n") << c.command.display();
  }
  try {
    // The status is 0, so the exception comes from the error text alone.
    run_windows_failing_on_status_or_stderr("printf warn >&2", nullptr, true);
    ADD_FAILURE();
  } catch (const ClientException& e) {
    EXPECT_STREQ(e.what(), "Command failed (code=0). command=printf warn >&2: warn");
  }
}

TEST(RunWindowsFailingOnStatusOrStderr, NeverThroughAShellAndNoWindow) {
  RecordingRunner runner;
  run_windows_failing_on_status_or_stderr("route print");
  run_windows_failing_on_status_or_stderr(Command({"netsh", "interface", "show"}));
  run_windows_failing_on_status_or_stderr(Command({"powershell", "Get-NetRoute -DestinationPrefix '10.0.0.0/8'"}));
  for (const auto& inv : runner.invocations()) {
    EXPECT_FALSE(inv.shell);
    EXPECT_TRUE(inv.no_window);
    EXPECT_TRUE(inv.windows);
    EXPECT_FALSE(inv.input.has_value());
  }
  // The loop above would also pass with no invocations, so the count is checked here, and before
  // the third one is accessed by index.
  ASSERT_EQ(runner.invocations().size(), 3u);
  // Single quotes mean nothing to the Windows rules and stay in the text; the blanks are what put
  // the argument in double quotes.
  EXPECT_EQ(command_line(runner.invocations()[2]), "powershell \"Get-NetRoute -DestinationPrefix '10.0.0.0/8'\"");
}

}  // namespace
}  // namespace kestrel::os_utils
