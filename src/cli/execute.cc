#include <algorithm>
#include <stdexcept>

#include "cli/cli.h"
#include "cli/output.h"
#include "cli/params.h"
#include "cli/reference.h"
#include "cli/table.h"
#include "files/exception.h"
#include "files/text.h"
#include "logutil/logging.h"

namespace kestrel::cli {

namespace {

// `-p format=table` of list and show: the text table instead of JSON.
bool table_requested(const ParsedArgs& args) {
  if (args.action != "list" && args.action != "show") return false;
  const Record keyword = parse_method_params(args.params.value_or(std::vector<std::string>{})).keyword;
  if (!keyword.contains("format")) return false;
  const Record& format = keyword["format"];
  if (format == Record("table")) return true;
  if (format == Record("json")) return false;
  throw ClientException("Invalid format. Valid formats are ['json', 'table']. Default: json");
}

// A -p name the action does not take is ignored, as it always was; a
// slip of the keyboard should not go unnoticed, so it is said on standard
// error. start refuses such names itself.
void warn_unknown_parameters(const ParsedArgs& args, std::ostream& err) {
  const std::string action = parameters_action(args);
  if (action == "start") return;
  std::vector<std::string> names;
  const Record keyword = parse_method_params(args.params.value_or(std::vector<std::string>{})).keyword;
  for (const auto& [name, value] : keyword.items()) names.push_back(name);
  if (auto warning = unknown_parameters_warning(action, names)) err << "Warning: " << *warning << "\n" << std::flush;
}

// What a save (or a start that saves) notes about the clientpack, said on
// standard error as well as in the result.
void say_warning(const ParsedArgs& args, const Record& result, std::ostream& err) {
  if (args.action != "save" && args.action != "start") return;
  if (!result.is_object() || !result.contains("warning") || !result["warning"].is_string()) return;
  err << "Warning: " << result["warning"].get<std::string>() << "\n" << std::flush;
}

}  // namespace

std::vector<std::string> proxy_args(const std::vector<std::string>& args, int argc, char** argv) {
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) rest.emplace_back(argv[i]);
  for (const auto& a : args) {
    auto it = std::find(rest.begin(), rest.end(), a);
    if (it == rest.end()) throw std::invalid_argument("argument '" + a + "' is not among the process arguments");
    rest.erase(it);
  }
  return rest;
}

int execute(const std::vector<std::string>& args, const std::vector<std::string>& proxy, const Operations& ops,
            std::ostream& out, std::ostream& err) {
  ParseOutcome parsed = parse_args(args);
  if (parsed.kind == ParseOutcome::Kind::Help) {
    out << help_text() << std::flush;
    return 0;
  }
  if (parsed.kind == ParseOutcome::Kind::Version) {
    out << version_line() << std::endl;
    return 0;
  }
  if (parsed.kind == ParseOutcome::Kind::Error) {
    err << usage_line() << "\n" << PROG << ": error: " << parsed.error << std::endl;
    return 2;
  }
  const ParsedArgs& a = parsed.args;
  try {
    const std::vector<ActionEntry> table = api_actions(ops);
    const ActionEntry* entry = find_action(table, a.action);
    if (entry == nullptr) {
      print_exception(unknown_action_message(table, a.action), out);
      out << help_text() << std::flush;
      return 1;
    }
    if (a.action != "run") {
      auto logger = logutil::setup_root_logging_stdout(a.log_level);
      logutil::debug(logger, text::format("Running tarnwick client cli with args: %s",
                                          {logutil::json_stringify(to_record(a))}));
    }
    const bool as_table = table_requested(a);
    warn_unknown_parameters(a, err);
    config::EnvConfig env = config::read_env({{"CLI_PROXY_ARGS", Record(proxy)}});
    Record result = dispatch(a, env, *entry);
    say_warning(a, result, err);
    // A runtime's end: its status is the program's, nothing is printed.
    if (a.action == "run" && result.is_number_integer()) return result.get<int>();
    if (as_table) {
      out << connection_table(result);
    } else {
      print_result(result, out);
    }
    out << std::flush;
    return 0;
  } catch (const ClientException& e) {
    print_exception(e.what(), out);
    return 1;
  } catch (const std::exception& e) {
    print_exception(e.what(), out);
    err << failure_diagnostic(e) << std::flush;
    return 1;
  } catch (...) {
    print_exception("unknown failure", out);
    err << "unknown failure\n" << std::flush;
    return 1;
  }
}

}  // namespace kestrel::cli
