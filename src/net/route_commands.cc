/*
 * Chooses the platform from the settings, checks the values and passes them to that platform's
 * functions. ip_add_route_command and ip_del_route_command return a command through the local
 * gateway for the caller to run, while add_route and del_route run theirs on a named interface. A
 * value that fails its check ends the call before a platform's command is built.
 */
#include "net/route_commands.h"

#include <exception>

#include "client/endpoints.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/route_commands_linux.h"
#include "net/route_commands_macos.h"
#include "net/route_commands_windows.h"

namespace kestrel::net {

std::optional<std::string> get_default_interface(const config::EnvConfig& env, const client::Props&,
                                                 std::string_view route) {
  // The route text matters only on Linux, where it selects the address family.
  if (env.is_linux()) return linux_default_interface(route);
  if (env.is_macos()) return macos_default_interface(env);
  return std::nullopt;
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
    // An IPv6 endpoint host can come in URL brackets: "[2001:db8::1]" becomes "2001:db8::1". An
    // address passed in by the caller is used as it is.
    if (is_ipv6(addr)) addr = text::replace_all(text::replace_all(addr, "[", ""), "]", "");
  }
  os_utils::StatusResult found;
  // In all three branches the address only decides between IPv4 and IPv6. The answer is a gateway
  // of that family, not the one on the path to this address.
  if (env.is_linux()) {
    found = linux_default_gateway(addr);
  } else if (env.is_macos()) {
    found = macos_default_gateway(env, get_ip_flag(env, addr));
  } else if (env.is_windows()) {
    found = windows_default_gateway(addr);
  } else {
    return {std::nullopt, "get default gateway: no platform support found"};
  }
  auto& [out, err] = found;
  // The error is logged here and still returned, so the caller can decide what it means.
  if (err) logutil::debug(logutil::logger_for(env), "error fetching local gateway: " + *err);
  return {first_output_line(out), err};
}

std::optional<std::string> ip_add_route_command(const config::EnvConfig& env, const client::Props& props,
                                                std::string_view route_text) {
  auto logger = logutil::logger_for(env);
  logutil::info(logger, "add route: " + std::string(route_text));
  auto route = checked_route_text(env, route_text);
  if (!route) return std::nullopt;
  std::string active = props.text("ActiveInterface");
  // Of the three add commands only the Windows IPv6 one contains ActiveInterface, so a bad name
  // there does not stop the others.
  if (env.is_windows() && is_ipv6(*route) && !acceptable_route_interface(logger, active)) return std::nullopt;
  // Leaves before the lookups below, which query the host.
  if (!env.is_linux() && !env.is_macos() && !env.is_windows()) return std::nullopt;

  std::string dev = get_default_interface(env, props, *route).value_or("");
  std::string gateway = get_default_gateway(env, props, *route).first.value_or("");
  logutil::info(logger, "default interface:" + dev + " gateway:" + gateway);
  if (env.is_linux()) return linux_add_route_command(*route, gateway, dev);
  if (env.is_macos()) return macos_add_route_command(*route, gateway, dev);
  return windows_add_route_command(*route, active, gateway);
}

std::optional<std::string> ip_del_route_command(const config::EnvConfig& env, const client::Props& props,
                                                std::string_view route_text) {
  auto route = checked_route_text(env, route_text);
  if (!route) return std::nullopt;
  // Can be nullopt for a valid route too, when a RouteListing does not hold it.
  if (env.is_linux()) return linux_del_route_command(env, *route);
  if (env.is_macos()) return macos_del_route_command(*route);
  // The interface is checked inside the Windows function, and only for IPv6.
  if (env.is_windows()) return windows_del_route_command(env, *route, props.text("ActiveInterface"));
  return std::nullopt;
}

void add_route(const config::EnvConfig& env, const RoutePair& route, const std::string& interface,
               const std::string&) {
  auto logger = logutil::logger_for(env);
  try {
    logutil::debug(logger, "Adding route: " + route.str());
    auto pair = checked_route_pair(env, route);
    // Both checks come before the platform is chosen, because each platform function puts these
    // values straight into command text.
    if (!pair || !acceptable_route_interface(logger, interface)) return;
    // macOS is a POSIX system as well, so it is asked about first; the is_posix branch runs Linux
    // "ip" commands.
    if (env.is_macos()) {
      macos_add_route(env, *pair, interface, logger);
    } else if (env.is_posix()) {
      linux_add_route(env, *pair, interface, logger);
    } else {
      windows_add_route(env, *pair, interface, logger);
    }
  } catch (const std::exception& e) {
    logutil::info(logger, e.what());
  }
}

void del_route(const config::EnvConfig& env, const RoutePair& route, const std::string& interface) {
  auto logger = logutil::logger_for(env);
  logutil::debug(logger, "Removing route: " + route.str() + " " + ctime_now());
  auto pair = checked_route_pair(env, route);
  if (!pair || !acceptable_route_interface(logger, interface)) return;
  if (env.is_windows()) {
    windows_del_route(*pair, interface, logger);
  } else if (env.is_macos()) {
    macos_del_route(env, *pair, interface, logger);
  } else {
    // Here Linux is the fallback for whatever is neither Windows nor macOS, while in add_route the
    // fallback is Windows.
    linux_del_route(env, *pair, interface, logger);
  }
}

}  // namespace kestrel::net
