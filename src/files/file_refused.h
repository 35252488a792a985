#pragma once

#include <string>
#include <system_error>

namespace kestrel::files {

// What stands at a path must not be opened (a link, a folder, a FIFO, a
// device) or its content is above a size limit. The message says which;
// the code is ELOOP for a symbolic link, EISDIR for a folder, EINVAL for
// anything else that is no regular file, EPERM for a file of another owner
// than required and EFBIG for content above the limit.
class FileRefused : public std::system_error {
 public:
  FileRefused(int code, const std::string& message) : std::system_error(code, std::generic_category(), message) {}
};

}  // namespace kestrel::files
