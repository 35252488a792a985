#include "runtime/stop_sequence.h"

#include <algorithm>
#include <vector>

#include "client/clientpack.h"
#include "client/endpoints.h"
#include "files/atomic_file.h"
#include "files/state_file.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/connection_routes.h"
#include "net/dns.h"
#include "net/dns_linux.h"
#include "net/dns_registry.h"
#include "net/dns_registry_names.h"
#include "net/host_journal_store.h"
#include "net/hosts_file.h"
#include "net/route_commands.h"
#include "net/route_commands_linux.h"
#include "net/route_reads.h"
#include "os_utils/process.h"
#include "os_utils/run_command.h"
#include "os_utils/stop_signal.h"
#include "routing_agent/route_manager.h"
#include "routing_agent/route_polling.h"
#include "runtime/diagnostic.h"
#include "runtime/login.h"
#include "runtime/run.h"
#include "wireguard/device.h"
#include "wireguard/wireguard.h"

namespace kestrel::runtime {

namespace {

// Whether some of the host's DNS is this connection's to remove: the DNS
// registry lists its interface, or (where the change outlives a crash) the
// journal holds the entry of its resolv.conf block or Windows settings. A
// stop that follows the runtime's own stop sequence finds neither and
// leaves the other tunnels' DNS and the host's alone, while a runtime that
// died halfway through its removal (out of the registry, its block still
// in resolv.conf) leaves its journal entry behind. A registry that cannot
// be read counts as listing it (the removal then reports why).
bool dns_left(const config::EnvConfig& env, const client::Props& props, const std::string& interface) {
  if (env.is_linux() && net::journal_has_entry(env, props, net::JOURNAL_RESOLV_CONF)) return true;
  if (env.is_windows() && net::journal_has_entry(env, props, net::JOURNAL_WINDOWS_DNS)) return true;
  try {
    const std::vector<std::string> tunnels = net::active_tunnels(env);
    return std::find(tunnels.begin(), tunnels.end(), interface) != tunnels.end();
  } catch (const std::exception&) {
    return true;
  }
}

// Removes the connection's DNS. Props rebuilt from a record alone (the
// clientpack is gone) know no servers; on Linux the removal needs none:
// the registry and the resolv.conf blocks name the interface.
void remove_dns(config::EnvConfig& env, client::Props& props) {
  if (!text::trim(props.text("DNS")).empty()) return net::remove_clientpack_dns(env, props);
  if (!env.is_linux()) return;
  net::DnsRegistry registry(net::linux_dns_files(env), logutil::logger_for(env));
  net::linux_restore_dns(env, props, registry);
}

// Whether the interface is still there. On Linux one that cannot be read
// for lack of rights counts as there: nothing is known to be undone.
bool interface_left(config::EnvConfig& env, const std::string& interface) {
  if (!env.is_linux()) return wireguard::is_interface_up(env, interface);
  wireguard::DeviceRead read = wireguard::device_reader(env).read(interface);
  return read.device.has_value() || text::icontains(read.error, "permission") ||
         text::icontains(read.error, "not permitted");
}

// The routes kestrel marks as its own (Linux) that this connection added:
// its controller endpoints' host routes and its local routes.
std::vector<std::string> routes_left(const client::Props& props) {
  std::vector<std::string> wanted;
  for (const std::string& endpoint : client::get_secondary_endpoints_props(props)) {
    try {
      const std::string address = os_utils::resolve_ip(text::trim(endpoint));
      wanted.push_back(address + (net::is_ipv6(address) ? "/128" : "/32"));
    } catch (const std::exception&) {
      // Never resolved: no route was added for it either.
    }
  }
  for (const std::string& route : text::split(props.text("LocalRoutes"), ",")) {
    if (!text::trim(route).empty()) wanted.push_back(text::trim(route));
  }
  // A listing's table is read again after any removal let through.
  std::optional<net::RouteListing> own;
  net::RouteListing* listing = net::RouteListing::current();
  if (!listing) listing = &own.emplace();
  std::vector<std::string> left;
  for (const std::string& route : wanted) {
    if (listing->has_protocol_route(route, net::ROUTE_PROTOCOL)) left.push_back("route " + route);
  }
  return left;
}

// Ends the route polling of a connection; a failure is logged, the
// teardown goes on.
void stop_polling(config::EnvConfig& env, client::Props& props, const logutil::Logger& logger) {
  try {
    routing_agent::stop_route_polling(env, props);
    // The announced routes live on the interface and go down with it: a
    // listener started after the next bring-up must install them again
    // rather than find them unchanged.
    props.erase(routing_agent::PREVIOUS_API_ROUTES);
  } catch (const std::exception& e) {
    print_diagnostic(e);
    logutil::error(logger, text::format("Shutdown disconnect error: %s", {e.what()}));
    logutil::debug(logger, diagnostic_report(e));
  }
}

// Tells the controller the connection ends; a failure is logged, the
// teardown goes on.
void say_goodbye(config::EnvConfig& env, const client::Props& props, const std::string& controller,
                 const logutil::Logger& logger) {
  try {
    // The goodbye is not abandoned when the run is being stopped: it is
    // bounded by its own time-out.
    os_utils::StopScope no_stop(nullptr);
    wg_disconnect(env, controller, props.text("ClientpackId"), props.text("Secret"), logger);
  } catch (const std::exception& e) {
    print_diagnostic(e);
    logutil::error(logger, text::format("Shutdown disconnect error: %s", {e.what()}));
    logutil::debug(logger, diagnostic_report(e));
  }
}

}  // namespace

std::vector<std::string> host_changes_left(config::EnvConfig& env, client::Props& props,
                                           std::optional<bool> interface_there) {
  std::vector<std::string> left;
  const std::optional<std::string> interface = optional_text(props, "ActiveInterface");
  if (interface) {
    if (interface_there.value_or(true) && interface_left(env, *interface)) left.push_back("interface " + *interface);
    if (dns_left(env, props, *interface)) left.push_back("DNS settings of " + *interface);
  }
  if (env.is_linux()) {
    for (auto& route : routes_left(props)) left.push_back(route);
  }
  if (net::journal_has_entry(env, props, net::JOURNAL_HOSTS)) left.push_back("hosts-file entry");
  return left;
}

void exit_handler(config::EnvConfig& env, client::Props& props) {
  if (optional_text(props, "ActiveInterface")) {
    logutil::info(logutil::logger_for(env), text::format("Stopping connection %s", {props.text("name")}));
    undo_host_changes(env, props);
  }
  disconnect(env, props);
}

std::optional<bool> undo_host_changes(config::EnvConfig& env, client::Props& props, std::optional<bool> known_up) {
  std::optional<std::string> interface = optional_text(props, "ActiveInterface");
  if (!interface) return std::nullopt;
  // Asked before anything changes: the DNS removal and the route clean-up
  // do not need the interface, the goodbye and the bring-down do.
  const bool interface_up = known_up ? *known_up : wireguard::is_interface_up(env, *interface);
  if (dns_left(env, props, *interface)) remove_dns(env, props);
  return teardown_connection(env, props, interface_up);
}

std::optional<bool> teardown_connection(config::EnvConfig& env, client::Props& props, bool interface_up,
                                        Goodbye goodbye) {
  std::optional<std::string> interface = optional_text(props, "ActiveInterface");
  if (!interface) return std::nullopt;
  const logutil::Logger logger = logutil::logger_for(env);
  logutil::debug(logger, text::format("Shutting down Wireguard interface %s", {*interface}));

  const std::string controller = client::no_vip_included(props)
                                     ? client::get_current_endpoint(props).value_or("")
                                     : client::get_current_vip(props, logger);
  const bool tarnwick = props.text("type") == config::ConnectionTypes::WIREGUARD_TARNWICK;
  // Polling ends before the routes go: a listing applied in between would
  // add routes back that nothing removes any more.
  if (tarnwick) stop_polling(env, props, logger);
  net::delete_all_routes(env, props);
  // No endpoint route left for the gateway monitor to follow.
  props.erase("local_gateway");

  if (!interface_up) {
    logutil::debug(logger, text::format("Interface %s is gone: no goodbye to the controller, nothing to bring down",
                                        {*interface}));
    return true;
  }

  if (tarnwick && goodbye == Goodbye::send) say_goodbye(env, props, controller, logger);

  const std::string conf = props.text("wg_conf_file");
  if (conf.empty() && env.is_linux()) {
    // Props of a record whose clientpack is gone: wg-quick would take
    // another configuration of the same name, and run its hooks. The link
    // goes the way wg-quick takes it down.
    os_utils::run_failing_on_status(env, os_utils::Command({"ip", "link", "delete", "dev", *interface}), logger);
  } else {
    try {
      wireguard::wg_quick_down(env, interface, conf);
    } catch (const std::exception& e) {
      print_diagnostic(e);
      logutil::error(logger,
                     text::format("Shutdown interface down error. Please run as admin/sudo. Error: %s", {e.what()}));
      wireguard::wg_quick_down(env, interface, conf);
    }
  }

  if (!wireguard::is_interface_down(env, *interface)) {
    logutil::error(logger, text::trim(text::format("Failed to down interface %s for connection %s",
                                                   {*interface, props.text("name")})));
    return false;
  }
  return true;
}

void disconnect(config::EnvConfig& env, client::Props& props) {
  std::optional<std::string> path = env.state_file;
  if (!path || path->empty()) path = optional_text(props, "state_file");
  if (path && files::exists(*path)) {
    // A host change left undone for want of its journal is no longer
    // pending once the connection stops.
    std::vector<std::string> remove = {"pid", "runtime", "token", "openid", "refresh_token", net::PROBLEM_KEY};
    if (env.is_macos()) remove.push_back("interface");
    files::update_data_file(*path, Record{{"status", "disconnected"}, {"last_disconnect", utc_now()}}, remove);
  }
  net::remove_endpoint_from_host_file(env, props);
}

}  // namespace kestrel::runtime
