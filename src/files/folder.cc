/*
 * Opens, reads, replaces and removes files relative to a folder held by descriptor, so that
 * renaming or relinking the path meanwhile does not redirect the operation. A full path enters
 * through walk, which checks the owner of the links it follows; paths below a Folder go through
 * open_beneath, parent_beneath or the loop in sub, which follow no link. File access runs inside
 * an ActAs scope made from the folder owner's identity. A FolderBatch, one per thread, reuses
 * opened folders and collects changed ones, whose sync then waits for finish().
 */
#include "files/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <system_error>

#include "files/system_calls.h"

namespace kestrel::files {

namespace {

constexpr int kMaxLinks = 40;
// With these flags the kernel reports a link as ELOOP and a path leading out of the folder as
// EXDEV, which is why open_failed treats both alike.
constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// The pieces of a path between "/"; empty pieces left out.
std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> out;
  size_t start = 0;
  // "/a//b" gives "a" and "b": a piece is kept when the next slash lies beyond start, and the end
  // of the string counts as a slash. start ends at size + 1, which stops the loop.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// A path below a folder: not absolute, not empty, no "." or "..".
std::deque<std::string> relative_components(const std::string& relative) {
  std::deque<std::string> parts = components(relative);
  bool valid = !relative.empty() && relative.front() != '/' && !parts.empty();
  // ".." has to be refused by name, because the component-by-component fallback in open_beneath
  // would otherwise climb out of the folder.
  for (const auto& part : parts) valid = valid && part != "." && part != "..";
  if (!valid) fail(EINVAL, "not a path below its folder: " + relative);
  return parts;
}

std::string join(const std::string& folder, const std::string& relative) {
  if (folder.empty()) return relative;
  return folder.back() == '/' ? folder + relative : folder + "/" + relative;
}

struct stat stat_of(int fd, const std::string& what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno, "cannot inspect " + what);
  return st;
}

[[noreturn]] void refuse_type(const struct stat& st, const std::string& path) {
  if (S_ISLNK(st.st_mode)) throw FileRefused(ELOOP, path + " is a symbolic link");
  if (S_ISDIR(st.st_mode)) throw FileRefused(EISDIR, path + " is a folder");
  throw FileRefused(EINVAL, path + " is not a regular file");
}

// The system's refusal of an open, in the module's terms.
[[noreturn]] void open_failed(int err, const std::string& path) {
  switch (err) {
    case ELOOP:
    case EXDEV: throw FileRefused(ELOOP, path + " is a symbolic link, or lies beyond one");
    case EISDIR: throw FileRefused(EISDIR, path + " is a folder");
    // A non-blocking open for writing fails with ENXIO on a FIFO that has no reader, and an open
    // of a socket does too.
    case ENXIO: throw FileRefused(EINVAL, path + " is not a regular file");
    default: fail(err, "cannot open " + path);
  }
}

// Opens a path below `dir`, following no link at any component: openat2
// where the kernel has it, else one component at a time. Returns the
// descriptor, or -1 with errno set.
int open_beneath(int dir, const std::deque<std::string>& parts, const std::string& relative, int flags,
                 mode_t mode) {
  SystemCalls& calls = system_calls();
  const int fd = calls.openat2(dir, relative.c_str(), flags | O_NOFOLLOW, mode, kBeneath);
  // Only a kernel without openat2 reaches the fallback; any other error is the answer and must not
  // be retried by the looser route.
  if (fd >= 0 || errno != ENOSYS) return fd;
  UniqueFd held;
  int at = dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_PATH asks for no read permission on the folders passed through, as in an ordinary path
    // lookup.
    int next = calls.openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (next < 0) {
      const int err = errno;
      struct stat st {};
      // A link where a folder should be.
      errno = err == ENOTDIR && ::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
                  ? ELOOP
                  : err;
      return -1;
    }
    // The reset closes the previous folder, so it comes after the next one has been opened
    // relative to it.
    held.reset(next);
    at = next;
  }
  return calls.openat(at, parts.back().c_str(), flags | O_NOFOLLOW, mode);
}

