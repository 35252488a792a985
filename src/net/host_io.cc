/*
 * Passes file operations on to the object that files::system_calls() returns and turns a failed
 * call into a std::system_error with its errno. Two outcomes come back as false instead: a folder
 * that is there already and a name that is already absent. No state is kept and no descriptor is
 * closed here, so a caller must close its own when one of these functions throws.
 */
#include "net/host_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "files/system_calls.h"

namespace kestrel::net::hostio {

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

files::SystemCalls& calls() { return files::system_calls(); }

}  // namespace

int create_file(int dir, const std::string& name, mode_t mode) {
  // The umask still trims `mode` here; a file that needs exact permission bits gets them from
  // hand_over.
  int fd = calls().openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) fail(errno, "cannot create " + name);
  return fd;
}

int open_for_writing(const std::string& path) {
  // Without O_TRUNC the old text stays until it is written over. O_NONBLOCK makes a FIFO without a
  // reader fail at once instead of hanging.
  int fd = calls().openat(AT_FDCWD, path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  if (fd < 0) fail(errno, "cannot open for writing " + path);
  return fd;
}

void hand_over(int fd, uid_t uid, gid_t gid, mode_t mode, const std::string& what) {
  // The owner goes first because fchown may clear set-id bits that fchmod then sets.
  if (calls().fchown(fd, uid, gid) != 0 || calls().fchmod(fd, mode) != 0) fail(errno, "cannot hand over " + what);
}

bool make_folder(int dir, const std::string& name, mode_t mode) {
  if (calls().mkdirat(dir, name.c_str(), mode) == 0) return true;
  if (errno == EEXIST) return false;
  fail(errno, "cannot create " + name);
}

void write_all(int fd, const std::string& data, const std::string& what) {
  size_t done = 0;
  // A write may take part of the text: of 10000 bytes with 4096 taken, the next call starts at
  // 4096 with 5904 left.
  while (done < data.size()) {
    ssize_t n = calls().write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot write " + what);
    done += static_cast<size_t>(n);
  }
}

void write_at(int fd, const std::string& data, off_t offset, const std::string& what) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = calls().pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot write " + what);
    done += static_cast<size_t>(n);
  }
}

void truncate(int fd, off_t length, const std::string& what) {
  while (calls().ftruncate(fd, length) != 0) {
    if (errno != EINTR) fail(errno, "cannot set the length of " + what);
  }
}

void sync(int fd, const std::string& what) {
  if (calls().fsync(fd) != 0) fail(errno, "cannot sync " + what);
}

void rename(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (calls().renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) fail(errno, "cannot rename " + from + " to " + to);
}

bool unlink(int dir, const std::string& name) {
  if (calls().unlinkat(dir, name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  fail(errno, "cannot remove " + name);
}

}  // namespace kestrel::net::hostio
