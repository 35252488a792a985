#include "runtime/login.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "client/clientpack.h"
#include "client/controller_api.h"
#include "client/controller_json.h"
#include "client/endpoints.h"
#include "files/exception.h"
#include "files/state_file.h"
#include "files/text.h"
#include "files/unique_fd.h"
#include "net/connection_routes.h"
#include "net/dns.h"
#include "net/hosts_file.h"
#include "os_utils/browser.h"
#include "os_utils/ip_network.h"
#include "os_utils/process.h"
#include "os_utils/run_command.h"
#include "os_utils/value_rules.h"
#include "runtime/run.h"

namespace kestrel::runtime {

namespace {

const char* const kUnauthorizedError = "message\":\"Lattix::API::UnauthorizedError";
const char* const kTooManyAttempts =
    "Failed waiting for login via browser. Please retry and login via the browser pop-up window";
const char* const kNoCallbackHost = "No OpenId hostname could be determined for the callback";
const char* const kLoginNotice =
    "  Meshgate requires completing authentication in your web browser.  Copy and past the following URL into "
    "your browser:\n\n   ";
const char* const kLoginDone = "   Authentication successful, your Tarnwick Network vpn connection is up";

logutil::Logger or_package(const logutil::Logger& logger) { return logger ? logger : logutil::package_logger(); }

client::CallOptions options_for(const config::EnvConfig& env, std::optional<double> timeout) {
  client::CallOptions options = client::call_options(env);
  options.timeout = timeout;
  return options;
}

std::optional<Record> parse_json(const std::string& body) {
  try {
    return client::parse_controller_json(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The "error" object of an answer, or an empty object.
Record error_object(const std::optional<Record>& body) {
  if (body && body->is_object()) {
    auto it = body->find("error");
    if (it != body->end() && it->is_object()) return *it;
  }
  return Record::object();
}

bool login_pending(const std::string& body) {
  return text::icontains(body, "DOCTYPE") || text::contains(body, kUnauthorizedError);
}

// Adds one to `_auth_attempts` and returns the new count.
long long count_auth_attempt(client::Props& props) {
  return props.with_lock([](Record& r) {
    long long count = 0;
    auto it = r.find("_auth_attempts");
    if (it != r.end() && it->is_number_integer()) count = it->get<long long>();
    r["_auth_attempts"] = ++count;
    return count;
  });
}

// A required text field of the accepted answer.
std::string required_text(const Record& response, const char* name) {
  auto it = response.find(name);
  if (it == response.end()) throw ClientException(std::string("Failed to read the controller's answer: no \"") +
                                                  name + "\"");
  if (!it->is_string()) throw ClientException(std::string("Failed to read the controller's answer: \"") + name +
                                              "\" is not a text");
  return it->get<std::string>();
}

// Stores what the accepted answer carries: meshgate_version, ControllerVIP,
// refresh_token, PresharedKey. Every field is read before props changes.
void store_accepted(client::Props& props, const std::string& body, const logutil::Logger& logger) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object() || !parsed->contains("response") || !(*parsed)["response"].is_object()) {
    throw ClientException("Failed to read the controller's answer: no \"response\" object");
  }
  const Record& response = (*parsed)["response"];
  const std::string psk = required_text(response, "psk");
  std::string vip = required_text(response, "controller_vip");
  const std::string refresh = required_text(response, "refresh_token");
  if (!response.contains("auth")) throw ClientException("Failed to read the controller's answer: no \"auth\"");
  // Checked here, before the connection comes up with it: a key that is not
  // one would otherwise end the run only after "connected" was recorded.
  if (!psk.empty() && !os_utils::is_wireguard_key(psk)) {
    throw ClientException("Invalid preshared key: not a base64 WireGuard key");
  }
  // The VIP becomes the address every controller call and route goes to:
  // one on this host or its local link would turn them against the host.
  if (!vip.empty() && !os_utils::is_controller_address(vip)) {
    logutil::info(logger, "Refused controller_vip from the controller: '" + vip + "'");
    vip.clear();
  }

  std::optional<std::string> version;
  if (auto it = response.find("meshgate_version"); it != response.end() && !it->is_null()) {
    version = it->is_string() ? it->get<std::string>() : value_text(*it);
  }
  if (version) {
    props.set("meshgate_version", *version);
    logutil::debug(logger, "Meshgate version: " + *version);
  } else {
    props.erase("meshgate_version");
  }
  props.with_lock([&](Record& r) {
    if (!vip.empty()) r["ControllerVIP"] = vip;
    if (!refresh.empty()) r["refresh_token"] = refresh;
    if (!psk.empty()) r["PresharedKey"] = psk;
    else r.erase("PresharedKey");
  });
}

// Runtime key of props: the callback host the clientpack allows (its own
// OpenIdCallbackHost, else the endpoint the run selected), taken before any
// controller answer can change OpenIdCallbackHost.
constexpr const char* kClientpackCallbackHost = "_clientpack_callback_host";

void remember_clientpack_callback_host(client::Props& props) {
  props.with_lock([](Record& r) {
    if (!r.contains(kClientpackCallbackHost)) r[kClientpackCallbackHost] = text_or_empty(r, "OpenIdCallbackHost");
  });
}

// `host` is `name` or a name under it (a host name, never an address).
bool under_name(const std::string& host, const std::string& name) {
  if (name.empty() || os_utils::parse_ip_address(name)) return false;
  const std::string h = text::lower(host);
  const std::string n = text::lower(name);
  return h == n || text::ends_with(h, "." + n);
}

// Whether the login's callback host may be mapped in the hosts file, which
// the whole machine reads: only a host the clientpack allows (its
// OpenIdCallbackHost, or a name under one of the controller's endpoint
// names), and only when it does not resolve elsewhere already. Says why
// not (warning).
bool callback_host_mappable(client::Props& props, const std::string& host, const logutil::Logger& logger) {
  bool allowed = text::lower(host) == text::lower(props.text(kClientpackCallbackHost));
  for (const std::string& endpoint : client::get_secondary_endpoints_props(props)) {
    allowed = allowed || under_name(host, endpoint);
  }
  if (!allowed) {
    logutil::warning(logger, "Login host " + host + " not mapped in the hosts file: it is neither the clientpack's "
                             "OpenIdCallbackHost nor a name under the controller's own");
    return false;
  }
  std::vector<std::string> addresses;
  try {
    addresses = os_utils::resolve_addresses(host);
  } catch (const std::exception&) {
    return true;  // resolves nowhere yet
  }
  const std::string vip = props.text("ControllerVIP");
  if (std::find(addresses.begin(), addresses.end(), vip) != addresses.end()) {
    logutil::debug(logger, "Login host " + host + " resolves to the controller already");
    return false;
  }
  logutil::warning(logger, "Login host " + host + " not mapped in the hosts file: it resolves to " +
                               bracket_list(addresses) + " already");
  return false;
}

// 401 with a login request: starts a browser login. Returns 401 or throws.
// The callback host is learnt from the controller, not from the clientpack:
// it goes into the data file, so that the stop of a runtime that died
// before removing its hosts entry can still find the entry.
void remember_callback_host(const config::EnvConfig& env, const std::string& host, const logutil::Logger& logger) {
  if (!env.state_file) return;
  try {
    files::put_key_value(*env.state_file, CALLBACK_HOST_KEY, host);
  } catch (const std::exception& e) {
    logutil::warning(logger, std::string("Could not record the login callback host: ") + e.what());
  }
}

int start_login(config::EnvConfig& env, client::Props& props, const std::string& clientpack_id,
                const std::string& body, const logutil::Logger& logger) {
  const auto parsed = parse_json(body);
  const Record error = error_object(parsed);
  std::string message;
  if (auto it = error.find("message"); it != error.end()) message = it->is_string() ? it->get<std::string>() : "";
  check_login_response(props, parsed ? *parsed : Record::object(), logger);

  if (client::no_vip_included(props)) {
    if (text::lower(message) != "user must login") throw ClientException("Failed to connect: " + message);
  } else if (props.text("OpenIdProviderIp").empty()) {
    throw ClientException("Failed to connect: " + message);
  }

  const std::string state = new_login_state();
  props.with_lock([&](Record& r) {
    r["openid"] = state;
    r["token"] = "";
    r["refresh_token"] = "";
  });
  logutil::info(logger, "User must authenticate via OIDC");

  const std::string callback_host = props.text("OpenIdCallbackHost");
  if (callback_host.empty()) throw ClientException(kNoCallbackHost);
  // A callback host that is no host name or address cannot be put into the
  // login address (nor into the hosts file): it counts as none.
  auto address = client::login_address(callback_host, clientpack_id, state);
  if (!address) {
    logutil::info(logger, "Refused callback host: '" + callback_host + "'");
    throw ClientException(kNoCallbackHost);
  }

  net::remove_endpoint_from_host_file(env, props);
  if (callback_host_mappable(props, callback_host, logger)) net::add_endpoint_to_host_file(env, props);
  remember_callback_host(env, callback_host, logger);
  net::delete_tunnel_routes(env, props);
  logutil::info(logger, "Starting OIDC authentication to " + callback_host);

  const bool opened = os_utils::browser_opener().open(env, *address);
  props.set("browser_supported", opened);
  if (!opened) {
    logutil::info(logger, "Browser open failed, authentication url sent to console");
    send_notification(env, kLoginNotice + *address);
  }
  return 401;
}

// No controller call can be made from this program (its HTTP library
// cannot be loaded): said once at error level and recorded under
// PROBLEM_KEY, where `show` and `start -p wait` find it; every retry
// after that only at debug level.
void report_unavailable(const config::EnvConfig& env, client::Props& props, const std::string& why,
                        const logutil::Logger& logger) {
  const std::string problem = "Cannot reach the controller: " + why;
  if (props.text(PROBLEM_KEY) == problem) {
    logutil::debug(logger, problem);
    return;
  }
  props.set(PROBLEM_KEY, problem);
  logutil::error(logger, problem);
  record_problem(env, problem, logger);
}

// The command that names the terminal of our standard input. The command
// runner gives its children a pipe as standard input, so `tty` is pointed at
// ours: on Linux through /proc (only when it is a character device, since
// opening a pipe there could wait for a writer forever), on macOS through
// the controlling terminal.
os_utils::Command tty_command(const config::EnvConfig& env) {
  if (env.is_linux()) {
    const std::string input = "/proc/" + std::to_string(getpid()) + "/fd/0";
    return "test -c " + input + " && tty < " + input;
  }
  if (env.is_macos()) return "tty < /dev/tty";
  return "tty";
}

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string new_login_state() {
  unsigned char bytes[16];
  // The kernel's random source (blocks only until it is first seeded).
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ClientException("Could not create a login state value");
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string state;
  for (unsigned char b : bytes) {
    state += hex[b >> 4];
    state += hex[b & 15];
  }
  return state;
}

namespace {

// The login state and tokens the props hold, with the clientpack's token.
client::ConnectHeaders connect_headers(client::Props& props, const std::string& api_token) {
  client::ConnectHeaders headers;
  headers.api_token = api_token;
  props.with_lock([&](const Record& r) {
    headers.state = text_or_empty(r, "openid");
    headers.token = text_or_empty(r, "token");
    headers.refresh_token = text_or_empty(r, "refresh_token");
  });
  return headers;
}

}  // namespace

std::optional<int> wg_connect(config::EnvConfig& env, client::Props& props, const std::string& clientpack_id,
                              const std::string& api_token, const logutil::Logger& logger,
                              std::optional<double> timeout) {
  auto log = or_package(logger);
  remember_clientpack_callback_host(props);
  const std::string endpoint = client::get_current_endpoint(props).value_or("");
  const std::string host = client::no_vip_included(props) ? endpoint : client::get_current_vip(props, log);
  logutil::debug(log, "Connecting to controller: " + endpoint + " for clientpack " + clientpack_id + " via " +
                          client::format_address(host));

  client::ControllerResponse response = client::controller_api().connect(
      host, clientpack_id, connect_headers(props, api_token), options_for(env, timeout));
  if (!response.answered()) {
    if (response.unavailable) {
      report_unavailable(env, props, response.error, log);
    } else {
      logutil::debug(log, "Failed to access controller via " + response.error);
    }
    return std::nullopt;
  }

  if (login_pending(response.body)) {
    long long attempts = count_auth_attempt(props);
    logutil::debug(log, "Waiting on authentication. Attempt " + std::to_string(attempts));
    if (attempts > MAX_AUTH_ATTEMPTS) throw ClientException(kTooManyAttempts);
    return 401;
  }

  switch (response.status) {
    case 401:
      return start_login(env, props, clientpack_id, response.body, log);
    case 200:
      if (response.body == "null") {
        logutil::debug(log, "received empty response validating wireguard connection with controller, ignore");
        return std::nullopt;
      }
      store_accepted(props, response.body, log);
      net::add_local_routes(env, props, log);
      net::add_tunnel_routes(env, props, log);
      net::add_clientpack_dns(env, props);
      if (browser_not_supported(props)) send_notification(env, kLoginDone);
      return 200;
    case 503:
      logutil::debug(log, "controller initializing");
      return std::nullopt;
    case 400:
      if (parse_json(response.body)) {
        logutil::debug(log, "connect refused: " + response.body);
        return std::nullopt;
      }
      throw ClientException("connect failure: " + response.body);
    default:
      logutil::info(log, "connect failure: " + response.body);
      net::remove_endpoint_from_host_file(env, props);
      throw ClientException("connect failure: " + response.body);
  }
}

void wg_disconnect(config::EnvConfig& env, const std::string& endpoint, const std::string& clientpack_id,
                   const std::string& api_token, const logutil::Logger& logger) {
  auto log = or_package(logger);
  try {
    logutil::debug(log, "Disconnecting from " + endpoint + " for clientpack " + clientpack_id);
    client::CallOptions options = options_for(env, client::DISCONNECT_TIMEOUT);
    client::ControllerResponse response = client::controller_api().disconnect(endpoint, clientpack_id, api_token,
                                                                              options);
    if (!response.answered()) return;
    if (response.status == 200) {
      logutil::debug(log, "Disconnecting acknowledged " + clientpack_id);
    } else {
      logutil::info(log, "Unexpected status code disconnecting [" + std::to_string(response.status) +
                             "]: " + response.body);
    }
  } catch (const std::exception& e) {
    logutil::debug(log, std::string("Disconnecting failed: ") + e.what());
  }
}

bool verify_meshgate_connectivity(config::EnvConfig& env, client::Props& props, std::optional<double> timeout,
                                  const logutil::Logger& logger) {
  auto log = or_package(logger);
  try {
    const std::string endpoint = client::get_current_endpoint(props).value_or("");
    logutil::debug(log, "Pinging controller: " + endpoint);
    const std::string vip = client::get_current_vip(props, log);
    client::ControllerResponse response = client::controller_api().ping(vip, options_for(env, timeout));
    if (!response.answered()) {
      logutil::info(log, "Failed to ping controller: " + endpoint + ":error:" + response.error);
      return false;
    }
    if (response.status == 200) {
      logutil::debug(log, "Controller is up via " + vip);
      return true;
    }
    logutil::debug(log, "Ping controller failed via " + vip + " " + std::to_string(response.status));
    return false;
  } catch (const std::exception& e) {
    logutil::info(log, std::string("Failed to ping controller: error:") + e.what());
    return false;
  }
}

void check_login_response(client::Props& props, const Record& response, const logutil::Logger& logger) {
  Record error = error_object(response);
  if (auto it = error.find("oidc_redirect_host"); it != error.end()) {
    std::string host = it->is_string() ? it->get<std::string>() : value_text(*it);
    if (os_utils::is_controller_host(host)) {
      props.set("OpenIdCallbackHost", host);
    } else {
      logutil::info(or_package(logger), "Refused oidc_redirect_host from the controller: '" + host + "'");
    }
  }
  if (auto it = error.find("oidc_provider"); it != error.end()) {
    std::string provider = it->is_string() ? it->get<std::string>() : value_text(*it);
    std::string provider_ip;
    if (auto ip = error.find("oidc_provider_ip"); ip != error.end() && ip->is_string()) {
      provider_ip = ip->get<std::string>();
    }
    props.with_lock([&](Record& r) {
      r["OpenIdProviderHost"] = provider;
      r["OpenIdProviderIp"] = provider_ip;
    });
  }
}

void send_notification(config::EnvConfig& env, const std::string& message) {
  // Bold in the terminal's own colour: readable on dark and light
  // backgrounds alike (bold black vanishes on a dark one).
  const std::string text = "\n\n\x1b[1m" + message + "\x1b[0m\n\n";
  try {
    auto [out, error] = os_utils::run_failing_on_status(env, tty_command(env));
    if (error) throw std::runtime_error(error->empty() ? "no terminal" : *error);
    const std::string device = text::trim(out);
    if (device.empty() || device.front() != '/') throw std::runtime_error("no terminal: '" + device + "'");
    const files::UniqueFd fd(::open(device.c_str(), O_WRONLY | O_NOCTTY | O_APPEND | O_CLOEXEC));
    if (!fd) throw std::runtime_error(device + ": " + std::strerror(errno));
    write_all(fd.get(), text);
  } catch (const std::exception& e) {
    logutil::info(logutil::logger_for(env), "Could not send message to terminal: " + text + " " + e.what());
  }
}

bool browser_not_supported(const client::Props& props) {
  return props.with_lock([](const Record& r) {
    auto it = r.find("browser_supported");
    return it != r.end() && *it == Record(false);
  });
}

}  // namespace kestrel::runtime
