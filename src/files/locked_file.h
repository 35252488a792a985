#pragma once

// LockedFile: a file opened and held under an advisory lock (flock) for one
// read-change-write. It is the one way the state files, the hosts file and
// the DNS registry files are read and changed, so that runtimes and
// commands on one host never interleave their edits.
//
// Opening checks what is opened before anything is read: only a regular
// file is accepted (a FIFO or a device is refused without blocking), a
// symbolic link can be refused, a file of another owner can be refused, and
// content larger than a limit is not read. After the lock is taken, the
// path is checked to still name the locked file; when someone replaced it
// meanwhile, the new file is opened and locked instead.
//
// Changes are written in place (from the start, then cut), so the file
// keeps its inode, owner and mode, and a bind-mounted file keeps working.

#include <sys/types.h>

#include <optional>
#include <string>
#include <system_error>

namespace kestrel::files {

struct LockOptions {
  // Open for reading and writing; otherwise for reading only.
  bool write = false;
  // The lock: exclusive or shared; by default exclusive exactly when
  // writing. A reader that may decide to write takes it exclusive and asks
  // for writing later (open_for_writing), so that a file it may not write
  // is still read.
  std::optional<bool> exclusive;
  // Create the file (with `mode`) when it does not exist.
  bool create = false;
  mode_t mode = 0644;
  // Refuse a symbolic link at the path instead of following it.
  bool no_follow = false;
  // Refuse a file whose owner is not this user id.
  std::optional<uid_t> owner;
  // Refuse to read more than this many bytes.
  std::optional<size_t> max_size;
};

// The path names something that must not be opened or content above the
// size limit. The message says which; the code is EINVAL for what is not a
// regular file, ELOOP for a symbolic link under no_follow, EPERM for
// another owner's file and EFBIG for content above the limit.
class FileRefused : public std::system_error {
 public:
  FileRefused(int code, const std::string& message) : std::system_error(code, std::generic_category(), message) {}
};

class LockedFile {
 public:
  // Opens and locks. nullopt when the file does not exist and `create` is
  // off. Throws FileRefused as above, and std::system_error (carrying the
  // errno) when the system refuses to open, lock, read or write.
  static std::optional<LockedFile> open(const std::string& path, const LockOptions& options = {});

  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  // Closing the descriptor releases the lock.
  ~LockedFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // The whole content from the start (FileRefused above the size limit).
  std::string read_all();
  // Opens the same file for writing, keeping the lock; a no-op when it was
  // opened for writing. Throws std::system_error when refused.
  void open_for_writing();
  // Replaces the content: written from the start, then cut after it.
  void write_all(const std::string& content);
  // Appends at the current end of the file.
  void append(const std::string& content);

 private:
  LockedFile(std::string path, int fd, std::optional<size_t> max_size, bool no_follow)
      : path_(std::move(path)), fd_(fd), max_size_(max_size), no_follow_(no_follow) {}
  int write_fd() const { return write_fd_ >= 0 ? write_fd_ : fd_; }

  std::string path_;
  int fd_ = -1;        // holds the lock
  int write_fd_ = -1;  // a second descriptor for writing, when asked for
  std::optional<size_t> max_size_;
  bool no_follow_ = false;
  // The size when the lock was taken (or after our own last write): a
  // short read reaching it ends read_all() without another read.
  off_t size_when_opened_ = 0;
};

}  // namespace kestrel::files
