#pragma once

// The interface part of a listing's status check, asked of the WireGuard
// tools once per listing rather than once per record: which interfaces
// exist (`wg show interfaces`), and the details only of the records whose
// interface exists. Both run the tool from its argument list (no shell).
//
// Where the probe cannot tell which interfaces exist (not Linux, the tool
// failed or complained), every record is asked about on its own as by
// wireguard::get_interface_details().

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "config/env_config.h"
#include "wireguard/wireguard.h"

namespace kestrel::api {

// The names in the output of `wg show interfaces` (blanks and line breaks
// between them).
std::set<std::string> parse_interface_list(const std::string& output);

class InterfaceProbe {
 public:
  using Answer = std::pair<std::optional<wireguard::Details>, std::optional<std::string>>;

  // The answer of wireguard::get_interface_details(env, WG_PATH, interface)
  // (no retries): an interface known to be absent gives "Interface does not
  // exist [interface=<name>] [wg=<WG_PATH>]" without running anything. The
  // first call asks which interfaces exist. Throws ClientException for an
  // invalid interface name (nothing run).
  Answer details(config::EnvConfig& env, const std::string& interface);

 private:
  bool asked_ = false;
  std::optional<std::set<std::string>> present_;
};

}  // namespace kestrel::api
