/*
 * Writes a locked host file so that a crash leaves either usable content or enough to repair it.
 * write_host_file first tries a temporary file and a rename, and falls back to writing in place
 * under a journalled intent. After a crash, recover_host_file_writes settles leftover intents with
 * the help of torn_between, and remove_stale_host_temporaries clears temporary files of dead
 * processes. The caller holds the lock on the file during a write and its recovery.
 */
#include "net/host_file_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "files/text.h"
#include "files/unique_fd.h"
#include "logutil/logging.h"
#include "net/host_io.h"
#include "net/host_journal_store.h"

namespace kestrel::net {

namespace {

using Fd = files::UniqueFd;

// For "hosts" and process 4242 the temporary file is ".hosts.kestrel-4242.tmp".
// remove_stale_host_temporaries takes the name apart again, so both must change together.
constexpr const char* kTempMiddle = ".kestrel-";
constexpr const char* kTempEnd = ".tmp";

struct Target {
  std::string folder;
  std::string name;
};

// The file a path names, links followed: its folder and its name there.
Target target_of(const std::string& path) {
  // Links are followed because a rename onto a link would replace the link and leave the file
  // behind it unchanged. A path that does not resolve is used as given.
  std::string real = path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    real = resolved;
    ::free(resolved);
  }
  const size_t slash = real.find_last_of('/');
  if (slash == std::string::npos) return {".", real};
  // For "/hosts" the slash is at 0 and the part before it is empty, so the root folder is named
  // outright.
  return {slash == 0 ? "/" : real.substr(0, slash), real.substr(slash + 1)};
}

std::string temp_name(const std::string& name) {
  return "." + name + kTempMiddle + std::to_string(::getpid()) + kTempEnd;
}

// Whether the path names a mount point: a bind-mounted file (as `ip netns
// exec` makes, and systemd for a unit that may write that file alone)
// cannot be replaced, so no temporary file is made beside it.
bool mount_root(const std::string& path) {
  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &stx) != 0) return false;
  // The mask says whether the kernel reports this attribute at all. Without it the answer is
  // false, and a mount point is then met as EBUSY at the rename.
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Errors after which the file is written in place instead: it is a mount
// point (EBUSY), or its folder may not be written.
bool cannot_replace(int err) {
  return err == EBUSY || err == EXDEV || err == EROFS || err == EACCES || err == EPERM;
}

// Replaces the file by a temporary file and a rename. False when the file
// cannot be replaced (nothing changed then).
bool replace(const files::LockedFile& file, const std::string& content) {
  struct stat held;
  if (::fstat(file.fd(), &held) != 0) throw std::system_error(errno, std::generic_category(), "cannot examine");
  const Target target = target_of(file.path());
  Fd dir(::open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  const std::string temp = temp_name(target.name);
  Fd fd;
  try {
    // A process that had the same pid may have left a file of this name. Failures up to here
    // return false, as the host file is still untouched.
    hostio::unlink(dir.get(), temp);
    fd = Fd(hostio::create_file(dir.get(), temp, 0600));
  } catch (const std::system_error&) {
    return false;
  }
  try {
    // Content, owner, mode and sync must be done before the rename, so the name points to the old
    // file or to the complete new one, even after a crash.
    hostio::write_all(fd.get(), content, temp);
    hostio::hand_over(fd.get(), held.st_uid, held.st_gid, held.st_mode & 07777, temp);
    hostio::sync(fd.get(), temp);
    fd.reset();
    try {
      hostio::rename(dir.get(), temp, dir.get(), target.name);
    } catch (const std::system_error& e) {
      if (!cannot_replace(e.code().value())) throw;
      hostio::unlink(dir.get(), temp);
      return false;
    }
  } catch (...) {
    try {
      hostio::unlink(dir.get(), temp);
    } catch (const std::exception&) {
      // Removed by a later recovery once this process is gone.
    }
    throw;
  }
  // The rename is an entry in the folder, so the folder is synced too; otherwise a power loss
  // could bring the old file back.
  hostio::sync(dir.get(), target.folder);
  return true;
}

// A descriptor for writing the very file the lock is held on.
Fd open_same_for_writing(const files::LockedFile& file) {
  Fd fd(hostio::open_for_writing(file.path()));
  // Device and inode are compared because the path may name another file by now, one that the lock
  // does not cover.
  struct stat held, now;
  if (::fstat(file.fd(), &held) != 0 || ::fstat(fd.get(), &now) != 0 || held.st_dev != now.st_dev ||
      held.st_ino != now.st_ino) {
    throw std::system_error(EAGAIN, std::generic_category(), "replaced while held: " + file.path());
  }
  return fd;
}

void write_in_place(const config::EnvConfig& env, const files::LockedFile& file, const std::string& kind,
                    const std::string& before, const std::string& intended) {
  Fd fd = open_same_for_writing(file);
  // The intent must be recorded before the first change and dropped after the sync; between the
  // two it holds both contents, which recovery needs. Setting the length first gives a torn file
  // the intended size, the mark torn_between looks for.
  WriteIntent intent = journal_write_intent(env, kind, before, intended);
  hostio::truncate(fd.get(), static_cast<off_t>(intended.size()), file.path());
  hostio::write_at(fd.get(), intended, 0, file.path());
  hostio::sync(fd.get(), file.path());
  journal_drop_intent(env, intent);
}

}  // namespace

