/*
 * Turns one parsed command line into one call on the Operations it is given. api_actions builds
 * the table of entries, find_action picks one, and dispatch either hands the whole command line to
 * the entry's handler (start and stop) or gathers positional and keyword values for its operation.
 * The small readers in the unnamed namespace convert those loosely typed Record values into what
 * the operations take, and throw CallError when a value does not fit. The reference table supplies
 * the accepted names, so the actions used here must have entries in it.
 */
#include "cli/actions.h"

#include <algorithm>

#include "cli/params.h"
#include "cli/reference.h"
#include "files/exception.h"
#include "files/text.h"
#include "logutil/logging.h"

namespace kestrel::cli {

namespace {

// Three names a, b and c give "'a', 'b' and 'c'". The early return covers none or one, because
// q.end() - 1 and q.back() need a non-empty list.
std::string quoted_names(const std::vector<std::string>& names) {
  std::vector<std::string> q;
  for (const auto& n : names) q.push_back("'" + n + "'");
  if (q.size() <= 1) return text::join(q, "");
  std::vector<std::string> head(q.begin(), q.end() - 1);
  return text::join(head, ", ") + " and " + q.back();
}

// How the action's positional arguments are given: "kestrel show NAME, or
// kestrel show -n NAME".
std::string positional_usage(const std::string& action, const std::vector<std::string>& names) {
  std::vector<std::string> upper;
  for (const auto& n : names) upper.push_back(text::upper(n));
  std::string usage = "kestrel " + action + " " + text::join(upper, ",");
  // Only an action whose first positional is "name" has the second form. For an action act with
  // the names name and x the result is "kestrel act NAME,X, or kestrel act -n NAME -p X".
  if (names.empty() || names[0] != "name") return usage;
  std::string named = "kestrel " + action + " -n NAME";
  for (size_t i = 1; i < upper.size(); ++i) named += " -p " + upper[i];
  return usage + ", or " + named;
}

// Fails unless exactly the required positional arguments are given. The
// message names what is missing, as the user gives it.
void require_positionals(const std::string& action, const std::vector<std::string>& names, const Positionals& given) {
  if (given.size() < names.size()) {
    // Values fill the names from the front, so the missing ones are the tail: with two names and
    // one value given, only the second is reported.
    std::vector<std::string> missing(names.begin() + static_cast<long>(given.size()), names.end());
    throw CallError(action + ": missing " + std::to_string(missing.size()) + " required argument" +
                    (missing.size() == 1 ? "" : "s") + ": " + quoted_names(missing) + " (" +
                    positional_usage(action, names) + ")");
  }
  if (given.size() > names.size()) {
    throw CallError(action + " takes " + std::to_string(names.size()) + " positional argument" +
                    (names.size() == 1 ? "" : "s") + " but " + std::to_string(given.size()) +
                    (given.size() == 1 ? " was" : " were") + " given");
  }
}

// A value as shown in a failure message: its JSON text, with bytes that are
// not UTF-8 replaced rather than failing the message itself.
std::string shown(const Record& value) { return value.dump(-1, ' ', false, Record::error_handler_t::replace); }

void reject_unknown_keywords(const std::string& action, const Record& keyword) {
  // The pointer is used without a check, so callers must pass an action that the reference table
  // has; "start" and "start all" are the two used here.
  const ActionSpec* spec = action_spec(action);
  for (const auto& [key, value] : keyword.items()) {
    if (std::find(spec->parameters.begin(), spec->parameters.end(), key) == spec->parameters.end()) {
      throw CallError(action + " got an unexpected parameter -p " + key + " (" + action +
                      " takes: " + text::join(spec->parameters, ", ") + ")");
    }
  }
}

// Null is not a string either and is refused, so optional values must go through optional_text.
std::string text_value(const std::string& action, const std::string& arg, const Record& value) {
  if (!value.is_string()) throw CallError(action + ": " + arg + " must be a text, not " + shown(value));
  return value.get<std::string>();
}

std::optional<std::string> optional_text(const std::string& action, const Record& keyword, const std::string& key) {
  // An absent key and an explicit null both mean "not given". The contains test has to come first,
  // since indexing a const Record with a key it lacks is undefined.
  if (!keyword.contains(key) || keyword[key].is_null()) return std::nullopt;
  return text_value(action, "-p " + key, keyword[key]);
}

// The record fields a save stores from keyword parameters: `reconnect`
// ("true" or "false", the form start all -p reconnect_only=true reads).
Record saved_fields(const std::string& action, const Record& keyword) {
  Record fields = Record::object();
  if (!keyword.contains("reconnect") || keyword["reconnect"].is_null()) return fields;
  const Record& v = keyword["reconnect"];
  // Only a JSON boolean is accepted, although the stored value is text: true becomes "true", while
  // the string "true" is refused here.
  if (!v.is_boolean()) throw CallError(action + ": -p reconnect must be true or false, not " + shown(v));
  fields["reconnect"] = v.get<bool>() ? "true" : "false";
  return fields;
}

// `wait`: seconds to wait for the connection to come up (whole or decimal,
// not negative).
std::optional<double> wait_seconds(const std::string& action, const Record& keyword) {
  if (!keyword.contains("wait") || keyword["wait"].is_null()) return std::nullopt;
  const Record& v = keyword["wait"];
  if (v.is_string()) {
    // Only text is parsed; a Record that already holds a number falls through to the error below.
    const std::string s = text::trim(v.get<std::string>());
    std::string digits = s;
    // Just the first dot is removed, so "2.5" is tested as "25" and accepted, while "1.2.3"
    // becomes "12.3" and fails the digit test. A sign fails it too, which keeps negative values
    // out. The tests on front and back refuse ".5" and "5.", and the size limit allows nine digits
    // at most.
    if (auto dot = digits.find('.'); dot != std::string::npos) digits.erase(dot, 1);
    if (!digits.empty() && digits.size() < 10 && text::is_digits(digits) && s.front() != '.' && s.back() != '.') {
      return std::stod(s);
    }
  }
  throw CallError(action + ": -p wait must be a number of seconds, not " + shown(v));
}

std::optional<long long> optional_integer(const std::string& action, const Record& keyword, const std::string& key) {
  if (!keyword.contains(key) || keyword[key].is_null()) return std::nullopt;
  const Record& v = keyword[key];
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_string()) {
    std::string s = text::trim(v.get<std::string>());
    // Skips one leading sign for the digit test. A lone "-" then has nothing left and is refused
    // by start < s.size().
    size_t start = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    // At most 18 characters pass, sign included, so the value fits a long long and stoll cannot
    // overflow.
    if (start < s.size() && s.size() < 19 && text::is_digits(s.substr(start))) return std::stoll(s);
  }
  throw CallError(action + ": -p " + key + " must be a whole number, not " + shown(v));
}

// Absent or null gives the fallback; any other value that is not a boolean counts as true unless
// is_falsy says otherwise.
bool flag(const Record& keyword, const std::string& key, bool fallback) {
  if (!keyword.contains(key) || keyword[key].is_null()) return fallback;
  const Record& v = keyword[key];
  if (v.is_boolean()) return v.get<bool>();
  return !is_falsy(v);
}

// `names` of list: the --names option always gives a list; a -p names=<one
// name> parameter gives a single text, which is taken as a list of that one
// name.
std::optional<std::vector<std::string>> name_list(const std::string& action, const Record& keyword) {
  if (!keyword.contains("names") || keyword["names"].is_null()) return std::nullopt;
  const Record& v = keyword["names"];
  // The text is not split at commas: "a,b" stays a single name.
  if (v.is_string()) return std::vector<std::string>{v.get<std::string>()};
  std::vector<std::string> out;
  // An empty array returns an empty list, which the operation can tell apart from the nullopt of
  // an absent parameter.
  if (v.is_array()) {
    for (const auto& item : v) out.push_back(text_value(action, "each of -p names", item));
    return out;
  }
  throw CallError(action + ": -p names must be a list of names, not " + shown(v));
}

std::pair<std::optional<std::string>, std::optional<std::string>> names_for(const ParsedArgs& args) {
  std::optional<std::string> name_arg;
  // Only the first comma-separated piece counts as the name, so "a,b" gives "a" and the rest is
  // dropped.
  if (args.action_args && !args.action_args->empty()) name_arg = text::split(*args.action_args, ",")[0];
  // After this check at most one of the two returned values is set, so callers may take whichever
  // is there.
  if (args.name && name_arg) throw ClientException("Name param and name arg provided. Please provide only 1.");
  return {args.name, name_arg};
}

MethodParams params_of(const ParsedArgs& args) {
  return parse_method_params(args.params.value_or(std::vector<std::string>{}));
}

// The body of an entry: the call, made once the positional arguments match
// the entry's names.
using Body = std::function<Record(const std::string& action, EnvConfig&, const Positionals&, const Record& keyword)>;

// An entry whose positional arguments and keyword parameters are the ones
// of the reference table.
ActionEntry operation_entry(const std::string& action, Body body) {
  const ActionSpec& spec = *action_spec(action);
  // The call keeps its own copies of the action and the positional names, so it does not refer
  // back to the reference table when it runs.
  OperationCall call = [action, body = std::move(body), positional = spec.positional](
                           EnvConfig& env, const Positionals& pos, const Record& kw) {
    // Runs before the body, which is why the bodies in api_actions can index pos without testing
    // its size. A body must not read beyond the positional names its reference entry lists.
    require_positionals(action, positional, pos);
    return body(action, env, pos, kw);
  };
  // The null handler is what makes dispatch take the operation path.
  return ActionEntry{action, nullptr, std::move(call), spec.positional, spec.parameters};
}

// The name lists stay empty because dispatch does not read them once a handler is set; the handler
// interprets the arguments itself.
ActionEntry handler_entry(const std::string& action, ActionHandler handler) {
  return ActionEntry{action, std::move(handler), nullptr, {}, {}};
}

}  // namespace

