/*
 * Both overloads ignore their arguments and return status 0.
 */
#include "cli/cli.h"
namespace kestrel::cli {
int run(int, char**) { return 0; }
int run(const std::vector<std::string>&, int, char**) { return 0; }
}
