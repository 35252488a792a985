/*
 * Forwards the file-changing calls straight to the C library or the kernel, leaving errno as they
 * set it. One process-wide pointer decides which object answers: system_calls() reads it at each
 * lookup and falls back to a static default object while it is null, and install_system_calls()
 * swaps it.
 */
#include "files/system_calls.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kestrel::files {

namespace {

// Null stands for the default object. The pointer owns nothing.
std::atomic<SystemCalls*> installed{nullptr};

}  // namespace

int SystemCalls::openat(int dir, const char* path, int flags, mode_t mode) { return ::openat(dir, path, flags, mode); }

int SystemCalls::openat2(int dir, const char* path, int flags, mode_t mode, uint64_t resolve) {
#ifdef SYS_openat2
  // Zeroed, so that a field added by newer kernel headers goes out as 0, which asks for nothing.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  // The kernel refuses a mode without O_CREAT or O_TMPFILE.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
#else
  (void)dir, (void)path, (void)flags, (void)mode, (void)resolve;
  // The same answer an old kernel gives, so callers need a single fallback.
  errno = ENOSYS;
  return -1;
#endif
}

ssize_t SystemCalls::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

ssize_t SystemCalls::pwrite(int fd, const void* data, size_t size, off_t offset) {
  return ::pwrite(fd, data, size, offset);
}

int SystemCalls::fsync(int fd) { return ::fsync(fd); }

int SystemCalls::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to);
}

int SystemCalls::mkdirat(int dir, const char* path, mode_t mode) { return ::mkdirat(dir, path, mode); }

int SystemCalls::unlinkat(int dir, const char* path, int flags) { return ::unlinkat(dir, path, flags); }

int SystemCalls::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int SystemCalls::fchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }

int SystemCalls::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

int SystemCalls::setfsuid(uid_t uid) { return ::setfsuid(uid); }

int SystemCalls::setfsgid(gid_t gid) { return ::setfsgid(gid); }

int SystemCalls::setgroups(size_t count, const gid_t* groups) {
  return static_cast<int>(::syscall(SYS_setgroups, count, groups));
}

SystemCalls& system_calls() {
  static SystemCalls real;
  // Acquire pairs with the exchange in install_system_calls: a thread that sees a new pointer also
  // sees the object behind it fully built.
  SystemCalls* calls = installed.load(std::memory_order_acquire);
  return calls ? *calls : real;
}

// Swaps and reads in one step, so nested installs unwind in reverse: installing A returns null,
// then B returns A.
SystemCalls* install_system_calls(SystemCalls* calls) { return installed.exchange(calls, std::memory_order_acq_rel); }

}  // namespace kestrel::files
