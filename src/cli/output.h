#pragma once

// Printing of operation results and failures on the command line.

#include <exception>
#include <ostream>
#include <string>

#include "files/record.h"

namespace kestrel::cli {

// Null, empty and false results print nothing. Records and lists print as
// JSON: 4-blank indentation, sorted keys, ": " separator, non-ASCII as \u
// escapes. Anything else prints in its text form (true as "True").
void print_result(const Record& result, std::ostream& out);

// The message from its first "missing" on, or the whole message.
std::string trim_to_missing(const std::string& message);

// "\nException: <message>\n" and a line end, with the message trimmed as
// above.
void print_exception(const std::string& message, std::ostream& out);

// The diagnostic of an unexpected failure: its kind and message, one line.
std::string failure_diagnostic(const std::exception& e);

}  // namespace kestrel::cli
