#pragma once

// Opens the HTTP library on first use (the program's own controller calls
// only: nothing else loads libcurl). It is looked for relative to the
// running program only, so that one build installs under any prefix:
// beside the program (the build folder), then in lib/kestrel/ beside the
// program's folder (an installation: <prefix>/bin/kestrel and
// <prefix>/lib/kestrel/).
//
// A candidate is opened only when no user but root or the owner of the
// running program can change it or any folder above it (see
// trusted_folder): a root program never runs code another user could have
// put there. The file is opened once and checked and loaded through that
// descriptor.

#include <string>

#include "client/http_transport.h"

namespace kestrel::client {

// Where an installation keeps the library, relative to the prefix.
inline constexpr const char* HTTP_LIBRARY_DIR = "lib/kestrel";

// The library's entry point, or null when no candidate could be opened
// (http_library_error() says why). Thread-safe; opened once per process.
HttpPerform* http_library();
std::string http_library_error();

// Whether a file of that owner and mode may be loaded by this program:
// owned by root or by `trusted_owner`, and not writable by group or others.
bool trusted_file_mode(unsigned owner, unsigned mode, unsigned trusted_owner);

// Whether a folder on the way to the library keeps other users from
// changing what lies below it: owned by root or `trusted_owner` and not
// writable by group or others; or, writable by them, with the sticky bit
// set and the entry below it (`below_owner`, the next folder down or the
// file) belonging to root or `trusted_owner`, which nobody else may then
// rename or remove (/tmp holding a build of root's).
bool trusted_folder(unsigned owner, unsigned mode, unsigned below_owner, unsigned trusted_owner);

}  // namespace kestrel::client
