#pragma once

// Route values and the checks the commands of every platform share: a
// destination and its prefix, the address family rules, netmask
// arithmetic, and the checks a route or an interface name passes before it
// is placed into a command (net/route_commands.h).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/env_config.h"
#include "logutil/logging.h"

namespace kestrel::net {

// A destination and its prefix length ("10.1.0.0", "16"). `numeric_prefix`
// only changes how the pair is written in log lines:
// ('10.1.0.0', 16) instead of ('10.1.0.0', '16').
struct RoutePair {
  std::string destination;
  std::string prefix;
  bool numeric_prefix = false;

  RoutePair(std::string dest, std::string pre) : destination(std::move(dest)), prefix(std::move(pre)) {}
  RoutePair(std::string dest, int pre)
      : destination(std::move(dest)), prefix(std::to_string(pre)), numeric_prefix(true) {}

  // "('<destination>', '<prefix>')" or "('<destination>', <prefix>)".
  std::string str() const;
};

// IPv6 when not empty and containing more than one ':' (so a host:port
// text is IPv4).
bool is_ipv6(std::string_view address);

// By whether the text contains any ':': Linux "-6" or "", macOS "-inet6" or
// "-net", Windows "".
std::string get_ip_flag(const config::EnvConfig& env, std::string_view route);

// (gateway, error) of a default-gateway query.
using GatewayResult = std::pair<std::optional<std::string>, std::optional<std::string>>;

// "a.b.c.d/n" -> the dotted IPv4 netmask of n ("0.0.0.0/0" -> "0.0.0.0").
// Throws std::invalid_argument when n is not a whole number from 0 to 32.
std::string cidr_to_netmask(std::string_view cidr);

// Number of 1 bits of a dotted (IPv4) or IPv6 netmask. Throws
// std::invalid_argument("Failed to convert netmask '<m>' to CIDR: <e>").
int netmask_to_cidr(std::string_view netmask);

// Throws std::invalid_argument unless "<host>/<mask>" is an IP network
// (host bits allowed).
void validate_route(std::string_view host, std::string_view mask);

// Whether the route is an IP network (host bits allowed; a bare address is
// a full-length network). On failure logs info
// "Route format check failed: <route> <time>".
bool is_valid_ip_route(std::string_view route, const config::EnvConfig& env);
bool is_valid_ip_route(const RoutePair& route, const config::EnvConfig& env);

// Local time as "Mon Jan  5 12:00:00 2025".
std::string ctime_now();

// The checks before a value goes into a command. A refused interface name
// is logged at info level ("Refused interface name: '<name>'"); a refused
// route as is_valid_ip_route logs it.
bool acceptable_route_interface(const logutil::Logger& logger, const std::string& interface);
// The trimmed pair (or text) when it is an IP network, else nullopt.
std::optional<RoutePair> checked_route_pair(const config::EnvConfig& env, const RoutePair& route);
std::optional<std::string> checked_route_text(const config::EnvConfig& env, std::string_view route);
// The family (AF_INET6 or AF_INET) whose default route serves the text, by
// the family flag's rule (any ':').
int route_family(std::string_view route);
// The first line of the trimmed output.
std::string first_output_line(const std::string& out);

}  // namespace kestrel::net
