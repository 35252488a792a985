#pragma once

// The controller connection of a wg-tarnwick run: the connect call with its
// browser login, the disconnect call and the reachability ping.
//
// Login state, kept in props for the run: `openid` (the login state value,
// sent as "state"), `token`, `refresh_token`, `_auth_attempts` (login-pending
// answers so far; never reset during a run), `browser_supported`, and the
// login hosts the controller names (`OpenIdCallbackHost`,
// `OpenIdProviderHost`, `OpenIdProviderIp`).
//
// Controller calls go through client::controller_api() with the settings'
// CA file; a call made while the calling thread's stop signal is requested
// (os_utils/stop_signal.h) is abandoned and counts as no answer, so these
// operations can be stopped from any thread of a run. Every props key is
// read and written under the record's lock.

#include <optional>
#include <string>

#include "client/props.h"
#include "config/env_config.h"
#include "files/record.h"
#include "logutil/logging.h"

namespace kestrel::runtime {

// Login-pending answers tolerated in one run; the next one fails it.
inline constexpr int MAX_AUTH_ATTEMPTS = 20;

// Data-file key of the login callback host that a login mapped in the hosts
// file (written when the login starts, while the run has a data file). The
// stop of a connection whose runtime died reads it to remove that entry.
inline constexpr const char* CALLBACK_HOST_KEY = "openid_callback_host";

// 16 bytes of the system's secure random source as 32 lower-case hex
// characters. Throws ClientException when the source fails.
std::string new_login_state();

// Presents the clientpack to the controller (the VIP, or the endpoint host
// when the clientpack has no VIP). Returns
//   200      accepted: PresharedKey, ControllerVIP, refresh_token and
//            meshgate_version are updated, then local routes, tunnel routes
//            and DNS are installed (in this order);
//   401      a browser login was started (fresh `openid`, hosts-file entry
//            refreshed: kestrel's own entry goes, and the callback host is
//            mapped only when the clientpack allows it (its
//            OpenIdCallbackHost, taken before any controller answer, or a
//            name under one of the controller's endpoint names) and it does
//            not resolve elsewhere already, otherwise a warning; tunnel
//            routes removed, browser opened or the address written to the
//            terminal), or the login is still pending;
//   nullopt  no usable answer: transport failure, stop requested, "null"
//            body, 503, or a 400 with a JSON body.
// Throws ClientException: the 21st login-pending answer of the run; a 401
// that is not a login request; a login without a usable callback host; a
// 400 whose body is not JSON; any other status (the hosts-file entry is
// removed first); a 200 answer that cannot be read. Errors of the hosts
// file (std::system_error) and of route clean-up reach the caller as well.
// `timeout` defaults to the controller call timeout; a null logger means
// the package logger.
std::optional<int> wg_connect(config::EnvConfig& env, client::Props& props, const std::string& clientpack_id,
                              const std::string& api_token, const logutil::Logger& logger = nullptr,
                              std::optional<double> timeout = std::nullopt);

// Tells the controller at `endpoint` that the client leaves (at most 2
// seconds). Never throws; an answer other than 200 is logged at info.
void wg_disconnect(config::EnvConfig& env, const std::string& endpoint, const std::string& clientpack_id,
                   const std::string& api_token, const logutil::Logger& logger = nullptr);

// Whether the controller (get_current_vip) answers its ping with 200.
// Never throws.
bool verify_meshgate_connectivity(config::EnvConfig& env, client::Props& props,
                                  std::optional<double> timeout = std::nullopt,
                                  const logutil::Logger& logger = nullptr);

// Copies the login hosts of a 401 answer's "error" object into props:
// "oidc_redirect_host" into OpenIdCallbackHost (only a host name, or an IP
// address off this host and its link, os_utils::is_controller_host;
// anything else is refused and logged), "oidc_provider" into
// OpenIdProviderHost together with "oidc_provider_ip" (or "") into
// OpenIdProviderIp. `response` is the parsed answer body.
void check_login_response(client::Props& props, const Record& response, const logutil::Logger& logger = nullptr);

// Writes the message, highlighted and framed by blank lines, in UTF-8 to the
// terminal of our standard input (found with `tty` through the command
// runner). Any failure (no terminal, as in a background runtime) is logged
// at info as "Could not send message to terminal: <text> <error>" and
// swallowed.
void send_notification(config::EnvConfig& env, const std::string& message);

// True when `browser_supported` is present and false.
bool browser_not_supported(const client::Props& props);

}  // namespace kestrel::runtime
