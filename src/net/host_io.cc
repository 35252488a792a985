#include "net/host_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrel::net::hostio {

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

int create_file(int dir, const std::string& name, mode_t mode) {
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) fail(errno, "cannot create " + name);
  return fd;
}

bool make_folder(int dir, const std::string& name, mode_t mode) {
  if (::mkdirat(dir, name.c_str(), mode) == 0) return true;
  if (errno == EEXIST) return false;
  fail(errno, "cannot create " + name);
}

void write_all(int fd, const std::string& data, const std::string& what) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot write " + what);
    done += static_cast<size_t>(n);
  }
}

void write_at(int fd, const std::string& data, off_t offset, const std::string& what) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot write " + what);
    done += static_cast<size_t>(n);
  }
}

void truncate(int fd, off_t length, const std::string& what) {
  while (::ftruncate(fd, length) != 0) {
    if (errno != EINTR) fail(errno, "cannot set the length of " + what);
  }
}

void sync(int fd, const std::string& what) {
  if (::fsync(fd) != 0) fail(errno, "cannot sync " + what);
}

void rename(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) fail(errno, "cannot rename " + from + " to " + to);
}

bool unlink(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  fail(errno, "cannot remove " + name);
}

}  // namespace kestrel::net::hostio