// Each lambda captures ops by value, so the table stays usable after the caller's Operations is
// gone. The order of the entries is also the order in which unknown_action_message lists them.
std::vector<ActionEntry> api_actions(const Operations& ops) {
  std::vector<ActionEntry> table;
  table.push_back(operation_entry("inspect", [ops](const std::string&, EnvConfig& env, const Positionals&,
                                                   const Record&) { return ops.inspect_self(env); }));
  table.push_back(handler_entry("start", [ops](EnvConfig& env, const ParsedArgs& args) {
    return start_action(env, args, ops);
  }));
  table.push_back(operation_entry("save", [ops](const std::string& a, EnvConfig& env, const Positionals&,
                                                const Record& kw) {
    return ops.save_connection(env, optional_text(a, kw, "name"), optional_text(a, kw, "clientpack"),
                               optional_text(a, kw, "conn_type"), saved_fields(a, kw));
  }));
  table.push_back(operation_entry("run", [ops](const std::string& a, EnvConfig& env, const Positionals&,
                                               const Record& kw) {
    return ops.run_connection(env, optional_text(a, kw, "name"), optional_text(a, kw, "clientpack"),
                              optional_text(a, kw, "conn_type"));
  }));
  table.push_back(operation_entry("logs", [ops](const std::string& a, EnvConfig& env, const Positionals& pos,
                                                const Record& kw) {
    ops.get_logs(env, text_value(a, "the name", pos[0]), optional_integer(a, kw, "lines"), flag(kw, "tail", false));
    // The operation prints its own output; the null Record returned here makes print_result print
    // nothing.
    return Record();
  }));
  table.push_back(operation_entry("set-ownership", [ops](const std::string&, EnvConfig& env, const Positionals& pos,
                                                         const Record&) {
    // Both values are passed on as Records without a text check, unlike the names read with
    // text_value.
    ops.set_file_permissions(env, pos[0], pos[1]);
    return Record();
  }));
  table.push_back(handler_entry("stop", [ops](EnvConfig& env, const ParsedArgs& args) {
    return stop_action(env, args, ops);
  }));
  table.push_back(operation_entry("delete", [ops](const std::string& a, EnvConfig& env, const Positionals& pos,
                                                  const Record&) {
    return ops.delete_connection(env, text_value(a, "the name", pos[0]));
  }));
  table.push_back(operation_entry("list", [ops](const std::string& a, EnvConfig& env, const Positionals&,
                                                const Record& kw) {
    // Without a names parameter the operation receives nullopt, and verify_state is on unless it
    // is turned off.
    return ops.list_connections(env, name_list(a, kw), flag(kw, "verify_state", true));
  }));
  table.push_back(operation_entry("show", [ops](const std::string& a, EnvConfig& env, const Positionals& pos,
                                                const Record& kw) {
    return ops.get_connection_data(env, text_value(a, "the name", pos[0]), flag(kw, "verify_state", true));
  }));
  table.push_back(operation_entry("interface-down", [ops](const std::string& a, EnvConfig& env,
                                                          const Positionals& pos, const Record&) {
    return ops.down_interface(env, text_value(a, "the name", pos[0]));
  }));
  return table;
}

