#pragma once

// The non-empty lines of a captured output.

#include <string>
#include <vector>

#include "files/text.h"

namespace kestrel::logutil::test_output {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : text::split(text, "\n"))
    if (!l.empty()) out.push_back(l);
  return out;
}

}  // namespace kestrel::logutil::test_output
