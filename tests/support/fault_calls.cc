/*
 * Passes file calls on to the calls installed before it, counts the changing ones and fails those
 * a test picked. Each changing override asks begin() first and returns -1 when it refuses, so a
 * refused call never reaches the disk. Regular files opened for writing are recorded by inode in
 * tracked_ with a descriptor of their own; fsync and renameat update the record, and
 * drop_unsynced() puts contents back from it. One mutex guards counters, fault plan and records,
 * and is not held during the passed-on call.
 */
#include "support/fault_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrel::testing {

namespace {

files::SystemCalls& real() {
  static files::SystemCalls calls;
  return calls;
}

// Uses pread with its own offset, so the descriptor's file position is neither used nor moved. An
// interrupted read is repeated; any other failure ends the text where it stands.
std::string content_of(int fd) {
  std::string out;
  char buf[16384];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

const char* op_name(FileOp op) {
  switch (op) {
    case FileOp::create: return "create";
    case FileOp::write: return "write";
    case FileOp::fsync: return "fsync";
    case FileOp::rename: return "rename";
    case FileOp::unlink: return "unlink";
    case FileOp::mkdir: return "mkdir";
    case FileOp::truncate: return "truncate";
    case FileOp::chown: return "chown";
  }
  return "?";
}

// Written out by hand: a new FileOp must be added here and in op_name().
const std::vector<FileOp>& all_file_ops() {
  static const std::vector<FileOp> ops = {FileOp::create, FileOp::write,  FileOp::fsync,    FileOp::rename,
                                          FileOp::unlink, FileOp::mkdir, FileOp::truncate, FileOp::chown};
  return ops;
}

files::SystemCalls& FaultCalls::next() const { return previous_ ? *previous_ : real(); }

FaultCalls::FaultCalls() : previous_(files::install_system_calls(this)) {}

FaultCalls::~FaultCalls() {
  // The previous calls go back, so wrappers must be destroyed in the reverse order of their
  // making.
  files::install_system_calls(previous_);
  for (auto& [inode, t] : tracked_) {
    if (t.handle >= 0) ::close(t.handle);
    if (t.created_in >= 0) ::close(t.created_in);
  }
}

void FaultCalls::fail_nth(FileOp op, int nth, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept as an absolute count: after 3 writes, fail_nth(FileOp::write, 2, ENOSPC) aims at write 5.
  // A second call replaces a plan not yet reached.
  fail_at_ = std::make_pair(op, counts_[op] + nth);
  fail_error_ = error;
}

void FaultCalls::stop_at_change(int nth) {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_at_ = changes_ + nth;
}

int FaultCalls::count(FileOp op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

int FaultCalls::changes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changes_;
}

bool FaultCalls::injected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return injected_;
}

int FaultCalls::begin(FileOp op) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int nth = ++counts_[op];
  ++changes_;
  // Tested before the single fault and with >=, so from that change on every kind fails with EIO.
  // 0 means no stop is planned.
  if (stop_at_ > 0 && changes_ >= stop_at_) {
    injected_ = true;
    errno = EIO;
    return -1;
  }
  if (fail_at_ && fail_at_->first == op && fail_at_->second == nth) {
    fail_at_.reset();
    injected_ = true;
    errno = fail_error_;
    return -1;
  }
  return 0;
}

void FaultCalls::track(int fd, bool existed, int dir, const char* path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const Inode inode{st.st_dev, st.st_ino};
  // Only the first opening counts; a later one must not replace the synced content already held.
  if (tracked_.count(inode)) return;
  Tracked t;
  // Opening through /proc/self/fd gives a readable and writable descriptor even when fd is
  // write-only, and it still reaches the file after a rename or unlink.
  t.handle = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
  if (existed) {
    t.durable = t.handle >= 0 ? content_of(t.handle) : std::string();
  } else {
    t.created_in = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    t.created_as = path;
  }
  tracked_.emplace(inode, std::move(t));
}

int FaultCalls::after_open(int fd, int flags, bool existed, int dir, const char* path) {
  if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY && !(flags & O_PATH)) {
    // track() makes system calls of its own, which could change the errno the caller sees.
    const int saved = errno;
    track(fd, existed, dir, path);
    errno = saved;
  }
  return fd;
}

