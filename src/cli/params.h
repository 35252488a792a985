#pragma once

// The -p/--param values of the command line.

#include <string>
#include <vector>

#include "files/record.h"

namespace kestrel::cli {

struct MethodParams {
  // Values without "=", in the order given.
  std::vector<std::string> positional;
  // name -> value (a text, a boolean, or a list of texts); a later value of
  // the same name replaces an earlier one in place.
  Record keyword = Record::object();
};

// Each value: without "=" a positional text; else name = text before the
// first "=", value = text between the first and second "=" (the rest is
// dropped). A value with a comma becomes the list of its comma-separated
// parts; "true"/"false" in any letter case a boolean; anything else (numbers
// too) stays text.
MethodParams parse_method_params(const std::vector<std::string>& params);

}  // namespace kestrel::cli