void write_host_file(const config::EnvConfig& env, files::LockedFile& file, const std::string& kind,
                     const std::string& before, const std::string& intended) {
  if (!mount_root(file.path()) && replace(file, intended)) return;
  write_in_place(env, file, kind, before, intended);
}

bool torn_between(const std::string& current, const std::string& before, const std::string& intended) {
  if (current.size() != intended.size()) return false;
  for (size_t i = 0; i < current.size(); ++i) {
    // Growing a file fills it with zero bytes, so past the old end '\0' counts as the old content.
    // With before "ab" and intended "abcd", "abc\0" is torn, while "abx\0" was changed by someone
    // else.
    const char was = i < before.size() ? before[i] : '\0';
    if (current[i] != intended[i] && current[i] != was) return false;
  }
  return true;
}

std::string recover_host_file_writes(const config::EnvConfig& env, files::LockedFile& file, const std::string& kind) {
  logutil::Logger logger = logutil::logger_for(env);
  std::string current = file.read_all();
  std::vector<WriteIntent> intents;
  try {
    intents = journal_intents(env, kind);
  } catch (const std::exception& e) {
    logutil::warning(logger, std::string("Could not read the journal of writes: ") + e.what());
    return current;
  }
  for (const WriteIntent& intent : intents) {
    try {
      // A file equal to either side needs no repair, as the write had not begun or was complete;
      // its intent is just dropped.
      if (current != intent.before && current != intent.intended) {
        if (torn_between(current, intent.before, intent.intended)) {
          logutil::info(logger, "Putting back " + file.path() + ", whose write was cut short");
          // The torn content is passed as the former one, so if this write goes in place and is
          // cut short too, its own intent describes it.
          write_host_file(env, file, kind, current, intent.before);
          current = intent.before;
        } else {
          logutil::warning(logger, file.path() + " was changed after a write that was cut short — kept as it is");
        }
      }
      journal_drop_intent(env, intent);
    } catch (const std::exception& e) {
      // The remaining intents are still tried, and one that failed before its drop stays for a
      // later recovery.
      logutil::warning(logger, "Could not settle the journal file " + intent.name + ": " + e.what());
    }
  }
  return current;
}

void remove_stale_host_temporaries(config::EnvConfig& env, const std::string& path) {
  const Target target = target_of(path);
  Fd dir(::open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  const std::string prefix = "." + target.name + kTempMiddle;
  for (const std::string& name : journal_listing(dir.get())) {
    if (!text::starts_with(name, prefix) || !text::ends_with(name, kTempEnd)) continue;
    const std::string pid = name.substr(prefix.size(), name.size() - prefix.size() - std::string(kTempEnd).size());
    // At most nine digits keep std::stol within range. A file whose process is alive may be in use
    // by a write, so it stays.
    if (!text::is_digits(pid) || pid.size() > 9 || process_alive(env, std::stol(pid))) continue;
    struct stat st;
    // Links are not followed, and the file must be a regular one of this user, so a lookalike of
    // another kind or owner is left alone.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    try {
      hostio::unlink(dir.get(), name);
      logutil::debug(logutil::logger_for(env), "Removed " + target.folder + "/" + name + " of a write cut short");
    } catch (const std::exception& e) {
      logutil::warning(logutil::logger_for(env), std::string("Could not remove a temporary file: ") + e.what());
    }
  }
}

}  // namespace kestrel::net
