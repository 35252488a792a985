#pragma once

// Writes a record as JSON with the keys of every object sorted, straight
// from the insertion-ordered record (no sorted copy is built). The output
// is the same as nlohmann's dump() of a sorted copy with ensure_ascii and
// the replacing error handler: non-ASCII as \u escapes, invalid UTF-8 as
// \ufffd.

#include <ostream>
#include <string>

#include "files/record.h"

namespace kestrel {

// indent < 0: compact with ", " and ": " separators (log lines);
// indent >= 0: one item per line, indented by that many blanks per level.
void write_sorted_json(const Record& value, int indent, std::string& out);
// The same text written to a stream in pieces of about 64 KiB, so that a
// long listing is never held whole.
void write_sorted_json(const Record& value, int indent, std::ostream& out);
std::string sorted_json(const Record& value, int indent);

// Appends the JSON string literal of `text` (quotes included).
void append_json_string(std::string_view text, std::string& out);

}  // namespace kestrel
