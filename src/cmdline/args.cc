/*
 * Parses the command line from a single option table, which also supplies the option part of the
 * help text. parse_args walks the tokens, resolve finds the option a token stands for, and
 * apply_option stores its value in ParsedArgs, moving the shared TokenScan forward when the value
 * is the next token. Errors travel as ParseError inside the parser and leave it as an outcome of
 * kind Error. runtime_connection_name runs the same parser over the tails of another command line
 * to find a connection's name.
 */
#include "cmdline/args.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "config/lib_config.h"
#include "files/text.h"

namespace kestrel::cmdline {

namespace {

// The kind decides whether a value is taken: Help, Version and Flag refuse one, OptionalList can
// do without, and the others require it.
enum class Kind { Value, Flag, Integer, OptionalList, Append, Help, Version };

struct OptionSpec {
  std::vector<std::string> strings;
  std::string dest;
  Kind kind;
  std::string metavar;
  std::string help;
};

// Built once and kept until the program ends, so pointers to its entries stay valid. The order of
// entries is the order in the help text, and a Value entry's dest must match a name tested in
// apply_option, or its value is dropped.
const std::vector<OptionSpec>& option_table() {
  static const std::vector<OptionSpec> table = {
      {{"-h", "--help"}, "help", Kind::Help, "", "show this help message and exit"},
      {{"-V", "--version"}, "version", Kind::Version, "", "show the program's version and exit"},
      {{"-c", "-cp", "--clientpack"}, "clientpack", Kind::Value, "CLIENTPACK", "Clientpack file"},
      {{"-n", "--name"}, "name", Kind::Value, "NAME", "Connection name"},
      {{"-t", "--type"},
       "conn_type",
       Kind::Value,
       "CONN_TYPE",
       text::format("Connection type. Defaults to %s. Options: %s",
                    {config::ConnectionTypes::DEFAULT, bracket_list(config::ConnectionTypes::ALL)})},
      {{"-f", "--tail"}, "tail", Kind::Flag, "", "Tail logs for logs func"},
      {{"-l", "--lines"}, "lines", Kind::Integer, "LINES", "Number of log lines to show"},
      {{"--log-level"}, "log_level", Kind::Value, "LOG_LEVEL", ""},
      {{"--names"}, "names", Kind::OptionalList, "NAMES", "filter by clientpack names"},
      {{"-p", "--param"},
       "params",
       Kind::Append,
       "P",
       "A parameter to pass to method call. Name parameters with -p foo=bar."},
  };
  return table;
}

const char* const kPositionalHelp[][2] = {
    {"action", "API object action to execute"},
    {"action_args", "Pass argument to action (can be csv)"},
};

// The two ways of reading a log go in opposite directions.
const char* const kOrderNote = "logs -l prints the newest lines first; logs -f follows the log oldest first.\n";

const char* const kClosingText =
    "Actions:\n"
    "# start with create new data files (if new name) and start connection\n"
    "$ kestrel start [all] -n/--name [connection name] (--type [type str])\n"
    "# save will save connection data files but not start/stop connection\n"
    "$ kestrel save -cp/--clientpack clientpack.conf -n/--name [connection name] (--type [type str])\n"
    "$ kestrel stop [all] -n/--name [connection name]\n"
    "$ kestrel delete -n/--name [connection name]\n"
    "$ kestrel show -n/--name [connection name]\n"
    "$ kestrel list [--names [name1] [name2]]\n"
    "$ kestrel logs -n/--name [name] [-f/--tail] [-l/--lines (integer)]\n"
    "# Review version and env\n"
    "$ kestrel inspect\n"
    "\n"
    "Environment variables:\n"
    "[Required]\n"
    "KESTREL_WG_DIR=/path/to/wireguard/ OR 'local' - Where to store wireguard confs. such as wg installation dir. "
    "If local, will store local to data directory.\n"
    "[Optional]\n"
    "KESTREL_DATA_DIR=/my/data - Where to store connection data. Default: [User home]/.tarnwick (~/.tarnwick) .\n"
    "KESTREL_WG_PATH=/path/to/wg - Path to 'wg' executable. Default: wg (assumes in path)\n"
    "KESTREL_WG_QUICK_PATH=/path/to/wg-quick - Path to 'wg-quick' executable. Default: wg-quick (assumes in path)\n"
    "KESTREL_AUTO_DISCOVER_INTERFACE=(False/True) - calculate next available wg interface. e.g. 100_64_0_1.conf "
    "=> wg2\n"
    "KESTREL_ALLOW_CUSTOM_INTERFACE=(False/True) - allow custom interface name parsed from clientpack file name. "
    "e.g. test.conf => test\n"
    "KESTREL_LOG_LEVEL=(ERROR/WARN/INFO/DEBUG) - default INFO\n"
    "\n"
    "\n"
    "END of HELP\n";

// Tells "-5", "-1.5" and "-.5" from options. One dot is removed before the digit test, so "-1.2.3"
// does not count as a number.
bool is_negative_number(const std::string& token) {
  if (token.size() < 2 || token[0] != '-') return false;
  std::string rest = token.substr(1);
  auto dot = rest.find('.');
  if (dot != std::string::npos) rest.erase(dot, 1);
  return text::is_digits(rest);
}

// A lone "-" and negative numbers are ordinary arguments, which lets "-l -5" reach the integer
// parser. "--" does look like an option, and parse_args handles it before resolve.
bool looks_like_option(const std::string& token) {
  return token.size() > 1 && token[0] == '-' && !is_negative_number(token);
}

std::string option_label(const OptionSpec& spec) { return text::join(spec.strings, "/"); }

// Accepts surrounding blanks and one sign, as in " +20 ". The digit check comes first because
// strtoll would read "20x" as 20 without complaint.
std::optional<long long> parse_integer(const std::string& raw) {
  std::string s = text::trim(raw);
  size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (start >= s.size() || !text::is_digits(s.substr(start))) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

std::vector<std::string> split_commas(const std::string& value) { return text::split(value, ","); }

// An option string matched in a token, with the value attached to it.
struct Match {
  const OptionSpec* spec = nullptr;
  std::string used;  // the option string as matched
  // Unset differs from empty: "--name=" attaches "", while "--name" attaches nothing and looks at
  // the next token.
  std::optional<std::string> attached;
  std::string cluster_rest;  // short flags given together ("-fh")
};

// Not derived from std::exception; parse_args catches it by this type, so code that can throw it
// has to run inside that try block.
struct ParseError {
  std::string message;
};

const OptionSpec* find_exact(const std::string& s) {
  for (const auto& spec : option_table()) {
    if (std::find(spec.strings.begin(), spec.strings.end(), s) != spec.strings.end()) return &spec;
  }
  return nullptr;
}

// Resolves an option-like token; spec stays null for an unknown option.
Match resolve(const std::string& token) {
  Match m;
  // The whole token is tried first, so "-cp" is found as itself and not read as "-c" with the
  // value "p".
  if (const OptionSpec* exact = find_exact(token)) {
    m.spec = exact;
    m.used = token;
    return m;
  }
  if (text::starts_with(token, "--")) {
    // The first "=" splits the token, so "--name=a=b" has the value "a=b". Without one, substr up
    // to npos keeps the whole token as the key.
    auto eq = token.find('=');
    std::string key = token.substr(0, eq);
    std::optional<std::string> attached;
    if (eq != std::string::npos) attached = token.substr(eq + 1);
    if (const OptionSpec* exact = find_exact(key)) {
      m.spec = exact;
      m.used = key;
      m.attached = attached;
      return m;
    }
    // An unfinished long name is accepted when one option string starts with it: "--cl" means
    // --clientpack, while "--na" fits both --name and --names and is an error. The full "--name"
    // was matched exactly above, so it is not ambiguous.
    std::vector<std::pair<const OptionSpec*, std::string>> candidates;
    for (const auto& spec : option_table()) {
      for (const auto& s : spec.strings) {
        if (text::starts_with(s, "--") && text::starts_with(s, key)) candidates.emplace_back(&spec, s);
      }
    }
    if (candidates.size() > 1) {
      std::vector<std::string> names;
      for (const auto& c : candidates) names.push_back(c.second);
      throw ParseError{"ambiguous option: " + key + " could match " + text::join(names, ", ")};
    }
    if (candidates.size() == 1) {
      m.spec = candidates[0].first;
      m.used = candidates[0].second;
      m.attached = attached;
    }
    return m;
  }
  // Tried before the two-character form, so "-cp=office.conf" yields -cp with "office.conf" and
  // not -c with "p=office.conf".
  auto eq = token.find('=');
  if (eq != std::string::npos) {
    if (const OptionSpec* exact = find_exact(token.substr(0, eq))) {
      m.spec = exact;
      m.used = token.substr(0, eq);
      m.attached = token.substr(eq + 1);
      return m;
    }
  }
  // The first two characters name the option and the rest depends on its kind: "-l20" is -l with
  // the value "20", while "-fh" is -f followed by "-h".
  if (const OptionSpec* short_spec = find_exact(token.substr(0, 2))) {
    m.spec = short_spec;
    m.used = token.substr(0, 2);
    if (short_spec->kind == Kind::Flag || short_spec->kind == Kind::Help || short_spec->kind == Kind::Version) {
      m.cluster_rest = "-" + token.substr(2);
    } else {
      m.attached = token.substr(2);
    }
  }
  return m;
}

// The tokens of a parse and where it stands.
struct TokenScan {
  // A copy of the arguments, because splitting joined flags inserts tokens.
  std::vector<std::string> tokens;
  size_t i = 0;
  bool only_positionals = false;
};

// The option's value: attached to it, else the next token unless that
// looks like an option.
std::optional<std::string> take_value(const Match& m, TokenScan& scan, bool optional) {
  // An attached value wins even when it is empty, and the next token is then left for the main
  // loop.
  if (m.attached) return m.attached;
  if (scan.i + 1 < scan.tokens.size() && !looks_like_option(scan.tokens[scan.i + 1]) && !scan.only_positionals) {
    // Moving the index here consumes the value, so the main loop does not read it again as a
    // positional.
    return scan.tokens[++scan.i];
  }
  if (optional) return std::nullopt;
  throw ParseError{"argument " + option_label(*m.spec) + ": expected one argument"};
}

// Applies one known option to the outcome; false when it ends the parse
// (help, version).
bool apply_option(const Match& m, TokenScan& scan, ParseOutcome& out) {
  const OptionSpec& spec = *m.spec;
  ParsedArgs& args = out.args;
  switch (spec.kind) {
    case Kind::Help:
    case Kind::Version:
    case Kind::Flag:
      // Reached by forms such as "-f=x" or "--help=x".
      if (m.attached) {
        throw ParseError{"argument " + option_label(spec) + ": ignored explicit argument '" + *m.attached + "'"};
      }
      if (spec.kind == Kind::Help) {
        out.kind = ParseOutcome::Kind::Help;
        return false;
      }
      if (spec.kind == Kind::Version) {
        out.kind = ParseOutcome::Kind::Version;
        return false;
      }
      args.tail = true;
      if (!m.cluster_rest.empty() && m.cluster_rest != "-") {
        // The rest of a cluster goes in as the next token and is resolved on its own: "-fn office"
        // sets tail, then reads "-n" and takes "office" as its value.
        scan.tokens.insert(scan.tokens.begin() + static_cast<long>(scan.i) + 1, m.cluster_rest);
      }
      break;
    case Kind::Value: {
      // Dereferencing is sound because take_value throws instead of returning nullopt when the
      // value is not optional. A repeated option overwrites the earlier value.
      std::string v = *take_value(m, scan, false);
      if (spec.dest == "clientpack") args.clientpack = v;
      if (spec.dest == "name") args.name = v;
      if (spec.dest == "conn_type") args.conn_type = v;
      if (spec.dest == "log_level") args.log_level = v;
      break;
    }
    case Kind::Integer: {
      std::string v = *take_value(m, scan, false);
      auto n = parse_integer(v);
      if (!n) throw ParseError{"argument " + option_label(spec) + ": invalid int value: '" + v + "'"};
      args.lines = *n;
      break;
    }
    case Kind::OptionalList: {
      // Takes at most one token, so several names are joined by commas: "a,b" gives a and b. A
      // bare --names clears names set by an earlier one.
      auto v = take_value(m, scan, true);
      if (v) {
        args.names = split_commas(*v);
      } else {
        args.names.reset();
      }
      break;
    }
    case Kind::Append: {
      std::string v = *take_value(m, scan, false);
      // The list is created by the first -p, so params stays unset when none was given; later ones
      // add to it in order.
      if (!args.params) args.params.emplace();
      args.params->push_back(v);
      break;
    }
  }
  return true;
}

}  // namespace

ParseOutcome parse_args(const std::vector<std::string>& argv) {
  ParseOutcome out;
  TokenScan scan{argv};
  std::vector<std::string> positionals;
  std::vector<std::string> extras;

  try {
    for (scan.i = 0; scan.i < scan.tokens.size(); ++scan.i) {
      // Copied rather than referenced, because apply_option may insert into the vector and move
      // its elements.
      const std::string token = scan.tokens[scan.i];
      if (scan.only_positionals || !looks_like_option(token)) {
        // The first two positionals are the action and its argument; further ones are collected
        // and reported after the loop.
        if (positionals.size() < 2) {
          positionals.push_back(token);
        } else {
          extras.push_back(token);
        }
        continue;
      }
      // Tokens after this one are positionals whatever they look like, including a second "--",
      // because only_positionals is tested first.
      if (token == "--") {
        scan.only_positionals = true;
        continue;
      }
      Match m = resolve(token);
      if (m.spec == nullptr) {
        // Unknown options do not stop the scan, so a later -h still shows the help, and a missing
        // action is reported ahead of them.
        extras.push_back(token);
        continue;
      }
      // Help and version return before the check for an action, so "-h" works alone. An error in
      // an earlier token still comes first.
      if (!apply_option(m, scan, out)) return out;
    }
    if (positionals.empty()) throw ParseError{"the following arguments are required: action"};
    if (!extras.empty()) throw ParseError{"unrecognized arguments: " + text::join(extras, " ")};
  } catch (const ParseError& e) {
    // Options read before the error remain in out.args, but the action is not filled in, so
    // callers have to check kind first.
    out.kind = ParseOutcome::Kind::Error;
    out.error = e.message;
    return out;
  }
  out.args.action = positionals[0];
  if (positionals.size() > 1) out.args.action_args = positionals[1];
  return out;
}

std::string version_line() { return std::string(PROG) + " " + config::VERSION; }

std::string usage_line() { return "usage: " + text::replace_all(USAGE, "%(prog)s", PROG); }

std::string help_text() {
  constexpr size_t kColumn = 24;
  // Help starts at column 24 when at least two spaces fit before it, which allows 20 characters of
  // invocation. "-n NAME, --name NAME" has exactly 20 and stays on one line; "-l LINES, --lines
  // LINES" has 23, so its help goes on the next line.
  auto entry = [&](const std::string& invocation, const std::string& help) {
    std::string line = "  " + invocation;
    if (help.empty()) return line + "\n";
    if (line.size() + 2 <= kColumn) return line + std::string(kColumn - line.size(), ' ') + help + "\n";
    return line + "\n" + std::string(kColumn, ' ') + help + "\n";
  };
  std::string out = usage_line() + "\n\n" + DESCRIPTION + "\n\npositional arguments:\n";
  for (const auto& p : kPositionalHelp) out += entry(p[0], p[1]);
  out += "\noptions:\n";
  for (const auto& spec : option_table()) {
    std::vector<std::string> forms;
    for (const auto& s : spec.strings) {
      switch (spec.kind) {
        case Kind::Help:
        case Kind::Version:
        case Kind::Flag: forms.push_back(s); break;
        case Kind::OptionalList: forms.push_back(s + " [" + spec.metavar + "]"); break;
        default: forms.push_back(s + " " + spec.metavar); break;
      }
    }
    out += entry(text::join(forms, ", "), spec.help);
  }
  out += "\n";
  out += kOrderNote;
  out += "\n";
  out += kClosingText;
  return out;
}

// An option that was not given comes back as null, and so does an unknown field name, so a
// misspelt field looks like an absent option. Without -f, tail is null and not false.
Record option_value(const ParsedArgs& args, const std::string& field) {
  auto opt_text = [](const std::optional<std::string>& v) -> Record { return v ? Record(*v) : Record(); };
  if (field == "clientpack") return opt_text(args.clientpack);
  if (field == "name") return opt_text(args.name);
  if (field == "conn_type") return opt_text(args.conn_type);
  if (field == "log_level") return opt_text(args.log_level);
  if (field == "action_args") return opt_text(args.action_args);
  if (field == "action") return args.action;
  if (field == "tail") return args.tail ? Record(*args.tail) : Record();
  if (field == "lines") return args.lines ? Record(*args.lines) : Record();
  if (field == "names") return args.names ? Record(*args.names) : Record();
  if (field == "params") return args.params ? Record(*args.params) : Record();
  return Record();
}

Record to_record(const ParsedArgs& args) {
  Record r = Record::object();
  // These names must match those tested in option_value. Options that were not given are still
  // present in the record, as null.
  for (const char* field :
       {"action", "action_args", "clientpack", "conn_type", "lines", "log_level", "name", "names", "params", "tail"}) {
    r[field] = option_value(args, field);
  }
  return r;
}

// Finds the connection a runtime process serves from its full command line, which may begin with
// other programs. For "sudo kestrel run -n office" the tail from "kestrel" has the wrong action,
// and the tail from "run" gives "office". Returns nullopt when no tail parses as a run action with
// a name or clientpack.
std::optional<std::string> runtime_connection_name(const std::vector<std::string>& argv) {
  // The action is the very word "run": no tail that starts after the last
  // one can be a runtime's.
  size_t last_run = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "run") last_run = i;
  }
  // Longer tails come first, so options written before the action count too: "kestrel -n office
  // run" matches at "-n". When "run" is absent last_run stays 0 and the loop does not start.
  for (size_t start = 1; start <= last_run; ++start) {
    const ParseOutcome parsed = parse_args(std::vector<std::string>(argv.begin() + static_cast<long>(start), argv.end()));
    if (parsed.kind != ParseOutcome::Kind::Parsed || parsed.args.action != "run") continue;
    if (parsed.args.name) return parsed.args.name;
    if (parsed.args.clientpack) {
      std::string file = *parsed.args.clientpack;
      // Without --name the file name serves, minus its folder and last extension:
      // "/etc/office.eu.conf" gives "office.eu".
      file = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
      const auto dot = file.rfind('.');
      return dot == std::string::npos ? file : file.substr(0, dot);
    }
  }
  return std::nullopt;
}

}  // namespace kestrel::cmdline
