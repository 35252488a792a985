#include "net/route_commands.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <ctime>
#include <stdexcept>

#include <sys/socket.h>

#include "client/endpoints.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/route_reads.h"
#include "os_utils/ip_network.h"
#include "os_utils/run_command.h"
#include "os_utils/value_rules.h"
#include "wireguard/wireguard.h"

namespace kestrel::net {

namespace {

const char* const kIpv6GatewayScript =
    R"((Get-NetRoute -AddressFamily IPv6 | Where-Object { $_.NextHop -ne "::" } | Select-Object -First 1).NextHop)";
const char* const kIpv4GatewayScript =
    R"((Get-NetRoute -AddressFamily IPv4 | Where-Object { $_.NextHop -ne "0.0.0.0" } | Select-Object -First 1).NextHop)";

std::string first_line(const std::string& out) {
  std::string trimmed = text::trim(out);
  return trimmed.substr(0, trimmed.find_first_of("\r\n"));
}

bool check_interface(const logutil::Logger& logger, const std::string& interface) {
  if (os_utils::is_interface_name(interface)) return true;
  logutil::info(logger, "Refused interface name: '" + interface + "'");
  return false;
}

// The trimmed pair when it is an IP network, else nullopt (logged).
std::optional<RoutePair> checked_pair(const config::EnvConfig& env, const RoutePair& route) {
  RoutePair trimmed = route;
  trimmed.destination = text::trim(route.destination);
  trimmed.prefix = text::trim(route.prefix);
  if (!is_valid_ip_route(trimmed, env)) return std::nullopt;
  return trimmed;
}

// The family whose default route serves the text, by the family flag's
// rule (any ':').
int family_of(std::string_view route) { return route.find(':') != std::string_view::npos ? AF_INET6 : AF_INET; }

std::optional<std::string> checked_route(const config::EnvConfig& env, std::string_view route) {
  std::string trimmed = text::trim(route);
  if (!is_valid_ip_route(trimmed, env)) return std::nullopt;
  return trimmed;
}

// Under a RouteListing (a status check undoing many connections), a route
// the table does not hold is not removed: false, with a debug line. A
// removal let through makes the listing read the table again.
bool listed_for_removal(const config::EnvConfig& env, const std::string& route, std::optional<int> protocol,
                        const std::optional<std::string>& dev) {
  RouteListing* listing = RouteListing::current();
  if (!listing) return true;
  const bool there = protocol ? listing->has_protocol_route(route, *protocol) : listing->has_dev_route(route, *dev);
  if (!there) {
    logutil::debug(logutil::logger_for(env), "No route " + route + (dev ? " on " + *dev : "") + " to remove");
    return false;
  }
  listing->changed();
  return true;
}

void log_route_check_failed(const config::EnvConfig& env, const std::string& route) {
  logutil::info(logutil::logger_for(env), "Route format check failed: " + route + " " + ctime_now());
}

}  // namespace

std::string RoutePair::str() const {
  return "('" + destination + "', " + (numeric_prefix ? prefix : "'" + prefix + "'") + ")";
}

std::string ctime_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
  return buf;
}

bool is_ipv6(std::string_view address) { return client::is_ipv6(std::string(address)); }

std::string get_ip_flag(const config::EnvConfig& env, std::string_view route) {
  bool colon = route.find(':') != std::string_view::npos;
  if (env.is_linux()) return colon ? "-6" : "";
  if (env.is_macos()) return colon ? "-inet6" : "-net";
  return "";
}

std::optional<std::string> get_default_interface(const config::EnvConfig& env, const client::Props&,
                                                 std::string_view route) {
  if (env.is_linux()) {
    auto found = default_route(family_of(route));
    return found ? found->dev : "";
  }
  if (!env.is_macos()) return std::nullopt;
  return first_line(
      os_utils::run_failing_on_status(env, "route -n get -inet6 default | awk '/interface:/ {print $2}'").first);
}