// The result points into the table, so the table must outlive it and must not be changed
// meanwhile.
const ActionEntry* find_action(const std::vector<ActionEntry>& table, const std::string& action) {
  for (const auto& entry : table) {
    if (entry.action == action) return &entry;
  }
  return nullptr;
}

std::string unknown_action_message(const std::vector<ActionEntry>& table, const std::string& action) {
  std::vector<std::string> names;
  for (const auto& entry : table) names.push_back(entry.action);
  return "Unknown action \"" + action + "\". Valid actions: " + bracket_list(names);
}

Record dispatch(const ParsedArgs& args, EnvConfig& env, const ActionEntry& entry) {
  // Handlers get the command line unmerged; none of the gathering below applies to start and stop.
  if (entry.handler) return entry.handler(env, args);
  MethodParams params = params_of(args);

  Record keyword = Record::object();
  for (const auto& key : entry.keyword_names) {
    // An option wins over a -p parameter of the same name, and a null from either leaves the key
    // out. Only names the entry lists are copied, so other -p names do not reach the operation.
    Record option = option_value(args, key);
    if (!option.is_null()) {
      keyword[key] = option;
    } else if (params.keyword.contains(key) && !params.keyword[key].is_null()) {
      keyword[key] = params.keyword[key];
    }
  }

  Positionals positional;
  std::vector<std::string> unnamed;
  if (args.action_args && !args.action_args->empty()) unnamed = text::split(*args.action_args, ",");
  // The order of values is fixed: un-named arguments, then options for the positional names, then
  // positional values from -p. Nothing is merged, so a name given both un-named and as an option
  // counts twice, and an entry that takes one fails with "takes 1 positional argument but 2 were
  // given".
  if (!entry.positional_names.empty()) {
    for (const auto& v : unnamed) positional.emplace_back(v);
    for (const auto& key : entry.positional_names) {
      Record option = option_value(args, key);
      if (!option.is_null()) positional.push_back(option);
    }
  } else if (!unnamed.empty() && entry.action != "run") {
    // Reached when the entry has no positional names; run is exempt, and its un-named values are
    // left out of the call.
    logutil::error(logutil::package_logger(),
                   text::format("Action %s does not accept un-named argument params via CLI. Received: %s",
                                {entry.action, bracket_list(unnamed)}));
    throw ClientException(text::format("Invalid un-named params provided: %s", {bracket_list(unnamed)}));
  }
  // Added even when the entry has no positional names; require_positionals then refuses the
  // surplus.
  for (const auto& v : params.positional) positional.emplace_back(v);

  return entry.operation(env, positional, keyword);
}

