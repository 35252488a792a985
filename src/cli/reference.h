#pragma once

// The one table of the actions and their -p parameters. The dispatch takes
// each action's keyword parameters from it, a -p name outside it draws a
// warning, and the man page and the bash completion are checked against it
// by the tests (tests/cli/reference_test.cc).

#include <optional>
#include <string>
#include <vector>

namespace kestrel::cli {

// One -p parameter: its name and the values it takes, as the man page and
// the completion show them: fixed words ("true", "false") or a single
// placeholder in capitals ("SECONDS").
struct ParameterSpec {
  std::string name;
  std::vector<std::string> values;
};

// One action: its positional arguments (given as the values after the
// action, or by -n for the name) and the -p parameters it takes by name.
// "start all" stands for start (and stop) with the name all.
struct ActionSpec {
  std::string action;
  std::vector<std::string> positional;
  std::vector<std::string> parameters;
};

// The actions in the fixed order of the action table, "start all" after
// "start".
const std::vector<ActionSpec>& action_specs();
// Every -p parameter, in the order of first use.
const std::vector<ParameterSpec>& parameter_specs();

// The entry of an action ("start all" included), or null.
const ActionSpec* action_spec(const std::string& action);
const ParameterSpec* parameter_spec(const std::string& name);

// The warning for -p names the action does not take (they are ignored):
// "-p <name> is not a parameter of <action> and is ignored", with the
// nearest name it takes when one is close, and what it takes. nullopt
// when every name is known.
std::optional<std::string> unknown_parameters_warning(const std::string& action,
                                                      const std::vector<std::string>& names);

}  // namespace kestrel::cli
