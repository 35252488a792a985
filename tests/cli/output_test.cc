/*
 * Checks the text that results and failures are turned into, by printing to a string stream and
 * comparing every character. print_result chooses the form from the value, print_exception
 * shortens the message, and failure_diagnostic puts the type in front.
 */
#include "cli/output.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/actions.h"

namespace kestrel::cli {
namespace {

struct ResultCase {
  const char* label;
  Record result;
  std::string printed;
};

TEST(PrintResult, NothingForEmptyJsonForContainersTextOtherwise) {
  Record nested = Record::object();
  nested["zeta"] = "caf\xc3\xa9";
  nested["alpha"] = Record{{"b", 1}, {"a", Record::array()}};
  // false counts as empty and prints nothing, whereas true prints "True". An empty list inside a
  // record is still printed, as [].
  const std::vector<ResultCase> cases = {
      {"null", Record(), ""},
      {"empty object", Record::object(), ""},
      {"empty list", Record::array(), ""},
      {"false", false, ""},
      {"empty text", "", ""},
      {"true", true, "True\n"},
      {"text", "done", "done\n"},
      {"record with sorted keys and escapes", nested,
       "{\n"
       "    \"alpha\": {\n"
       "        \"a\": [],\n"
       "        \"b\": 1\n"
       "    },\n"
       "    \"zeta\": \"caf\\u00e9\"\n"
       "}\n"},
      {"list of records", Record::array({Record{{"name", "c1"}, {"status", "disconnected"}}}),
       "[\n"
       "    {\n"
       "        \"name\": \"c1\",\n"
       "        \"status\": \"disconnected\"\n"
       "    }\n"
       "]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::ostringstream out;
    print_result(c.result, out);
    EXPECT_EQ(out.str(), c.printed);
  }
}

struct ExceptionCase {
  std::string message;
  std::string printed;
};

TEST(PrintException, TrimsBeforeMissing) {
  // The text before the first lower-case "missing" is dropped: "a missing b missing c" keeps
  // "missing b missing c". "missing-link ..." starts with the word, so nothing is lost.
  const std::vector<ExceptionCase> cases = {
      {"Connection c1 does not exist", "\nException: Connection c1 does not exist\n\n"},
      {"missing-link does not exist", "\nException: missing-link does not exist\n\n"},
      {"get_connection_data() missing 1 required positional argument: 'name'",
       "\nException: missing 1 required positional argument: 'name'\n\n"},
      {"a missing b missing c", "\nException: missing b missing c\n\n"},
      {"Missing capital stays", "\nException: Missing capital stays\n\n"},
      {"", "\nException: \n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::ostringstream out;
    print_exception(c.message, out);
    EXPECT_EQ(out.str(), c.printed);
  }
}

TEST(FailureDiagnostic, NamesKindAndMessage) {
  // The project's own type is named without its namespace, a standard one with std::.
  EXPECT_EQ(failure_diagnostic(CallError("show takes 1")), "CallError: show takes 1\n");
  EXPECT_EQ(failure_diagnostic(std::out_of_range("bad index")), "std::out_of_range: bad index\n");
}

}  // namespace
}  // namespace kestrel::cli
