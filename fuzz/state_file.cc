// The state-file reader over arbitrary text: reading what was written gives
// the same map again.

#include <cstddef>
#include <cstdint>
#include <string>

#include "files/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Record first = files::lines_to_dict(text);
  const std::string written = files::dict_to_lines(first);
  Record again = files::lines_to_dict(written);
  if (first != again) __builtin_trap();
  if (files::dict_to_lines(again) != written) __builtin_trap();
  return 0;
}
