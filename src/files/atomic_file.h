#pragma once

// Replacing a file so that a reader sees either the old or the new content:
// a temporary file in the same folder (mode 0600), fsync, rename over the
// original.

#include <optional>
#include <string>
#include <sys/types.h>

namespace kestrel::files {

// Writes content to path by temporary file and rename. The new file gets
// `mode` when given, else the permission bits of the file it replaces (0600
// when there is none); when running as root it keeps the replaced file's
// owner and group. Throws std::system_error (naming the path, or the
// folder when that is missing) and leaves the original as it was on any
// failure.
void replace_file(const std::string& path, const std::string& content, std::optional<mode_t> mode = std::nullopt);

// Replacing a file in a folder that other users may write to, such as
// /tmp: whatever stood at the path (a symbolic link, a file of another
// user) is replaced and never followed or written through; the new file
// belongs to the caller and has `mode`. Throws std::system_error and leaves
// the path as it was on any failure.
void replace_file_no_follow(const std::string& path, const std::string& content, mode_t mode = 0644);

// Removes the path when it is a regular file owned by this process's
// effective user; anything else there (a link, a folder, another user's
// file) is left alone. Returns whether a file was removed. Throws
// std::system_error when the removal itself fails.
bool remove_own_file(const std::string& path);

// Whether something exists at the path (links followed).
bool exists(const std::string& path);

// Whether the path is a regular file (not a link) owned by this process's
// effective user.
bool is_own_file(const std::string& path);

// The whole content of a file; throws std::system_error when it cannot be
// read.
std::string read_whole_file(const std::string& path);

}  // namespace kestrel::files
