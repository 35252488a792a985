#pragma once

// Facts about where and how the program is installed.
//
// The installation root (PROJ_DIR) is the folder of the running executable;
// the library folder (LIB_DIR) is PROJ_DIR/kestrelclient and holds
// BUILDNUMBER and bin/kestrel. An installation is packaged when its root
// holds a BUNDLE file (an empty one still marks a package, it only carries
// nothing).

#include <string>

namespace kestrel::config {

struct Installation {
  std::string executable;  // real path of the running program
  std::string proj_dir;
  std::string lib_dir;
  bool packaged = false;

  // The installation of the running program.
  static const Installation& current();
  // An installation rooted at proj_dir (tests and tools).
  static Installation at(const std::string& proj_dir, const std::string& executable);
};

}  // namespace kestrel::config
