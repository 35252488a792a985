#pragma once

// The files a connection record leads to, when root acts for the user who
// owns that record: root may do with them only what the user could do
// alone.
//
// The rule is an OwnerRule taken from the data file: when the data file
// belongs to another user than the one running kestrel, every file it leads
// to must belong to that same user (or not exist yet, and is then created
// for that user). Whoever owns the record, a symbolic link is never
// followed and a folder or any other file that is not a regular file is
// never opened, written, truncated, handed over or removed. What is
// opened is checked again on the open descriptor (fstat), so that a name
// swapped between the check and the open is caught.

#include <sys/types.h>

#include <optional>
#include <string>

namespace kestrel::files {

struct OwnerRule {
  // The user every file must belong to; nullopt when the record is ours.
  std::optional<uid_t> owner;
};

// The rule of a connection data file: its owner when that is not this
// process's effective user. A missing data file, or one that cannot be
// inspected, gives the rule of our own records (nothing but the link and
// folder rules).
OwnerRule owner_rule_of(const std::string& data_file);

// Checks what is at the path without opening it (links are not followed).
// Nothing there is fine, and so is a path in a folder we may not search
// (whoever opens it then fails with the system's reason). Throws FileRefused (locked_file.h): ELOOP for a
// symbolic link, EISDIR for a folder, EINVAL for anything else that is no
// regular file, EPERM for a file of another user than the rule's.
void check_owned_path(const std::string& path, const OwnerRule& rule);

// Opens the path with `flags` (O_RDONLY, O_WRONLY or O_RDWR, plus
// O_APPEND / O_TRUNC) never through a link, and checks the open file as
// check_owned_path does. With `create`, a missing file is created with
// `mode` and handed to the rule's owner before anything is written. The
// descriptor is the caller's to close. Throws FileRefused as above and
// std::system_error (with errno) when the system refuses.
int open_owned(const std::string& path, int flags, const OwnerRule& rule, bool create = false,
               mode_t mode = 0644);

// Creates the file for the rule's owner when missing, else checks it; used
// before a path is handed to code that opens it by name (the log writer).
void prepare_owned_file(const std::string& path, const OwnerRule& rule, mode_t mode = 0644);

// Removes the file when it passes check_owned_path; true when one was
// removed, false when there was none.
bool remove_owned(const std::string& path, const OwnerRule& rule);

// Hands the file (the open file itself, never a link) to `uid`; false when
// there is none. gid -1 keeps the group.
bool chown_owned(const std::string& path, uid_t uid, gid_t gid, const OwnerRule& rule);

}  // namespace kestrel::files
