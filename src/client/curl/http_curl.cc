// The HTTP library of the program (libkestrel-http.so): the requests of
// client::perform_request() over libcurl. The program opens it on its first
// controller call, so that commands that make none never load libcurl and
// the libraries it needs.

#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "client/http_transport.h"

namespace kestrel::client {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string text;
  size_t limit;
  bool too_large = false;
};

// Returning less than was given makes libcurl abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* target) {
  Body* body = static_cast<Body*>(target);
  const size_t n = size * count;
  if (n > body->limit - body->text.size()) {
    body->too_large = true;
    return 0;
  }
  body->text.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct AbortQuery {
  bool (*asked)(const void*);
  const void* context;
};

// Aborts the transfer once the caller's query says so (its thread's stop
// signal is requested), so that stopping a run never waits for a
// controller's time-out.
int abort_when_asked(void* query, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const AbortQuery* q = static_cast<const AbortQuery*>(query);
  return q->asked(q->context) ? 1 : 0;
}

HttpResponse failure(std::string error) {
  HttpResponse r;
  r.error = std::move(error);
  return r;
}

// The request's header list; false when memory ran out.
bool build_headers(const HttpRequest& request, std::unique_ptr<curl_slist, SlistDeleter>& headers) {
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name:" alone would remove the header; "Name;" sends it empty.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return false;
  }
  return request.method != "PUT" || add_header("Content-Length: 0");
}

// The request's method, credentials, source address (`interface`, kept
// by the caller for the transfer) and time limit.
void set_request_options(CURL* c, const HttpRequest& request, const std::string& interface) {
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.basic_auth) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  }
  if (!interface.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, interface.c_str());
  if (request.timeout && *request.timeout > 0) {
    long ms = static_cast<long>(std::ceil(*request.timeout * 1000.0));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  }
}

// The server's certificate is checked against `ca_file` when one is given.
void set_tls_options(CURL* c, const HttpRequest& request) {
  if (request.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

HttpResponse perform(const HttpRequest& request, bool (*abort_requested)(const void*), const void* context) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return failure("could not create an HTTP handle");
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (!build_headers(request, headers)) return failure("out of memory");

  Body body{std::string(), request.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  const std::string interface = request.bind_address.empty() ? "" : "host!" + request.bind_address;
  set_request_options(c, request, interface);
  set_tls_options(c, request);

  AbortQuery query{abort_requested, context};
  if (abort_requested) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abort_when_asked);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &query);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode rc = curl_easy_perform(c);
  if (body.too_large) return failure("answer larger than " + std::to_string(request.max_body) + " bytes");
  if (rc != CURLE_OK) {
    std::string error = curl_easy_strerror(rc);
    if (errbuf[0]) error += std::string(": ") + errbuf;
    return failure(error);
  }
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(body.text);
  if (response.status == 0) response.error = "no HTTP status in the answer";
  return response;
}

}  // namespace

}  // namespace kestrel::client

extern "C" __attribute__((visibility("default"))) void kestrel_http_perform(
    const kestrel::client::HttpRequest* request, kestrel::client::HttpResponse* response,
    bool (*abort_requested)(const void*), const void* context) {
  *response = kestrel::client::perform(*request, abort_requested, context);
}