// After a failed open below `dir`: ELOOP when a component on the way is a
// symbolic link (some kernels say ENOTDIR for a link where a folder is
// asked for), else the error as it was.
int refined_error(int dir, const std::deque<std::string>& parts, int err) {
  // Only ENOTDIR is ambiguous. The walk below looks for the first component that is no folder and
  // answers ELOOP if it is a link; if the walk itself fails, the caller still gets the original
  // error.
  if (err != ENOTDIR) return err;
  UniqueFd held;
  int at = dir;
  for (const auto& part : parts) {
    struct stat st {};
    if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return err;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISDIR(st.st_mode)) return err;
    held.reset(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held) return err;
    at = held.get();
  }
  return err;
}

// The folder holding the last component of a relative path: `dir` itself,
// or a sub-folder opened into `held`. -1 with errno set on failure.
int parent_beneath(int dir, const std::string& relative, std::string& leaf, UniqueFd& held) {
  // For "a/b/c" this opens "a/b" and sets leaf to "c". The returned descriptor is borrowed, either
  // from dir or from held, so held must outlive its use and the caller must not close it.
  std::deque<std::string> parts = relative_components(relative);
  leaf = parts.back();
  if (parts.size() == 1) return dir;
  parts.pop_back();
  std::string parent;
  for (const auto& part : parts) parent = parent.empty() ? part : parent + "/" + part;
  int fd = open_beneath(dir, parts, parent, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    errno = refined_error(dir, parts, errno);
    return -1;
  }
  held.reset(fd);
  return fd;
}

std::string read_link(int link_fd, const std::string& what) {
  std::string target(4096, '\0');
  // The empty path makes readlinkat read the link behind the descriptor itself, hence the very
  // link whose owner walk has just checked, even if the name has since been given to something
  // else.
  ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
  if (n < 0) fail(errno, "cannot read the link " + what);
  target.resize(static_cast<size_t>(n));
  return target;
}

// Makes a folder in `dir` with the identity of the owner of `dir`.
void make_folder(int dir, const std::string& name, mode_t mode, const std::string& what) {
  const struct stat st = stat_of(dir, what);
  ActAs as(identity_for_owner(st.st_uid, st.st_gid));
  // EEXIST is accepted because another process may have made the folder in between. The callers
  // open the name again and check what it is, so something other than a folder is still refused
  // there.
  if (system_calls().mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) fail(errno, "cannot create " + what);
}

// The result of walk. parent stays empty when no component was entered, as for "/" or ".", and
// open_path relies on that.
struct Walked {
  UniqueFd parent;  // the folder holding the last entry
  std::string name;  // its name there
  UniqueFd target;  // the entry itself (O_PATH)
};

