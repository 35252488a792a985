#pragma once

// Values the routing tests share: the controller's route listing path and
// the public key of the tunnel's peer.

namespace kestrel::routing_agent::test_values {

inline constexpr const char* kListing = "/api/status/connected_subnets";
inline constexpr const char* kKey = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=";

}  // namespace kestrel::routing_agent::test_values
