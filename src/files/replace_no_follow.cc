/*
 * Replaces a file by writing a temporary one beside it and renaming that over the path, and
 * removes files the effective user owns. The order is write, set the mode, fsync, close, rename,
 * so the name never leads to a half-written file. A failure before the rename is done removes the
 * temporary file and is thrown on.
 */
#include "files/replace_no_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace kestrel::files {

namespace {

[[noreturn]] void fail(const std::string& what, int err) {
  throw std::system_error(err, std::generic_category(), what);
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string folder_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void replace_file_no_follow(const std::string& path, const std::string& content, mode_t mode) {
  // mkstemp opens with O_CREAT | O_EXCL: a link planted at the temporary
  // name makes it pick another name instead of following it.
  std::string templ = path + ".XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fail(templ, errno);
  std::string tmp(name.data());
  try {
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(tmp, errno);
      }
      done += static_cast<size_t>(n);
    }
    // mkostemp creates the file with mode 0600; fchmod sets the wanted mode exactly, without the
    // umask.
    if (::fchmod(fd, mode) != 0) fail(tmp, errno);
    if (::fsync(fd) != 0) fail(tmp, errno);
    int rc = ::close(fd);
    // Cleared before the result is tested, so that the catch block does not close the same number
    // twice.
    fd = -1;
    if (rc != 0) fail(tmp, errno);
    // rename replaces a link at the path itself, never its target.
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail(path, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // Syncing the folder makes the rename itself last through a crash. The new file is already in
  // place, so a failure here is not reported.
  int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

bool is_own_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool remove_own_file(const std::string& path) {
  if (!is_own_file(path)) return false;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    fail(path, errno);
  }
  return true;
}

}  // namespace kestrel::files
