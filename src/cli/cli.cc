#include "cli/cli.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include "api/client_thread.h"

namespace kestrel::cli {

namespace {

// One invocation. A connection it started as a thread of this program
// (start -p thread=true) ends with the invocation: its stop request is
// raised and its own stop sequence runs before the invocation returns.
// Threads the host program started otherwise are left alone.
int invoke(const std::vector<std::string>& args, const std::vector<std::string>& proxy) {
  const auto before = api::ClientThread::live_threads();
  int status = execute(args, proxy, default_operations(), std::cout, std::cerr);
  std::vector<std::shared_ptr<api::ClientThread>> started;
  for (auto& t : api::ClientThread::live_threads()) {
    if (std::find(before.begin(), before.end(), t) == before.end()) started.push_back(t);
  }
  for (auto& t : started) t->stop();
  for (auto& t : started) t->join();
  return status;
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return invoke(args, {});
}

int run(const std::vector<std::string>& args, int argc, char** argv) {
  std::vector<std::string> proxy = proxy_args(args, argc, argv);
  return invoke(args, proxy);
}

}  // namespace kestrel::cli
