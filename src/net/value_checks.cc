/*
 * Checks text character by character: both public checks go through one helper that refuses empty
 * text, and the host name check also takes whatever the address parser accepts.
 */
#include "net/value_checks.h"

#include <algorithm>

#include "os_utils/ip_network.h"

namespace kestrel::net {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool all_of(std::string_view s, bool (*ok)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), ok); }

}  // namespace

bool is_base64_text(std::string_view value) {
  return all_of(value, [](char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; });
}

bool is_valid_host_name(std::string_view name) {
  if (os_utils::parse_ip_address(name)) return true;
  if (name.empty() || name.size() > 254) return false;
  // One final dot is dropped before the split, so "a." passes as "a"; "a.." still leaves an empty
  // last label, which all_of refuses.
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.size() > 63 || !all_of(label, [](char c) { return is_alnum(c) || c == '-' || c == '_'; })) {
      return false;
    }
    start = dot + 1;
  }
  return true;
}

}  // namespace kestrel::net
