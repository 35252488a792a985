#include "runtime/reset.h"

#include "client/clientpack.h"
#include "client/config_edit.h"
#include "client/endpoints.h"
#include "files/exception.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/connection_routes.h"
#include "net/dns.h"
#include "net/routes_file.h"
#include "os_utils/stop_signal.h"
#include "runtime/health.h"
#include "runtime/login.h"
#include "runtime/readiness.h"
#include "wireguard/wireguard.h"

namespace kestrel::runtime {

namespace {

bool is_tarnwick(const client::Props& props) {
  return props.text("type") == config::ConnectionTypes::WIREGUARD_TARNWICK;
}

// One pass over the endpoints of a wg-tarnwick run; true when one of them
// connected (or a login is pending).
bool connect_tarnwick(Run& run, const std::optional<std::string>& interface) {
  config::EnvConfig& env = run.env;
  client::Props& props = run.props;
  const logutil::Logger& logger = run.logger();
  const std::string conf = props.text("wg_conf_file");

  net::clear_routes_file(env, props);
  const std::vector<std::string> candidates = client::get_endpoint_retry_order(props);
  logutil::debug(logger, "Trying to connect via endpoints: " + bracket_list(candidates));

  bool connected = false;
  for (size_t next = 0; next < candidates.size() && !connected; ++next) {
    // A stop request ends the failover; the stop sequence follows.
    if (os_utils::stop_requested()) return false;
    if (auto active = optional_text(props, "ActiveInterface")) wireguard::wg_quick_down(env, active, conf);
    const std::string& endpoint = candidates[next];
    logutil::info(logger, text::format("Connecting to controller: %s", {endpoint}));
    notify_connecting(run, endpoint, next > 0);
    client::update_props_endpoint(props, endpoint);
    client::update_wg_config(env, props, logger);

    const bool no_vip = client::no_vip_included(props);
    if (no_vip) {
      // The interface comes up only once the controller has accepted.
      connected = true;
    } else {
      connected = start_wg_interface(run, interface, endpoint).value_or(false);
      run.cached_handshake = 0;
      if (net::add_controller_routes(env, props)) return false;
    }
    if (!connected) continue;

    client::update_openid_callback_host(props, endpoint);
    std::optional<int> answer = wg_connect(env, props, props.text("ClientpackId"), props.text("Secret"), logger);
    if (answer == 401) {
      logutil::info(logger, "Waiting on user to authenticate");
      notify_login_pending(run);
      return true;
    }
    if (!answer) {
      connected = false;
      record_status(run, "connecting");
      continue;
    }
    if (!no_vip) {
      const std::string active = props.text("ActiveInterface");
      run.cached_handshake = get_last_handshake(env, active);
      record_status(run, "connected");
      logutil::info(logger, text::format("Connection is up on %s", {active}));
    }
    net::delete_local_routes(env, props);
    net::add_local_routes(env, props, logger);
    if (no_vip) {
      connected = start_wg_interface(run, interface, endpoint).value_or(false);
      run.cached_handshake = 0;
      if (connected) {
        const std::string active = props.text("ActiveInterface");
        run.cached_handshake = get_last_handshake(env, active);
        net::add_tunnel_routes(env, props, logger);
        // The controller's answer applied the DNS before the interface
        // existed; per-link settings need the link.
        net::add_clientpack_dns(env, props);
        if (run.cached_handshake == 0) {
          record_status(run, "connecting");
          connected = false;
          continue;
        }
        record_status(run, "connected");
        logutil::info(logger, text::format("Connection now up on %s", {active}));
      } else {
        // "connected" only once the interface is up.
        record_status(run, "connecting");
      }
    }
    // Takes effect the next time the interface comes up.
    client::update_preshared_key_config(conf, props.text("PresharedKey"));
  }
  if (!connected && !os_utils::stop_requested()) {
    logutil::info(logger, "Could not connect, resetting and trying again");
  }
  return connected;
}

bool connect_native(Run& run, const std::optional<std::string>& interface) {
  config::EnvConfig& env = run.env;
  client::Props& props = run.props;
  const std::string conf = props.text("wg_conf_file");
  client::update_wg_config(env, props, run.logger());
  wireguard::wg_quick_down(env, interface, conf);
  auto [out, err] = wireguard::wg_quick_up(env, optional_text(props, "ActiveInterface"), conf);
  if (err) {
    logutil::error(run.logger(), text::format("Failed to up interface: %s", {wireguard::output_excerpt(*err)}));
    return false;
  }
  if (!interface) find_and_update_interface_by_overlay_ip(run);
  net::add_clientpack_dns(env, props);
  return true;
}

}  // namespace

std::optional<bool> start_wg_interface(Run& run, const std::optional<std::string>& interface,
                                       const std::string& endpoint) {
  config::EnvConfig& env = run.env;
  client::Props& props = run.props;
  const logutil::Logger& logger = run.logger();
  const std::string conf = props.text("wg_conf_file");

  auto [out, err] = wireguard::wg_quick_up(env, optional_text(props, "ActiveInterface"), conf);
  if (err) {
    logutil::debug(logger, text::format("Failed to bring up wg interface: %s %s",
                                        {wireguard::output_excerpt(out.value_or("")),
                                         wireguard::output_excerpt(*err)}));
    wireguard::wg_quick_down(env, interface, conf);
    return std::nullopt;
  }
  if (!interface) find_and_update_interface_by_overlay_ip(run);

  std::optional<std::string> active = optional_text(props, "ActiveInterface");
  std::optional<std::string> error;
  std::optional<Record> details;
  if (!active) {
    error = "Interface does not exist: none holds " + props.text("overlay_ip");
  } else {
    const int retries = env.is_windows() ? BRING_UP_RETRIES_WINDOWS : BRING_UP_RETRIES;
    std::tie(details, error) = wireguard::get_interface_details(env, env.get_text("WG_PATH"), *active, retries,
                                                                BRING_UP_PAUSE);
  }
  if (error) {
    logutil::info(logger, text::format("Failed wg connect to Meshgate controller: %s %s", {endpoint, *error}));
    // The interface is up without a handshake: what the peer looks like
    // tells a wrong pre-shared key (bytes sent, none received) from an
    // endpoint that is never reached.
    if (active) {
      if (auto peers = wireguard::peer_state(env, *active)) {
        logutil::debug(logger, text::format("Peer state on %s: %s", {*active, wireguard::output_excerpt(*peers)}));
      }
    }
    return false;
  }
  logutil::debug(logger, "Interface initialized: " + logutil::json_stringify(*details));
  return true;
}

bool reset_interface(Run& run, const std::optional<std::string>& interface) {
  config::EnvConfig& env = run.env;
  client::Props& props = run.props;
  const logutil::Logger& logger = run.logger();

  logutil::debug(logger, text::format("Reset wireguard connection %s",
                                      {interface ? *interface : props.text("ClientpackId")}));
  props.set("ConnectionStatus", "");

  if (is_tarnwick(props)) {
    if (!connect_tarnwick(run, interface)) return false;
  } else if (!connect_native(run, interface)) {
    return false;
  }

  std::optional<std::string> active = optional_text(props, "ActiveInterface");
  if (!active) {
    logutil::debug(logger, "Interface details: None");
    return true;
  }
  const int retries = env.is_windows() ? RESET_CHECK_RETRIES_WINDOWS : RESET_CHECK_RETRIES;
  auto [details, error] =
      wireguard::get_interface_details(env, env.get_text("WG_PATH"), *active, retries, RESET_CHECK_PAUSE);
  if (error) {
    if (text::contains(*error, "does not exist")) {
      // No interface yet: a login is pending (the interface comes up once
      // the controller has accepted).
      logutil::debug(logger, "Interface details: None");
      return true;
    }
    if (wireguard::is_interface_up(env, *active)) {
      // A peer that has not answered yet: the next cycle judges the tunnel.
      logutil::info(logger, text::format("Interface %s is up without a handshake yet: %s", {*active, *error}));
      return true;
    }
    throw ClientException(text::format("Failed to get interface details after up: %s", {*error}));
  }
  logutil::debug(logger, "Interface details: " + logutil::json_stringify(*details));
  return true;
}

}  // namespace kestrel::runtime
