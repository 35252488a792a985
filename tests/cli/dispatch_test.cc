/*
 * Runs command lines through parse_args, find_action and dispatch, against an action table whose
 * operations record their calls instead of doing the work. What the tests compare is therefore the
 * name and the arguments of the recorded operation, or the type and text of the exception thrown
 * on the way to it. The fixture's call() joins the three steps. The recorder is shared by the
 * cases of a test, so each table-driven loop empties its call list before the next command line.
 */
#include <gtest/gtest.h>

#include "cli/actions.h"
#include "cli/args.h"
#include "files/exception.h"
#include "files/text.h"
#include "recording_operations.h"
#include "support/temp_dir.h"

namespace kestrel::cli {
namespace {

using fakes::RecordingOperations;
using kestrel::testing::TempDir;

class DispatchTest : public ::testing::Test {
 protected:
  // The table is built from the recorder's operations, so a dispatched action ends up in
  // recorder_.calls. DATA_DIR points into the temporary directory, which keeps the settings away
  // from the user's own data.
  DispatchTest() : env_({{"DATA_DIR", dir_.path()}}), table_(api_actions(recorder_.make())) {}

  // Parses and dispatches; the parse must succeed.
  Record call(const std::vector<std::string>& argv) {
    ParseOutcome parsed = parse_args(argv);
    // The ASSERT_ macros need a function returning void. This one returns the operation's result,
    // so it uses EXPECT_, which notes the failure and goes on.
    EXPECT_EQ(parsed.kind, ParseOutcome::Kind::Parsed) << parsed.error;
    const ActionEntry* entry = find_action(table_, parsed.args.action);
    EXPECT_NE(entry, nullptr);
    // An exception from dispatch is let through on purpose: the failure test below catches it
    // around call().
    return dispatch(parsed.args, env_, *entry);
  }