// Opens `path` one component at a time. A link is followed only when it
// belongs to root or to the effective user, and the last component only
// when `follow_last`. With `create`, missing components are made as
// folders.
Walked walk(const std::string& path, bool follow_last, bool create, mode_t mode) {
  if (path.empty()) fail(ENOENT, "no path given");
  SystemCalls& calls = system_calls();
  std::deque<std::string> rest = components(path);
  Walked walked;
  walked.target.reset(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!walked.target) fail(errno, "cannot open " + path);
  walked.name = ".";
  int links = 0;
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    // ".." gets no special treatment: it is opened like a name, so it leads to the parent of the
    // folder actually reached, also after a link.
    if (name == ".") continue;
    const bool last = rest.empty();
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so type and owner are read
    // from the same object that is used afterwards. A dangling link therefore does not count as
    // missing and is not replaced by a folder.
    UniqueFd next(calls.openat(walked.target.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!next && errno == ENOENT && create) {
      make_folder(walked.target.get(), name, mode, path);
      next.reset(calls.openat(walked.target.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    }
    if (!next) fail(errno, "cannot open " + path);
    const struct stat st = stat_of(next.get(), path);
    if (S_ISLNK(st.st_mode)) {
      if (last && !follow_last) throw FileRefused(ELOOP, path + " is a symbolic link");
      if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        throw FileRefused(ELOOP, path + " runs through a symbolic link of uid " + std::to_string(st.st_uid) + " (" +
                                     name + ")");
      }
      // The count runs over the whole walk, so a link pointing to itself ends with ELOOP at the
      // 41st step instead of looping forever.
      if (++links > kMaxLinks) fail(ELOOP, "too many symbolic links in " + path);
      // A link of the process file system (/proc/<pid>/root, say) leads
      // where its text does not say: the kernel follows it.
      struct statfs where {};
      // The folder holding the link decides, so walked.target, which is still that folder, is
      // asked for its file system.
      if (::fstatfs(walked.target.get(), &where) == 0 && where.f_type == PROC_SUPER_MAGIC) {
        UniqueFd followed(calls.openat(walked.target.get(), name.c_str(), O_PATH | O_CLOEXEC, 0));
        if (!followed) fail(errno, "cannot open " + path);
        if (!last && !S_ISDIR(stat_of(followed.get(), path).st_mode)) fail(ENOTDIR, "cannot open " + path);
        walked.parent = std::move(walked.target);
        walked.target = std::move(followed);
        walked.name = name;
        continue;
      }
      const std::string target = read_link(next.get(), path);
      std::deque<std::string> pieces = components(target);
      // The link's pieces go in front of what is left: for /a/l/c with l pointing to "x/y", rest
      // becomes x, y, c. walked.target is still /a, so a relative target starts at the folder
      // holding the link; an absolute one starts again at "/". With create, missing pieces of the
      // target are made too.
      rest.insert(rest.begin(), pieces.begin(), pieces.end());
      if (!target.empty() && target.front() == '/') {
        walked.target.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        walked.name = ".";
      }
      continue;
    }
    if (!last && !S_ISDIR(st.st_mode)) fail(ENOTDIR, "cannot open " + path);
    // The old target becomes the parent, so both descriptors belong to one step when the loop
    // ends.
    walked.parent = std::move(walked.target);
    walked.target = std::move(next);
    walked.name = name;
  }
  return walked;
}

// Shared by the threads of the process, whose temporary names carry the same process id; the
// atomic increment keeps those names apart.
std::atomic<unsigned long> temp_counter{0};

}  // namespace

// Continues after short writes. With an offset the file position is not used: if 4 of 10 bytes at
// offset 100 are written, the next call puts 6 bytes at 104. Without one, writing goes on at the
// current position.
void write_fully(int fd, const std::string& content, const std::string& what, std::optional<off_t> offset) {
  SystemCalls& calls = system_calls();
  size_t done = 0;
  while (done < content.size()) {
    const char* data = content.data() + done;
    const size_t size = content.size() - done;
    ssize_t n = offset ? calls.pwrite(fd, data, size, *offset + static_cast<off_t>(done)) : calls.write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot write " + what);
    // Without this, a write that makes no progress would repeat forever.
    if (n == 0) fail(EIO, "cannot write " + what);
    done += static_cast<size_t>(n);
  }
}

