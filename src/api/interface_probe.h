#pragma once

// The interface part of a listing's status check, asked once per listing
// rather than once per record: which WireGuard interfaces exist (on Linux
// read in-process, as `wg show interfaces` lists them), and the details
// only of the records whose interface exists.
//
// Where the probe cannot tell which interfaces exist (not Linux, the list
// cannot be read), every record is asked about on its own as by
// wireguard::get_interface_details().
//
// While it lives, the routing table of the listing's undos is read once
// (a net::RouteListing of this thread).

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "config/env_config.h"
#include "net/route_reads.h"
#include "wireguard/wireguard.h"

namespace kestrel::api {

class InterfaceProbe {
 public:
  using Answer = std::pair<std::optional<wireguard::Details>, std::optional<std::string>>;

  // The answer of wireguard::get_interface_details(env, WG_PATH, interface)
  // (no retries): an interface known to be absent gives "Interface does not
  // exist [interface=<name>] [wg=<WG_PATH>]" without running anything. The
  // first call asks which interfaces exist. Throws ClientException for an
  // invalid interface name (nothing run).
  Answer details(config::EnvConfig& env, const std::string& interface);
  // Whether the interface is known to be absent (false where the probe
  // cannot tell).
  bool absent(config::EnvConfig& env, const std::string& interface);

 private:
  net::RouteListing routes_;
  bool asked_ = false;
  std::optional<std::set<std::string>> present_;
};

}  // namespace kestrel::api
