/*
 * Brings the routes on the tunnel interface in line with a given list. An update compares that
 * list with the set recorded in props, runs route commands for the differences, passes the full
 * set to WireGuard as allowed IPs and then records it. The comparison rests on that record, not on
 * the host's routing table, so the record has to be written after each update for the next one to
 * work. Route command failures are logged and do not interrupt the update.
 */
#include "routing_agent/route_manager.h"

#include <set>

#include "files/text.h"
#include "os_utils/value_rules.h"
#include "routing_agent/route_guard.h"
#include "wireguard/wireguard.h"
#include "os_utils/command.h"

namespace kestrel::routing_agent {

namespace {

std::optional<ListenerRoute> route_from_record(const Record& item) {
  if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string()) return std::nullopt;
  auto network = os_utils::try_parse_ip_network(item[0].get<std::string>(), false);
  auto gateway = os_utils::parse_ip_address(item[1].get<std::string>());
  if (!network || !gateway) return std::nullopt;
  return ListenerRoute{network->masked(), *gateway};
}

std::string describe(const InterfaceInfo& i) {
  return "{'name': '" + i.name + "', 'addr': '" + i.addr + "', 'indx': '" + i.indx + "'}";
}

// Every comma-separated entry trimmed and checked as an IP network, joined
// again with ", "; nullopt when one fails.
std::optional<std::string> checked_allowed_ips(const std::string& allowed) {
  std::vector<std::string> entries;
  for (const std::string& piece : text::split(allowed, ",")) {
    std::string entry = text::trim(piece);
    // One bad entry rejects the whole list. The wg command replaces the peer's allowed IPs, so a
    // shortened list would silently take networks away from the peer.
    if (!os_utils::try_parse_ip_network(entry, false)) return std::nullopt;
    entries.push_back(entry);
  }
  return text::join(entries, ", ");
}

}  // namespace

std::vector<ListenerRoute> recorded_routes(const client::Props& props) {
  std::vector<ListenerRoute> routes;
  Record recorded = props.get(PREVIOUS_API_ROUTES);
  // A missing or malformed record counts as no earlier routes: the next update then adds its whole
  // list and deletes nothing.
  if (!recorded.is_array()) return routes;
  for (const Record& item : recorded) {
    if (auto route = route_from_record(item)) routes.push_back(*route);
  }
  return routes;
}

// Writes the shape that route_from_record reads back, two strings per entry; the two must change
// together.
Record routes_record(const std::vector<ListenerRoute>& routes) {
  Record list = Record::array();
  for (const ListenerRoute& r : routes) list.push_back(Record::array({r.network_text(), r.gateway.str()}));
  return list;
}

RouteManager::RouteManager(std::shared_ptr<const InterfaceInfo> interface, const config::EnvConfig& env,
                           client::Props& props)
    : interface_(std::move(interface)), env_(env), props_(props), logger_(logutil::logger_for(env)),
      platform_(env.platform()), admin_(env.is_admin()) {
  // Uses the member, since the parameter has been moved from by now. The pointer is dereferenced
  // here and must not be null.
  logutil::debug(logger_, "RouteManager initialized for interface " + describe(*interface_));
}

// With A and B recorded and B and C given, A is deleted, C is added, the allowed IPs are set for B
// and C, and B and C are recorded.
void RouteManager::update_routes(const std::vector<ListenerRoute>& routes, const config::EnvConfig& env,
                                 client::Props& props) {
  std::vector<ListenerRoute> previous_list = recorded_routes(props);
  std::set<ListenerRoute> previous(previous_list.begin(), previous_list.end());
  std::set<ListenerRoute> fresh;
  const std::vector<os_utils::IpAddress> underlay = underlay_addresses(env, props, logger_);
  for (const ListenerRoute& r : routes) {
    // A route recorded earlier that now covers an underlay address stays out of the fresh set too,
    // so the deletion loop below removes it from the host.
    if (auto captured = captured_address(r.network, underlay)) {
      warn_capturing_route(logger_, r.network, *captured);
      continue;
    }
    fresh.insert(r);
  }
  // Deletions come before additions. When a network moves to another gateway, the old and new
  // routes differ here but their commands name the same network and interface; adding first would
  // collide with the old route, and the deletion would then remove the network altogether.
  for (const ListenerRoute& r : previous) {
    if (!fresh.contains(r)) delete_route(r);
  }
  for (const ListenerRoute& r : fresh) {
    if (!previous.contains(r)) add_route(r);
  }
  std::vector<ListenerRoute> fresh_list(fresh.begin(), fresh.end());
  // Takes the complete set, not only the additions, because wg replaces the peer's allowed IPs
  // instead of extending them.
  wg_allowed_ips(env, fresh_list, props);
  props.set(PREVIOUS_API_ROUTES, routes_record(fresh_list));
}

