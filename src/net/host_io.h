#pragma once

// The system calls by which kestrel changes root's journal and the host's
// shared files (resolv.conf, the hosts file): every create, write, sync,
// truncate, rename and unlink of them goes through these few functions,
// and they through the file-access module's system calls
// (files/system_calls.h), where a test injects disk faults.
// Each throws std::system_error carrying errno and naming `what`.

#include <sys/types.h>

#include <string>

namespace kestrel::net::hostio {

// Creates a file in the folder `dir` (exclusively, never through a link)
// for writing; the descriptor is the caller's to close.
int create_file(int dir, const std::string& name, mode_t mode);
// Opens an existing file for writing in place (never creating it); the
// descriptor is the caller's to close.
int open_for_writing(const std::string& path);
// Gives the file the owner and the permission bits of the one it replaces.
void hand_over(int fd, uid_t uid, gid_t gid, mode_t mode, const std::string& what);
// Creates a folder in `dir`; false when something exists there already.
bool make_folder(int dir, const std::string& name, mode_t mode);
// Writes the whole text at the descriptor's offset.
void write_all(int fd, const std::string& data, const std::string& what);
// Writes the whole text at `offset`.
void write_at(int fd, const std::string& data, off_t offset, const std::string& what);
void truncate(int fd, off_t length, const std::string& what);
void sync(int fd, const std::string& what);
void rename(int from_dir, const std::string& from, int to_dir, const std::string& to);
// False when there was nothing to remove.
bool unlink(int dir, const std::string& name);

}  // namespace kestrel::net::hostio
