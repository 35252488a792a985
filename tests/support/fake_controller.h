#pragma once

// FakeController: a stand-in for the controller's HTTPS API, for tests and
// the demo. It listens on a chosen address and port (the controller port
// 8000 by default; tests use ephemeral() so that programs running side by
// side never collide) with a self-signed certificate made at start-up,
// answers the controller calls from scripted replies, and records every
// request.
//
// Built-in answers (when nothing is scripted for a method and path):
//   GET  /api/system/ping                 200 {"response": "pong"}
//   GET  /api/wg-connection/<id>          with a "state" query (the browser
//        login address): 200 with the HTML login page (contains "DOCTYPE");
//        otherwise 200 with connect_response() as JSON
//   PUT  /api/wg-connection/<id>          200 {"response": "ok"}
//   GET  /api/status/connected_subnets    checks HTTP Basic against
//        set_overlay_credentials() (401 when wrong); with "Accept:
//        text/plain" the YAML listing of set_subnets(), otherwise
//        {"response": [[address, mask], ...]}
//   anything else                         404
//
// Scripted replies: set_reply() answers a method and path (without query)
// every time; push_reply() queues one-shot replies, used in order before
// the set_reply()/built-in answer. A reply can wait before answering and
// can close the connection instead of answering completely.
//
// Login (set_login()): in token mode the built-in connect answer is the
// 200 above. In browser mode a connect call is answered by the "state"
// header it carries: none gives 401 with the login request (the error
// object's "message", "oidc_redirect_host", "oidc_provider",
// "oidc_provider_ip"); a state whose login address (the connect path with
// "?state=") has not been fetched yet gives the login-pending answer (the
// login page, or the unauthorized error text); a state whose login address
// has been fetched gives the 200. In both modes a non-empty api_token makes
// a connect call with another "api-token" a 401 without login fields.
//
// Outages (set_outage()): hang holds every request unanswered until the
// outage ends; refuse closes the listening socket (connections are
// refused) and opens it again on the same port when the outage ends.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/record.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}

namespace kestrel::testing {

// Certificate and key files for a test server.
struct TestCertificate {
  std::string cert_file;  // PEM certificate (self-signed: also the CA file)
  std::string key_file;   // PEM private key
};

// Writes a fresh self-signed certificate (RSA 2048, valid one day) with the
// given common name and subject alternative names (IP addresses and DNS
// names, e.g. {"127.0.0.1", "::1", "localhost"}) into dir as
// <stem>.crt and <stem>.key. Throws std::runtime_error on failure.
TestCertificate make_self_signed_certificate(const std::string& dir, const std::string& stem,
                                             const std::vector<std::string>& alt_names);

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  double delay_seconds = 0;       // wait before answering (cut short by stop())
  bool close_connection = false;  // send the status line and headers, then hang up
};

struct RecordedRequest {
  std::string method;
  std::string path;   // without query
  std::string query;  // "a=1&b=2" as sent, "" when none
  std::multimap<std::string, std::string> params;  // decoded query parameters
  // As received; the HTTP library drops headers with an empty value.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote_addr;

  // The first header of that name (any letter case), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
  std::optional<std::string> param(const std::string& name) const;
};

struct LoginSimulation {
  enum class Mode { token, browser };
  Mode mode = Mode::token;
  // When not "", the only "api-token" a connect call is accepted with.
  std::string api_token;
  // Fields of the browser-mode 401 error object; "" leaves a field out.
  std::string message = "user must login";
  std::string redirect_host;
  std::string provider;
  std::string provider_ip;
  // Login pending answered with the unauthorized error text instead of the
  // login page.
  bool pending_as_error = false;
};

enum class Outage { none, hang, refuse };

struct FakeControllerOptions {
  std::string host = "127.0.0.1";
  int port = 8000;  // 0: a free port chosen by the system

  static FakeControllerOptions ephemeral(std::string host = "127.0.0.1") { return {std::move(host), 0}; }
};

class FakeController {
 public:
  using Options = FakeControllerOptions;

  // Makes a certificate in cert_dir for the host, binds and starts serving.
  // Throws std::runtime_error when the address cannot be bound.
  FakeController(const std::string& cert_dir, Options options = Options());
  ~FakeController();
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  void stop();

  const std::string& host() const { return options_.host; }
  int port() const { return port_; }
  // The server certificate; as a CA bundle it makes verification pass.
  const std::string& ca_file() const { return certificate_.cert_file; }

  void set_reply(const std::string& method, const std::string& path, FakeReply reply);
  void push_reply(const std::string& method, const std::string& path, FakeReply reply);
  void clear_replies();

  // The "response" object of the built-in 200 connect answer.
  void set_connect_response(Record response);
  // The listing of connected subnets: [address, mask] pairs (mask as a
  // prefix text or a dotted netmask).
  void set_subnets(std::vector<std::pair<std::string, std::string>> subnets);
  void set_overlay_credentials(const std::string& user, const std::string& secret);

  void set_login(LoginSimulation login);
  // The states whose browser login address has been fetched, in order.
  std::vector<std::string> completed_logins() const;

  // Takes effect for requests that arrive from now on; ending an outage
  // (Outage::none) also releases held requests.
  void set_outage(Outage outage);

  // Called on the serving thread with each request and the reply chosen
  // for it, before any delay of the reply. Not called for requests held by
  // a hang until they are released.
  void set_request_observer(std::function<void(const RecordedRequest&, const FakeReply&)> observer);
  // Called on the serving thread with the "response" object of every
  // connect call answered 200 with a JSON "response" object holding "psk"
  // (built-in or scripted), before the answer is sent.
  void set_accept_observer(std::function<void(const Record& response)> observer);

  std::vector<RecordedRequest> requests() const;
  // Requests of one method and path.
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  void clear_requests();

  // The YAML route listing for subnets: "- ['address', 'mask']" lines
  // (quoted, as IPv6 texts must be in a flow sequence).
  static std::string yaml_listing(const std::vector<std::pair<std::string, std::string>>& subnets);
  static constexpr const char* LOGIN_PAGE =
      "<!DOCTYPE html><html><head><title>Sign in</title></head><body>Sign in to continue</body></html>";
  static constexpr const char* UNAUTHORIZED_ERROR = R"({"message":"Lattix::API::UnauthorizedError"})";

 private:
  struct Scripted {
    std::optional<FakeReply> fixed;
    std::deque<FakeReply> queue;
  };
  FakeReply answer(const RecordedRequest& request);
  FakeReply built_in(const RecordedRequest& request);
  FakeReply connect_answer(const RecordedRequest& request);  // REQUIRES: mu_ held
  bool wait_or_stop(double seconds);
  // false when the controller stops while the request is held.
  bool wait_while_hanging();
  void open_listener();
  // Records the request and sends the answer its rule gives.
  void serve_request(const httplib::Request& req, httplib::Response& res);
  void close_listener();

  Options options_;
  TestCertificate certificate_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool closing_ = false;  // the listener is being closed: held and delayed requests end
  std::map<std::pair<std::string, std::string>, Scripted> scripted_;
  std::vector<RecordedRequest> requests_;
  Record connect_response_;
  std::vector<std::pair<std::string, std::string>> subnets_;
  std::string overlay_user_ = "routewatch";
  std::string overlay_secret_ = "x";
  LoginSimulation login_;
  std::vector<std::string> completed_logins_;
  Outage outage_ = Outage::none;
  std::function<void(const RecordedRequest&, const FakeReply&)> request_observer_;
  std::function<void(const Record&)> accept_observer_;
  std::mutex listener_mu_;  // serialises opening and closing the listener
};

}  // namespace kestrel::testing
