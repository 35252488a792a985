#pragma once

// Opens the HTTP library on first use (the program's own controller calls
// only: nothing else loads libcurl). It is looked for, in this order:
// next to the running program (the build tree); in the library folder of
// the installation (<libdir>/kestrel/, fixed when the program was built);
// in the build tree the program was built in (for the test programs and
// library hosts there).
//
// A candidate is opened only when neither it nor any folder above it can be
// changed by anyone but root or the owner of the running program (owner
// root or that user, no write permission for group or others): a root
// program never runs code a user could have put there. The file is opened
// once and checked and loaded through that descriptor.

#include <string>

#include "client/http_transport.h"

namespace kestrel::client {

// The library's entry point, or null when no candidate could be opened
// (http_library_error() says why). Thread-safe; opened once per process.
HttpPerform* http_library();
std::string http_library_error();

// Whether a file of that owner and mode may be loaded by this program:
// owned by root or by `trusted_owner`, and not writable by group or others.
bool trusted_file_mode(unsigned owner, unsigned mode, unsigned trusted_owner);

}  // namespace kestrel::client
