#pragma once

// The command-line runner of kestrel.

#include <ostream>
#include <string>
#include <vector>

#include "cli/actions.h"

namespace kestrel::cli {

// Parses the process's own arguments (argv[1..]), performs the action and
// returns the exit status: 0 done, 1 failure, 2 malformed command line.
int run(int argc, char** argv);

// A host program's explicit argument list: parses `args`; the process
// arguments (argv[1..]) not in it become the proxy arguments. Throws
// std::invalid_argument, before anything is parsed, when an element of
// `args` is not among the process arguments.
int run(const std::vector<std::string>& args, int argc, char** argv);

// The process arguments after the program name with each element of `args`
// removed once (its first occurrence), in order. Throws std::invalid_argument
// for an element that is not there.
std::vector<std::string> proxy_args(const std::vector<std::string>& args, int argc, char** argv);

// The whole invocation with the given operations: parse, look up the action,
// console logging (not for "run"), settings with CLI_PROXY_ARGS = `proxy`,
// dispatch, printing. Results, help and failures go to `out`; the usage
// error and unexpected-failure diagnostics to `err`.
int execute(const std::vector<std::string>& args, const std::vector<std::string>& proxy, const Operations& ops,
            std::ostream& out, std::ostream& err);

}  // namespace kestrel::cli