void RouteManager::add_route(const ListenerRoute& route) {
  const std::string network = route.network_text();
  const std::string& name = interface_->name;
  logutil::info(logger_, "Adding route: " + network + " " + name);
  if (platform_ == "linux" || platform_ == "darwin") {
    // The name becomes an argument of a command that may run under sudo, so it is checked before
    // any command is built.
    if (!os_utils::is_interface_name(name)) {
      logutil::info(logger_, "Refused interface name: '" + name + "'");
      return;
    }
    if (platform_ == "linux") {
      run_route_command(elevated({"ip", "route", "add", network, "dev", name}));
    } else {
      run_route_command(elevated({"route", "-n", "add", network, "-interface", name}));
    }
  } else if (platform_ == "windows") {
    if (interface_->indx.empty()) {
      logutil::error(logger_, "No interface index known for " + name + "; route " + network + " not added");
      return;
    }
    run_route_command({"route", "add", route.network.address.str(), "mask", route.network.netmask().str(), "0.0.0.0",
                       "METRIC", "1", "if", interface_->indx});
  } else {
    logutil::error(logger_, "Unsupported OS: " + platform_);
  }
}

void RouteManager::delete_route(const ListenerRoute& route) {
  const std::string network = route.network_text();
  const std::string& name = interface_->name;
  logutil::info(logger_, "Deleting route: " + network);
  if (platform_ == "linux" || platform_ == "darwin") {
    if (!os_utils::is_interface_name(name)) {
      logutil::info(logger_, "Refused interface name: '" + name + "'");
      return;
    }
    if (platform_ == "linux") {
      run_route_command(elevated({"ip", "route", "del", network, "dev", name}));
    } else {
      run_route_command(elevated({"route", "delete", network, "-interface", name}));
    }
  } else if (platform_ == "windows") {
    // The network alone selects the route, so a deletion goes ahead even where add_route would
    // stop for a missing interface index.
    run_route_command({"route", "delete", network});
  } else {
    logutil::error(logger_, "Unsupported OS: " + platform_);
  }
}

std::vector<std::string> RouteManager::elevated(std::vector<std::string> args) const {
  if (!admin_) args.insert(args.begin(), "sudo");
  return args;
}

void RouteManager::run_route_command(const std::vector<std::string>& args) {
  os_utils::Command command(args);
  os_utils::Invocation inv{command, false, std::nullopt, platform_ == "windows"};
  os_utils::ProcessResult r = os_utils::command_runner().run(inv);
  if (r.exit_code == 0) return;
  std::string err = text::trim(r.err);
  // Status 127 with an "[Errno" text is reported through that text. Other failures, including a
  // plain 127, are reported with the command and its status, without the error output.
  if (r.exit_code == 127 && text::starts_with(err, "[Errno")) {
    logutil::error(logger_, "Error executing command: " + err);
  } else {
    logutil::error(logger_, "Error executing command: " + command.display() + " returned non-zero exit status " +
                                std::to_string(r.exit_code) + ".");
  }
}

std::string RouteManager::wg_allowed_ips(const config::EnvConfig& env,
                                         const std::optional<std::vector<ListenerRoute>>& routes,
                                         const client::Props& props) {
  std::set<std::string> networks;
  if (routes) {
    // The set lists a network once even when several controllers announced it. Without routes only
    // the AllowedIPs from props are sent.
    for (const ListenerRoute& r : *routes) networks.insert(r.network_text());
  }
  std::string suffix;
  for (const std::string& n : networks) suffix += ", " + n;

  const std::string wg = env.get_text("WG_PATH");
  const std::string public_key = props.text("PublicKey");
  const std::string allowed = props.text("AllowedIPs");
  logutil::debug(logger_, "Adding allowed ips: " + wg + " set " + props.text("ActiveInterface") + " peer " +
                              public_key + " allowed-ips '" + allowed + suffix + "'");

  const std::string& name = interface_->name;
  auto checked = checked_allowed_ips(allowed);
  if (!os_utils::is_interface_name(name)) {
    logutil::info(logger_, "Allowed IPs not set: refused interface name '" + name + "'");
    return "";
  }
  if (!os_utils::is_wireguard_key(public_key)) {
    logutil::info(logger_, "Allowed IPs not set: refused public key '" + public_key + "'");
    return "";
  }
  if (!checked) {
    logutil::info(logger_, "Allowed IPs not set: refused AllowedIPs '" + allowed + "'");
    return "";
  }

  const std::string command =
      wg + " set " + name + " peer " + public_key + " allowed-ips \"" + *checked + suffix + "\"";
  os_utils::Invocation inv = env.is_windows()
                                 ? os_utils::Invocation{os_utils::Command({"powershell", command}), false,
                                                        std::nullopt, true}
                                 : os_utils::Invocation{os_utils::Command(command), true, std::nullopt, false};
  return text::trim(os_utils::command_runner().run(inv).out);
}

}  // namespace kestrel::routing_agent
