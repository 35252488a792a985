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
// keeps its inode, owner and mode, and a bind-mounted file keeps working;
// or, for a file opened through its Folder, replaced whole (replace_all)
// so that a crash leaves the old text or the new one.
//
// Opened through a Folder (folder.h), the file is reached from the
// folder's descriptor, no link followed at any component, with the
// folder's identity; the path-based open is for files outside any folder
// kestrel works in (the host's own files).

#include <sys/types.h>

#include <optional>
#include <string>
#include <system_error>

#include "files/file_refused.h"
#include "files/folder.h"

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

class LockedFile {
 public:
  // Opens and locks. nullopt when the file does not exist and `create` is
  // off. Throws FileRefused as above, and std::system_error (carrying the
  // errno) when the system refuses to open, lock, read or write.
  static std::optional<LockedFile> open(const std::string& path, const LockOptions& options = {});
  // The same for a file below a folder (no_follow always holds).
  static std::optional<LockedFile> open(const Folder& folder, const std::string& relative,
                                        const LockOptions& options = {});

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
  // fsync of what was written in place.
  void sync();
  // Appends at the current end of the file.
  void append(const std::string& content);
  // Replaces the whole file through its folder (Folder::replace: a
  // temporary file, synced and renamed over it), locked before it takes
  // the name, so the lock goes on with the new file. Only for a file opened
  // through a Folder; the file keeps its mode and, for root working as
  // itself, its owner. Throws std::system_error when it cannot.
  void replace_all(const std::string& content);

 private:
  LockedFile(std::string path, int fd, std::optional<size_t> max_size, bool no_follow)
      : path_(std::move(path)), fd_(fd), max_size_(max_size), no_follow_(no_follow) {}
  int write_fd() const { return write_fd_ >= 0 ? write_fd_ : fd_; }

  std::string path_;
  int fd_ = -1;        // holds the lock
  int write_fd_ = -1;  // a second descriptor for writing, when asked for
  std::optional<size_t> max_size_;
  bool no_follow_ = false;
  // Set when opened through a folder.
  std::optional<Folder> folder_;
  std::string relative_;
  // The size when the lock was taken (or after our own last write): a
  // short read reaching it ends read_all() without another read.
  off_t size_when_opened_ = 0;
};

}  // namespace kestrel::files
