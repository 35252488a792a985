/*
 * Derives each path from the running executable's link in /proc, and the source folder from the
 * CMake cache found there; both folders are looked up once and kept in function-local statics.
 */
#include "support/build_tree.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kestrel::testing {

namespace fs = std::filesystem;

std::string build_dir() {
  // /b/tests/prog becomes /b/tests, then /b.
  static const std::string dir = fs::read_symlink("/proc/self/exe").parent_path().parent_path().string();
  return dir;
}

std::string kestrel_program() { return build_dir() + "/kestrel"; }

std::string dns_driver_program() { return build_dir() + "/tests/kestrel_dns_driver"; }

std::string source_dir() {
  static const std::string dir = [] {
    const std::string cache = build_dir() + "/CMakeCache.txt";
    std::ifstream in(cache);
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(in, line);) {
      // Searching backwards from position 0 can match only there: a prefix test.
      if (line.rfind(key, 0) == 0) return line.substr(key.size());
    }
    throw std::runtime_error("no source folder in " + cache);
  }();
  return dir;
}

}  // namespace kestrel::testing