GatewayResult get_default_gateway(const config::EnvConfig& env, const client::Props& props,
                                  const std::optional<std::string>& address) {
  std::string addr;
  if (address) {
    addr = *address;
  } else {
    auto host = client::get_current_endpoint(props);
    if (!host) return {std::nullopt, "get default gateway failed: Controller endpoint could not be determined"};
    addr = *host;
    if (is_ipv6(addr)) addr = text::replace_all(text::replace_all(addr, "[", ""), "]", "");
  }
  std::string flag = get_ip_flag(env, addr);
  std::string out;
  std::optional<std::string> err;
  if (env.is_linux()) {
    bool readable = false;
    auto found = default_route(family_of(addr), &readable);
    if (found) out = found->gateway;
    if (!readable) err = "the routing table cannot be read";
  } else if (env.is_macos()) {
    std::tie(out, err) = os_utils::run_failing_on_status(
        env, "route -n get " + flag + " default | awk '/gateway/ {print $2}' | cut -d'%' -f1");
  } else if (env.is_windows()) {
    auto [o, e] = os_utils::run_windows_failing_on_status_or_stderr(
        os_utils::Command({"powershell", is_ipv6(addr) ? kIpv6GatewayScript : kIpv4GatewayScript}));
    out = o;
    if (!e.empty()) err = e;
  } else {
    return {std::nullopt, "get default gateway: no platform support found"};
  }
  if (err) logutil::debug(logutil::logger_for(env), "error fetching local gateway: " + *err);
  return {first_line(out), err};
}

std::optional<std::string> ip_add_route_command(const config::EnvConfig& env, const client::Props& props,
                                                std::string_view route_text) {
  auto logger = logutil::logger_for(env);
  logutil::info(logger, "add route: " + std::string(route_text));
  auto route = checked_route(env, route_text);
  if (!route) return std::nullopt;
  bool v6 = is_ipv6(*route);
  std::string active = props.text("ActiveInterface");
  if (env.is_windows() && v6 && !check_interface(logger, active)) return std::nullopt;
  if (!env.is_linux() && !env.is_macos() && !env.is_windows()) return std::nullopt;

  std::string dev = get_default_interface(env, props, *route).value_or("");
  std::string gateway = get_default_gateway(env, props, *route).first.value_or("");
  logutil::info(logger, "default interface:" + dev + " gateway:" + gateway);
  if (env.is_linux()) {
    return (v6 ? "ip -6 route add " : "ip route add ") + *route + " via " + gateway + " dev " + dev + " proto " +
           std::to_string(ROUTE_PROTOCOL);
  }
  if (env.is_macos()) {
    return v6 ? "route -n add -inet6 " + *route + " " + gateway + "%" + dev
              : "route -n add -net " + *route + " " + gateway;
  }
  return v6 ? "netsh interface ipv6 add route " + *route + " " + active + " " + gateway
            : "route ADD " + *route + " MASK 255.255.255.255 " + gateway + " metric 1";
}

std::optional<std::string> ip_del_route_command(const config::EnvConfig& env, const client::Props& props,
                                                std::string_view route_text) {
  auto route = checked_route(env, route_text);
  if (!route) return std::nullopt;
  bool v6 = is_ipv6(*route);
  if (env.is_linux()) {
    if (!listed_for_removal(env, *route, ROUTE_PROTOCOL, std::nullopt)) return std::nullopt;
    return (v6 ? "ip -6 route del " : "ip route del ") + *route + " proto " + std::to_string(ROUTE_PROTOCOL);
  }
  if (env.is_macos()) return (v6 ? "route -n delete -inet6 " : "route -n delete -net ") + *route;
  if (env.is_windows()) {
    if (!v6) return "route DELETE " + *route;
    std::string active = props.text("ActiveInterface");
    if (!check_interface(logutil::logger_for(env), active)) return std::nullopt;
    return "netsh interface ipv6 delete route " + *route + " " + active;
  }
  return std::nullopt;
}

void add_route(const config::EnvConfig& env, const RoutePair& route, const std::string& interface,
               const std::string&) {
  auto logger = logutil::logger_for(env);
  try {
    logutil::debug(logger, "Adding route: " + route.str());
    auto pair = checked_pair(env, route);
    if (!pair || !check_interface(logger, interface)) return;
    const std::string network = pair->destination + "/" + pair->prefix;
    if (env.is_posix()) {
      std::string flag = get_ip_flag(env, pair->destination);
      std::string command;
      if (env.is_macos()) {
        command = "route add " + flag + " " + network + " -interface " + interface;
      } else {
        std::string metric = pair->destination == "::" ? "metric 50" : "";
        command = "ip " + flag + " route add " + network + " dev " + interface + " " + metric;
      }
      os_utils::run_failing_on_status(env, command, logger);
    } else if (is_ipv6(pair->destination)) {
      os_utils::run_windows_failing_on_status_or_stderr(
          "netsh interface ipv6 add route " + network + " " + interface + " METRIC 1", logger);
    } else {
      std::string index = get_wg_adapter_index(env, interface);
      std::string mask = cidr_to_netmask(network);
      os_utils::run_windows_failing_on_status_or_stderr(
          "route ADD " + pair->destination + " MASK " + mask + " 0.0.0.0 METRIC 1 IF " + index, logger);
    }
  } catch (const std::exception& e) {
    logutil::info(logger, e.what());
  }
}

