/*
 * Derives the library folder and the packaged flag from an installation root, and works out that
 * root once for the running program.
 */
#include "config/installation.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace kestrel::config {

namespace fs = std::filesystem;

Installation Installation::at(const std::string& proj_dir, const std::string& executable) {
  Installation inst;
  inst.executable = executable;
  inst.proj_dir = proj_dir;
  inst.lib_dir = (fs::path(proj_dir) / "kestrelclient").string();
  std::error_code ec;
  inst.packaged = fs::is_regular_file(fs::path(proj_dir) / "BUNDLE", ec);
  return inst;
}

const Installation& Installation::current() {
  static const Installation inst = [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, the working directory serves as root, with kestrel as the
    // program name.
    if (ec) exe = fs::current_path(ec) / "kestrel";
    return at(exe.parent_path().string(), exe.string());
  }();
  return inst;
}

}  // namespace kestrel::config
