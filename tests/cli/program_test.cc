// Runs the built kestrel program as a process in a temporary home.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/args.h"
#include "files/text.h"
#include "kestrel_process.h"

namespace kestrel::cli {
namespace {

using fakes::KestrelProcess;

// The action list exactly as the program prints it, in its own order and with single quotes. It is
// compared as part of the whole output, so an action that is added, renamed or moved must change
// here too.
const std::string kValidActions =
    "['inspect', 'start', 'save', 'run', 'logs', 'set-ownership', 'stop', 'delete', 'list', 'show', "
    "'interface-down']";

TEST(Program, HelpGoesToOutputWithStatusZero) {
  KestrelProcess k;
  // The third line has both an action and a shortened option: --he must resolve to --help, and
  // help must win over list.
  for (const auto& argv : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"list", "--he"}}) {
    SCOPED_TRACE(text::join(argv, " "));
    auto r = k.run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help_text());
    EXPECT_TRUE(text::ends_with(r.out, "KESTREL_LOG_LEVEL=(ERROR/WARN/INFO/DEBUG) - default INFO\n\n\nEND of HELP\n"));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(k.exists(k.data_dir())) << "help builds no settings";
}

struct MalformedCase {
  std::vector<std::string> argv;
  std::string error;
};

TEST(Program, MalformedLineGivesUsageOnErrorAndStatusTwoBeforeSettings) {
  // These lines fail in the argument parser, hence status 2 and nothing on standard output. The
  // --na case is a prefix of two options, so unlike --he in the help test it cannot be resolved.
  const std::vector<MalformedCase> cases = {
      {{"--lines", "x", "logs", "c1"}, "argument -l/--lines: invalid int value: 'x'"},
      {{"--bogus", "list"}, "unrecognized arguments: --bogus"},
      {{}, "the following arguments are required: action"},
      {{"--na", "c1", "show"}, "ambiguous option: --na could match --name, --names"},
      {{"show", "-n"}, "argument -n/--name: expected one argument"},
      {{"show", "a", "b"}, "unrecognized arguments: b"},
  };
  KestrelProcess k;
  for (const auto& c : cases) {
    SCOPED_TRACE(text::join(c.argv, " "));
    auto r = k.run(c.argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage_line() + "\nkestrel: error: " + c.error + "\n");
  }
  EXPECT_FALSE(k.exists(k.data_dir()));
}

// An unknown action gets through the argument parser and fails later. It therefore ends with
// status 1 and reports on standard output, where a malformed line ends with status 2 and reports
// on standard error.
TEST(Program, UnknownActionPrintsMessageThenHelp) {
  KestrelProcess k;
  auto r = k.run({"bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\nException: Unknown action \"bogus\". Valid actions: " + kValidActions + "\n\n" + help_text());
  EXPECT_EQ(r.err, "");
}

TEST(Program, ListWithoutConnectionsPrintsNothing) {
  KestrelProcess k;
  auto r = k.run({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(k.exists(k.data_dir() + "/logs")) << "every action builds the settings";
}

TEST(Program, DebugLevelLogsTheParsedArguments) {
  KestrelProcess k;
  auto r = k.run({"--log-level", "debug", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(text::contains(r.out, "[name=kestrelclient] [level=DEBUG] Running tarnwick client cli with args: "))
      << r.out;
  EXPECT_TRUE(text::contains(r.out, "\"action\": \"list\"")) << r.out;
  EXPECT_TRUE(text::contains(r.out, "\"log_level\": \"debug\"")) << r.out;

  // The second run uses the same home, so it also shows that the debug level of the first run is
  // not remembered.
  r = k.run({"list"});
  EXPECT_EQ(r.out, "") << "no debug line at the default level";
}

struct ProgramFailure {
  std::vector<std::string> argv;
  std::string printed;  // the "Exception: ..." line
  bool diagnostic;      // an unexpected failure writes its kind on standard error
};

TEST(Program, FailuresPrintTheExceptionWithStatusOne) {
  // A name given twice is reported in two ways. For stop and start it is a plain message with
  // standard error left empty, while for show it is a failed call with two values, which also
  // writes a diagnostic. The same holds for a missing name or user.
  const std::vector<ProgramFailure> cases = {
      {{"inspect", "foo"}, "Exception: Invalid un-named params provided: ['foo']", false},
      {{"show", "missing-link"}, "Exception: missing-link does not exist", false},
      {{"stop", "a", "-n", "b"}, "Exception: Name param and name arg provided. Please provide only 1.", false},
      {{"start", "a", "--name", "b"}, "Exception: Name param and name arg provided. Please provide only 1.", false},
      {{"show"}, "Exception: missing 1 required argument: 'name' (kestrel show NAME, or kestrel show -n NAME)", true},
      {{"set-ownership", "c1"},
       "Exception: missing 1 required argument: 'user' (kestrel set-ownership NAME,USER, or kestrel set-ownership -n "
       "NAME -p USER)",
       true},
      {{"show", "a", "-n", "b"}, "Exception: show takes 1 positional argument but 2 were given", true},
  };
  KestrelProcess k;
  for (const auto& c : cases) {
    SCOPED_TRACE(text::join(c.argv, " "));
    auto r = k.run(c.argv);
    EXPECT_EQ(r.status, 1);
    // The message must stand between a line break and a blank line. Only containment is checked,
    // because log lines may come before it, as they do for inspect foo.
    EXPECT_TRUE(text::contains(r.out, "\n" + c.printed + "\n\n")) << r.out;
    if (c.diagnostic) {
      // The diagnostic names the action as typed, so for show the text starts with "CallError:
      // show".
      EXPECT_TRUE(text::starts_with(r.err, "CallError: " + c.argv[0])) << r.err;
      // No operation of the program is named to the user.
      EXPECT_EQ(r.err.find("()"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("()"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(Program, UnNamedParamsAreLoggedAtErrorLevel) {
  KestrelProcess k;
  auto r = k.run({"inspect", "foo,bar"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(text::contains(
      r.out, "[level=ERROR] Action inspect does not accept un-named argument params via CLI. Received: ['foo', 'bar']"))
      << r.out;
  // The comma splits foo,bar into two entries. The log line comes first and the exception text
  // must be the last thing printed.
  EXPECT_TRUE(text::ends_with(r.out, "\nException: Invalid un-named params provided: ['foo', 'bar']\n\n"));
}

}  // namespace
}  // namespace kestrel::cli
