#pragma once

// The text table of `list -p format=table` and `show ... -p format=table`,
// for people; JSON stays the default for scripts.

#include <string>

#include "files/record.h"

namespace kestrel::cli {

// One row per connection record (a list of records, or one record): NAME,
// STATUS, INTERFACE, ENDPOINT, LATEST HANDSHAKE and TRANSFER, each column as
// wide as its widest cell and two blanks apart, "-" for what a record does
// not give. Endpoint, handshake and transfer are the first peer's in
// `interface_details`; without it the endpoint is the record's. Nothing
// for an empty list.
std::string connection_table(const Record& result);

}  // namespace kestrel::cli