void del_route(const config::EnvConfig& env, const RoutePair& route, const std::string& interface) {
  auto logger = logutil::logger_for(env);
  logutil::debug(logger, "Removing route: " + route.str() + " " + ctime_now());
  auto pair = checked_pair(env, route);
  if (!pair || !check_interface(logger, interface)) return;
  const std::string network = pair->destination + "/" + pair->prefix;
  bool v6 = is_ipv6(pair->destination);
  if (env.is_windows()) {
    os_utils::run_windows_failing_on_status_or_stderr(
        v6 ? "netsh interface ipv6 delete route " + network + " " + interface : "route delete " + pair->destination,
        logger);
    return;
  }
  std::string command;
  if (env.is_macos()) {
    command = (v6 ? "route delete -inet6 " : "route delete -net ") + network + " -interface " + interface;
  } else {
    if (!listed_for_removal(env, network, std::nullopt, interface)) return;
    command = (v6 ? "ip -6 route del " : "ip route del ") + network + " dev " + interface;
  }
  os_utils::run_failing_on_status(env, command, logger);
}

std::string get_wg_adapter_index(const config::EnvConfig& env, const std::string& interface) {
  if (!check_interface(logutil::package_logger(), interface)) return "";
  auto [out, err] = os_utils::run_failing_on_status(
      env, os_utils::Command(
               {"powershell", "Get-NetAdapter -Name " + interface + " | select -ExpandProperty ifIndex -first 1"}));
  (void)err;
  return text::trim(out);
}

std::string cidr_to_netmask(std::string_view cidr) {
  auto slash = cidr.find('/');
  std::string prefix = slash == std::string_view::npos ? "" : text::trim(cidr.substr(slash + 1));
  if (!text::is_digits(prefix) || prefix.size() > 2 || std::stoi(prefix) > 32) {
    throw std::invalid_argument("invalid prefix length in '" + std::string(cidr) + "'");
  }
  int n = std::stoi(prefix);
  std::uint32_t mask = n == 0 ? 0 : ~std::uint32_t{0} << (32 - n);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xff) + "." +
         std::to_string((mask >> 8) & 0xff) + "." + std::to_string(mask & 0xff);
}

int netmask_to_cidr(std::string_view netmask) {
  const std::string m(netmask);
  try {
    if (m.find('.') != std::string::npos) {
      int bits = 0;
      for (const std::string& part : text::split(m, ".")) {
        std::string digits = text::trim(part);
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.erase(0, 1);
        if (!text::is_digits(digits) || digits.size() > 18) {
          throw std::invalid_argument("invalid literal for int() with base 10: '" + part + "'");
        }
        bits += std::popcount(static_cast<std::uint64_t>(std::stoll(digits)));
      }
      return bits;
    }
    if (m.find(':') != std::string::npos) {
      auto address = os_utils::parse_ipv6_address(m);
      if (!address) throw std::invalid_argument("'" + m + "' does not appear to be an IPv6 address");
      return address->one_bits();
    }
    throw std::invalid_argument("Invalid netmask format");
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("Failed to convert netmask '" + m + "' to CIDR: " + e.what());
  }
}

void validate_route(std::string_view host, std::string_view mask) {
  os_utils::parse_ip_network(std::string(host) + "/" + std::string(mask), false);
}

bool is_valid_ip_route(std::string_view route, const config::EnvConfig& env) {
  if (os_utils::try_parse_ip_network(route, false)) return true;
  log_route_check_failed(env, std::string(route));
  return false;
}

bool is_valid_ip_route(const RoutePair& route, const config::EnvConfig& env) {
  if (os_utils::try_parse_ip_network(route.destination + "/" + route.prefix, false)) return true;
  log_route_check_failed(env, route.str());
  return false;
}

}  // namespace kestrel::net
