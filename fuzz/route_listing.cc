// The route-listing parser (YAML from the controller) over arbitrary text:
// every route it returns is a masked IPv4 network via the server.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quiet_logger.h"
#include "routing_agent/parse_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrel;
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (const auto& route : routing_agent::parse_routes(body, "100.64.0.1", fuzz::quiet_logger())) {
    if (route.network.family() != os_utils::IpFamily::v4 || route.network.has_host_bits()) __builtin_trap();
    if (route.gateway.str() != "100.64.0.1") __builtin_trap();
  }
  return 0;
}
