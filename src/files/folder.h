#pragma once

// The one way kestrel reaches the files of a folder it works in: the data
// folder (records, routes files, logs/, the save lock), WG_DIR (the
// clientpack copies) and any folder a given file lies in.
//
// The contract, for every new file kestrel reads or writes:
//
//  - The folder is opened once as a Folder. Folder::open walks its path
//    one component at a time: a symbolic link on the way is followed only
//    when it belongs to root or to this process's effective user (a link
//    another user made is refused), and the folder itself is never a link
//    (O_DIRECTORY|O_NOFOLLOW).
//  - Every file and sub-folder below it is reached from the folder's
//    descriptor by a path relative to it, following no link at any
//    component (openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS|
//    RESOLVE_NO_MAGICLINKS, or component by component with O_NOFOLLOW where
//    the kernel lacks openat2). Only regular files are opened as files: a
//    FIFO, a device or a folder in place of a file is refused without
//    blocking. Relative paths never start with "/" and hold no "..".
//  - When the folder belongs to another user than the effective one (root
//    acting for a user), every operation runs with that user's file-system
//    identity (identity.h), so the kernel refuses what she could not do
//    alone, and whatever is created (files, sub-folders, temporary files)
//    is hers from the start.
//  - A whole file is replaced by a temporary file in the same folder,
//    synced, renamed over the old one, and the folder synced: a reader, or
//    the disk after a power cut, has the old text or the new one.
//  - Paths are kept only for messages. Nothing below a Folder is opened by
//    name elsewhere; to reach a file given by path, use locate() (or
//    open_path() for a file the user names, such as a clientpack).
//
// Every change goes through system_calls() (system_calls.h), where a test
// can inject faults. Failures are std::system_error carrying errno and
// naming the path, or FileRefused (file_refused.h) for what must not be
// opened. A Folder is a cheap handle: copies share one descriptor.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/file_refused.h"
#include "files/identity.h"
#include "files/unique_fd.h"

namespace kestrel::files {

// Larger than any file kestrel reads whole from a folder.
inline constexpr size_t MAX_READ_BYTES = 16 * 1024 * 1024;

class Folder {
 public:
  struct Entry {
    std::string name;
    bool regular_file = false;
    bool folder = false;
  };

  // Opens the folder at `path` as described above. With `create`, missing
  // folders on the way are made with `mode`, each with the identity of the
  // folder it is made in. Throws std::system_error (ENOENT for a missing
  // folder, ENOTDIR for a file on the way) or FileRefused (ELOOP).
  static Folder open(const std::string& path, bool create = false, mode_t mode = 0755);

  // A sub-folder by a relative path, no link at any component; missing
  // ones are made with `mode` when `create` is set.
  Folder sub(const std::string& relative, bool create = false, mode_t mode = 0755) const;

  const std::string& path() const { return state_->path; }
  // The path of a file below the folder, for messages.
  std::string path_of(const std::string& relative) const;
  int fd() const { return state_->fd.get(); }
  uid_t owner() const { return state_->owner; }
  // The identity operations take; nullopt when they run as this process.
  const std::optional<Identity>& identity() const { return state_->identity; }

  // Opens a regular file. `flags` holds the access mode and any of
  // O_CREAT, O_EXCL, O_TRUNC, O_APPEND; a file created gets `mode`.
  // Throws as described above (ENOENT when it is missing).
  UniqueFd open_file(const std::string& relative, int flags, mode_t mode = 0644) const;
  // The same, or nullopt when the file (or a folder on its way) is missing.
  std::optional<UniqueFd> open_existing(const std::string& relative, int flags) const;

  // What stands at the relative path (a link is not followed), or nullopt
  // when nothing does.
  std::optional<struct stat> stat(const std::string& relative) const;
  // The entries, "." and ".." left out, in the order the system gives.
  std::vector<Entry> list() const;

