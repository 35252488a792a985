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
#include "net/dns_registry_names.h"
#include "net/host_journal_store.h"
#include "net/hosts_file.h"
#include "os_utils/stop_signal.h"
#include "routing_agent/route_manager.h"
#include "routing_agent/route_polling.h"
#include "runtime/diagnostic.h"
#include "runtime/login.h"
#include "runtime/run.h"
#include "wireguard/wireguard.h"

namespace kestrel::runtime {

namespace {

// Whether the DNS registry lists the interface: only then is some of the
// host's DNS this connection's to remove. A stop that follows the runtime's
// own stop sequence finds it gone and leaves the other tunnels' DNS and the
// host's alone. A registry that cannot be read counts as listing it (the
// removal then reports why).
bool dns_registered(const config::EnvConfig& env, const client::Props& props, const std::string& interface) {
  if (text::trim(props.text("DNS")).empty()) return false;  // no DNS, nothing registered
  try {
    const std::vector<std::string> tunnels = net::active_tunnels(env);
    return std::find(tunnels.begin(), tunnels.end(), interface) != tunnels.end();
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

void exit_handler(config::EnvConfig& env, client::Props& props) {
  if (optional_text(props, "ActiveInterface")) {
    logutil::info(logutil::logger_for(env), text::format("Stopping connection %s", {props.text("name")}));
    undo_host_changes(env, props);
  }
  disconnect(env, props);
}

std::optional<bool> undo_host_changes(config::EnvConfig& env, client::Props& props) {
  std::optional<std::string> interface = optional_text(props, "ActiveInterface");
  if (!interface) return std::nullopt;
  // Asked before anything changes: the DNS removal and the route clean-up
  // do not need the interface, the goodbye and the bring-down do.
  const bool interface_up = wireguard::is_interface_up(env, *interface);
  if (dns_registered(env, props, *interface)) net::remove_clientpack_dns(env, props);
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
  if (tarnwick) {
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
  net::delete_all_routes(env, props);

  if (!interface_up) {
    logutil::debug(logger, text::format("Interface %s is gone: no goodbye to the controller, nothing to bring down",
                                        {*interface}));
    return true;
  }

  if (tarnwick && goodbye == Goodbye::send) {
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

  const std::string conf = props.text("wg_conf_file");
  try {
    wireguard::wg_quick_down(env, interface, conf);
  } catch (const std::exception& e) {
    print_diagnostic(e);
    logutil::error(logger,
                   text::format("Shutdown interface down error. Please run as admin/sudo. Error: %s", {e.what()}));
    wireguard::wg_quick_down(env, interface, conf);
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
