// The parsers of `wg show` output and errors over arbitrary text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "wireguard/wireguard.h"

// Feeds the same text to both parsers; the shape of the parsed show output is checked, while the
// error parser only has to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  wireguard::Details details = wireguard::parse_show_output(text);
  if (!details.is_object() || !details.contains("peers") || !details["peers"].is_object()) __builtin_trap();
  for (const auto& [key, peer] : details["peers"].items()) {
    // Each peer must repeat its key as public_key; a missing one reads as "".
    if (!peer.is_object() || peer.value("public_key", "") != key) __builtin_trap();
  }
  wireguard::parse_show_error(text);
  return 0;
}
