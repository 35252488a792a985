/*
 * Checks a request, then hands it to the separately loaded HTTP library. perform_request goes from
 * the header check to the thread's stop signal and the library lookup before any transfer starts,
 * and a refusal at any of these steps comes back as a response with status 0 and an error text.
 */
#include "client/http_client.h"

#include <mutex>

#include "client/http_library.h"
#include "client/http_transport.h"
#include "os_utils/stop_signal.h"
#include "os_utils/value_rules.h"

namespace kestrel::client {

namespace {

HttpResponse failure(std::string error) {
  HttpResponse r;
  r.error = std::move(error);
  return r;
}

// Matches the library's plain function pointer; the cast holds because perform_request passes the
// StopSignal itself as context.
bool stop_requested_of(const void* signal) { return static_cast<const os_utils::StopSignal*>(signal)->requested(); }

}  // namespace

std::string base64_encode(const std::string& text) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((text.size() + 2) / 3));
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
  for (; i + 2 < text.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes remain and are padded to four characters: "M" gives "TQ==", "Ma" gives
  // "TWE=".
  if (i < text.size()) {
    const bool two = i + 1 < text.size();
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (two ? static_cast<unsigned char>(text[i + 1]) << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += two ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string basic_authorization(const std::string& user, const std::string& secret) {
  return "Basic " + base64_encode(user + ":" + secret);
}

HttpResponse perform_request(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    // A line break here could add header lines of its own to the request; a name containing one is
    // also kept out of the error text.
    if (name.empty() || !os_utils::is_single_line(name) || !os_utils::is_single_line(value))
      return failure("refused header " + (os_utils::is_single_line(name) ? name : std::string("with a line break")));
  }
  const os_utils::StopSignal* stop = os_utils::current_stop();
  if (stop && stop->requested()) return failure("stop requested");
  HttpPerform* perform = http_library();
  if (!perform) {
    HttpResponse none = failure(http_library_error());
    none.unavailable = true;
    return none;
  }
  HttpResponse response;
  perform(&request, &response, stop ? stop_requested_of : nullptr, stop);
  return response;
}

}  // namespace kestrel::client
