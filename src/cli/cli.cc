#include "cli/cli.h"

#include <iostream>

namespace kestrel::cli {

int run(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return execute(args, {}, default_operations(), std::cout, std::cerr);
}

int run(const std::vector<std::string>& args, int argc, char** argv) {
  std::vector<std::string> proxy = proxy_args(args, argc, argv);
  return execute(args, proxy, default_operations(), std::cout, std::cerr);
}

}  // namespace kestrel::cli
