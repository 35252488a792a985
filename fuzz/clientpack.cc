// The clientpack reader and validator over arbitrary text: any input is read
// and judged without a crash, and validation leaves every required key set.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/clientpack.h"
#include "quiet_logger.h"

// Splits the input into lines, parses them once, then validates the result as each of two
// connection types and runs the property queries on the validated props.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  // With <= the text after the last newline counts as a line even when empty: "a\n" gives "a" and
  // "", and empty input gives one empty line.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  Record read = client::parse_clientpack_lines(lines);
  for (const char* type : {"wg-tarnwick", "wg-native"}) {
    // Each type starts from the parsed record again, so keys set for one cannot satisfy the checks
    // of the next.
    Record data_copy = read;
    data_copy["type"] = type;
    client::Props props(data_copy);
    Record result = client::validate_clientpack(props, fuzz::quiet_logger());
    if (!result.is_object()) __builtin_trap();
    for (const char* key : {"Secret", "TunnelAllTraffic", "RoutePolling", "RoutePollingInterval", "LocalRoutes",
                            "SecondaryEndpoints", "OpenIdCallbackHost", "ControllerVIP", "NoVIPIncluded"}) {
      if (!props.contains(key)) __builtin_trap();
    }
    client::tunnel_all_traffic(props);
    client::strict_dns_mode(props);
    client::do_route_polling(props, fuzz::quiet_logger());
  }
  return 0;
}
