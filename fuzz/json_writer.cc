// The sorted JSON writer: for any JSON document, and for any bytes as one
// text, it prints what the JSON library prints for a sorted copy.

#include <cstddef>
#include <cstdint>
#include <string>

#include "files/json_writer.h"
#include "files/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto reference = [](const Record& value, int indent) {
    return to_sorted(value).dump(indent, ' ', true, Json::error_handler_t::replace);
  };
  Record document = Record::parse(text, nullptr, false);
  if (!document.is_discarded()) {
    for (int indent : {0, 4}) {
      if (sorted_json(document, indent) != reference(document, indent)) __builtin_trap();
    }
    sorted_json(document, -1);
  }
  Record as_text(text);
  if (sorted_json(as_text, 4) != reference(as_text, 4)) __builtin_trap();
  return 0;
}
