/*
 * Checks how a command line turns into arguments, an error or a request for help. Each argument
 * list goes through parse_args, and the kind of the outcome says what to look at next: args after
 * Parsed, the message after Error. Parsed arguments are made into a record and compared with
 * all_unset() overlaid with the fields a row names, so a row lists just what it changes. The last
 * test pins the usage line and the help text, which users read word for word.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include "files/text.h"

namespace kestrel::cli {
namespace {

// null stands for an option that was not given. The keys must be the same as those of to_record,
// since whole records are compared; a new option needs its key here too.
Record all_unset() {
  return Record{{"action", nullptr},   {"action_args", nullptr}, {"clientpack", nullptr}, {"conn_type", nullptr},
                {"lines", nullptr},    {"log_level", nullptr},   {"name", nullptr},       {"names", nullptr},
                {"params", nullptr},   {"tail", nullptr}};
}

struct ParseCase {
  // Begins after the program's name.
  std::vector<std::string> argv;
  Record expected;  // fields that differ from "not given"
};

// A long option may be cut short while a single option still matches: --c can be nothing but
// --clientpack, and --li and --lo part --lines from --log-level. A value may follow as the next
// argument, after an equals sign, or joined to a short option, as in -l5. Flags and a joined value
// can share one dash: -fl5 sets tail and then lines to 5.
TEST(ParseArgs, OptionFormsAndOrder) {
  // Some rows guard choices that are easy to upset. -cp is an option of its own, not -c with the
  // value "p", while -ca.conf is -c with "a.conf". -5 is taken as a number after -l and not as an
  // option. A second -n replaces the first, but each -p adds to the list in order. --names without
  // a value leaves names null, as if not given. A comma splits the value of --names, yet
  // action_args keeps "a,b" as one string. After -- even "-odd" is a plain argument.
  const std::vector<ParseCase> cases = {
      {{"list"}, {{"action", "list"}}},
      {{"-c", "a.conf", "save"}, {{"action", "save"}, {"clientpack", "a.conf"}}},
      {{"-cp", "a.conf", "save"}, {{"action", "save"}, {"clientpack", "a.conf"}}},
      {{"--clientpack", "a.conf", "save"}, {{"action", "save"}, {"clientpack", "a.conf"}}},
      {{"--clientpack=a.conf", "save"}, {{"action", "save"}, {"clientpack", "a.conf"}}},
      {{"--client", "a.conf", "save"}, {{"action", "save"}, {"clientpack", "a.conf"}}},
      {{"--c=a.conf", "save"}, {{"action", "save"}, {"clientpack", "a.conf"}}},
      {{"-ca.conf", "save"}, {{"action", "save"}, {"clientpack", "a.conf"}}},
      {{"-cp=a.conf", "save"}, {{"action", "save"}, {"clientpack", "a.conf"}}},
      {{"save", "-cp", "/tmp/x y.conf"}, {{"action", "save"}, {"clientpack", "/tmp/x y.conf"}}},
      {{"-n", "c1", "show"}, {{"action", "show"}, {"name", "c1"}}},
      {{"--name", "c1", "show"}, {{"action", "show"}, {"name", "c1"}}},
      {{"--name=c1", "show"}, {{"action", "show"}, {"name", "c1"}}},
      {{"-nc1", "show"}, {{"action", "show"}, {"name", "c1"}}},
      {{"-n", "a", "-n", "b", "show"}, {{"action", "show"}, {"name", "b"}}},
      {{"-t", "wg-native", "save"}, {{"action", "save"}, {"conn_type", "wg-native"}}},
      {{"--ty", "wg-native", "save"}, {{"action", "save"}, {"conn_type", "wg-native"}}},
      {{"-f", "logs", "c1"}, {{"action", "logs"}, {"action_args", "c1"}, {"tail", true}}},
      {{"logs", "--tail", "c1"}, {{"action", "logs"}, {"action_args", "c1"}, {"tail", true}}},
      {{"logs", "--ta"}, {{"action", "logs"}, {"tail", true}}},
      {{"-l", "5", "logs"}, {{"action", "logs"}, {"lines", 5}}},
      {{"-l5", "logs"}, {{"action", "logs"}, {"lines", 5}}},
      {{"--lines=5", "logs"}, {{"action", "logs"}, {"lines", 5}}},
      {{"--li", "5", "logs"}, {{"action", "logs"}, {"lines", 5}}},
      {{"-l", "-5", "logs"}, {{"action", "logs"}, {"lines", -5}}},
      {{"-fl5", "logs"}, {{"action", "logs"}, {"lines", 5}, {"tail", true}}},
      {{"--log-level", "debug", "list"}, {{"action", "list"}, {"log_level", "debug"}}},
      {{"--log=debug", "list"}, {{"action", "list"}, {"log_level", "debug"}}},
      {{"--lo", "debug", "list"}, {{"action", "list"}, {"log_level", "debug"}}},
      {{"--names", "a,b", "list"}, {{"action", "list"}, {"names", {"a", "b"}}}},
      {{"list", "--names=a"}, {{"action", "list"}, {"names", {"a"}}}},
      {{"list", "--names"}, {{"action", "list"}}},
      {{"list", "--names", "-n", "x"}, {{"action", "list"}, {"name", "x"}}},
      {{"-p", "a=1", "list", "-p", "b", "--param", "c=2", "--par=d", "-pe"},
       {{"action", "list"}, {"params", {"a=1", "b", "c=2", "d", "e"}}}},
      {{"show", "c1"}, {{"action", "show"}, {"action_args", "c1"}}},
      {{"show", "c1", "-n", "x"}, {{"action", "show"}, {"action_args", "c1"}, {"name", "x"}}},
      {{"-n", "x", "set-ownership", "a,b"}, {{"action", "set-ownership"}, {"action_args", "a,b"}, {"name", "x"}}},
      {{"list", "--", "-odd"}, {{"action", "list"}, {"action_args", "-odd"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::join(c.argv, " "));
    ParseOutcome out = parse_args(c.argv);
    // A failed parse stops the test here and shows the parser's message, as args would mean
    // nothing.
    ASSERT_EQ(out.kind, ParseOutcome::Kind::Parsed) << out.error;
    Record expected = all_unset();
    expected.update(c.expected);
    // Comparing whole dumps also catches a field set by mistake, and tells the number 5 from the
    // text "5".
    EXPECT_EQ(to_record(out.args).dump(), expected.dump());
  }
}

struct ErrorCase {
  std::vector<std::string> argv;
  std::string error;
};

TEST(ParseArgs, MalformedLines) {
  // In the third row --names takes "list" as its value, which leaves no action. --na fits both
  // --name and --names and is refused, although --name written in full is accepted. Unlike -5
  // after -l, the -f after -n counts as an option, so -n is left without a value. There is room
  // for one argument after the action: in "show a --what b c" the a fills it, and the rest is
  // reported together in its order.
  const std::vector<ErrorCase> cases = {
      {{}, "the following arguments are required: action"},
      {{"-n", "c1"}, "the following arguments are required: action"},
      {{"--names", "list"}, "the following arguments are required: action"},
      {{"--bogus", "list"}, "unrecognized arguments: --bogus"},
      {{"-x", "list"}, "unrecognized arguments: -x"},
      {{"--lines", "x", "logs", "c1"}, "argument -l/--lines: invalid int value: 'x'"},
      {{"-l", "1.5", "logs"}, "argument -l/--lines: invalid int value: '1.5'"},
      {{"-lx", "logs"}, "argument -l/--lines: invalid int value: 'x'"},
      {{"--na", "x", "show"}, "ambiguous option: --na could match --name, --names"},
      {{"--l", "5", "logs"}, "ambiguous option: --l could match --lines, --log-level"},
      {{"--t", "list"}, "ambiguous option: --t could match --type, --tail"},
      {{"show", "-n"}, "argument -n/--name: expected one argument"},
      {{"show", "-n", "-f"}, "argument -n/--name: expected one argument"},
      {{"list", "-p"}, "argument -p/--param: expected one argument"},
      {{"list", "--clientpack"}, "argument -c/-cp/--clientpack: expected one argument"},
      {{"show", "a", "b"}, "unrecognized arguments: b"},
      {{"show", "a", "--what", "b", "c"}, "unrecognized arguments: --what b c"},
      {{"--tail=yes", "logs"}, "argument -f/--tail: ignored explicit argument 'yes'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::join(c.argv, " "));
    ParseOutcome out = parse_args(c.argv);
    ASSERT_EQ(out.kind, ParseOutcome::Kind::Error);
    EXPECT_EQ(out.error, c.error);
  }
}

// An unknown option or a missing action does not stop the reading, so a later -h still gives help:
// "--bogus -h" and a bare "-h" both do. In -fh the h is found behind the flag f.
TEST(ParseArgs, HelpWinsWhereverItStands) {
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--he"}, {"list", "-h"}, {"--bogus", "-h"}, {"-fh"}}) {
    SCOPED_TRACE(text::join(argv, " "));
    EXPECT_EQ(parse_args(argv).kind, ParseOutcome::Kind::Help);
  }
  // The version option is reached first here, so it wins.
  EXPECT_EQ(parse_args({"-V", "-h"}).kind, ParseOutcome::Kind::Version);
  // -V takes no value, so a joined one is an error and does not print the version.
  EXPECT_EQ(parse_args({"-V=1"}).kind, ParseOutcome::Kind::Error);
  // A value error met before the help option is reported first.
  EXPECT_EQ(parse_args({"--lines", "x", "-h"}).kind, ParseOutcome::Kind::Error);
}

TEST(HelpText, UsageDescriptionOptionsAndClosingText) {
  const std::string help = help_text();
  // The usage line comes without a line feed at its end, which is why the next check adds two: one
  // to end it and one for the empty line.
  EXPECT_EQ(usage_line(),
            "usage: kestrel [-h|--help] [--log-level LOG_LEVEL] [-c/-cp clientpack.conf] [-n name] action");
  EXPECT_TRUE(text::starts_with(help, usage_line() + "\n\nCommand line interface for Meshgate VPN Client\n"));
  // Help texts start at column 24. "-n NAME, --name NAME" has 20 characters, which with two spaces
  // before and two after just fits; --log-level LOG_LEVEL has 21, so its text moves to the next
  // line, as does that of the long -c entry. The pieces end in a line feed, so words added at the
  // end of a line fail the check.
  for (const char* expected : {
           "  action                API object action to execute\n",
           "  action_args           Pass argument to action (can be csv)\n",
           "  -h, --help            show this help message and exit\n",
           "  -c CLIENTPACK, -cp CLIENTPACK, --clientpack CLIENTPACK\n                        Clientpack file\n",
           "  -n NAME, --name NAME  Connection name\n",
           "Connection type. Defaults to wg-tarnwick. Options: ['wg-native', 'wg-tarnwick']\n",
           "  -f, --tail            Tail logs for logs func\n",
           "Number of log lines to show\n",
           "  --log-level LOG_LEVEL\n",
           "  --names [NAMES]       filter by clientpack names\n",
           "  -p P, --param P       A parameter to pass to method call. Name parameters with -p foo=bar.\n",
       }) {
    EXPECT_TRUE(text::contains(help, expected)) << expected;
  }
  // One entry is one line of output. Where a long line is written as two literals with no comma
  // between them, the compiler joins them, so a comma lost or added changes the number of lines.
  // The empty strings are empty lines, two of them before the last entry.
  const std::vector<std::string> closing = {
      "Actions:",
      "# start with create new data files (if new name) and start connection",
      "$ kestrel start [all] -n/--name [connection name] (--type [type str])",
      "# save will save connection data files but not start/stop connection",
      "$ kestrel save -cp/--clientpack clientpack.conf -n/--name [connection name] (--type [type str])",
      "$ kestrel stop [all] -n/--name [connection name]",
      "$ kestrel delete -n/--name [connection name]",
      "$ kestrel show -n/--name [connection name]",
      "$ kestrel list [--names [name1] [name2]]",
      "$ kestrel logs -n/--name [name] [-f/--tail] [-l/--lines (integer)]",
      "# Review version and env",
      "$ kestrel inspect",
      "",
      "Environment variables:",
      "[Required]",
      "KESTREL_WG_DIR=/path/to/wireguard/ OR 'local' - Where to store wireguard confs. such as wg installation dir. "
      "If local, will store local to data directory.",
      "[Optional]",
      "KESTREL_DATA_DIR=/my/data - Where to store connection data. Default: [User home]/.tarnwick (~/.tarnwick) .",
      "KESTREL_WG_PATH=/path/to/wg - Path to 'wg' executable. Default: wg (assumes in path)",
      "KESTREL_WG_QUICK_PATH=/path/to/wg-quick - Path to 'wg-quick' executable. Default: wg-quick (assumes in path)",
      "KESTREL_AUTO_DISCOVER_INTERFACE=(False/True) - calculate next available wg interface. e.g. 100_64_0_1.conf => "
      "wg2",
      "KESTREL_ALLOW_CUSTOM_INTERFACE=(False/True) - allow custom interface name parsed from clientpack file name. "
      "e.g. test.conf => test",
      "KESTREL_LOG_LEVEL=(ERROR/WARN/INFO/DEBUG) - default INFO",
      "",
      "",
      "END of HELP",
  };
  // Matched at the end of the help, so nothing but one line feed may follow the last entry, and
  // new text has to go above "Actions:" or into the list.
  EXPECT_TRUE(text::ends_with(help, "\n\n" + text::join(closing, "\n") + "\n"));
  // One line on the order of the two ways of reading a log, before the
  // closing text.
  EXPECT_TRUE(text::contains(help, "\n\nlogs -l prints the newest lines first; logs -f follows the log oldest first.\n"
                                   "\nActions:\n"))
      << help;
}

}  // namespace
}  // namespace kestrel::cli
