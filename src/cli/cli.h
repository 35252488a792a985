#pragma once

#include <string>
#include <vector>

namespace kestrel::cli {

// The command-line runner. Parses the process's own arguments and returns
// the exit status.
int run(int argc, char** argv);
// A host program's explicit argument list; the process arguments not in it
// become the proxy arguments.
int run(const std::vector<std::string>& args, int argc, char** argv);

}  // namespace kestrel::cli
