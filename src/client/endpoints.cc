/*
 * Turns the record's endpoint texts into hosts for controller calls. Reading goes through
 * endpoint_host, which cuts the port off, while update_props_endpoint puts a new host in front of
 * the old port. Functions that combine several keys do so inside one with_lock call, so the values
 * belong to the same state of the record.
 */
#include "client/endpoints.h"

#include <algorithm>

#include "files/text.h"

namespace kestrel::client {

bool is_ipv6(const std::string& address) {
  return !address.empty() && std::count(address.begin(), address.end(), ':') > 1;
}

std::string format_address(const std::string& address) {
  return is_ipv6(address) ? "[" + address + "]" : address;
}

std::string endpoint_host(const std::string& endpoint) {
  // The last colon is taken as the one before the port, so "[2001:db8::1]:443" gives
  // "[2001:db8::1]", brackets included.
  auto colon = endpoint.rfind(':');
  return text::trim(colon == std::string::npos ? endpoint : endpoint.substr(0, colon));
}

std::optional<std::string> get_current_endpoint(const Props& props) {
  std::string endpoint = props.text("Endpoint");
  if (endpoint.empty()) return std::nullopt;
  return endpoint_host(endpoint);
}

std::string get_current_vip(const Props& props, const logutil::Logger&) {
  return props.with_lock([](const Record& r) {
    std::string vip = text_or_empty(r, "ControllerVIP");
    if (!vip.empty()) return vip;
    std::string endpoint = text_or_empty(r, "Endpoint");
    return endpoint.empty() ? std::string() : endpoint_host(endpoint);
  });
}

Props& update_props_endpoint(Props& props, const std::string& host) {
  // The old port is read and the new text written under one lock, so no other change can slip in
  // between.
  props.with_lock([&](Record& r) {
    std::string endpoint = text_or_empty(r, "Endpoint");
    auto colon = endpoint.rfind(':');
    r["Endpoint"] = colon == std::string::npos ? host : host + ":" + endpoint.substr(colon + 1);
  });
  return props;
}

std::vector<std::string> secondary_endpoints(const Record& props, bool allow_duplicates) {
  std::string secondary = text_or_empty(props, "SecondaryEndpoints");
  std::string endpoint = text_or_empty(props, "Endpoint");
  std::vector<std::string> entries;
  for (const auto& piece : text::split(secondary, ",")) entries.push_back(text::trim(piece));
  if (!endpoint.empty()) {
    std::string host = endpoint_host(endpoint);
    // With Endpoint "a:443", the list "b, c, b" becomes a, b, c, b, while "b, a" keeps its order
    // because a is already named.
    if (std::find(entries.begin(), entries.end(), host) == entries.end()) entries.insert(entries.begin(), host);
  }
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    if (entry.empty()) continue;
    if (!allow_duplicates && std::find(out.begin(), out.end(), entry) != out.end()) continue;
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> get_secondary_endpoints_props(const Props& props, bool allow_duplicates) {
  // The record's mutex is not recursive, so the callback works on r and must not call props.
  return props.with_lock([&](const Record& r) { return secondary_endpoints(r, allow_duplicates); });
}

std::vector<std::string> get_endpoint_retry_order(const Props& props) {
  return get_secondary_endpoints_props(props, true);
}

}  // namespace kestrel::client
