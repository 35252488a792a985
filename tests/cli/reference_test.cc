// The table of actions and -p parameters (cli/reference.h) is the one the
// man page and the bash completion show: a difference fails here.

#include "cli/reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "files/text.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"

namespace kestrel::cli {
namespace {

std::string source_file(const std::string& name) {
  std::ifstream in(kestrel::testing::source_dir() + "/" + name);
  // A file that cannot be opened reads as empty text without an error here. The man page tests
  // then find no entries and fail when they compare with the table.
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The text a man page line shows: font macros (.B, .BR, .RB, ...) with
// their arguments joined as groff joins them, font escapes dropped, "\-"
// a hyphen.
std::string groff_text(const std::string& line) {
  std::string body = line;
  bool alternating = false;
  if (!line.empty() && line[0] == '.') {
    const size_t blank = line.find(' ');
    // For ".BR name =" the blank is at 3, so the macro is "BR". Two letters mean alternating
    // fonts, whose arguments are joined without blanks, giving "name=". A one-letter macro such as
    // ".B" joins them with a blank. A macro without arguments leaves an empty body.
    const std::string macro = line.substr(1, blank == std::string::npos ? std::string::npos : blank - 1);
    alternating = macro.size() == 2;
    body = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  std::vector<std::string> args;
  std::string arg;
  bool quoted = false, in_arg = false;
  for (char c : body) {
    if (c == '"') {
      quoted = !quoted;
      // Setting in_arg at the quote makes "" count as an empty argument. Blanks inside quotes
      // belong to the argument, and a run of blanks outside them separates only once.
      in_arg = true;
    } else if (c == ' ' && !quoted) {
      if (in_arg) args.push_back(arg);
      arg.clear();
      in_arg = false;
    } else {
      arg += c;
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(arg);
  std::string text = text::join(args, alternating ? "" : " ");
  for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP"}) text = text::replace_all(text, font, "");
  return text::replace_all(text, "\\-", "-");
}

// The lines of a section (".SH NAME" up to the next ".SH").
std::vector<std::string> section(const std::string& page, const std::string& name) {
  std::vector<std::string> out;
  // The heading must match in full, so a heading that merely begins with the wanted name closes
  // the section instead of opening it.
  bool in = false;
  for (const auto& line : text::split(page, "\n")) {
    if (text::starts_with(line, ".SH ")) {
      in = line == ".SH " + name;
      continue;
    }
    if (in) out.push_back(line);
  }
  return out;
}

// The tag lines of a section's entries (the line after each .TP) and the
// line after each.
std::vector<std::pair<std::string, std::string>> entries(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::string>> out;
  // An entry needs two lines after .TP, so one cut short at the end of the section is skipped. The
  // bound adds to i rather than subtracting from the unsigned size, which would wrap for an empty
  // section.
  for (size_t i = 0; i + 2 < lines.size(); ++i) {
    if (lines[i] == ".TP") out.emplace_back(groff_text(lines[i + 1]), groff_text(lines[i + 2]));
  }
  return out;
}

// name -> "values (actions)", from the table.
std::map<std::string, std::string> table_parameters() {
  std::map<std::string, std::string> out;
  for (const auto& parameter : parameter_specs()) {
    std::vector<std::string> actions;
    for (const auto& action : action_specs()) {
      // Actions are gathered in table order, so the man page must name them in that order. Values
      // true and false used by a and b give "true|false (a, b)".
      if (std::count(action.parameters.begin(), action.parameters.end(), parameter.name)) {
        actions.push_back(action.action);
      }
    }
    out[parameter.name] = text::join(parameter.values, "|") + " (" + text::join(actions, ", ") + ")";
  }
  return out;
}

TEST(ManPage, ListsEveryActionOfTheTable) {
  std::set<std::string> listed;
  for (const auto& [tag, next] : entries(section(source_file("man/kestrel.1"), "ACTIONS"))) {
    // Only the first word of a tag is the action: "show NAME" gives show, and a tag without a
    // blank is kept whole. By this rule "start all" would shrink to start, which is why the table
    // side leaves it out.
    listed.insert(tag.substr(0, tag.find(' ')));
  }
  std::set<std::string> table;
  for (const auto& action : action_specs()) {
    if (action.action != "start all") table.insert(action.action);
  }
  EXPECT_EQ(listed, table);
}

TEST(ManPage, ListsEveryParameterOfTheTableWithItsValuesAndActions) {
  std::map<std::string, std::string> listed;
  for (const auto& [tag, next] : entries(section(source_file("man/kestrel.1"), "PARAMETERS"))) {
    const size_t eq = tag.find('=');
    // The test has to stop here for a tag without "=": eq + 1 would wrap to 0 and the whole tag
    // would be taken as the value.
    ASSERT_NE(eq, std::string::npos) << tag;
    // The line after the tag supplies the actions in parentheses. Only that one line is read, so a
    // list of actions that wraps in the page source would not match.
    listed[tag.substr(0, eq)] = tag.substr(eq + 1) + " " + next;
  }
  EXPECT_EQ(listed, table_parameters());
}

// What the completion offers after "kestrel <words> -p <typed>".
std::vector<std::string> completed(const std::vector<std::string>& words) {
  // The script loads the completion file from $1, then shifts it away so that the remaining
  // arguments become the command line. For the words list, -p and an empty one, COMP_WORDS has
  // four entries with kestrel in front, and COMP_CWORD is 3, the word being typed.
  std::string script = "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                       "_kestrel kestrel \"${COMP_WORDS[COMP_CWORD]}\"; printf '%s\\n' \"${COMPREPLY[@]}\"";
  // The second "bash" fills $0, which makes the completion file $1.
  std::vector<std::string> argv = {"bash", "-c", script, "bash", kestrel::testing::source_dir() + "/completion/kestrel.bash",
                                   "kestrel"};
  argv.insert(argv.end(), words.begin(), words.end());
  testing::TempDir home;
  const testing::ProgramResult r = testing::run_program(argv, {{"KESTREL_DATA_DIR", home.path()}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  for (const auto& line : text::split(r.out, "\n")) {
    // With no offers printf still writes one empty line, which must not count as an offer. Sorting
    // afterwards leaves the order of offers out of the comparison.
    if (!line.empty()) out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Completion, OffersTheParametersOfTheTableAndTheirValues) {
  for (const auto& action : action_specs()) {
    SCOPED_TRACE(action.action);
    // "start all" becomes two words, as a user would type it.
    std::vector<std::string> words = text::split(action.action, " ");
    words.push_back("-p");
    std::vector<std::string> expected;
    for (const auto& name : action.parameters) expected.push_back(name + "=");
    std::sort(expected.begin(), expected.end());
    // The empty last word stands for a cursor after "-p " with nothing typed yet. The loop below
    // replaces it with "name=" to ask for the values.
    words.push_back("");
    EXPECT_EQ(completed(words), expected);
    for (const auto& name : action.parameters) {
      const ParameterSpec* parameter = parameter_spec(name);
      ASSERT_NE(parameter, nullptr) << name;
      std::vector<std::string> values;
      // A value equal to its own upper case is left out, which also covers a value without
      // letters. When this leaves nothing, the completion must offer nothing.
      for (const auto& value : parameter->values) {
        // Placeholders in capitals stand for what the user types.
        if (value != text::upper(value)) values.push_back(name + "=" + value);
      }
      std::sort(values.begin(), values.end());
      words.back() = name + "=";
      EXPECT_EQ(completed(words), values) << name;
    }
  }
}

TEST(Reference, EveryParameterOfAnActionIsDescribed) {
  for (const auto& action : action_specs()) {
    for (const auto& name : action.parameters) EXPECT_NE(parameter_spec(name), nullptr) << action.action << " " << name;
  }
}

struct WarningCase {
  std::string action;
  std::vector<std::string> names;
  std::optional<std::string> warning;
};

TEST(UnknownParametersWarning, NamesWhatIsIgnoredAndWhatTheActionTakes) {
  // Known names give no warning, and neither does an unknown action, since there is no list to
  // compare with. Several unknown names share one message, joined by semicolons, with the accepted
  // parameters named once at the end. A hint appears for a near miss such as fromat, but not for
  // colour.
  const WarningCase cases[] = {
      {"save", {"reconnect", "name"}, std::nullopt},
      {"save", {"reconect"},
       "-p reconect is not a parameter of save and is ignored (did you mean reconnect?). save takes: name, clientpack, "
       "conn_type, reconnect."},
      {"list", {"fromat", "colour"},
       "-p fromat is not a parameter of list and is ignored (did you mean format?); -p colour is not a parameter of "
       "list and is ignored. list takes: names, verify_state, format."},
      {"stop", {"wait"}, "-p wait is not a parameter of stop and is ignored. stop takes no -p parameters."},
      {"start all", {"thread"},
       "-p thread is not a parameter of start all and is ignored. start all takes: reconnect_only, as_threads."},
      {"bogus", {"x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(unknown_parameters_warning(c.action, c.names), c.warning);
  }
}

}  // namespace
}  // namespace kestrel::cli
