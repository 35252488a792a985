#pragma once

// Disk faults on demand for the file-access module (files/system_calls.h):
// installed for its life, it passes every call on to the real system and
// can
//  - fail the Nth call of one kind (write, fsync, rename, create, unlink,
//    ...) with an error such as ENOSPC, EIO or EROFS, once;
//  - stop the machine at the Nth change: that call and every change after
//    it fail with EIO, as if the process had been killed there (what was
//    written before stays, as the kernel would keep it);
//  - then drop everything not yet synced (drop_unsynced), as a power cut
//    would: a file written since its last fsync gets back the content it
//    had then, and a file created whose content was never synced is gone
//    (or, once renamed over another name, empty).
// Calls are counted by kind, so a first run without faults tells how many
// there are to fail one by one. Safe to use from several threads.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/system_calls.h"

namespace kestrel::testing {

enum class FileOp { create, write, fsync, rename, unlink, mkdir, truncate, chown };

const char* op_name(FileOp op);
const std::vector<FileOp>& all_file_ops();

class FaultCalls : public files::SystemCalls {
 public:
  FaultCalls();
  ~FaultCalls() override;
  FaultCalls(const FaultCalls&) = delete;
  FaultCalls& operator=(const FaultCalls&) = delete;

  // The nth (from 1) call of `op` from now on fails with `error`, once.
  void fail_nth(FileOp op, int nth, int error);
  // The nth change (of any kind) from now on and every one after it fail
  // with EIO.
  void stop_at_change(int nth);
  // Brings every file this wrapper saw written back to its last synced
  // state (see above). Call it after the code under test has run.
  void drop_unsynced();

  int count(FileOp op) const;
  int changes() const;
  // Whether a fault was injected (a run may end before reaching it).
  bool injected() const;

  int openat(int dir, const char* path, int flags, mode_t mode) override;
  int openat2(int dir, const char* path, int flags, mode_t mode, uint64_t resolve) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override;
  int fsync(int fd) override;
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override;
  int mkdirat(int dir, const char* path, mode_t mode) override;
  int unlinkat(int dir, const char* path, int flags) override;
  int ftruncate(int fd, off_t length) override;
  int fchown(int fd, uid_t uid, gid_t gid) override;

 private:
  using Inode = std::pair<dev_t, ino_t>;
  struct Tracked {
    std::optional<std::string> durable;  // nullopt: created here, never synced
    int handle = -1;                     // an O_RDWR descriptor of the file
    bool renamed = false;
    int created_in = -1;                 // a descriptor of the folder it was made in
    std::string created_as;
  };

  files::SystemCalls& next() const;
  // Counts the call; -1 with errno set when it is to fail.
  int begin(FileOp op);
  // Starts following a file just opened for writing (`existed`: before
  // the open).
  void track(int fd, bool existed, int dir, const char* path);
  int after_open(int fd, int flags, bool existed, int dir, const char* path);

  mutable std::mutex mutex_;
  files::SystemCalls* previous_;
  std::map<FileOp, int> counts_;
  int changes_ = 0;
  std::optional<std::pair<FileOp, int>> fail_at_;
  int fail_error_ = 0;
  int stop_at_ = 0;
  bool injected_ = false;
  std::map<Inode, Tracked> tracked_;
};

// openat2 answers ENOSYS, as on a kernel without it: the module walks
// paths itself. Installed for its life.
class NoOpenat2 : public files::SystemCalls {
 public:
  NoOpenat2();
  ~NoOpenat2() override;
  int openat2(int dir, const char* path, int flags, mode_t mode, uint64_t resolve) override;

 private:
  files::SystemCalls* previous_;
};

}  // namespace kestrel::testing
