#include <algorithm>
#include <regex>

#include "files/exception.h"
#include "files/text.h"
#include "wireguard/wireguard.h"

namespace kestrel::wireguard {

bool is_standard_interface_name(const std::string& name) {
  static const std::regex pattern(CONF_REGEX);
  return std::regex_search(name, pattern, std::regex_constants::match_continuous);
}

bool cidr_check(const std::string& text) {
  static const std::regex pattern(CIDR_CHECK_REGEX);
  return std::regex_match(text::trim(text), pattern);
}

bool is_valid_interface_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '=' ||
           c == '+' || c == '.' || c == '-';
  });
}

void validate_interface_name(const std::string& interface) {
  if (!is_valid_interface_name(interface)) {
    throw ClientException(text::format("Invalid interface name: %s", {interface}));
  }
}

void validate_conf_path(const std::string& path) {
  if (path.find_first_of("'\"`$;&|<>\r\n") != std::string::npos) {
    throw ClientException(text::format("Invalid configuration path: %s", {path}));
  }
}

}  // namespace kestrel::wireguard
