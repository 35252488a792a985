#pragma once

// One HTTPS request over libcurl, as the controller calls need it: a method,
// a URL, extra headers, optional HTTP Basic credentials, a source address, a
// time-out and optional server-certificate verification against a CA bundle.
// Transport failures (no connection, time-out, TLS failure, a connection
// closed before the whole answer came) are returned, never thrown.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::client {

// Largest answer body accepted; a longer answer is cut off and counts as
// no answer. Controller answers are small JSON or YAML texts.
inline constexpr size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;

// An answer of the server, or none.
struct HttpResponse {
  long status = 0;     // the HTTP status; 0 when no answer came
  std::string body;
  std::string error;   // why no answer came (status 0)
  // No request can be made from this program at all (its HTTP library
  // cannot be loaded): `error` says why, and no retry mends it.
  bool unavailable = false;
  bool answered() const { return status != 0; }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given; an empty value is sent as an empty header, not dropped.
  std::vector<std::pair<std::string, std::string>> headers;
  // HTTP Basic authentication when set (user name, password).
  std::optional<std::pair<std::string, std::string>> basic_auth;
  // Source address of the connection; "" lets the system choose.
  std::string bind_address;
  // Whole-request limit in seconds; none or <= 0: no limit.
  std::optional<double> timeout;
  // Largest body accepted: the transfer is aborted as soon as more
  // arrives, and the request is a failure without answer.
  size_t max_body = MAX_ANSWER_BYTES;
  // When set, the server certificate and host name are verified against
  // this CA bundle; otherwise the certificate is not verified at all.
  std::optional<std::string> ca_file;
};

// Performs the request (no body; a PUT carries "Content-Length: 0").
// When the calling thread has a stop signal (os_utils::StopScope), the
// request is not made once it is requested, and a request in progress is
// aborted within about a second of it: both are failures without answer.
// A header name or value holding a line break or NUL is refused before any
// connection is made and reported as a failure without answer; so is an
// answer whose body exceeds max_body.
HttpResponse perform_request(const HttpRequest& request);

// The standard Base64 encoding of the bytes of text.
std::string base64_encode(const std::string& text);

// "Basic " followed by the Base64 of user, ":" and secret.
std::string basic_authorization(const std::string& user, const std::string& secret);

}  // namespace kestrel::client
