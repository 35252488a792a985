#pragma once

// Replacing a file in a folder that other users may write to, such as
// /tmp. The new content goes to a fresh file that is created exclusively
// next to the path (so nothing planted there is opened), and that file is
// renamed over the path. Whatever stood at the path, a symbolic link or a
// file of another user, is replaced and never followed or written through;
// the new file belongs to the caller and has `mode`.

#include <sys/types.h>

#include <string>

namespace kestrel::files {

// Throws std::system_error and leaves the path as it was on any failure.
void replace_file_no_follow(const std::string& path, const std::string& content, mode_t mode = 0644);

// Removes the path when it is a regular file owned by this process's
// effective user; anything else there (a link, a folder, another user's
// file) is left alone. Returns whether a file was removed. Throws
// std::system_error when the removal itself fails.
bool remove_own_file(const std::string& path);

// Whether the path is a regular file (not a link) owned by this process's
// effective user.
bool is_own_file(const std::string& path);

}  // namespace kestrel::files
