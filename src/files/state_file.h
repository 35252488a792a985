#pragma once

// Connection state files: "key:value" lines, keys lower case, no line end
// after the last line. Shared by command-line processes and runtimes.
//
// Every access goes through the file's folder (folder.h): no link is
// followed, root works with the identity of the folder's owner, and a FIFO
// or device is refused without blocking. A path given is split into its
// folder and name (files::locate); callers that hold the folder pass it.
//
// Every access takes an advisory lock on the file itself (shared to read,
// exclusive to write), so a reader never sees a half-written file and a
// read-modify-write is never interleaved with another writer. A change is
// written as a whole new file renamed over the old one (the lock moves
// with it), so that a crash or a full disk leaves the old record or the
// new one; where no file can be made in the folder (a user's record in a
// folder of root's) it is written in place and synced. A change that
// leaves the text as it was writes nothing.
//
// What is opened must be a regular file of at most MAX_DATA_FILE_BYTES.
// Keys and values never hold CR, LF or NUL: such an entry could forge
// lines of its own, so writers refuse it before anything is written.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "files/folder.h"
#include "files/record.h"

namespace kestrel::files {

// "Invalid permissions for %s. If initially run as admin/root ..."
extern const char* const PERMISSION_ERR_TEMPL;
std::string permission_error(const std::string& path);

// Larger than any real record; a bigger file is refused, not read.
inline constexpr size_t MAX_DATA_FILE_BYTES = 1024 * 1024;

// Text conversions (no I/O). lines_to_dict takes time linear in the text.
Record lines_to_dict(const std::string& text);
std::string dict_to_lines(const Record& map);

// Throws ClientException naming the path and the entry when a key or value
// of the map holds CR, LF or NUL.
void check_single_line_entries(const std::string& path, const Record& map);

// The map, or null when the file does not exist.
// Throws ClientException(PERMISSION_ERR_TEMPL) when refused, and a
// ClientException saying why for a symbolic link, something that is not a
// regular file, or a file above MAX_DATA_FILE_BYTES.
Record parse_data_file(const std::string& path);
Record parse_data_file(const Folder& folder, const std::string& name);

// Replaces the whole file (creating it when missing). Returns true.
bool put_data_file(const std::string& path, const Record& map);
bool put_data_file(const Folder& folder, const std::string& name, const Record& map);

// Read-modify-write: removals first, then updates; keys are compared and
// stored in lower case. The file must exist (std::runtime_error
// otherwise). Returns the map as written.
Record update_data_file(const std::string& path, const Record& updates = Record::object(),
                        const std::vector<std::string>& remove = {});

// One read-change-write under the file's exclusive lock: `change` gets the
// map as read and edits it in place, returning false to leave the file as
// it is. Returns the map (as written, or as read when unchanged), or null
// when the file does not exist. Errors as update_data_file.
Record modify_data_file(const std::string& path, const std::function<bool(Record&)>& change);
Record modify_data_file(const Folder& folder, const std::string& name, const std::function<bool(Record&)>& change);

Record put_key_value(const std::string& path, const std::string& key, const Record& value);
Record remove_key(const std::string& path, const std::string& key);

// True when a file was removed, false when there was none.
bool remove_file(const std::string& path);
bool remove_file(const Folder& folder, const std::string& name);

}  // namespace kestrel::files
