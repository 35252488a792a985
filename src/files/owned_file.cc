/*
 * Opens, creates, removes and hands over files under an OwnerRule, refusing anything that is not a
 * regular file or has the wrong owner. A caller takes the rule from owner_rule_of and passes it
 * on; the other functions judge what they find with check_stat. Where a file is opened, the check
 * runs on its descriptor, while check_owned_path and remove_owned look at the name with lstat.
 * Refusals are thrown as FileRefused, system failures as std::system_error.
 */
#include "files/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "files/locked_file.h"
#include "files/unique_fd.h"

namespace kestrel::files {

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Takes the result of lstat or fstat; the link test can only match after lstat. The type is judged
// before the owner, so another user's folder gives EISDIR and not EPERM.
void check_stat(const std::string& path, const struct stat& st, const OwnerRule& rule) {
  if (S_ISLNK(st.st_mode)) throw FileRefused(ELOOP, path + " is a symbolic link");
  if (S_ISDIR(st.st_mode)) throw FileRefused(EISDIR, path + " is a folder");
  if (!S_ISREG(st.st_mode)) throw FileRefused(EINVAL, path + " is not a regular file");
  if (rule.owner && st.st_uid != *rule.owner) {
    throw FileRefused(EPERM, path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                                 ") than the connection's (uid " + std::to_string(*rule.owner) + ")");
  }
}


// Opens without following a link and without blocking on a FIFO; ENOENT
// gives -1.
int open_no_follow(const std::string& path, int flags, mode_t mode) {
  // O_NONBLOCK lets the open of a FIFO return at once; for writing with no reader it fails with
  // ENXIO, reported below as not a regular file.
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd >= 0) return fd;
  const int err = errno;
  if (err == ENOENT) return -1;
  if (err == ELOOP) throw FileRefused(ELOOP, path + " is a symbolic link");
  if (err == EISDIR) throw FileRefused(EISDIR, path + " is a folder");
  if (err == ENXIO) throw FileRefused(EINVAL, path + " is not a regular file");
  fail(err, "cannot open " + path);
}

}  // namespace

OwnerRule owner_rule_of(const std::string& data_file) {
  struct stat st {};
  if (data_file.empty() || ::lstat(data_file.c_str(), &st) != 0) return {};
  if (st.st_uid == ::geteuid()) return {};
  return {st.st_uid};
}

void check_owned_path(const std::string& path, const OwnerRule& rule) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A path we may not even look at cannot be opened by us either: the
    // opener reports why.
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return;
    fail(errno, "cannot inspect " + path);
  }
  check_stat(path, st, rule);
}

int open_owned(const std::string& path, int flags, const OwnerRule& rule, bool create, mode_t mode) {
  UniqueFd fd;
  bool created = false;
  // Created only where nothing stands (O_EXCL never follows a link either).
  for (int attempt = 0; fd.get() < 0; ++attempt) {
    // Each round tries an exclusive creation, then a plain open. A file that is already there
    // gives EEXIST and is opened instead; one that vanishes before that open sends the loop round
    // to create it again.
    if (create) {
      fd.reset(::open(path.c_str(), (flags & ~O_TRUNC) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
      if (fd.get() >= 0) {
        created = true;
        break;
      }
      if (errno != EEXIST) fail(errno, "cannot create " + path);
    }
    // O_TRUNC waits until the file has been checked.
    fd.reset(open_no_follow(path, flags & ~O_TRUNC, mode));
    if (fd.get() < 0 && !create) fail(ENOENT, "cannot open " + path);
    if (attempt > 10) fail(EAGAIN, "cannot open " + path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno, "cannot inspect " + path);
  if (created && rule.owner) {
    if (::fchown(fd.get(), *rule.owner, static_cast<gid_t>(-1)) != 0) {
      // unlink may overwrite errno, so the reason fchown failed is kept first.
      const int err = errno;
      ::unlink(path.c_str());
      fail(err, "cannot hand " + path + " to uid " + std::to_string(*rule.owner));
    }
    // st was read before fchown and still holds the creator's uid; without this, check_stat would
    // refuse the new file with EPERM.
    st.st_uid = *rule.owner;
  }
  check_stat(path, st, rule);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if ((flags & O_TRUNC) && !created && ::ftruncate(fd.get(), 0) != 0) fail(errno, "cannot truncate " + path);
  return fd.release();
}

void prepare_owned_file(const std::string& path, const OwnerRule& rule, mode_t mode) {
  UniqueFd fd(open_owned(path, O_RDONLY, rule, true, mode));
}

bool remove_owned(const std::string& path, const OwnerRule& rule) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail(errno, "cannot inspect " + path);
  }
  check_stat(path, st, rule);
  if (::unlink(path.c_str()) == 0) return true;
  // Gone between lstat and unlink: nothing was removed by this call.
  if (errno == ENOENT) return false;
  fail(errno, "cannot remove " + path);
}

bool chown_owned(const std::string& path, uid_t uid, gid_t gid, const OwnerRule& rule) {
  // fchown acts on the descriptor that was checked, so a name swapped after the open does not
  // change which file is handed over.
  UniqueFd fd(open_no_follow(path, O_RDONLY, 0));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno, "cannot inspect " + path);
  check_stat(path, st, rule);
  if (::fchown(fd.get(), uid, gid) != 0) fail(errno, "cannot change the owner of " + path);
  return true;
}

}  // namespace kestrel::files
