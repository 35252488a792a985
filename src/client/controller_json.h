#pragma once

// Reading the JSON bodies of controller answers. Every controller answer is
// shallow (the deepest, the connected subnets, is an object holding a list
// of pairs), while the values built from a body are later printed and
// compared by recursive code: a body nested thousands of levels deep would
// exhaust the stack there. Every controller JSON body is therefore read
// through parse_controller_json, which refuses too deep a body before any
// value is built.

#include <stdexcept>
#include <string>
#include <string_view>

#include "files/record.h"

namespace kestrel::client {

// Objects and arrays nested deeper than this in a controller answer are
// refused; the top-level value counts as level 1.
inline constexpr int CONTROLLER_JSON_MAX_DEPTH = 32;

// Thrown for a body nested deeper than CONTROLLER_JSON_MAX_DEPTH.
class JsonTooDeep : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The parsed body. Throws what Record::parse throws for a body that is not
// JSON, and JsonTooDeep ("the answer nests JSON deeper than 32 levels")
// for one nested too deep; the depth is checked in a first pass that
// builds nothing and stops at the first collection too deep.
Record parse_controller_json(std::string_view body);

}  // namespace kestrel::client