  // The whole content of a regular file, or nullopt when it is missing;
  // FileRefused (EFBIG) above `max_bytes`.
  std::optional<std::string> read(const std::string& relative, size_t max_bytes = MAX_READ_BYTES) const;
  // Replaces the whole file (creating it when missing): temporary file,
  // fsync, rename, fsync of the folder. The new file gets `mode` when
  // given, else the permission bits of the file it replaces (0644 when
  // there is none); root acting as itself keeps the replaced file's owner.
  // A folder or other non-regular file in the way is refused. On any
  // failure the old file stays and the temporary file is removed.
  void replace(const std::string& relative, const std::string& content, std::optional<mode_t> mode = {}) const;
  // The same, with the new file kept open for reading and writing; `ready`
  // is called with its descriptor before it takes the name (LockedFile
  // locks it there).
  UniqueFd replace_keeping(const std::string& relative, const std::string& content, std::optional<mode_t> mode,
                           const std::function<void(int fd)>& ready) const;
  // Removes the entry (the link itself when it is one); false when there
  // was none. A folder is refused (FileRefused EISDIR).
  bool remove(const std::string& relative) const;
  // Renames within the folder.
  void rename(const std::string& from, const std::string& to) const;
  // Gives a regular file to uid/gid (-1 keeps one): it is opened for
  // writing with the folder's identity, so only a file its owner may
  // already write is handed over, and then changed through that
  // descriptor with this process's rights. A file with other hard links
  // is refused (FileRefused EMLINK). false when there is none.
  bool hand_over(const std::string& relative, uid_t uid, gid_t gid) const;
  // Syncs the folder itself (its entries).
  void sync() const;

 private:
  struct State {
    UniqueFd fd;
    std::string path;
    uid_t owner = 0;
    std::optional<Identity> identity;
  };
  explicit Folder(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::optional<UniqueFd> open_checked(const std::string& relative, int flags, mode_t mode, bool missing_ok) const;
  static Folder from_fd(UniqueFd fd, std::string path);

  std::shared_ptr<const State> state_;
};

// A run of many small changes to the same few folders, such as a listing
// that corrects every record it finds. While a FolderBatch lives on a
// thread, on that thread:
//  - Folder::open of a path the batch has opened before gives that folder
//    again, without walking its path anew;
//  - Folder::replace and replace_keeping still sync each new file before it
//    takes its name, but leave the sync of its folder to finish(), once per
//    folder.
// A power cut before finish() may lose renames of the batch: such a file
// then has its old text again, never a torn or an empty one. Use a batch
// only where that loss is harmless, because the change is worked out again
// the next time (as the status correction is). Batches do not nest: an
// inner one leaves everything to the outer.
class FolderBatch {
 public:
  FolderBatch();
  // Syncs what finish() did not, ignoring failures.
  ~FolderBatch();
  FolderBatch(const FolderBatch&) = delete;
  FolderBatch& operator=(const FolderBatch&) = delete;

  // Syncs every folder a replace of the batch changed, all of them even
  // when one fails; throws std::system_error naming the first that failed.
  // The batch goes on afterwards (later changes wait for the next finish()).
  void finish();

  // The batch of this thread, when one is open.
  static FolderBatch* current();

  // Used by Folder.
  std::optional<Folder> opened(const std::string& path) const;
  void remember_opened(const std::string& path, const Folder& folder);
  // `dir` is the folder a file was renamed in; it is synced by finish().
  void remember_changed(int dir, const std::string& what);

 private:
  struct Changed {
    dev_t dev;
    ino_t ino;
    UniqueFd fd;
    std::string what;
  };
  bool active_ = false;
  std::vector<std::pair<std::string, Folder>> opened_;
  std::vector<Changed> changed_;
};

// A file given by path: its folder (opened by Folder::open) and its name
// in it.
struct FileAt {
  Folder folder;
  std::string name;
  std::string path() const { return folder.path_of(name); }
};
FileAt locate(const std::string& path);

// Opens a file the user names (a clientpack, say) for reading: the walk of
// Folder::open, where the last component may also be a link of root or of
// this process's effective user, and the file is opened with the identity
// of the folder it is in. Only a regular file is opened.
UniqueFd open_path(const std::string& path);
// Its whole content (FileRefused EFBIG above `max_bytes`).
std::string read_path(const std::string& path, size_t max_bytes = MAX_READ_BYTES);

// Writes all of `content` to `fd` (at `offset` when given, else at the
// current position) through system_calls(); throws std::system_error
// naming `what`.
void write_fully(int fd, const std::string& content, const std::string& what, std::optional<off_t> offset = {});
// Reads the rest of `fd` (from `offset` when given); throws FileRefused
// (EFBIG) above `max_bytes`.
std::string read_fully(int fd, const std::string& what, size_t max_bytes = MAX_READ_BYTES,
                       std::optional<off_t> offset = {});

}  // namespace kestrel::files