  // Members are initialised in the order they are declared, whatever the constructor's list says.
  // dir_ has to stand before env_, which takes its path, and recorder_ before table_, which is
  // made from its operations.
  TempDir dir_;
  EnvConfig env_;
  RecordingOperations recorder_;
  std::vector<ActionEntry> table_;
};

// The order of the table is part of what the user sees, since the message for an unknown action
// lists the names in table order. A new or moved action changes both literals here and the same
// message in execute_test.cc.
TEST_F(DispatchTest, TableOrderAndUnknownActionMessage) {
  std::vector<std::string> names;
  for (const auto& e : table_) names.push_back(e.action);
  EXPECT_EQ(names, (std::vector<std::string>{"inspect", "start", "save", "run", "logs", "set-ownership", "stop",
                                             "delete", "list", "show", "interface-down"}));
  EXPECT_EQ(find_action(table_, "bogus"), nullptr);
  EXPECT_EQ(unknown_action_message(table_, "bogus"),
            "Unknown action \"bogus\". Valid actions: ['inspect', 'start', 'save', 'run', 'logs', 'set-ownership', "
            "'stop', 'delete', 'list', 'show', 'interface-down']");
}

// One command line and the single call it must lead to.
struct DispatchCase {
  // The words after the program name, as parse_args takes them.
  std::vector<std::string> argv;
  // The operation's name, which often differs from the action's: show leads to
  // get_connection_data, and start leads to start_connection or, for the name all, to
  // start_all_connections.
  std::string op;
  // The complete recorded arguments. Values the user left out are listed too, as null or as their
  // default, so a changed default makes a case fail.
  Record args;
};

TEST_F(DispatchTest, PassesPositionalAndKeywordArguments) {
  // Where a value is given twice, the dedicated option wins over -p: "logs c1 -l 3 -p lines=7"
  // asks for 3 lines, and "save -n c1 -p name=c2" saves c1. set-ownership fills target and user in
  // a fixed order, first from the words after the action, then from -n, then from -p, so
  // "set-ownership vpnuser -n myconn" has vpnuser as its target. A names filter is a list even for
  // one name: names=x becomes ["x"].
  const std::vector<DispatchCase> cases = {
      {{"inspect"}, "inspect_self", Record::object()},
      {{"show", "myconn"}, "get_connection_data", {{"name", "myconn"}, {"verify_state", true}}},
      {{"show", "-n", "myconn"}, "get_connection_data", {{"name", "myconn"}, {"verify_state", true}}},
      {{"show", "-n", "c1", "-p", "verify_state=false"},
       "get_connection_data",
       {{"name", "c1"}, {"verify_state", false}}},
      {{"show", "c1", "-p", "other=1"}, "get_connection_data", {{"name", "c1"}, {"verify_state", true}}},
      {{"set-ownership", "myconn,vpnuser"}, "set_file_permissions", {{"target", "myconn"}, {"user", "vpnuser"}}},
      {{"set-ownership", "-n", "myconn", "-p", "vpnuser"},
       "set_file_permissions",
       {{"target", "myconn"}, {"user", "vpnuser"}}},
      {{"set-ownership", "vpnuser", "-n", "myconn"},
       "set_file_permissions",
       {{"target", "vpnuser"}, {"user", "myconn"}}},
      {{"list"}, "list_connections", {{"names", nullptr}, {"verify_state", true}}},
      {{"list", "--names", "a,b"}, "list_connections", {{"names", {"a", "b"}}, {"verify_state", true}}},
      {{"list", "--names"}, "list_connections", {{"names", nullptr}, {"verify_state", true}}},
      {{"list", "-p", "names=x"}, "list_connections", {{"names", {"x"}}, {"verify_state", true}}},
      {{"list", "-p", "names=x,y", "-p", "verify_state=False"},
       "list_connections",
       {{"names", {"x", "y"}}, {"verify_state", false}}},
      {{"list", "--names", "a", "-p", "names=b"}, "list_connections", {{"names", {"a"}}, {"verify_state", true}}},
      {{"logs", "c1"}, "get_logs", {{"name", "c1"}, {"lines", nullptr}, {"tail", false}}},
      {{"logs", "c1", "-l", "5", "-f"}, "get_logs", {{"name", "c1"}, {"lines", 5}, {"tail", true}}},
      {{"logs", "-n", "c1", "-p", "lines=7", "-p", "tail=true"},
       "get_logs",
       {{"name", "c1"}, {"lines", 7}, {"tail", true}}},
      {{"logs", "c1", "-l", "3", "-p", "lines=7"}, "get_logs", {{"name", "c1"}, {"lines", 3}, {"tail", false}}},
      {{"save", "-cp", "x.conf", "-n", "c1", "-t", "wg-native"},
       "save_connection",
       {{"name", "c1"}, {"clientpack", "x.conf"}, {"conn_type", "wg-native"}}},
      {{"save", "-p", "name=c1", "-p", "clientpack=x.conf", "-p", "foo=bar"},
       "save_connection",
       {{"name", "c1"}, {"clientpack", "x.conf"}, {"conn_type", nullptr}}},
      {{"save", "-n", "c1", "-p", "name=c2"},
       "save_connection",
       {{"name", "c1"}, {"clientpack", nullptr}, {"conn_type", nullptr}}},
      // The boot-time reconnect mark, stored in the record as text.
      {{"save", "-n", "c1", "-p", "reconnect=True"},
       "save_connection",
       {{"name", "c1"}, {"clientpack", nullptr}, {"conn_type", nullptr}, {"fields", {{"reconnect", "true"}}}}},
      {{"save", "-n", "c1", "-p", "reconnect=false"},
       "save_connection",
       {{"name", "c1"}, {"clientpack", nullptr}, {"conn_type", nullptr}, {"fields", {{"reconnect", "false"}}}}},
      {{"start", "-n", "c1", "-p", "reconnect=TRUE"},
       "start_connection",
       {{"name", "c1"}, {"clientpack", nullptr}, {"conn_type", nullptr}, {"params", {{"reconnect", "true"}}}}},
      {{"run", "-n", "c1", "foo"}, "run_connection", {{"name", "c1"}, {"clientpack", nullptr}, {"conn_type", nullptr}}},
      {{"delete", "c1"}, "delete_connection", {{"name", "c1"}}},
      {{"interface-down", "-n", "c1"}, "down_interface", {{"name", "c1"}}},
      {{"start", "-n", "c1", "-p", "verify_up=false"},
       "start_connection",
       {{"name", "c1"}, {"clientpack", nullptr}, {"conn_type", nullptr}, {"params", {{"verify_up", false}}}}},
      {{"start", "c1,ignored", "-cp", "x.conf", "-t", "wg-native", "-p", "positional"},
       "start_connection",
       {{"name", "c1"}, {"clientpack", "x.conf"}, {"conn_type", "wg-native"}, {"params", Record::object()}}},
      {{"start", "-p", "name=c2", "-p", "thread=true"},
       "start_connection",
       {{"name", "c2"}, {"clientpack", nullptr}, {"conn_type", nullptr}, {"params", {{"thread", true}}}}},
      {{"start", "all", "-p", "reconnect_only=true"},
       "start_all_connections",
       {{"params", {{"reconnect_only", true}}}}},
      {{"start", "-n", "all"}, "start_all_connections", {{"params", Record::object()}}},
      {{"stop", "all"}, "stop_all_connections", Record::object()},
      {{"stop", "-n", "all"}, "stop_all_connections", Record::object()},
      {{"stop", "c1", "-p", "x=y", "-p", "pos", "-cp", "f.conf", "-t", "wg-native"},
       "stop_connection",
       {{"name", "c1"}}},
      {{"stop"}, "stop_connection", {{"name", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::join(c.argv, " "));
    // Without this the second case would find two calls, and calls[0] would still be that of the
    // first.
    recorder_.calls.clear();
    call(c.argv);
    // ASSERT_ rather than EXPECT_, because the next lines index calls[0]. It leaves the whole
    // test, so the cases after a failing one are not run.
    ASSERT_EQ(recorder_.calls.size(), 1u);
    EXPECT_EQ(recorder_.calls[0]["op"], c.op);
    // Comparing the dumped text makes the kind of a value count as well: the 5 of "-l 5" must
    // arrive as the number 5 and would differ as the text "5".
    EXPECT_EQ(recorder_.calls[0]["args"].dump(), c.args.dump());
  }
}

// start -p wait=SECONDS: the seconds reach the start as a number.
TEST_F(DispatchTest, StartWithWaitHandsTheSecondsToTheStart) {
  // The values cover a whole number, a fraction and zero. wait=0 must arrive as 0 and not be taken
  // for a wait that was not given.
  for (const auto& [argv, seconds] : std::vector<std::pair<std::vector<std::string>, double>>{
           {{"start", "-n", "c1", "-p", "wait=30"}, 30.0},
           {{"start", "c1", "-p", "wait=2.5", "-p", "verify_up=false"}, 2.5},
           {{"start", "-n", "c1", "-p", "wait=0"}, 0.0}}) {
    SCOPED_TRACE(text::join(argv, " "));
    recorder_.calls.clear();
    call(argv);
    ASSERT_EQ(recorder_.calls.size(), 1u);
    EXPECT_EQ(recorder_.calls[0]["op"], "start_connection");
    // Looks at wait alone, since the second case also carries verify_up in params.
    EXPECT_EQ(recorder_.calls[0]["args"]["params"]["wait"], seconds);
  }
}

// The recording inspect_self answers with this record, and dispatch must hand it back unchanged.
TEST_F(DispatchTest, ReturnsTheOperationsResult) {
  EXPECT_EQ(call({"inspect"}), (Record{{"version", "x"}}));
}

// A command line that parses but must be refused, with the exception expected for it.
struct DispatchFailure {
  std::vector<std::string> argv;
  bool client_exception;  // else an unexpected CallError
  // The full text of what(), compared exactly, since the user gets to read it.
  std::string message;
};

TEST_F(DispatchTest, CallsThatDoNotFitFailWithoutCallingTheOperation) {
  // The same slip can end in either type. "stop a -n b" is a ClientException about the two names,
  // while "show a -n b" counts both as positional arguments and is a CallError. Parameters are
  // checked against the form of start in use, so thread fits "start -n c1" but not "start all". A
  // rejected value is quoted in JSON form, a list as ["1","2"], and a byte that is not valid
  // UTF-8, such as \xff, shows as the replacement character EF BF BD.
  const std::vector<DispatchFailure> cases = {
      {{"inspect", "foo"}, true, "Invalid un-named params provided: ['foo']"},
      {{"list", "a,b"}, true, "Invalid un-named params provided: ['a', 'b']"},
      {{"save", "c1", "-cp", "x"}, true, "Invalid un-named params provided: ['c1']"},
      {{"stop", "a", "-n", "b"}, true, "Name param and name arg provided. Please provide only 1."},
      {{"start", "a", "-n", "b"}, true, "Name param and name arg provided. Please provide only 1."},
      // What is missing, as the user gives it; no operation of the program named.
      {{"show"}, false,
       "show: missing 1 required argument: 'name' (kestrel show NAME, or kestrel show -n NAME)"},
      {{"set-ownership", "myconn"}, false,
       "set-ownership: missing 1 required argument: 'user' (kestrel set-ownership NAME,USER, or kestrel "
       "set-ownership -n NAME -p USER)"},
      {{"set-ownership"}, false,
       "set-ownership: missing 2 required arguments: 'name' and 'user' (kestrel set-ownership NAME,USER, or "
       "kestrel set-ownership -n NAME -p USER)"},
      {{"show", "a", "-n", "b"}, false, "show takes 1 positional argument but 2 were given"},
      {{"delete", "a,b"}, false, "delete takes 1 positional argument but 2 were given"},
      {{"inspect", "-p", "pos"}, false, "inspect takes 0 positional arguments but 1 was given"},
      {{"run", "-n", "c1", "-p", "pos"}, false, "run takes 0 positional arguments but 1 was given"},
      {{"start", "-n", "c1", "-p", "foo=1"}, false,
       "start got an unexpected parameter -p foo (start takes: name, clientpack, conn_type, thread, verify_up, "
       "reconnect, wait)"},
      {{"start", "all", "-p", "thread=true"}, false,
       "start all got an unexpected parameter -p thread (start all takes: reconnect_only, as_threads)"},
      {{"logs", "c1", "-p", "lines=abc"}, false, "logs: -p lines must be a whole number, not \"abc\""},
      {{"logs", "c1", "-p", "lines=\xff"}, false, "logs: -p lines must be a whole number, not \"\xEF\xBF\xBD\""},
      {{"save", "-p", "name=a\xff,b"}, false, "save: -p name must be a text, not [\"a\xEF\xBF\xBD\",\"b\"]"},
      {{"save", "-p", "name=a,b"}, false, "save: -p name must be a text, not [\"a\",\"b\"]"},
      {{"start", "-n", "c1", "-p", "wait=soon"}, false, "start: -p wait must be a number of seconds, not \"soon\""},
      {{"start", "-n", "c1", "-p", "wait=-1"}, false, "start: -p wait must be a number of seconds, not \"-1\""},
      {{"start", "-n", "c1", "-p", "wait=1,2"}, false,
       "start: -p wait must be a number of seconds, not [\"1\",\"2\"]"},
      {{"save", "-n", "c1", "-p", "reconnect=yes"}, false, "save: -p reconnect must be true or false, not \"yes\""},
      {{"start", "-n", "c1", "-p", "reconnect=1"}, false, "start: -p reconnect must be true or false, not \"1\""},
      {{"start", "all", "-p", "reconnect=true"}, false,
       "start all got an unexpected parameter -p reconnect (start all takes: reconnect_only, as_threads)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::join(c.argv, " "));
    recorder_.calls.clear();
    try {
      call(c.argv);
      // Reached when call() returns normally. An exception of a type not caught below leaves the
      // test body, and gtest reports it as a failure.
      ADD_FAILURE() << "no failure";
    } catch (const ClientException& e) {
      // The flag is checked in both handlers, so a right message carried by the wrong type still
      // fails.
      EXPECT_TRUE(c.client_exception);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const CallError& e) {
      EXPECT_FALSE(c.client_exception);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The refusal has to come before the operation starts: "save -n c1 -p reconnect=yes" must not
    // save first and complain afterwards.
    EXPECT_TRUE(recorder_.calls.empty());
  }
}

}  // namespace
}  // namespace kestrel::cli
