/*
 * Builds the HTTPS requests to the controller and hands them to perform_request. Each call first
 * turns the host into a URL and returns an error answer without sending when that fails; then it
 * takes a base request with the time limit and TLS options and adds its own headers or
 * credentials. Callers get the object to call from controller_api(), which picks the installed
 * override or the built-in instance. That override pointer is the only state shared across the
 * process here.
 */
#include "client/controller_api.h"

#include <atomic>

#include "client/timeouts.h"
#include "config/env_config.h"
#include "os_utils/ip_network.h"
#include "os_utils/value_rules.h"

namespace kestrel::client {

namespace {

// Atomic, so one thread may swap the override while another reads it. The pointer does not own the
// object: whoever installs it must keep it alive until no call can still be using it.
std::atomic<ControllerApi*> g_override{nullptr};

// The status is left at its default, so callers see this as no answer, just like a transport
// failure.
ControllerResponse refused_host(const std::string& host) {
  ControllerResponse r;
  r.error = "not a controller host: '" + host + "'";
  return r;
}

// A controller call never waits without limit.
double bounded(double seconds) { return seconds > 0 ? seconds : MIN_CONTROLLER_TIMEOUT; }

// Presence decides, not the value: an explicit 0 becomes MIN_CONTROLLER_TIMEOUT, not the
// process-wide time-out. That one is read anew on each call, so a change applies from the next
// call on.
double timeout_or_default(const CallOptions& options) {
  return bounded(options.timeout ? *options.timeout : static_cast<double>(controller_timeout()));
}

// The URL is left for the caller to set, and the method stays at its default unless the caller
// changes it, as disconnect does.
HttpRequest base_request(const CallOptions& options, double timeout) {
  HttpRequest request;
  request.timeout = timeout;
  request.ca_file = options.ca_file;
  request.bind_address = options.bind_address;
  return request;
}

}  // namespace

std::string url_escape(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would give a negative index into hex. "/" is 0x2F,
  // so 2 and 15 pick "%2F". A "%" is encoded too, so text must pass through here only once.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> url_host(const std::string& host) {
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
    // Brackets may hold only an IPv6 literal: "[gw]" is refused although "gw" is accepted.
    if (!os_utils::parse_ipv6_address(bare)) return std::nullopt;
  }
  // Bare and bracketed literals meet here and give the same result.
  if (os_utils::parse_ipv6_address(bare)) return "[" + bare + "]";
  if (!os_utils::is_host(bare)) return std::nullopt;
  return bare;
}

std::optional<std::string> controller_url(const std::string& host, const std::string& path, int port) {
  auto h = url_host(host);
  if (!h) return std::nullopt;
  // The path is appended as it is, so callers must escape the variable parts before passing it.
  return "https://" + *h + ":" + std::to_string(port) + path;
}

std::optional<std::string> login_address(const std::string& host, const std::string& clientpack_id,
                                         const std::string& state, int port) {
  // Escaping keeps a "&" or "#" in the state from ending the parameter early.
  return controller_url(host, CONNECTION_PATH + url_escape(clientpack_id) + "?state=" + url_escape(state), port);
}

CallOptions call_options(const config::EnvConfig& env) {
  CallOptions options;
  std::string ca = env.get_text("CONTROLLER_CA_FILE");
  // An empty setting must leave ca_file unset, because the transport turns verification on as soon
  // as a value is present, even an empty one.
  if (!ca.empty()) options.ca_file = ca;
  return options;
}

ControllerResponse CurlControllerApi::connect(const std::string& host, const std::string& clientpack_id,
                                              const ConnectHeaders& headers, const CallOptions& options) {
  auto url = controller_url(host, CONNECTION_PATH + url_escape(clientpack_id), port_);
  if (!url) return refused_host(host);
  HttpRequest request = base_request(options, timeout_or_default(options));
  request.url = *url;
  request.headers = {{"Content-Type", "application/json"},
                     {"api-token", headers.api_token},
                     {"state", headers.state},
                     {"token", headers.token},
                     {"refresh-token", headers.refresh_token}};
  return perform_request(request);
}

ControllerResponse CurlControllerApi::disconnect(const std::string& host, const std::string& clientpack_id,
                                                 const std::string& api_token, const CallOptions& options) {
  auto url = controller_url(host, CONNECTION_PATH + url_escape(clientpack_id), port_);
  if (!url) return refused_host(host);
  // The process-wide time-out is not used here: without an explicit one, the call gives up after 2
  // seconds.
  HttpRequest request = base_request(options, bounded(options.timeout ? *options.timeout : DISCONNECT_TIMEOUT));
  request.method = "PUT";
  request.url = *url;
  request.headers = {{"api-token", api_token}};
  return perform_request(request);
}

ControllerResponse CurlControllerApi::ping(const std::string& host, const CallOptions& options) {
  auto url = controller_url(host, PING_PATH, port_);
  if (!url) return refused_host(host);
  HttpRequest request = base_request(options, timeout_or_default(options));
  request.url = *url;
  return perform_request(request);
}

ControllerResponse CurlControllerApi::connected_subnets(const std::string& host, const std::string& clientpack_id,
                                                        const std::string& user, const std::string& secret,
                                                        const CallOptions& options) {
  std::string path = CONNECTED_SUBNETS_PATH;
  path += "?cp=";
  // Only the id is escaped; the "?cp=" before it has to stay literal to start the query.
  path += url_escape(clientpack_id);
  auto url = controller_url(host, path, port_);
  if (!url) return refused_host(host);
  HttpRequest request = base_request(options, timeout_or_default(options));
  request.url = *url;
  // The credentials go to the transport as a pair, whereas connected_subnets_text writes the
  // Authorization header itself.
  request.basic_auth = std::make_pair(user, secret);
  return perform_request(request);
}

ControllerResponse CurlControllerApi::connected_subnets_text(const std::string& host, const std::string& user,
                                                             const std::string& secret, const CallOptions& options) {
  auto url = controller_url(host, CONNECTED_SUBNETS_PATH, port_);
  if (!url) return refused_host(host);
  HttpRequest request = base_request(options, timeout_or_default(options));
  request.url = *url;
  request.headers = {{"Accept", "text/plain"}, {"Authorization", basic_authorization(user, secret)}};
  return perform_request(request);
}

ControllerApi& controller_api() {
  // Created on the first call and kept until the program ends, so a reference to it stays valid.
  // Code that holds on to a returned reference will not notice a later override.
  static CurlControllerApi real;
  ControllerApi* api = g_override.load();
  return api ? *api : real;
}

// Reading the old pointer and storing the new one is a single step. Nested overrides must be
// undone in reverse order: with A, then B installed, ending B puts A back.
ControllerApi* set_controller_api(ControllerApi* api) { return g_override.exchange(api); }

}  // namespace kestrel::client
