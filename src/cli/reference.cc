/*
 * Holds the fixed tables of actions and -p parameters and answers lookups on them by linear
 * search. The warning builder finds the action's entry first, then checks each given name against
 * that entry's parameter list and uses an edit distance to suggest a near miss. Both tables are
 * built on first use and not changed afterwards, so the pointers that the lookups return into them
 * stay valid while the program runs.
 */
#include "cli/reference.h"

#include <algorithm>

#include "files/text.h"

namespace kestrel::cli {

namespace {

const std::vector<std::string> kBoolean = {"true", "false"};

// Edits (insert, delete, replace) from one text to the other.
size_t edit_distance(const std::string& a, const std::string& b) {
  // One row of the distance table is enough: before round i, row[j] is the distance from the first
  // i - 1 characters of a to the first j of b. "tial" against "tail" gives 2, as a swap counts as
  // two replacements.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite, because the next column needs the old value as its diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

const std::vector<ParameterSpec>& parameter_specs() {
  static const std::vector<ParameterSpec> specs = {
      {"name", {"NAME"}},
      {"clientpack", {"FILE"}},
      {"conn_type", {"wg-tarnwick", "wg-native"}},
      {"thread", kBoolean},
      {"verify_up", kBoolean},
      {"reconnect", kBoolean},
      {"wait", {"SECONDS"}},
      {"reconnect_only", kBoolean},
      {"as_threads", kBoolean},
      {"lines", {"LINES"}},
      {"tail", kBoolean},
      {"names", {"NAMES"}},
      {"verify_state", kBoolean},
      {"format", {"json", "table"}},
  };
  return specs;
}

const std::vector<ActionSpec>& action_specs() {
  static const std::vector<ActionSpec> specs = {
      {"inspect", {}, {}},
      {"start", {}, {"name", "clientpack", "conn_type", "thread", "verify_up", "reconnect", "wait"}},
      {"start all", {}, {"reconnect_only", "as_threads"}},
      {"save", {}, {"name", "clientpack", "conn_type", "reconnect"}},
      {"run", {}, {"name", "clientpack", "conn_type"}},
      {"logs", {"name"}, {"lines", "tail"}},
      {"set-ownership", {"name", "user"}, {}},
      {"stop", {}, {}},
      {"delete", {"name"}, {}},
      {"list", {}, {"names", "verify_state", "format"}},
      {"show", {"name"}, {"verify_state", "format"}},
      {"interface-down", {"name"}, {}},
  };
  return specs;
}

const ActionSpec* action_spec(const std::string& action) {
  for (const auto& spec : action_specs()) {
    if (spec.action == action) return &spec;
  }
  return nullptr;
}

const ParameterSpec* parameter_spec(const std::string& name) {
  for (const auto& spec : parameter_specs()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::optional<std::string> unknown_parameters_warning(const std::string& action,
                                                      const std::vector<std::string>& names) {
  const ActionSpec* spec = action_spec(action);
  // An action without an entry draws no warning, whatever names come with it.
  if (spec == nullptr) return std::nullopt;
  const std::vector<std::string>& takes = spec->parameters;
  std::vector<std::string> lines;
  for (const auto& name : names) {
    if (std::find(takes.begin(), takes.end(), name) != takes.end()) continue;
    std::string line = "-p " + name + " is not a parameter of " + action + " and is ignored";
    const std::string* nearest = nullptr;
    size_t best = 3;  // a slip of at most two edits
    for (const auto& known : takes) {
      const size_t d = edit_distance(name, known);
      // Strictly smaller, so on a tie the parameter listed first wins. "nam" is one edit from
      // "name" and gets it as the suggestion.
      if (d < best) {
        best = d;
        nearest = &known;
      }
    }
    if (nearest) line += " (did you mean " + *nearest + "?)";
    lines.push_back(line);
  }
  if (lines.empty()) return std::nullopt;
  std::string warning = text::join(lines, "; ") + ". ";
  warning += takes.empty() ? action + " takes no -p parameters."
                           : action + " takes: " + text::join(takes, ", ") + ".";
  return warning;
}

}  // namespace kestrel::cli
