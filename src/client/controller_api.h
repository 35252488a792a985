#pragma once

// The controller's HTTPS API as the client uses it.
//
// Every call goes to https://<host>:<port><path>, port 8000 unless the
// implementation was made with another. The host is an address or a host
// name; an IPv6 literal is written in square brackets (given bare or already
// bracketed). A host of any other shape, or a header value holding a line
// break, is not sent anywhere: the call returns no answer.
//
// No call throws. A transport failure (no connection, time-out, TLS
// failure, closed connection) is an answer with status 0 and the reason in
// `error`; callers treat it as "no answer". Every HTTP status, 4xx and 5xx
// included, is an answer with its body.
//
// Certificates: by default the controller's certificate is not verified
// (controllers are reached on overlay or private addresses whose
// certificates no public authority signs). The setting CONTROLLER_CA_FILE
// names a CA bundle to verify against instead; callers that hold the
// settings take it with call_options(env) and pass it in CallOptions, and
// with a bundle both the certificate and the host name are checked.
//
// Time-outs: a call without its own time-out uses the process-wide
// controller call timeout (client::controller_timeout()); disconnect uses
// DISCONNECT_TIMEOUT. A time-out of zero or less counts as
// MIN_CONTROLLER_TIMEOUT: no call waits without limit.
//
// Answers: a body longer than MAX_ANSWER_BYTES (http_client.h) aborts the
// transfer; the call is then no answer.
//
// The clientpack id is percent-encoded where it goes into a path or a query,
// so that it can only name a clientpack.

#include <optional>
#include <string>

#include "client/http_client.h"

namespace kestrel::config {
class EnvConfig;
}

namespace kestrel::client {

inline constexpr int CONTROLLER_PORT = 8000;
inline constexpr double DISCONNECT_TIMEOUT = 2;

inline constexpr const char* CONNECTION_PATH = "/api/wg-connection/";
inline constexpr const char* PING_PATH = "/api/system/ping";
inline constexpr const char* CONNECTED_SUBNETS_PATH = "/api/status/connected_subnets";

// The answer of a controller call: status 0 means no answer (see `error`).
using ControllerResponse = HttpResponse;

struct CallOptions {
  // Seconds; none: the call's default (see above).
  std::optional<double> timeout;
  // CA bundle to verify the controller's certificate against; none: no
  // verification.
  std::optional<std::string> ca_file;
  // Source address the request leaves from; "": any.
  std::string bind_address;
};

// CallOptions carrying the settings' CONTROLLER_CA_FILE (none when the
// setting is null or empty); no time-out, no source address.
CallOptions call_options(const config::EnvConfig& env);

// The login headers of a connect call, from props: `Secret`, `openid`,
// `token` and `refresh_token`. Empty values are sent as empty headers.
struct ConnectHeaders {
  std::string api_token;
  std::string state;
  std::string token;
  std::string refresh_token;
};

class ControllerApi {
 public:
  virtual ~ControllerApi() = default;

  // GET /api/wg-connection/<id> with "Content-Type: application/json",
  // "api-token", "state", "token" and "refresh-token".
  virtual ControllerResponse connect(const std::string& host, const std::string& clientpack_id,
                                     const ConnectHeaders& headers, const CallOptions& options) = 0;
  // PUT /api/wg-connection/<id> with "api-token"; time-out DISCONNECT_TIMEOUT
  // unless options give one.
  virtual ControllerResponse disconnect(const std::string& host, const std::string& clientpack_id,
                                        const std::string& api_token, const CallOptions& options) = 0;
  // GET /api/system/ping.
  virtual ControllerResponse ping(const std::string& host, const CallOptions& options) = 0;
  // GET /api/status/connected_subnets?cp=<id> with HTTP Basic user:secret;
  // a 200 answer carries JSON with "response".
  virtual ControllerResponse connected_subnets(const std::string& host, const std::string& clientpack_id,
                                               const std::string& user, const std::string& secret,
                                               const CallOptions& options) = 0;
  // GET /api/status/connected_subnets (no query) with "Accept: text/plain"
  // and "Authorization: Basic <base64 user:secret>"; the body is the YAML
  // route listing.
  virtual ControllerResponse connected_subnets_text(const std::string& host, const std::string& user,
                                                    const std::string& secret, const CallOptions& options) = 0;
};

// The real API over libcurl.
class CurlControllerApi : public ControllerApi {
 public:
  explicit CurlControllerApi(int port = CONTROLLER_PORT) : port_(port) {}
  int port() const { return port_; }

  ControllerResponse connect(const std::string& host, const std::string& clientpack_id,
                             const ConnectHeaders& headers, const CallOptions& options) override;
  ControllerResponse disconnect(const std::string& host, const std::string& clientpack_id,
                                const std::string& api_token, const CallOptions& options) override;
  ControllerResponse ping(const std::string& host, const CallOptions& options) override;
  ControllerResponse connected_subnets(const std::string& host, const std::string& clientpack_id,
                                       const std::string& user, const std::string& secret,
                                       const CallOptions& options) override;
  ControllerResponse connected_subnets_text(const std::string& host, const std::string& user,
                                            const std::string& secret, const CallOptions& options) override;

 private:
  int port_;
};

// The process-wide API: the real one on port 8000 unless an override is
// installed.
ControllerApi& controller_api();
// Installs an API for the whole process (null restores the real one);
// returns the previous override.
ControllerApi* set_controller_api(ControllerApi* api);

class ScopedControllerApi {
 public:
  explicit ScopedControllerApi(ControllerApi* api) : previous_(set_controller_api(api)) {}
  ~ScopedControllerApi() { set_controller_api(previous_); }
  ScopedControllerApi(const ScopedControllerApi&) = delete;
  ScopedControllerApi& operator=(const ScopedControllerApi&) = delete;

 private:
  ControllerApi* previous_;
};

// The host as written in a URL: an IPv6 literal bracketed; nullopt when the
// text is neither an IP address nor a host name (os_utils::is_host).
std::optional<std::string> url_host(const std::string& host);

// https://<host>:<port><path>, or nullopt for a host url_host() refuses.
std::optional<std::string> controller_url(const std::string& host, const std::string& path,
                                          int port = CONTROLLER_PORT);

// The browser login address: https://<host>:<port>/api/wg-connection/<id>
// ?state=<state> (id and state percent-encoded); nullopt for a bad host.
std::optional<std::string> login_address(const std::string& host, const std::string& clientpack_id,
                                         const std::string& state, int port = CONTROLLER_PORT);

// Percent-encoding of every byte outside A-Z a-z 0-9 - . _ ~.
std::string url_escape(const std::string& text);

}  // namespace kestrel::client
