/*
 * Each run starts a new process on the same temporary directory, so what one run saves can be read
 * by the next. The constructor creates the WireGuard directory but not the data directory.
 */
#pragma once

// The built kestrel program run as a process in a temporary home with its
// own data and WireGuard directories.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/build_tree.h"
#include "support/temp_dir.h"

namespace kestrel::cli::fakes {

class KestrelProcess {
 public:
  KestrelProcess() { ::mkdir(wg_dir().c_str(), 0755); }

  std::string home() const { return dir_.path(); }
  std::string data_dir() const { return dir_.file("data"); }
  std::string wg_dir() const { return dir_.file("wg"); }
  // Lets a test place input files, such as a clientpack, beside the two directories.
  const kestrel::testing::TempDir& dir() const { return dir_; }

  kestrel::testing::ProgramResult run(const std::vector<std::string>& args) const {
    // The program's path comes first as argv[0], so callers pass just the words after it.
    std::vector<std::string> argv = {kestrel::testing::kestrel_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kestrel::testing::run_program(argv,
                                         {{"HOME", home()},
                                          {"KESTREL_DATA_DIR", data_dir()},
                                          {"KESTREL_WG_DIR", wg_dir()},
                                          {"KESTREL_LOG_LEVEL", "INFO"}},
                                         home());
  }

  static bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

 private:
  // Owned by the object, so separate objects share no saved connections.
  kestrel::testing::TempDir dir_;
};

}  // namespace kestrel::cli::fakes
