#include "files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace kestrel::files {

namespace {

[[noreturn]] void fail(const std::string& what, int err) {
  throw std::system_error(err, std::generic_category(), what);
}

std::string folder_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void write_all(int fd, const std::string& content, const std::string& path) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, errno);
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

namespace {

// Writes content to a fresh temporary file next to the path (created
// exclusively, so nothing planted under that name is opened), gives it
// `mode` and, when given, an owner, syncs it and renames it over the path.
// rename replaces whatever stands at the path (a link included) and never
// follows it.
void write_then_rename(const std::string& path, const std::string& content, mode_t mode,
                       std::optional<std::pair<uid_t, gid_t>> owner) {
  std::string templ = path + ".tmpXXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) {
    const int err = errno;
    // The temporary name means nothing to the reader; the folder does.
    if (err == ENOENT || err == ENOTDIR) fail("cannot write " + path + ": no folder " + folder_of(path), err);
    fail("cannot write " + path, err);
  }
  std::string tmp(name.data());
  try {
    write_all(fd, content, tmp);
    if (owner && ::fchown(fd, owner->first, owner->second) != 0) fail(tmp, errno);
    if (::fchmod(fd, mode) != 0) fail(tmp, errno);
    if (::fsync(fd) != 0) fail(tmp, errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) fail(tmp, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail(path, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

void replace_file(const std::string& path, const std::string& content, std::optional<mode_t> mode) {
  struct stat old {};
  bool existed = ::stat(path.c_str(), &old) == 0;
  mode_t final_mode = mode ? *mode : existed ? (old.st_mode & 07777) : 0600;
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (existed && ::geteuid() == 0) owner = std::make_pair(old.st_uid, old.st_gid);
  write_then_rename(path, content, final_mode, owner);
}

void replace_file_no_follow(const std::string& path, const std::string& content, mode_t mode) {
  write_then_rename(path, content, mode, std::nullopt);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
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

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, errno ? errno : ENOENT);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) fail(path, errno ? errno : EIO);
  return out.str();
}

}  // namespace kestrel::files
