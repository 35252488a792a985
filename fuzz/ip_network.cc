// The IP-network module and the value rules over arbitrary text: what
// parses prints in a form that parses to the same value, and the rules
// agree with each other.

#include <cstddef>
#include <cstdint>
#include <string>

#include "os_utils/ip_network.h"
#include "os_utils/value_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrel::os_utils;
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto address = parse_ip_address(text)) {
    auto again = parse_ip_address(address->str());
    if (!again || *again != *address) __builtin_trap();
  }
  for (bool strict : {true, false}) {
    auto network = try_parse_ip_network(text, strict);
    if (!network) continue;
    if (strict && network->has_host_bits()) __builtin_trap();
    IpNetwork masked = network->masked();
    auto again = try_parse_ip_network(masked.str(), true);
    if (!again || *again != masked) __builtin_trap();
    if (prefix_mask(masked.family(), masked.prefix).one_bits() != masked.prefix) __builtin_trap();
  }
  if (is_ipv4_cidr(text) && !is_ip_network(text)) __builtin_trap();
  if (is_ipv6_cidr(text) && !is_ip_network(text)) __builtin_trap();
  if (is_ip_address(text) && !is_host(text)) __builtin_trap();
  if (is_wireguard_key(text) && !is_base64_text(text)) __builtin_trap();
  if ((is_host_name(text) || is_interface_name(text)) && !is_safe_path(text)) __builtin_trap();
  is_adapter_alias(text);
  is_powershell_double_quotable(text);
  is_single_line(text);
  return 0;
}
