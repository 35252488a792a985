/*
 * Calls execute with string streams and replaceable operations, and checks the status and the
 * exact text on each stream. Status 0 stands for success, 1 for a failed or unknown action and 2
 * for a line that cannot be parsed. The fixture's data directory does not exist at first, so its
 * presence afterwards shows whether the settings were built. The later tests cover proxy_args,
 * which returns what is left of the process arguments once an explicit list is taken out, and run,
 * which refuses a list that does not fit them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "cli/cli.h"
#include "files/exception.h"
#include "files/text.h"
#include "recording_operations.h"
#include "support/temp_dir.h"

namespace kestrel::cli {
namespace {

using fakes::RecordingOperations;
using kestrel::testing::ScopedEnv;
using kestrel::testing::TempDir;

// True for a file or a directory. A path that stat cannot reach for any reason counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// dir_ is declared before data_dir_, which is made from it, and recorder_ before ops_, for the
// same reason of initialisation order. The environment is set before any test body runs, so
// settings built by execute land in the temporary directory.
class ExecuteTest : public ::testing::Test {
 protected:
  ExecuteTest() : data_dir_(dir_.file("data")) {
    env_.set("KESTREL_DATA_DIR", data_dir_);
    env_.set("KESTREL_WG_DIR", dir_.file("wg"));
    env_.set("KESTREL_LOG_LEVEL", "INFO");
  }

  // Empties both streams first, so after several calls in one test out_ and err_ hold the text of
  // the last one alone. ops_ is handed over at each call, which lets a test swap an operation
  // between two calls.
  int exec(const std::vector<std::string>& args, const std::vector<std::string>& proxy = {}) {
    out_.str("");
    err_.str("");
    return execute(args, proxy, ops_, out_, err_);
  }

  TempDir dir_;
  std::string data_dir_;
  ScopedEnv env_;
  RecordingOperations recorder_;
  // Starts with every operation recording. A test that needs a certain result assigns a lambda to
  // one member, and calls to that member then leave no trace in recorder_.calls.
  Operations ops_ = recorder_.make();
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(ExecuteTest, HelpPrintsOnOutputWithStatusZero) {
  // --help wins over the action beside it: list is a valid action, yet it is not called.
  EXPECT_EQ(exec({"list", "--help"}), 0);
  EXPECT_EQ(out_.str(), help_text());
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(recorder_.calls.empty());
}

// The version needs no action and builds no settings, wherever it stands.
TEST_F(ExecuteTest, VersionPrintsOnOutputWithStatusZero) {
  // --vers is a shortened --version and must be accepted, and -V must work after an action too.
  for (const auto& argv : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}, {"--vers"}, {"list", "-V"}}) {
    SCOPED_TRACE(argv[0]);
    out_.str("");
    EXPECT_EQ(exec(argv), 0);
    EXPECT_EQ(out_.str(), "kestrel 1.3.0\n");
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_FALSE(exists(data_dir_));
  EXPECT_TRUE(recorder_.calls.empty());
}

// -p format=table prints list and show as a table; JSON stays the default,
// and an unknown format fails before anything is called.
TEST_F(ExecuteTest, FormatTableForListAndShow) {
  ops_.get_connection_data = [](EnvConfig&, const auto& name, bool) {
    return Record{{"name", *name}, {"status", "connected"}};
  };
  // The record has just a name and a status, so the other columns show "-". Each column is as wide
  // as its longest cell plus two blanks: "connected" has 9 characters, so STATUS is padded to 11.
  // The last column gets no padding.
  const std::string table = "NAME  STATUS     INTERFACE  ENDPOINT  LATEST HANDSHAKE  TRANSFER\n"
                            "c1    connected  -          -         -                 -\n";
  EXPECT_EQ(exec({"show", "c1", "-p", "format=table"}), 0);
  EXPECT_EQ(out_.str(), table);
  ops_.list_connections = [](EnvConfig&, const auto&, bool) {
    return Record::array({Record{{"name", "c1"}, {"status", "connected"}}});
  };
  EXPECT_EQ(exec({"list", "-p", "format=table"}), 0);
  EXPECT_EQ(out_.str(), table);
  EXPECT_EQ(exec({"show", "c1", "-p", "format=json"}), 0);
  EXPECT_EQ(out_.str(), "{\n    \"name\": \"c1\",\n    \"status\": \"connected\"\n}\n");
  // The lambdas above record nothing. With the recorder's operations back, the empty call list at
  // the end proves that the bad format stopped list before its operation.
  ops_ = recorder_.make();
  EXPECT_EQ(exec({"list", "-p", "format=xml"}), 1);
  EXPECT_EQ(out_.str(), "\nException: Invalid format. Valid formats are ['json', 'table']. Default: json\n\n");
  EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(ExecuteTest, MalformedLineGivesUsageAndStatusTwoBeforeSettings) {
  // The complaint goes to standard error with the usage line, and standard output stays empty for
  // whoever reads results from it.
  EXPECT_EQ(exec({"--lines", "x", "logs", "c1"}), 2);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), usage_line() + "\nkestrel: error: argument -l/--lines: invalid int value: 'x'\n");
  EXPECT_FALSE(exists(data_dir_));
  EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(ExecuteTest, UnknownActionPrintsMessageAndHelp) {
  // Unlike a malformed line, an unknown action ends with status 1 and is reported on standard
  // output, with the help after the message. The settings are not built for it either.
  EXPECT_EQ(exec({"bogus"}), 1);
  EXPECT_EQ(out_.str(),
            "\nException: Unknown action \"bogus\". Valid actions: ['inspect', 'start', 'save', 'run', 'logs', "
            "'set-ownership', 'stop', 'delete', 'list', 'show', 'interface-down']\n\n" +
                help_text());
  EXPECT_FALSE(exists(data_dir_));
}

TEST_F(ExecuteTest, PrintsResultsAndBuildsSettings) {
  ops_.list_connections = [](EnvConfig&, const auto&, bool) {
    return Record::array({Record{{"name", "c1"}, {"interface", "wg0"}}});
  };
  EXPECT_EQ(exec({"list"}), 0);
  // The keys come out sorted, interface before name, although the record was written the other way
  // round.
  EXPECT_EQ(out_.str(), "[\n    {\n        \"interface\": \"wg0\",\n        \"name\": \"c1\"\n    }\n]\n");
  // Building the settings creates the logs directory below the data directory.
  EXPECT_TRUE(exists(data_dir_ + "/logs"));

  ops_.down_interface = [](EnvConfig&, const auto&) { return Record(true); };
  EXPECT_EQ(exec({"interface-down", "c1"}), 0);
  EXPECT_EQ(out_.str(), "True\n");

  // show still has the recorder's operation here, whose empty result prints nothing at all.
  EXPECT_EQ(exec({"show", "c1"}), 0);
  EXPECT_EQ(out_.str(), "");
}

// A misspelt -p name is ignored as before (status and result unchanged),
// with a warning on standard error.
TEST_F(ExecuteTest, AParameterTheActionDoesNotTakeGetsAWarning) {
  // Returns the fields it was given, so the output shows that the misspelt parameter never reached
  // the operation: fields stays empty.
  ops_.save_connection = [](EnvConfig&, const auto& name, const auto&, const auto&, const Record& fields) {
    Record r{{"name", *name}};
    r["fields"] = fields;
    return r;
  };
  EXPECT_EQ(exec({"save", "-n", "c1", "-p", "reconect=true"}), 0);
  EXPECT_EQ(out_.str(), "{\n    \"fields\": {},\n    \"name\": \"c1\"\n}\n");
  EXPECT_EQ(err_.str(),
            "Warning: -p reconect is not a parameter of save and is ignored (did you mean reconnect?). save takes: "
            "name, clientpack, conn_type, reconnect.\n");
  // The bare word is a positional argument that save does not take, so the call fails with status
  // 1. As reconnect is spelt correctly, no warning may appear beside the failure.
  EXPECT_EQ(exec({"save", "-n", "c1", "-p", "reconnect=true", "-p", "positional"}), 1) << "no keyword to warn of";
  EXPECT_EQ(err_.str().find("Warning"), std::string::npos) << err_.str();
  EXPECT_EQ(exec({"stop", "-n", "c1", "-p", "wait=5"}), 0);
  EXPECT_EQ(err_.str(), "Warning: -p wait is not a parameter of stop and is ignored. stop takes no -p parameters.\n");
}

// What a save notes about the clientpack goes to standard error as well as
// into the result.
TEST_F(ExecuteTest, TheWarningOfASaveIsSaidOnStandardError) {
  ops_.save_connection = [](EnvConfig&, const auto& name, const auto&, const auto&, const Record&) {
    return Record{{"name", *name}, {"warning", "plain WireGuard"}};
  };
  EXPECT_EQ(exec({"save", "-n", "c1", "-cp", "x.conf"}), 0);
  EXPECT_EQ(err_.str(), "Warning: plain WireGuard\n");
  EXPECT_NE(out_.str().find("\"warning\": \"plain WireGuard\""), std::string::npos) << out_.str();
  // Gives show a record with the same key. It must not be echoed on standard error, so the echo
  // depends on the action and not just on the key.
  ops_.get_connection_data = [](EnvConfig&, const auto& name, bool) {
    return Record{{"name", *name}, {"warning", "a record's own key"}};
  };
  EXPECT_EQ(exec({"show", "c1"}), 0);
  EXPECT_EQ(err_.str(), "") << "only what a save notes";
}

TEST_F(ExecuteTest, ProxyArgumentsReachTheSettings) {
  // Filled by the lambda through a reference while exec runs, as the settings exist only inside
  // execute.
  Record seen;
  ops_.inspect_self = [&seen](EnvConfig& env) {
    seen = env.get("CLI_PROXY_ARGS");
    return Record();
  };
  EXPECT_EQ(exec({"inspect"}, {"--flag", "value"}), 0);
  EXPECT_EQ(seen, Record({"--flag", "value"}));
}

struct ExecuteFailure {
  const char* label;
  std::vector<std::string> args;
  // Stands in for get_connection_data. When null, the recording operation stays in place.
  std::function<Record(EnvConfig&, const std::optional<std::string>&, bool)> show;
  std::string out;
  std::string err;  // "" when nothing goes to standard error
};

TEST_F(ExecuteTest, FailuresPrintExceptionAndStatusOne) {
  // A ClientException is told on standard output alone. Other failures add a line with their type
  // on standard error, and there the text is kept whole: "CallError: show: missing 1 ..." appears
  // as "Exception: missing 1 ..." on standard output.
  const std::vector<ExecuteFailure> cases = {
      {"client exception", {"show", "missing-link"},
       [](EnvConfig&, const auto& name, bool) -> Record { throw ClientException(*name + " does not exist"); },
       "\nException: missing-link does not exist\n\n", ""},
      {"missing argument", {"show"}, nullptr,
       "\nException: missing 1 required argument: 'name' (kestrel show NAME, or kestrel show -n NAME)\n\n",
       "CallError: show: missing 1 required argument: 'name' (kestrel show NAME, or kestrel show -n NAME)\n"},
      {"unexpected failure", {"show", "c1"},
       [](EnvConfig&, const auto&, bool) -> Record { throw std::out_of_range("index 3"); },
       "\nException: index 3\n\n", "std::out_of_range: index 3\n"},
      {"name conflict", {"stop", "a", "-n", "b"}, nullptr,
       "\nException: Name param and name arg provided. Please provide only 1.\n\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Undoes the replacement made by the previous case.
    ops_ = recorder_.make();
    if (c.show) ops_.get_connection_data = c.show;
    EXPECT_EQ(exec(c.args), 1);
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), c.err);
  }
}

// The arguments of a host process, the explicit list handed to kestrel, and what must be left
// over.
struct ProxyCase {
  const char* label;
  std::vector<std::string> process;  // after the program name
  std::vector<std::string> args;
  std::vector<std::string> proxy;
};

TEST(ProxyArgs, RemovesEachExplicitElementOnce) {
  // Each explicit element uses up one occurrence, counted from the front: {a, b, a} without {a}
  // leaves {b, a}, and without {a, a} leaves {b}. An empty explicit list takes nothing away.
  const std::vector<ProxyCase> cases = {
      {"no explicit list", {"--x", "1"}, {}, {"--x", "1"}},
      {"host arguments kept in order",
       {"--host-flag", "run", "-n", "c1", "--other"},
       {"run", "-n", "c1"},
       {"--host-flag", "--other"}},
      {"first occurrence only", {"a", "b", "a"}, {"a"}, {"b", "a"}},
      {"repeated elements", {"a", "b", "a"}, {"a", "a"}, {"b"}},
      {"all consumed", {"list"}, {"list"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> storage = {"host-program"};
    storage.insert(storage.end(), c.process.begin(), c.process.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of storage, so storage must be complete before this loop
    // and must outlive argv.
    for (auto& s : storage) argv.push_back(s.data());
    EXPECT_EQ(proxy_args(c.args, static_cast<int>(argv.size()), argv.data()), c.proxy);
  }
}

TEST(ProxyArgs, ElementNotAmongProcessArgumentsFails) {
  std::vector<std::string> storage = {"host-program", "list", "list"};
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  EXPECT_THROW(proxy_args({"show"}, 3, argv.data()), std::invalid_argument);
  // Two of the three find a match. The third has none left, so it is the number of occurrences
  // that counts, not mere presence.
  EXPECT_THROW(proxy_args({"list", "list", "list"}, 3, argv.data()), std::invalid_argument);
  // The program name itself is not a candidate.
  EXPECT_THROW(proxy_args({"host-program"}, 3, argv.data()), std::invalid_argument);
}

// The mismatch reaches the caller as an exception instead of a status, and nothing has been
// created by then.
TEST(RunWithArgumentList, FailsBeforeParsingWhenAnElementIsNotAProcessArgument) {
  TempDir dir;
  ScopedEnv env("KESTREL_DATA_DIR", dir.file("data"));
  std::vector<std::string> storage = {"host-program", "--host-option", "list"};
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  // "--help" would print the help and succeed if it were parsed.
  EXPECT_THROW(run({"--help"}, 3, argv.data()), std::invalid_argument);
  EXPECT_FALSE(exists(dir.file("data")));
}

}  // namespace
}  // namespace kestrel::cli
