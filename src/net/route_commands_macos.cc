/*
 * Builds and runs the macOS "route" commands and asks "route -n get" for the default interface and
 * gateway. Routes through the gateway are returned as text, while routes on an interface are run
 * here.
 */
#include "net/route_commands_macos.h"

namespace kestrel::net {

std::string macos_default_interface(const config::EnvConfig& env) {
  return first_output_line(
      os_utils::run_failing_on_status(env, "route -n get -inet6 default | awk '/interface:/ {print $2}'").first);
}

os_utils::StatusResult macos_default_gateway(const config::EnvConfig& env, const std::string& flag) {
  // The cut drops a zone from a link-local gateway, so "fe80::1%en0" becomes "fe80::1".
  // macos_add_route_command appends "%" and the interface itself, and would otherwise name the
  // zone twice.
  return os_utils::run_failing_on_status(
      env, "route -n get " + flag + " default | awk '/gateway/ {print $2}' | cut -d'%' -f1");
}

std::string macos_add_route_command(const std::string& route, const std::string& gateway, const std::string& dev) {
  return is_ipv6(route) ? "route -n add -inet6 " + route + " " + gateway + "%" + dev
                        : "route -n add -net " + route + " " + gateway;
}

std::string macos_del_route_command(const std::string& route) {
  return (is_ipv6(route) ? "route -n delete -inet6 " : "route -n delete -net ") + route;
}

void macos_add_route(const config::EnvConfig& env, const RoutePair& pair, const std::string& interface,
                     const logutil::Logger& logger) {
  const std::string network = pair.destination + "/" + pair.prefix;
  std::string command = "route add " + get_ip_flag(env, pair.destination) + " " + network + " -interface " + interface;
  os_utils::run_failing_on_status(env, command, logger);
}

void macos_del_route(const config::EnvConfig& env, const RoutePair& pair, const std::string& interface,
                     const logutil::Logger& logger) {
  const std::string network = pair.destination + "/" + pair.prefix;
  std::string command = (is_ipv6(pair.destination) ? "route delete -inet6 " : "route delete -net ") + network +
                        " -interface " + interface;
  os_utils::run_failing_on_status(env, command, logger);
}

}  // namespace kestrel::net
