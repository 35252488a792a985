#pragma once

// The command-line parser of kestrel: a small table-driven parser with
// abbreviated long options, attached values ("--opt=value", "-lVALUE"),
// options and positionals in any order.

#include <optional>
#include <string>
#include <vector>

#include "files/record.h"

namespace kestrel::cmdline {

inline constexpr const char* PROG = "kestrel";
inline constexpr const char* USAGE =
    "%(prog)s [-h|--help] [--log-level LOG_LEVEL] [-c/-cp clientpack.conf] [-n name] action";
inline constexpr const char* DESCRIPTION = "Command line interface for Meshgate VPN Client";

// One invocation's parsed arguments; nullopt means "not given".
struct ParsedArgs {
  std::optional<std::string> clientpack;
  std::optional<std::string> name;
  std::optional<std::string> conn_type;
  std::optional<bool> tail;
  std::optional<long long> lines;
  std::optional<std::string> log_level;
  std::string action;
  std::optional<std::string> action_args;
  std::optional<std::vector<std::string>> names;
  std::optional<std::vector<std::string>> params;
};

struct ParseOutcome {
  enum class Kind { Parsed, Help, Version, Error };
  Kind kind = Kind::Parsed;
  ParsedArgs args;
  // The parser's error for Kind::Error (without the program name).
  std::string error;
};

// Parses the arguments after the program name. Never throws for a malformed
// line: that is Kind::Error. "-h"/"--help" gives Kind::Help and
// "-V"/"--version" Kind::Version as soon as it is reached.
ParseOutcome parse_args(const std::vector<std::string>& argv);

// "kestrel <version>" (no line end).
std::string version_line();

// "usage: kestrel [-h|--help] ..." (one line, no line end).
std::string usage_line();
// The full help text, ending with a line end.
std::string help_text();

// The option or positional of that field name ("name", "clientpack",
// "conn_type", "tail", "lines", "log_level", "names", "action",
// "action_args", "params") as a value; null when not given or unknown.
Record option_value(const ParsedArgs& args, const std::string& field);

// Every field as a record, for the debug log line.
Record to_record(const ParsedArgs& args);

// The connection a process runs when its argument list (program first) is
// a connection runtime's: some tail of the list, read by parse_args, is the
// action "run" with a name (-n, --name, "--name=X", any abbreviation the
// parser takes) or, without one, a clientpack (its file name without the
// last extension, as the runtime names it). The tail may follow an
// interpreter, a program path and a host program's own arguments. The name
// as given (not cleaned); nullopt for any other argument list.
std::optional<std::string> runtime_connection_name(const std::vector<std::string>& argv);

}  // namespace kestrel::cmdline
