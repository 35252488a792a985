#pragma once

// Endpoint operations on props: the controller endpoint in use, the
// controller address for API calls and the failover order. They read
// `Endpoint`, `SecondaryEndpoints` and `ControllerVIP` under the record's
// lock; only update_props_endpoint writes.

#include <optional>
#include <string>
#include <vector>

#include "client/props.h"
#include "files/record.h"
#include "logutil/logging.h"

namespace kestrel::client {

// Address family rule: not empty and more than one ":" (so host:port counts
// as IPv4).
bool is_ipv6(const std::string& address);
// An IPv6 literal in "[" and "]"; anything else unchanged.
std::string format_address(const std::string& address);
// The text of an endpoint before its last ":", surrounding blanks removed
// (the whole text when there is no ":").
std::string endpoint_host(const std::string& endpoint);

// The endpoint host, or nullopt when `Endpoint` is absent or empty.
std::optional<std::string> get_current_endpoint(const Props& props);
// `ControllerVIP`, or the endpoint host when it is "" or absent ("" when
// there is neither).
std::string get_current_vip(const Props& props, const logutil::Logger& logger = nullptr);
// Replaces the host of `Endpoint` and keeps its port; returns props.
Props& update_props_endpoint(Props& props, const std::string& host);
// The controller endpoint hosts: the endpoint host first unless
// `SecondaryEndpoints` already names it, then the secondary entries, blanks
// removed and empty entries dropped; without allow_duplicates only the first
// occurrence of each host stays.
std::vector<std::string> get_secondary_endpoints_props(const Props& props, bool allow_duplicates = false);
// The failover order: get_secondary_endpoints_props with duplicates.
std::vector<std::string> get_endpoint_retry_order(const Props& props);

// The same on a plain record (for callers that hold the lock already).
std::vector<std::string> secondary_endpoints(const Record& props, bool allow_duplicates);

}  // namespace kestrel::client
