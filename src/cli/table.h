#pragma once

// The text table of `list -p format=table` and `show ... -p format=table`,
// for people; JSON stays the default for scripts.

#include <string>

#include "files/record.h"

namespace kestrel::cli {

// One row per connection record (a list of records, ordered by name, or
// one record): NAME, STATUS, INTERFACE, ENDPOINT, LATEST HANDSHAKE and
// TRANSFER, each column as wide on the screen as its widest cell and two
// blanks apart, "-" for what a record does not give. Endpoint, handshake
// and transfer are the first peer's in `interface_details`; without it the
// endpoint is the record's. Cells pass api::escape_for_terminal. Nothing
// for an empty list.
std::string connection_table(const Record& result);

// The columns UTF-8 text takes on a terminal (wcwidth of each character: 2
// for wide East Asian characters, 0 for combining marks); a byte that is
// not UTF-8 counts as one.
size_t display_width(const std::string& text);

}  // namespace kestrel::cli
