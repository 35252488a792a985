#include "files/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "files/system_calls.h"
#include "files/unique_fd.h"

namespace kestrel::files {

namespace {

[[noreturn]] void fail(int err, const char* what, const std::string& path) {
  throw std::system_error(err, std::generic_category(), std::string(what) + " " + path);
}


// The file's status; refused unless it is a regular file (of the owner).
struct stat check_opened(int fd, const std::string& path, const LockOptions& options) {
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(errno, "cannot inspect", path);
  if (!S_ISREG(st.st_mode)) throw FileRefused(EINVAL, path + " is not a regular file");
  if (options.owner && st.st_uid != *options.owner) {
    throw FileRefused(EPERM, path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  return st;
}

// Whether the path still names the file `held` describes.
bool still_named(const struct stat& held, const std::string& path, bool no_follow) {
  struct stat now;
  int rc = no_follow ? ::lstat(path.c_str(), &now) : ::stat(path.c_str(), &now);
  return rc == 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

}  // namespace

std::optional<LockedFile> LockedFile::open(const std::string& path, const LockOptions& options) {
  for (int attempt = 0;; ++attempt) {
    int flags = (options.write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (options.create) flags |= O_CREAT;
    if (options.no_follow) flags |= O_NOFOLLOW;
    UniqueFd fd(system_calls().openat(AT_FDCWD, path.c_str(), flags, options.mode));
    if (fd.get() < 0) {
      int err = errno;
      if ((err == ENOENT || err == ENOTDIR) && !options.create) return std::nullopt;
      if (err == ELOOP && options.no_follow) throw FileRefused(ELOOP, path + " is a symbolic link");
      // Opening a FIFO for writing without a reader fails with ENXIO.
      if (err == ENXIO) throw FileRefused(EINVAL, path + " is not a regular file");
      fail(err, "cannot open", path);
    }
    // O_NONBLOCK kept a FIFO from blocking the open; on the regular file
    // that remains it changes nothing.
    const struct stat held = check_opened(fd.get(), path, options);
    const int lock = options.exclusive.value_or(options.write) ? LOCK_EX : LOCK_SH;
    // A reader that gets the lock at once reads the file the path named
    // when it was opened; one that waited may find it replaced meanwhile.
    bool at_once = false;
    if (lock == LOCK_SH && !options.write) {
      int rc;
      while ((rc = ::flock(fd.get(), LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
      }
      if (rc != 0 && errno != EWOULDBLOCK) fail(errno, "cannot lock", path);
      at_once = rc == 0;
    }
    while (!at_once && ::flock(fd.get(), lock) != 0) {
      if (errno != EINTR) fail(errno, "cannot lock", path);
    }
    if (at_once || still_named(held, path, options.no_follow)) {
      LockedFile file(path, fd.release(), options.max_size, options.no_follow);
      file.size_when_opened_ = held.st_size;
      return file;
    }
    // Replaced (or removed) while we waited for the lock: start again. A
    // removed file is then missing (or created anew).
    if (attempt > 100) fail(EAGAIN, "cannot hold", path);
  }
}

std::optional<LockedFile> LockedFile::open(const Folder& folder, const std::string& relative,
                                           const LockOptions& options) {
  const std::string path = folder.path_of(relative);
  for (int attempt = 0;; ++attempt) {
    int flags = options.write ? O_RDWR : O_RDONLY;
    if (options.create) flags |= O_CREAT;
    std::optional<UniqueFd> fd;
    if (options.create) fd.emplace(folder.open_file(relative, flags, options.mode));
    else fd = folder.open_existing(relative, flags);
    if (!fd) return std::nullopt;
    const struct stat held = check_opened(fd->get(), path, options);
    const int lock = options.exclusive.value_or(options.write) ? LOCK_EX : LOCK_SH;
    bool at_once = false;
    if (lock == LOCK_SH && !options.write) {
      int rc;
      while ((rc = ::flock(fd->get(), LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
      }
      if (rc != 0 && errno != EWOULDBLOCK) fail(errno, "cannot lock", path);
      at_once = rc == 0;
    }
    while (!at_once && ::flock(fd->get(), lock) != 0) {
      if (errno != EINTR) fail(errno, "cannot lock", path);
    }
    // A reader that waited for a writer holds a whole text either way: a
    // file replaced meanwhile was never written again (replacements are
    // new files). A writer must change the file the name now gives.
    const bool reader = lock == LOCK_SH && !options.write;
    std::optional<struct stat> now;
    if (!at_once && !reader) now = folder.stat(relative);
    if (at_once || reader || (now && now->st_dev == held.st_dev && now->st_ino == held.st_ino)) {
      LockedFile file(path, fd->release(), options.max_size, true);
      file.folder_ = folder;
      file.relative_ = relative;
      file.size_when_opened_ = held.st_size;
      return file;
    }
    // Only a writer that keeps losing the file to other writers gets here.
    if (attempt > 10000) fail(EAGAIN, "cannot hold", path);
  }
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      write_fd_(other.write_fd_),
      max_size_(other.max_size_),
      no_follow_(other.no_follow_),
      folder_(std::move(other.folder_)),
      relative_(std::move(other.relative_)),
      size_when_opened_(other.size_when_opened_) {
  other.fd_ = -1;
  other.write_fd_ = -1;
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    if (write_fd_ >= 0) ::close(write_fd_);
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    write_fd_ = other.write_fd_;
    max_size_ = other.max_size_;
    no_follow_ = other.no_follow_;
    folder_ = std::move(other.folder_);
    relative_ = std::move(other.relative_);
    size_when_opened_ = other.size_when_opened_;
    other.fd_ = -1;
    other.write_fd_ = -1;
  }
  return *this;
}

LockedFile::~LockedFile() {
  if (write_fd_ >= 0) ::close(write_fd_);
  if (fd_ >= 0) ::close(fd_);
}

void LockedFile::open_for_writing() {
  if (write_fd_ >= 0) return;
  int mode = ::fcntl(fd_, F_GETFL);
  if (mode >= 0 && (mode & O_ACCMODE) == O_RDWR) return;
  UniqueFd fd;
  if (folder_) {
    fd = folder_->open_file(relative_, O_WRONLY);
  } else {
    fd.reset(::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (no_follow_ ? O_NOFOLLOW : 0)));
  }
  if (fd.get() < 0) fail(errno, "cannot open for writing", path_);
  struct stat held, now;
  if (::fstat(fd_, &held) != 0 || ::fstat(fd.get(), &now) != 0 || held.st_dev != now.st_dev ||
      held.st_ino != now.st_ino) {
    fail(EAGAIN, "replaced while held:", path_);
  }
  write_fd_ = fd.release();
}

std::string LockedFile::read_all() {
  std::string content;
  char buf[16384];
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot read", path_);
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
    offset += n;
    if (max_size_ && content.size() > *max_size_) {
      throw FileRefused(EFBIG, path_ + " is larger than " + std::to_string(*max_size_) + " bytes");
    }
    // A short read that reaches the size the file had under the lock is
    // its end: no writer changes it while the lock is held.
    if (static_cast<size_t>(n) < sizeof buf && offset >= size_when_opened_) return content;
  }
}

void LockedFile::write_all(const std::string& content) {
  write_fully(write_fd(), content, path_, 0);
  if (system_calls().ftruncate(write_fd(), static_cast<off_t>(content.size())) != 0) {
    fail(errno, "cannot truncate", path_);
  }
  size_when_opened_ = static_cast<off_t>(content.size());
}

void LockedFile::sync() {
  if (system_calls().fsync(write_fd()) != 0) fail(errno, "cannot sync", path_);
}

void LockedFile::replace_all(const std::string& content) {
  if (!folder_) fail(EINVAL, "cannot replace (not opened through its folder)", path_);
  UniqueFd replaced = folder_->replace_keeping(relative_, content, std::nullopt, [this](int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) fail(errno, "cannot lock", path_);
    }
  });
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
  ::close(fd_);
  fd_ = replaced.release();
  size_when_opened_ = static_cast<off_t>(content.size());
}

void LockedFile::append(const std::string& content) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) fail(errno, "cannot inspect", path_);
  write_fully(write_fd(), content, path_, st.st_size);
  size_when_opened_ = st.st_size + static_cast<off_t>(content.size());
}

}  // namespace kestrel::files