std::string read_fully(int fd, const std::string& what, size_t max_bytes, std::optional<off_t> offset) {
  std::string content;
  char buf[16384];
  for (off_t at = offset.value_or(0);;) {
    ssize_t n = offset ? ::pread(fd, buf, sizeof buf, at) : ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot read " + what);
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
    at += n;
    // Checked after each chunk, so at most one buffer is held beyond the limit even if the file
    // grows while it is read. Exactly max_bytes is accepted: with a limit of 100, a file of 100
    // bytes passes and one of 101 is refused.
    if (content.size() > max_bytes) {
      throw FileRefused(EFBIG, what + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
}

// Takes over the descriptor. The identity is settled here from the owner fstat reports, and later
// operations on the folder act under it.
Folder Folder::from_fd(UniqueFd fd, std::string path) {
  const struct stat st = stat_of(fd.get(), path);
  if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, "not a folder: " + path);
  auto state = std::make_shared<State>();
  state->fd = std::move(fd);
  state->path = std::move(path);
  state->owner = st.st_uid;
  state->identity = identity_for_owner(st.st_uid, st.st_gid);
  return Folder(std::move(state));
}

Folder Folder::open(const std::string& path, bool create, mode_t mode) {
  FolderBatch* batch = FolderBatch::current();
  if (batch) {
    // Inside a batch the folder opened first is reused without a new walk. Paths are compared as
    // text, so "/a" and "/a/" count as two. A failed walk throws before anything is remembered.
    if (auto folder = batch->opened(path)) return *folder;
  }
  // Links on the way may be followed, but a path whose last component is a link is refused.
  Walked walked = walk(path, false, create, mode);
  Folder folder = from_fd(std::move(walked.target), path);
  if (batch) batch->remember_opened(path, folder);
  return folder;
}

Folder Folder::sub(const std::string& relative, bool create, mode_t mode) const {
  SystemCalls& calls = system_calls();
  UniqueFd held;
  int at = fd();
  // Goes one component at a time because each missing folder must be made under the owner of the
  // folder just above it. The loop runs at least once, since relative_components refuses an empty
  // path, so held is set at the end.
  for (const std::string& part : relative_components(relative)) {
    int next = calls.openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (next < 0 && errno == ENOENT && create) {
      make_folder(at, part, mode, path_of(relative));
      next = calls.openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    if (next < 0) {
      const int err = errno;
      struct stat st {};
      // The open reports a link and a plain file alike as no folder; looking at the entry itself
      // lets the message say which it is.
      if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        refuse_type(st, path_of(relative));
      }
      fail(err, "cannot open " + path_of(relative));
    }
    held.reset(next);
    at = next;
  }
  return from_fd(std::move(held), path_of(relative));
}

std::string Folder::path_of(const std::string& relative) const { return join(path(), relative); }

// Opens under the folder's identity, then checks the type on the descriptor, and only then drops
// O_NONBLOCK and truncates. nullopt is returned only with missing_ok; other failures throw.
std::optional<UniqueFd> Folder::open_checked(const std::string& relative, int flags, mode_t mode,
                                             bool missing_ok) const {
  const std::deque<std::string> parts = relative_components(relative);
  const std::string where = path_of(relative);
  UniqueFd fd;
  {
    ActAs as(identity());
    // Without blocking on a FIFO; the type is checked before any use.
    fd.reset(open_beneath(this->fd(), parts, relative, (flags & ~O_TRUNC) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
  }
  if (!fd) {
    // errno is read after the ActAs scope has ended, so leaving that scope must not disturb it.
    const int err = refined_error(this->fd(), parts, errno);
    // ENOTDIR counts as missing as well, because a file standing in place of a parent folder means
    // the path does not exist. A link there has already been turned into ELOOP and is refused.
    if (missing_ok && (err == ENOENT || err == ENOTDIR)) return std::nullopt;
    if (err == EEXIST) fail(EEXIST, where + " exists");
    open_failed(err, where);
  }
  const struct stat st = stat_of(fd.get(), where);
  if (!S_ISREG(st.st_mode)) refuse_type(st, where);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // O_TRUNC was held back from the open, so nothing is emptied before the type check has passed.
  if ((flags & O_TRUNC) && st.st_size > 0 && system_calls().ftruncate(fd.get(), 0) != 0) {
    fail(errno, "cannot truncate " + where);
  }
  return fd;
}

std::optional<UniqueFd> Folder::open_existing(const std::string& relative, int flags) const {
  // Without the creation flags a missing file stays missing and comes back as nullopt.
  return open_checked(relative, flags & ~(O_CREAT | O_EXCL), 0, true);
}

UniqueFd Folder::open_file(const std::string& relative, int flags, mode_t mode) const {
  // The dereference holds because open_checked throws instead of returning nullopt when missing_ok
  // is false.
  return std::move(*open_checked(relative, flags, mode, false));
}

std::optional<struct stat> Folder::stat(const std::string& relative) const {
  ActAs as(identity());
  std::string leaf;
  UniqueFd held;
  const int dir = parent_beneath(fd(), relative, leaf, held);
  struct stat st {};
  // A link as the last component is described as a link, while a link on the way throws. If
  // parent_beneath failed, errno still carries its error into the tests below.
  if (dir >= 0 && ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  if (errno == ELOOP || errno == EXDEV) open_failed(errno, path_of(relative));
  fail(errno, "cannot inspect " + path_of(relative));
}

std::vector<Folder::Entry> Folder::list() const {
  UniqueFd listing;
  {
    ActAs as(identity());
    // The folder may be held with O_PATH, which cannot be read from; opening "." relative to it
    // gives a readable descriptor of the same folder.
    listing.reset(::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!listing) fail(errno, "cannot list " + path());
  DIR* stream = ::fdopendir(listing.get());
  if (!stream) fail(errno, "cannot list " + path());
  // From here on the stream owns the descriptor and closedir closes it, so keeping it in listing
  // would close it twice.
  listing.release();
  std::vector<Entry> entries;
  while (struct dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    Entry out{name, entry->d_type == DT_REG, entry->d_type == DT_DIR};
    // Some file systems do not fill in the type, so it is looked up. For a link both flags stay
    // false.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        out.regular_file = S_ISREG(st.st_mode);
        out.folder = S_ISDIR(st.st_mode);
      }
    }
    entries.push_back(std::move(out));
  }
  ::closedir(stream);
  return entries;
}

std::optional<std::string> Folder::read(const std::string& relative, size_t max_bytes) const {
  std::optional<UniqueFd> fd = open_existing(relative, O_RDONLY);
  if (!fd) return std::nullopt;
  return read_fully(fd->get(), path_of(relative), max_bytes, 0);
}

void Folder::replace(const std::string& relative, const std::string& content, std::optional<mode_t> mode) const {
  replace_keeping(relative, content, mode, nullptr);
}

// Writes a temporary file beside the target and renames it into place. The returned descriptor
// stays on the new file, since a rename does not affect open descriptors. ready runs under the
// folder's identity on the synced file before it appears at the path; if it throws, the old file
// stays.
UniqueFd Folder::replace_keeping(const std::string& relative, const std::string& content, std::optional<mode_t> mode,
                                 const std::function<void(int fd)>& ready) const {
  SystemCalls& calls = system_calls();
  const std::string where = path_of(relative);
  ActAs as(identity());
  std::string leaf;
  UniqueFd held;
  const int dir = parent_beneath(fd(), relative, leaf, held);
  if (dir < 0) open_failed(errno, where);
  struct stat old {};
  const bool existed = ::fstatat(dir, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  // The rename would silently replace a link, so anything but a regular file is refused
  // beforehand.
  if (existed && !S_ISREG(old.st_mode)) refuse_type(old, where);
  // An explicit mode wins, then the bits of the file being replaced, such as 0640, then 0644 for a
  // new file.
  const mode_t final_mode = mode ? *mode : existed ? (old.st_mode & 07777) : 0644;

  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    temp = "." + leaf + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(temp_counter++);
    // O_EXCL ensures that a file already standing under this name is not opened. Only a name clash
    // is retried, with the next counter value; 0600 keeps others out until the final mode is set.
    fd.reset(calls.openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && (errno != EEXIST || attempt > 100)) fail(errno, "cannot write " + where);
  }
  try {
    write_fully(fd.get(), content, where);
    // Root working as itself keeps a file of another owner with that
    // owner (a user's file in root's folder).
    if (existed && !identity() && ::geteuid() == 0) {
      const struct stat made = stat_of(fd.get(), where);
      if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
          calls.fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
        fail(errno, "cannot keep the owner of " + where);
      }
    }
    // Comes after fchown, which can clear the set-user-ID and set-group-ID bits. Unlike the mode
    // given at creation, this one is not reduced by the umask.
    if (calls.fchmod(fd.get(), final_mode) != 0) fail(errno, "cannot write " + where);
    // The content must reach the disk before the rename does, or a crash could leave the name on
    // an incomplete file.
    if (calls.fsync(fd.get()) != 0) fail(errno, "cannot write " + where);
    if (ready) ready(fd.get());
    if (calls.renameat(dir, temp.c_str(), dir, leaf.c_str()) != 0) fail(errno, "cannot write " + where);
  } catch (...) {
    fd.reset();
    calls.unlinkat(dir, temp.c_str(), 0);
    throw;
  }
  if (FolderBatch* batch = FolderBatch::current()) {
    // In a batch the rename is sure to survive a crash only once finish() has succeeded.
    batch->remember_changed(dir, "the folder of " + where);
    return fd;
  }
  UniqueFd folder(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here is thrown although the new file already stands at the path; what is in doubt is
  // whether the rename outlasts a crash.
  if (!folder || calls.fsync(folder.get()) != 0) fail(errno, "cannot sync the folder of " + where);
  return fd;
}

bool Folder::remove(const std::string& relative) const {
  ActAs as(identity());
  std::string leaf;
  UniqueFd held;
  const int dir = parent_beneath(fd(), relative, leaf, held);
  // Removes a link itself and not what it points to; a missing file or parent gives false.
  if (dir >= 0 && system_calls().unlinkat(dir, leaf.c_str(), 0) == 0) return true;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return false;
  if (err == EISDIR) throw FileRefused(EISDIR, path_of(relative) + " is a folder");
  if (err == ELOOP || err == EXDEV) open_failed(err, path_of(relative));
  fail(err, "cannot remove " + path_of(relative));
}

// Replaces a file already standing at the new name. Neither folder is synced or noted in a batch
// here, and sync() covers this folder itself, not its sub-folders.
void Folder::rename(const std::string& from, const std::string& to) const {
  ActAs as(identity());
  std::string from_leaf, to_leaf;
  UniqueFd from_held, to_held;
  const int from_dir = parent_beneath(fd(), from, from_leaf, from_held);
  if (from_dir < 0) open_failed(errno, path_of(from));
  const int to_dir = parent_beneath(fd(), to, to_leaf, to_held);
  if (to_dir < 0) open_failed(errno, path_of(to));
  if (system_calls().renameat(from_dir, from_leaf.c_str(), to_dir, to_leaf.c_str()) != 0) {
    fail(errno, "cannot rename " + path_of(from) + " to " + path_of(to));
  }
}

bool Folder::hand_over(const std::string& relative, uid_t uid, gid_t gid) const {
  const std::string where = path_of(relative);
  // Opened for writing as the folder's owner: what she may not write is
  // not hers to be given.
  std::optional<UniqueFd> fd = open_existing(relative, O_WRONLY);
  if (!fd) return false;
  const struct stat st = stat_of(fd->get(), where);
  // Ownership belongs to the file and not to the name, so a change here would also give away the
  // file under its other names.
  if (st.st_nlink > 1) throw FileRefused(EMLINK, where + " has other hard links");
  // Runs after open_checked has left its ActAs scope, since giving a file to another user normally
  // takes more rights than its owner has.
  if (system_calls().fchown(fd->get(), uid, gid) != 0) fail(errno, "cannot change the owner of " + where);
  return true;
}

void Folder::sync() const {
  // fsync does not work on an O_PATH descriptor, so the folder is opened again for reading.
  UniqueFd folder(::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || system_calls().fsync(folder.get()) != 0) fail(errno, "cannot sync " + path());
}

namespace {
thread_local FolderBatch* open_batch = nullptr;
}  // namespace

FolderBatch::FolderBatch() {
  // A batch made while another is open on this thread stays inactive: current() goes on returning
  // the outer one, which collects the changes and syncs them at its own finish().
  if (open_batch) return;
  open_batch = this;
  active_ = true;
}

FolderBatch::~FolderBatch() {
  // An inner batch must not clear open_batch, which still points to the outer one.
  if (!active_) return;
  try {
    finish();
  } catch (const std::exception&) {
    // A destructor cannot report it; finish() is what reports.
  }
  open_batch = nullptr;
}

FolderBatch* FolderBatch::current() { return open_batch; }

std::optional<Folder> FolderBatch::opened(const std::string& path) const {
  for (const auto& [known, folder] : opened_) {
    if (known == path) return folder;
  }
  return std::nullopt;
}

void FolderBatch::remember_opened(const std::string& path, const Folder& folder) {
  opened_.emplace_back(path, folder);
}

void FolderBatch::remember_changed(int dir, const std::string& what) {
  const struct stat st = stat_of(dir, what);
  for (const Changed& known : changed_) {
    // Device and inode identify the folder whatever path led to it, so ten files replaced in one
    // folder cost one sync.
    if (known.dev == st.st_dev && known.ino == st.st_ino) return;
  }
  // Opens a descriptor of its own, because the caller's may be closed long before finish() runs.
  UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fail(errno, "cannot sync " + what);
  changed_.push_back(Changed{st.st_dev, st.st_ino, std::move(fd), what});
}

void FolderBatch::finish() {
  // The list is emptied before syncing, so after a throw a second finish(), such as the
  // destructor's, does not go through the same folders again.
  std::vector<Changed> changed = std::move(changed_);
  changed_.clear();
  // Every folder is synced even when one fails; the first failure is told.
  int first_error = 0;
  std::string first_what;
  for (const Changed& folder : changed) {
    // The fsync has to stand first in the condition; with the operands swapped, folders after the
    // first failure would be skipped.
    if (system_calls().fsync(folder.fd.get()) == 0 || first_error != 0) continue;
    first_error = errno;
    first_what = folder.what;
  }
  if (first_error != 0) fail(first_error, "cannot sync " + first_what);
}

// "/x/y" gives folder "/x" and name "y", "/y" gives "/" and "y", and a bare "y" gives "." and "y".
// A path ending in "/" has no name and is refused.
FileAt locate(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") fail(EINVAL, "not a file path: " + path);
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return FileAt{Folder::open(folder), name};
}

// walk finds the file and follows permitted links, but its O_PATH descriptor cannot be read. The
// name is therefore opened again from the parent, under that folder's owner, and O_NOFOLLOW
// refuses a link put there in the meantime.
UniqueFd open_path(const std::string& path) {
  Walked walked = walk(path, true, false, 0);
  if (!walked.parent) fail(EISDIR, path + " is a folder");
  const struct stat parent = stat_of(walked.parent.get(), path);
  UniqueFd fd;
  {
    ActAs as(identity_for_owner(parent.st_uid, parent.st_gid));
    fd.reset(system_calls().openat(walked.parent.get(), walked.name.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0));
  }
  if (!fd) open_failed(errno, path);
  const struct stat st = stat_of(fd.get(), path);
  // Checked on the new descriptor, since the entry may have changed after the walk.
  if (!S_ISREG(st.st_mode)) refuse_type(st, path);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string read_path(const std::string& path, size_t max_bytes) {
  UniqueFd fd = open_path(path);
  return read_fully(fd.get(), path, max_bytes, 0);
}

}  // namespace kestrel::files
