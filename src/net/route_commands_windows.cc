/*
 * Builds and runs the Windows route commands, with netsh for IPv6 and "route" for IPv4. netsh
 * takes the interface by name, while adding an IPv4 route on an interface needs the adapter's
 * index, which get_wg_adapter_index asks PowerShell for.
 */
#include "net/route_commands_windows.h"

#include "files/text.h"

namespace kestrel::net {

namespace {

const char* const kIpv6GatewayScript =
    R"((Get-NetRoute -AddressFamily IPv6 | Where-Object { $_.NextHop -ne "::" } | Select-Object -First 1).NextHop)";
const char* const kIpv4GatewayScript =
    R"((Get-NetRoute -AddressFamily IPv4 | Where-Object { $_.NextHop -ne "0.0.0.0" } | Select-Object -First 1).NextHop)";

}  // namespace

os_utils::StatusResult windows_default_gateway(const std::string& address) {
  auto [out, err] = os_utils::run_windows_failing_on_status_or_stderr(
      os_utils::Command({"powershell", is_ipv6(address) ? kIpv6GatewayScript : kIpv4GatewayScript}));
  // An empty error text becomes nullopt, because get_default_gateway takes any error that is set
  // for a failure and logs it.
  if (err.empty()) return {out, std::nullopt};
  return {out, err};
}

std::string windows_add_route_command(const std::string& route, const std::string& active, const std::string& gateway) {
  return is_ipv6(route) ? "netsh interface ipv6 add route " + route + " " + active + " " + gateway
                        : "route ADD " + route + " MASK 255.255.255.255 " + gateway + " metric 1";
}

std::optional<std::string> windows_del_route_command(const config::EnvConfig& env, const std::string& route,
                                                     const std::string& active) {
  // The IPv4 command names no interface, so it is returned before the interface is checked.
  if (!is_ipv6(route)) return "route DELETE " + route;
  if (!acceptable_route_interface(logutil::logger_for(env), active)) return std::nullopt;
  return "netsh interface ipv6 delete route " + route + " " + active;
}

void windows_add_route(const config::EnvConfig& env, const RoutePair& pair, const std::string& interface,
                       const logutil::Logger& logger) {
  const std::string network = pair.destination + "/" + pair.prefix;
  if (is_ipv6(pair.destination)) {
    os_utils::run_windows_failing_on_status_or_stderr(
        "netsh interface ipv6 add route " + network + " " + interface + " METRIC 1", logger);
    return;
  }
  std::string index = get_wg_adapter_index(env, interface);
  std::string mask = cidr_to_netmask(network);
  os_utils::run_windows_failing_on_status_or_stderr(
      "route ADD " + pair.destination + " MASK " + mask + " 0.0.0.0 METRIC 1 IF " + index, logger);
}

void windows_del_route(const RoutePair& pair, const std::string& interface, const logutil::Logger& logger) {
  const std::string network = pair.destination + "/" + pair.prefix;
  std::string command = is_ipv6(pair.destination) ? "netsh interface ipv6 delete route " + network + " " + interface
                                                  : "route delete " + pair.destination;
  os_utils::run_windows_failing_on_status_or_stderr(command, logger);
}

std::string get_wg_adapter_index(const config::EnvConfig& env, const std::string& interface) {
  // The name goes into a PowerShell script, so it is checked here as well, for callers other than
  // windows_add_route. A refused name gives an empty index and runs nothing.
  if (!acceptable_route_interface(logutil::package_logger(), interface)) return "";
  auto [out, err] = os_utils::run_failing_on_status(
      env, os_utils::Command(
               {"powershell", "Get-NetAdapter -Name " + interface + " | select -ExpandProperty ifIndex -first 1"}));
  (void)err;
  // The tool's output ends in a line break, which must not get into the middle of the "route"
  // command.
  return text::trim(out);
}

}  // namespace kestrel::net
