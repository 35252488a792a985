#include "files/exception.h"
#include "files/text.h"
#include "os_utils/value_rules.h"
#include "wireguard/wireguard.h"

namespace kestrel::wireguard {

bool is_standard_interface_name(const std::string& name) {
  return name.size() > 2 && name[0] == 'w' && name[1] == 'g' && name[2] >= '0' && name[2] <= '9';
}

bool cidr_check(const std::string& text) { return os_utils::is_ipv4_cidr(text::trim(text)); }

void validate_interface_name(const std::string& interface) {
  if (!os_utils::is_interface_name(interface)) {
    throw ClientException(text::format("Invalid interface name: %s", {interface}));
  }
}

void validate_conf_path(const std::string& path) {
  if (!os_utils::is_safe_path(path)) {
    throw ClientException(text::format("Invalid configuration path: %s", {path}));
  }
}

}  // namespace kestrel::wireguard