int FaultCalls::openat(int dir, const char* path, int flags, mode_t mode) {
  struct stat st {};
  // Looked up before the open, because O_CREAT would make the file and hide that it is new.
  const bool existed = ::fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if ((flags & O_CREAT) && begin(FileOp::create) != 0) return -1;
  return after_open(next().openat(dir, path, flags, mode), flags, existed, dir, path);
}

int FaultCalls::openat2(int dir, const char* path, int flags, mode_t mode, uint64_t resolve) {
  struct stat st {};
  const bool existed = ::fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if ((flags & O_CREAT) && begin(FileOp::create) != 0) return -1;
  const int fd = next().openat2(dir, path, flags, mode, resolve);
  // ENOSYS: the caller walks the path and opens through openat.
  if (fd < 0 && errno == ENOSYS && (flags & O_CREAT)) {
    // Takes back what begin() counted, since the openat that follows counts the same create;
    // otherwise one file would count twice and shift every later nth.
    std::lock_guard<std::mutex> lock(mutex_);
    --counts_[FileOp::create];
    --changes_;
  }
  return after_open(fd, flags, existed, dir, path);
}

ssize_t FaultCalls::write(int fd, const void* data, size_t size) {
  if (begin(FileOp::write) != 0) return -1;
  return next().write(fd, data, size);
}

ssize_t FaultCalls::pwrite(int fd, const void* data, size_t size, off_t offset) {
  if (begin(FileOp::write) != 0) return -1;
  return next().pwrite(fd, data, size, offset);
}

int FaultCalls::fsync(int fd) {
  if (begin(FileOp::fsync) != 0) return -1;
  const int rc = next().fsync(fd);
  struct stat st {};
  // Only a sync that succeeded moves the durable content on; syncing a folder is counted but
  // changes no record.
  if (rc == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tracked_.find(Inode{st.st_dev, st.st_ino});
    if (it != tracked_.end() && it->second.handle >= 0) it->second.durable = content_of(it->second.handle);
  }
  return rc;
}

int FaultCalls::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (begin(FileOp::rename) != 0) return -1;
  const int rc = next().renameat(from_dir, from, to_dir, to);
  struct stat st {};
  if (rc == 0 && ::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tracked_.find(Inode{st.st_dev, st.st_ino});
    if (it != tracked_.end()) it->second.renamed = true;
  }
  return rc;
}

int FaultCalls::mkdirat(int dir, const char* path, mode_t mode) {
  if (begin(FileOp::mkdir) != 0) return -1;
  return next().mkdirat(dir, path, mode);
}

int FaultCalls::unlinkat(int dir, const char* path, int flags) {
  if (begin(FileOp::unlink) != 0) return -1;
  return next().unlinkat(dir, path, flags);
}

int FaultCalls::ftruncate(int fd, off_t length) {
  if (begin(FileOp::truncate) != 0) return -1;
  return next().ftruncate(fd, length);
}

int FaultCalls::fchown(int fd, uid_t uid, gid_t gid) {
  if (begin(FileOp::chown) != 0) return -1;
  return next().fchown(fd, uid, gid);
}

void FaultCalls::drop_unsynced() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [inode, t] : tracked_) {
    if (t.handle < 0) continue;
    if (t.durable) {
      if (content_of(t.handle) == *t.durable) continue;
      // Emptied first, so that a longer current text leaves no tail: synced "abc" over "abcdef"
      // must end as "abc".
      if (::ftruncate(t.handle, 0) == 0 && !t.durable->empty()) {
        (void)!::pwrite(t.handle, t.durable->data(), t.durable->size(), 0);
      }
      continue;
    }
    struct stat st {};
    // The name may by now belong to another file; only one that still leads to the same inode may
    // be unlinked.
    const bool still_named = t.created_in >= 0 &&
                             ::fstatat(t.created_in, t.created_as.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             st.st_dev == inode.first && st.st_ino == inode.second;
    if (!t.renamed && still_named) {
      ::unlinkat(t.created_in, t.created_as.c_str(), 0);
    } else {
      (void)!::ftruncate(t.handle, 0);
    }
  }
}

NoOpenat2::NoOpenat2() : previous_(files::install_system_calls(this)) {}

NoOpenat2::~NoOpenat2() { files::install_system_calls(previous_); }

// The other calls are the base class's own, not previous_'s. To have faults as well, install
// FaultCalls after this one: its next() then ends here.
int NoOpenat2::openat2(int, const char*, int, mode_t, uint64_t) {
  errno = ENOSYS;
  return -1;
}

}  // namespace kestrel::testing
