/*
 * Composes and runs the commands that put a connection's tunnel, controller and local routes into
 * the host's routing table and take them out again. Each operation reads its inputs from props,
 * asks a builder for the command text and runs nothing when the builder refuses a value. Removals
 * derive their set from the same props keys as the additions, so those values must still be there
 * at teardown. Only add_controller_routes writes to props, and only after its loop has gone
 * through every endpoint.
 */
#include "net/connection_routes.h"

#include <exception>
#include <functional>

#include "client/clientpack.h"
#include "client/endpoints.h"
#include "files/text.h"
#include "net/route_commands.h"
#include "net/route_reads.h"
#include "net/routes_file.h"
#include "os_utils/process.h"
#include "os_utils/run_command.h"
#include "os_utils/value_rules.h"

namespace kestrel::net {

namespace {

const char* const kTunnelHalves = "0.0.0.0/1, 128.0.0.0/1, ";

// Covers the null default of the public add functions; the connection logger is looked up only in
// that case.
logutil::Logger or_connection_logger(const config::EnvConfig& env, const logutil::Logger& logger) {
  return logger ? logger : logutil::logger_for(env);
}

// The `wg set` command that gives the peer `allowed_ips`, or nullopt when
// the interface name, the peer key or an allowed-IPs entry is refused (the
// refusal is logged at info).
std::optional<std::string> wg_set_command(const config::EnvConfig& env, const client::Props& props,
                                          const std::string& allowed_ips, const logutil::Logger& logger) {
  const std::string interface = props.text("ActiveInterface");
  const std::string public_key = props.text("PublicKey");
  // The name and the key go into the command text without quotes, so both checks must pass before
  // it is composed.
  if (!os_utils::is_interface_name(interface)) {
    logutil::info(logger, "Allowed IPs not set: refused interface name '" + interface + "'");
    return std::nullopt;
  }
  if (!os_utils::is_wireguard_key(public_key)) {
    logutil::info(logger, "Allowed IPs not set: refused public key '" + public_key + "'");
    return std::nullopt;
  }
  // Entries are trimmed for the check only, and the command carries the list as it was given. One
  // refused entry drops the whole command, so the peer never gets a partial list.
  for (const std::string& piece : text::split(allowed_ips, ",")) {
    const std::string entry = text::trim(piece);
    if (!os_utils::is_ip_network(entry)) {
      logutil::info(logger, "Allowed IPs not set: refused entry '" + entry + "'");
      return std::nullopt;
    }
  }
  // The list may hold spaces after its commas; the single quotes keep it one argument.
  return env.get_text("WG_PATH") + " set " + interface + " peer " + public_key + " allowed-ips '" + allowed_ips +
         "'";
}

bool endpoint_is_ipv6(const client::Props& props) { return is_ipv6(props.text("Endpoint")); }

bool supported_platform(const config::EnvConfig& env) {
  return env.is_linux() || env.is_macos() || env.is_windows();
}

// Runs a PowerShell script the Windows way (no shell, no window).
void run_powershell(const std::string& script, const logutil::Logger& logger) {
  // Program and script are separate elements, so the spaces and quotes inside the script need no
  // further splitting or escaping.
  os_utils::run_windows_failing_on_status_or_stderr(os_utils::Command({"powershell", script}), logger);
}

void delete_windows_tunnel_routes(const client::Props& props, const logutil::Logger& logger) {
  const std::string interface = props.text("ActiveInterface");
  logutil::debug(logger, "Deleting all active tunnel routes on interface: " + interface);
  // The name lands between single quotes inside the script, so it is checked first. A refusal
  // skips this script only, and the removal by next hop below still runs.
  if (os_utils::is_interface_name(interface)) {
    // Silenced cmdlet errors and the closing "exit 0" keep an interface without matching routes
    // from counting as a failure.
    run_powershell("Get-NetRoute -InterfaceAlias '" + interface +
                       "' -ErrorAction SilentlyContinue | Where-Object { $_.DestinationPrefix -in '0.0.0.0/0', "
                       "'0.0.0.0/1', '128.0.0.0/1' } | Remove-NetRoute -Confirm:$false -ErrorAction "
                       "SilentlyContinue; exit 0",
                   logger);
  } else {
    logutil::info(logger, "Tunnel routes not removed: refused interface name '" + interface + "'");
  }
  if (!props.contains("Address")) return;
  std::string address = props.text("Address");
  address = address.substr(0, address.find('/'));
  if (!os_utils::is_ip_address(address)) {
    logutil::info(logger, "Routes through the overlay address not removed: refused address '" + address + "'");
    return;
  }
  run_powershell("Get-NetRoute -ErrorAction SilentlyContinue | Where-Object { $_.NextHop -eq '" + address +
                     "' } | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue; exit 0",
                 logger);
}

// Runs the step once and turns anything it throws into an error line, including types not derived
// from std::exception. The rest of a step that throws is not carried out.
void guarded(const logutil::Logger& logger, const std::string& before, const std::string& failure,
             const std::function<void()>& step) {
  logutil::debug(logger, before);
  try {
    step();
  } catch (const std::exception& e) {
    logutil::error(logger, failure + e.what());
  } catch (...) {
    logutil::error(logger, failure + "unknown error");
  }
}

}  // namespace

std::string tunnel_allowed_ips(const client::Props& props) {
  std::string allowed = kTunnelHalves + props.text("AllowedIPs");
  if (endpoint_is_ipv6(props) && !text::contains(allowed, "::/0")) allowed = "::/0," + allowed;
  return allowed;
}

void add_tunnel_routes(const config::EnvConfig& env, const client::Props& props, const logutil::Logger& logger) {
  const std::string interface = props.text("ActiveInterface");
  if (!client::tunnel_all_traffic(props) || interface.empty()) return;
  auto log = or_connection_logger(env, logger);
  logutil::info(log, "Tunnel all traffic to " + interface);
  // Composed before the routes but run after them. A refused value therefore shows up in the log
  // first, and the routes below are still added.
  auto command = wg_set_command(env, props, tunnel_allowed_ips(props), log);

  const std::string source = props.text("Address");
  add_route(env, RoutePair("128.0.0.0", "1"), interface, source);
  add_route(env, RoutePair("0.0.0.0", "1"), interface, source);
  // IPv6 gets its whole space as one route, matching the single ::/0 entry that tunnel_allowed_ips
  // adds for such an endpoint.
  if (endpoint_is_ipv6(props)) add_route(env, RoutePair("::", "0"), interface, source);

  if (!command) return;
  if (env.is_windows()) {
    // PowerShell also takes single-quoted text literally, so the same command text serves every
    // platform.
    os_utils::run_windows_failing_on_status_or_stderr(os_utils::Command({"powershell", *command}), log);
  } else {
    os_utils::run_failing_on_status(env, *command);
  }
}

void delete_tunnel_routes(const config::EnvConfig& env, const client::Props& props) {
  if (!client::tunnel_all_traffic(props)) return;
  auto logger = logutil::logger_for(env);
  // Uses the bare AllowedIPs, without the two halves that add_tunnel_routes put in front, so the
  // peer returns to its narrower list.
  auto command = wg_set_command(env, props, props.text("AllowedIPs"), logger);
  if (env.is_windows()) {
    // The try covers the route removal alone. The reset of the allowed IPs stands outside it, so
    // an exception from that command is not swallowed here.
    try {
      delete_windows_tunnel_routes(props, logger);
    } catch (const std::exception& e) {
      logutil::debug(logger, std::string("delete tunnel routes ex: ") + e.what());
    }
    if (command) os_utils::run_windows_failing_on_status_or_stderr(os_utils::Command({"powershell", *command}), logger);
    return;
  }
  const std::string interface = props.text("ActiveInterface");
  // An exception from either removal leaves the function before the allowed IPs are reset;
  // delete_all_routes catches and logs it.
  del_route(env, RoutePair("128.0.0.0", "1"), interface);
  del_route(env, RoutePair("0.0.0.0", "1"), interface);
  // Under a listing of the routes (a status check), an interface that
  // carries no route is gone, and its peer with it.
  if (RouteListing* listing = RouteListing::current(); listing && env.is_linux() && !listing->has_dev(interface)) {
    // The reset would have nothing to act on, since `wg set` needs an existing interface.
    return;
  }
  if (command) os_utils::run_failing_on_status(env, *command, logger);
}

std::optional<std::string> add_controller_routes(const config::EnvConfig& env, client::Props& props,
                                                 const std::optional<std::string>& gateway) {
  auto logger = logutil::logger_for(env);
  std::string via;
  // A gateway given by the caller skips the lookup and with it both early exits below.
  if (gateway) {
    via = *gateway;
  } else {
    auto [found, error] = get_default_gateway(env, props);
    // Three outcomes are told apart: a non-empty error or a missing answer is a failure, an empty
    // answer means no default route, and other text is the gateway. An error that is present but
    // empty does not count by itself.
    if ((error && !error->empty()) || !found) {
      std::string message =
          error && !error->empty() ? *error : std::string("could not determine gateway address");
      logutil::debug(logger, "Add local routes for controller failed: cound not get default gateway: " + message);
      return message;
    }
    if (found->empty()) {
      // The query worked and the host has no default route: the controller
      // is reached over a route of its own, which needs no endpoint route.
      logutil::debug(logger, "No default gateway: no local routes for the controller needed");
      return std::nullopt;
    }
    via = *found;
  }

  for (const std::string& endpoint : client::get_secondary_endpoints_props(props)) {
    // If this throws, routes of earlier endpoints stay installed and local_gateway keeps its
    // previous value.
    const std::string address = os_utils::resolve_ip(endpoint);
    logutil::debug(logger, "add endpoint route: " + address);
    // A host route covers exactly one address, which takes all 128 prefix bits for IPv6 and all 32
    // for IPv4.
    const std::string route = address + (is_ipv6(address) ? "/128" : "/32");
    // The deletion must come first. A leftover route through an earlier gateway would make the
    // addition report "exists", which is accepted below, and the old gateway would stay in use.
    // Its result is ignored because there may be no such route.
    if (auto del = ip_del_route_command(env, props, route)) os_utils::run_failing_on_status(env, *del, logger);
    if (!supported_platform(env)) {
      logutil::info(logger, "Add local routes for controller failed: no platform support");
      return std::nullopt;
    }
    auto add = ip_add_route_command(env, props, route);
    if (!add) continue;  // a refused value; the builder logged it
    logutil::debug(logger, "Add local routes for controller " + address + " via " + via);
    auto [out, error] = os_utils::run_failing_on_status(env, *add);
    // A route that is already there is fine; a tool that failed without a
    // word on standard error is not judged (the Windows tool reports an
    // existing route on standard output).
    if (error && !error->empty() && !text::contains(*error, "exists")) {
      logutil::info(logger, "Add local routes for controller failed: " + *error);
      return *error;
    }
  }
  // Reached only after the loop has run to its end, so a failed addition never records a new
  // gateway.
  props.set("local_gateway", via);
  return std::nullopt;
}

void delete_endpoint_routes(const config::EnvConfig& env, const client::Props& props) {
  auto logger = logutil::logger_for(env);
  for (const std::string& endpoint : client::get_secondary_endpoints_props(props)) {
    std::string route = os_utils::resolve_ip(text::trim(endpoint));
    logutil::debug(logger, "Removing endpoint route: " + route);
    // A colon marks an IPv6 address, which may be written in brackets: "[fd00::1]" becomes
    // "fd00::1" for the command.
    if (text::contains(route, ":")) route = text::replace_all(text::replace_all(route, "[", ""), "]", "");
    if (auto command = ip_del_route_command(env, props, route)) os_utils::run_failing_on_status(env, *command, logger);
  }
}

void add_local_routes(const config::EnvConfig& env, const client::Props& props, const logutil::Logger& logger) {
  const std::string local_routes = props.text("LocalRoutes");
  if (local_routes.empty()) return;
  auto log = or_connection_logger(env, logger);
  // Entries reach the builder untrimmed. One it refuses is skipped, and the following entries are
  // still tried.
  for (const std::string& route : text::split(local_routes, ",")) {
    logutil::debug(log, "Adding local route: " + route);
    auto command = ip_add_route_command(env, props, route);
    if (!command) continue;
    if (env.is_linux()) {
      os_utils::run_failing_on_status(env, *command);
    } else if (env.is_macos()) {
      auto [out, error] = os_utils::run_failing_on_status(env, *command);
      // The error is optional; "None" in the log means there was no error text, as opposed to an
      // empty one.
      logutil::debug(log, "add local route: response: " + out + ", error: " + (error ? *error : "None"));
    } else if (env.is_windows()) {
      os_utils::run_windows_failing_on_status_or_stderr(*command);
    }
  }
}

void delete_local_routes(const config::EnvConfig& env, const client::Props& props) {
  const std::string local_routes = props.text("LocalRoutes");
  if (local_routes.empty()) return;
  auto logger = logutil::logger_for(env);
  // Splits the same text in the same way as add_local_routes, so each added entry has its matching
  // removal.
  for (const std::string& route : text::split(local_routes, ",")) {
    logutil::debug(logger, "Removing local route: " + route);
    if (auto command = ip_del_route_command(env, props, route)) os_utils::run_failing_on_status(env, *command, logger);
  }
}

void delete_all_routes(const config::EnvConfig& env, const client::Props& props) {
  auto logger = logutil::logger_for(env);
  // The lambdas capture by reference, which holds because guarded calls them before it returns.
  guarded(logger, "Removing dynamic routes", "Failed to remove dynamic routes: ",
          [&] { delete_dynamic_routes(env, props); });
  guarded(logger, "Removing local routes", "Failed to remove local routes: ",
          [&] { delete_local_routes(env, props); });
  // An endpoint name that no longer resolves ends this step at that endpoint. It is logged as
  // "Failed to remove endpoint routes: ..." and the tunnel routes are still removed.
  guarded(logger, "Removing endpoint routes", "Failed to remove endpoint routes: ",
          [&] { delete_endpoint_routes(env, props); });
  guarded(logger, "Removing tunnel routes", "Failed to remove tunnel routes: ",
          [&] { delete_tunnel_routes(env, props); });
}

}  // namespace kestrel::net
