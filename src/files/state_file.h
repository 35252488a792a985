#pragma once

// Connection state files: "key:value" lines, keys lower case, no line end
// after the last line. Shared by command-line processes and runtimes.
//
// Every access takes an advisory lock on the file itself (shared to read,
// exclusive to write), so a reader never sees a half-written file and a
// read-modify-write is never interleaved with another writer. The file is
// always rewritten in place: it keeps its path, inode, owner and mode, which
// matters because root runtimes and (after set-ownership) the user both
// write the same files, and the user may not be able to create files in the
// data directory.

#include <string>
#include <vector>

#include "files/record.h"

namespace kestrel::files {

// "Invalid permissions for %s. If initially run as admin/root ..."
extern const char* const PERMISSION_ERR_TEMPL;
std::string permission_error(const std::string& path);

// Text conversions (no I/O).
Record lines_to_dict(const std::string& text);
std::string dict_to_lines(const Record& map);

// The map, or null when the file does not exist.
// Throws ClientException(PERMISSION_ERR_TEMPL) when refused.
Record parse_data_file(const std::string& path);

// Replaces the whole file (creating it when missing). Returns true.
bool put_data_file(const std::string& path, const Record& map);

// Read-modify-write: removals first, then updates. The file must exist
// (std::runtime_error otherwise). Returns the map as written.
Record update_data_file(const std::string& path, const Record& updates = Record::object(),
                        const std::vector<std::string>& remove = {});

Record put_key_value(const std::string& path, const std::string& key, const Record& value);
Record remove_key(const std::string& path, const std::string& key);

// True when a file was removed, false when there was none.
bool remove_file(const std::string& path);

}  // namespace kestrel::files
