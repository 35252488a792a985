#include "runtime/reset.h"

#include <algorithm>
#include <utility>

#include "client/clientpack.h"
#include "client/config_edit.h"
#include "client/endpoints.h"
#include "files/exception.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/connection_routes.h"
#include "net/dns.h"
#include "net/routes_file.h"
#include "os_utils/clock.h"
#include "os_utils/run_command.h"
#include "os_utils/stop_signal.h"
#include "os_utils/value_rules.h"
#include "runtime/health.h"
#include "runtime/login.h"
#include "runtime/readiness.h"
#include "wireguard/wireguard.h"

namespace kestrel::runtime {

namespace {

bool is_tarnwick(const client::Props& props) {
  return props.text("type") == config::ConnectionTypes::WIREGUARD_TARNWICK;
}

// Takes the interface down and points the configuration at the endpoint.
void aim_at_endpoint(Run& run, const std::string& conf, const std::string& endpoint, bool failover) {
  if (auto active = optional_text(run.props, "ActiveInterface")) wireguard::wg_quick_down(run.env, active, conf);
  logutil::info(run.logger(), text::format("Connecting to controller: %s", {endpoint}));
  notify_connecting(run, endpoint, failover);
  client::update_props_endpoint(run.props, endpoint);
  client::update_wg_config(run.env, run.props, run.logger());
}

// Records the connection up on its interface through this endpoint (its
// handshake already read into the run).
void record_connected(Run& run, const std::string& endpoint, const char* message) {
  const std::string active = run.props.text("ActiveInterface");
  run.connected_endpoint = endpoint;
  record_status(run, "connected");
  logutil::info(run.logger(), text::format(message, {active}));
}

enum class NoVipUp { connected, interface_down, no_handshake };

// A connection whose controller VIP is not in the tunnel brings its
// interface up only once the controller has accepted; it counts as
// connected after the first handshake.
NoVipUp bring_up_without_vip(Run& run, const std::optional<std::string>& interface, const std::string& endpoint) {
  const bool up = start_wg_interface(run, interface, endpoint).value_or(false);
  run.cached_handshake = 0;
  if (!up) {
    // "connected" only once the interface is up.
    record_status(run, "connecting");
    return NoVipUp::interface_down;
  }
  run.cached_handshake = get_last_handshake(run.env, run.props.text("ActiveInterface"));
  net::add_tunnel_routes(run.env, run.props, run.logger());
  // The controller's answer applied the DNS before the interface existed;
  // per-link settings need the link.
  net::add_clientpack_dns(run.env, run.props);
  if (run.cached_handshake == 0) {
    record_status(run, "connecting");
    return NoVipUp::no_handshake;
  }
  record_connected(run, endpoint, "Connection now up on %s");
  return NoVipUp::connected;
}

// One pass over the endpoints of a wg-tarnwick run; true when one of them
// connected (or a login is pending).
bool connect_tarnwick(Run& run, const std::optional<std::string>& interface) {
  config::EnvConfig& env = run.env;
  client::Props& props = run.props;
  const logutil::Logger& logger = run.logger();
  const std::string conf = props.text("wg_conf_file");

  net::clear_routes_file(env, props);
  const std::vector<std::string> candidates =
      failover_order(client::get_endpoint_retry_order(props), std::exchange(run.connected_endpoint, ""));
  logutil::debug(logger, "Trying to connect via endpoints: " + bracket_list(candidates));

  bool connected = false;
  for (size_t next = 0; next < candidates.size() && !connected; ++next) {
    // A stop request ends the failover; the stop sequence follows.
    if (os_utils::stop_requested()) return false;
    const std::string& endpoint = candidates[next];
    aim_at_endpoint(run, conf, endpoint, next > 0);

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
    net::delete_local_routes(env, props);
    net::add_local_routes(env, props, logger);
    if (!no_vip) {
      // Recorded once the local routes are in place: whoever waits for
      // "connected" finds the connection usable.
      run.cached_handshake = get_last_handshake(env, props.text("ActiveInterface"));
      record_connected(run, endpoint, "Connection is up on %s");
    } else {
      const NoVipUp up = bring_up_without_vip(run, interface, endpoint);
      connected = up == NoVipUp::connected;
      if (up == NoVipUp::no_handshake) continue;
    }
    // Takes effect the next time the interface comes up.
    client::update_preshared_key_config(conf, props.text("PresharedKey"));
  }
  if (!connected && !os_utils::stop_requested()) logutil::info(logger, "Could not connect, resetting and trying again");
  return connected;
}

// A peer without PersistentKeepalive makes its first handshake only once
// traffic goes to it, and a native connection counts as up only after a
// handshake. Each such peer of the interface gets one keepalive (an empty
// packet that the peer's WireGuard takes in and never forwards) by
// switching its keepalive on and off again, so that the handshake happens
// now; the peer's settings end as they were.
// The peers of the interface whose keepalive is off: read from the
// interface on Linux, else listed by `wg show <iface> persistent-keepalive`;
// nullopt when the interface cannot be read.
std::optional<std::vector<std::string>> peers_without_keepalive(config::EnvConfig& env, const std::string& interface,
                                                                const logutil::Logger& logger) {
  if (env.is_linux()) {
    auto [keys, error] = wireguard::peers_without_keepalive(env, interface);
    if (!error.empty()) return std::nullopt;
    return keys;
  }
  auto [listing, error] = os_utils::run_failing_on_status(
      env, os_utils::Command({env.get_text("WG_PATH"), "show", interface, "persistent-keepalive"}), logger);
  if (error) return std::nullopt;
  std::vector<std::string> keys;
  for (const std::string& line : text::split(listing, "\n")) {
    const std::vector<std::string> fields = text::split(text::trim(line), "\t");
    if (fields.size() == 2 && fields[1] == "off" && os_utils::is_wireguard_key(fields[0])) keys.push_back(fields[0]);
  }
  return keys;
}

// A peer without PersistentKeepalive makes its first handshake only once
// traffic goes to it, and a native connection counts as up only after a
// handshake. Each such peer of the interface gets one keepalive (an empty
// packet that the peer's WireGuard takes in and never forwards) by
// switching its keepalive on and off again, so that the handshake happens
// now; the peer's settings end as they were.
void provoke_first_handshakes(config::EnvConfig& env, const std::string& interface, const logutil::Logger& logger) {
  if (!env.is_posix()) return;
  const std::string wg = env.get_text("WG_PATH");
  const auto keys = peers_without_keepalive(env, interface, logger);
  if (!keys) return;
  for (const std::string& key : *keys) {
    logutil::debug(logger, text::format("Sending a keepalive to peer %s on %s for its first handshake",
                                        {key, interface}));
    for (const char* seconds : {"25", "off"}) {
      os_utils::run_failing_on_status(
          env, os_utils::Command({wg, "set", interface, "peer", key, "persistent-keepalive", seconds}), logger);
    }
  }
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
  if (auto active = optional_text(props, "ActiveInterface")) provoke_first_handshakes(env, *active, run.logger());
  net::add_clientpack_dns(env, props);
  return true;
}

// Looks for a handshake on the interface after a bring-up, again after each
// pause of the wait, until one shows or the wait is over (or the run is
// being stopped). The details, or the last error.
std::pair<std::optional<Record>, std::optional<std::string>> wait_for_handshake(config::EnvConfig& env,
                                                                                const std::string& interface) {
  const int retries = env.is_windows() ? BRING_UP_RETRIES_WINDOWS : BRING_UP_RETRIES;
  const std::string wg = env.get_text("WG_PATH");
  auto result = wireguard::get_interface_details(env, wg, interface, 0, 0);
  for (double pause : handshake_wait_pauses(retries, BRING_UP_PAUSE)) {
    if (result.first || !os_utils::sleep_seconds(pause)) break;
    result = wireguard::get_interface_details(env, wg, interface, 0, 0);
  }
  return result;
}

}  // namespace

std::vector<double> handshake_wait_pauses(int retries, double pause) {
  std::vector<double> pauses;
  double remaining = retries * pause;
  double next = std::min(BRING_UP_FIRST_PAUSE, pause);
  while (remaining > 1e-9) {
    // A remainder shorter than half a pause joins the last one.
    double p = remaining - next < next / 2 ? remaining : next;
    pauses.push_back(p);
    remaining -= p;
    next = std::min(next * 2, pause);
  }
  return pauses;
}

std::vector<std::string> failover_order(const std::vector<std::string>& order, const std::string& failed) {
  std::vector<std::string> out = order;
  std::stable_partition(out.begin(), out.end(), [&](const std::string& host) { return host != failed; });
  return out;
}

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
    std::tie(details, error) = wait_for_handshake(env, *active);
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
  const bool native = !is_tarnwick(props);
  const int retries = env.is_windows() ? RESET_CHECK_RETRIES_WINDOWS : RESET_CHECK_RETRIES;
  // A native connection has no controller to accept it: it is connected
  // once its peer has answered, so its reset waits for that as a bring-up
  // does.
  auto [details, error] =
      native ? wait_for_handshake(env, *active)
             : wireguard::get_interface_details(env, env.get_text("WG_PATH"), *active, retries, RESET_CHECK_PAUSE);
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
  if (native) {
    record_status(run, "connected");
    logutil::info(logger, text::format("Connection is up on %s", {*active}));
  }
  return true;
}

}  // namespace kestrel::runtime