std::string parameters_action(const ParsedArgs& args) {
  if (args.action != "start") return args.action;
  // Follows the choice start_action makes, but does not throw when both an option and an argument
  // give a name: here the option simply wins.
  std::optional<std::string> name = args.name;
  if (!name && args.action_args && !args.action_args->empty()) name = text::split(*args.action_args, ",")[0];
  return name && *name == "all" ? "start all" : "start";
}

Record start_action(EnvConfig& env, const ParsedArgs& args, const Operations& ops) {
  auto [name_option, name_arg] = names_for(args);
  Record keyword = params_of(args).keyword;
  std::optional<std::string> name = name_option ? name_option : name_arg;
  if (name && *name == "all") {
    // Checked against the entry "start all", which is separate from that of "start". The
    // parameters are passed on as parsed, without the options merged in below.
    reject_unknown_keywords("start all", keyword);
    return ops.start_all_connections(env, keyword);
  }
  // Options overwrite -p parameters of the same name. The merge comes before the check and the
  // reads, so all of them see the final values.
  if (args.clientpack) keyword["clientpack"] = *args.clientpack;
  if (name) keyword["name"] = *name;
  if (args.conn_type) keyword["conn_type"] = *args.conn_type;
  const std::string action = "start";
  reject_unknown_keywords(action, keyword);
  Record extra = saved_fields(action, keyword);
  // Copied as they are, with no check of their kind; reconnect and wait are converted first, so -p
  // wait=2.5 arrives as the number 2.5.
  for (const char* key : {"thread", "verify_up"}) {
    if (keyword.contains(key)) extra[key] = keyword[key];
  }
  // Without a wait the key stays absent rather than being set to zero.
  if (const std::optional<double> wait = wait_seconds(action, keyword)) extra["wait"] = *wait;
  return ops.start_connection(env, optional_text(action, keyword, "name"), optional_text(action, keyword, "clientpack"),
                              optional_text(action, keyword, "conn_type"), extra);
}

Record stop_action(EnvConfig& env, const ParsedArgs& args, const Operations& ops) {
  auto [name_option, name_arg] = names_for(args);
  std::optional<std::string> name = name_option ? name_option : name_arg;
  // The word all selects every connection; otherwise the name may be nullopt, and it is left to
  // stop_connection to deal with that. The -p parameters are not read here.
  if (name && *name == "all") return ops.stop_all_connections(env);
  return ops.stop_connection(env, name);
}

}  // namespace kestrel::cli
