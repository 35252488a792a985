#pragma once

// The system calls through which the file-access module (folder.h) changes
// files: one small interface, the real calls by default. A test installs a
// wrapper (tests/support/fault_calls.h) to fail a chosen call or to drop
// what was never synced, the way a full disk or a power cut would.
//
// Every method returns what the system call returns and sets errno as it
// does. Reads (read, pread, fstat, readlinkat, directory listing) are not
// part of it: no fault of interest hides there.
//
// The installed calls are process-wide; installing and removing them is
// meant for tests, before and after the code under test runs. Wrappers
// must be safe to call from several threads.

#include <sys/types.h>

#include <cstdint>

namespace kestrel::files {

class SystemCalls {
 public:
  virtual ~SystemCalls() = default;

  virtual int openat(int dir, const char* path, int flags, mode_t mode);
  // openat2(2) with these resolve flags (RESOLVE_*); -1 with ENOSYS where
  // the kernel does not have it, and the caller then walks the path itself.
  virtual int openat2(int dir, const char* path, int flags, mode_t mode, uint64_t resolve);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual ssize_t pwrite(int fd, const void* data, size_t size, off_t offset);
  virtual int fsync(int fd);
  virtual int renameat(int from_dir, const char* from, int to_dir, const char* to);
  virtual int mkdirat(int dir, const char* path, mode_t mode);
  virtual int unlinkat(int dir, const char* path, int flags);
  virtual int ftruncate(int fd, off_t length);
  virtual int fchown(int fd, uid_t uid, gid_t gid);
  virtual int fchmod(int fd, mode_t mode);
  // The file-system identity of the calling thread only (Linux keeps it
  // per thread). setfsuid and setfsgid return the previous id, as the
  // system calls do; setgroups is the raw call, which, unlike the C
  // library's wrapper, leaves the other threads' groups alone.
  virtual int setfsuid(uid_t uid);
  virtual int setfsgid(gid_t gid);
  virtual int setgroups(size_t count, const gid_t* groups);
};

// The calls in use: the installed ones, else the real ones.
SystemCalls& system_calls();

// Installs `calls` (null restores the real ones); returns the previous
// installed ones (null for the real ones). The caller keeps `calls` alive
// while installed.
SystemCalls* install_system_calls(SystemCalls* calls);

class ScopedSystemCalls {
 public:
  explicit ScopedSystemCalls(SystemCalls& calls) : previous_(install_system_calls(&calls)) {}
  ~ScopedSystemCalls() { install_system_calls(previous_); }
  ScopedSystemCalls(const ScopedSystemCalls&) = delete;
  ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;

 private:
  SystemCalls* previous_;
};

}  // namespace kestrel::files
