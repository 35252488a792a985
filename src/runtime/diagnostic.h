#pragma once

// The diagnostic report of an unexpected error, as the runtime writes it to
// standard output: the error's kind and its message.

#include <exception>
#include <string>

namespace kestrel::runtime {

// "<kind>: <message>" with the kind's readable type name, and a line end.
std::string diagnostic_report(const std::exception& error);

// Writes the report to standard output and flushes it.
void print_diagnostic(const std::exception& error);

}  // namespace kestrel::runtime
