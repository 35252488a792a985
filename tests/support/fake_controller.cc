/*
 * Runs a TLS server on its own thread and answers from scripted replies or a small simulation of
 * the connect, login and subnet calls. Each request passes through serve_request(), which records
 * it, holds it while a hang lasts, lets answer() pick the reply, runs the observers, then delays
 * and sends. Setters and serving threads share the state guarded by mu_, and stop_cv_ wakes held
 * or delayed requests when an outage or the listener changes. Opening and closing the listener
 * happens under listener_mu_, which is taken before mu_ and not while mu_ is held.
 */
#include "support/fake_controller.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <stdexcept>

#include "files/text.h"

namespace kestrel::testing {

namespace {

constexpr const char* kConnectionPrefix = "/api/wg-connection/";
constexpr const char* kPing = "/api/system/ping";
constexpr const char* kSubnets = "/api/status/connected_subnets";

// Frees the held OpenSSL object on scope exit, so a check() that throws halfway leaks nothing.
// Copying is deleted because two owners would free the same pointer twice. A null pointer is
// allowed, which lets callers wrap a result first and check it afterwards.
template <class T, void (*Free)(T*)>
struct OsslPtr {
  T* p = nullptr;
  explicit OsslPtr(T* v) : p(v) {}
  ~OsslPtr() {
    if (p) Free(p);
  }
  OsslPtr(const OsslPtr&) = delete;
  OsslPtr& operator=(const OsslPtr&) = delete;
};

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("test certificate: " + what + " failed");
}

// Issuer and subject are both cert, as it signs itself. The "hash" value for the subject key
// identifier is computed from the certificate's public key, so the key must be set before this is
// called for it. X509_add_ext() stores a copy at the end of the list (-1), which is why ext is
// still freed here.
void add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  OsslPtr<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext.p != nullptr, "extension " + value);
  check(X509_add_ext(cert, ext.p, -1) == 1, "adding extension");
}

// The buffer holds 16 bytes, enough for an IPv6 address, the larger of the two forms.
bool is_ip(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The file is closed before the result is checked, so a failed write does not leave it open. An
// existing file of that name is overwritten.
void write_pem(const std::string& path, const std::function<int(FILE*)>& writer) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "opening " + path);
  int ok = writer(f);
  std::fclose(f);
  check(ok == 1, "writing " + path);
}

std::string json_text(const Record& r) { return r.dump(); }

// Sizes the buffer for 4 characters per started group of 3 bytes, plus the terminating NUL that
// EVP_EncodeBlock() writes. For 5 input bytes that is 4 * (7 / 3) + 1 = 9; the call returns 8, and
// the resize drops the NUL.
std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

TestCertificate make_self_signed_certificate(const std::string& dir, const std::string& stem,
                                             const std::vector<std::string>& alt_names) {
  OsslPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  check(key.p != nullptr, "key generation");
  OsslPtr<X509, X509_free> cert(X509_new());
  check(cert.p != nullptr, "X509_new");
  // X.509 versions count from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert.p, 2);
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the serial within 63 bits, so its DER integer needs no extra
  // leading zero byte.
  serial[0] &= 0x7f;
  OsslPtr<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  check(bn.p && BN_to_ASN1_INTEGER(bn.p, X509_get_serialNumber(cert.p)), "serial");
  // Validity starts an hour in the past, so a peer whose clock runs slightly behind still accepts
  // the certificate. It ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.p), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.p), 86400);
  check(X509_set_pubkey(cert.p, key.p) == 1, "public key");
  // This points into the certificate itself, so the entries added below change its subject
  // directly. The issuer is copied from it afterwards and must come after both entries, or issuer
  // and subject would differ.
  X509_NAME* name = X509_get_subject_name(cert.p);
  std::string cn = alt_names.empty() ? std::string("kestrel test controller") : alt_names.front();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kestrel tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  check(X509_set_issuer_name(cert.p, name) == 1, "issuer");
  add_extension(cert.p, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.p, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert.p, NID_ext_key_usage, "serverAuth");
  add_extension(cert.p, NID_subject_key_identifier, "hash");
  if (!alt_names.empty()) {
    std::vector<std::string> entries;
    for (const auto& n : alt_names) entries.push_back((is_ip(n) ? "IP:" : "DNS:") + n);
    add_extension(cert.p, NID_subject_alt_name, text::join(entries, ","));
  }
  // The signature covers every field and extension set above, so signing comes last. X509_sign()
  // returns the signature's size, hence the test for more than 0 rather than for 1.
  check(X509_sign(cert.p, key.p, EVP_sha256()) > 0, "signing");

  TestCertificate out{dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
  write_pem(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, cert.p); });
  write_pem(out.key_file,
            [&](FILE* f) { return PEM_write_PrivateKey(f, key.p, nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (text::lower(k) == text::lower(name)) return v;
  return std::nullopt;
}

// Names match by exact case, unlike header(). A parameter sent with an empty value yields "" and
// not nullopt, so callers can tell "?state=" from no state at all.
std::optional<std::string> RecordedRequest::param(const std::string& name) const {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

FakeController::FakeController(const std::string& cert_dir, Options options) : options_(std::move(options)) {
  certificate_ = make_self_signed_certificate(cert_dir, "controller", {options_.host, "localhost"});
  connect_response_ = Record{{"psk", "c2VjcmV0LXByZXNoYXJlZC1rZXktZm9yLXRlc3RzLTA="},
                             {"controller_vip", ""},
                             {"refresh_token", ""},
                             {"auth", ""},
                             {"meshgate_version", "6.7.0"}};
  // open_listener() expects its caller to hold listener_mu_.
  std::lock_guard<std::mutex> lock(listener_mu_);
  open_listener();
}

void FakeController::serve_request(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  auto q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  r.params.insert(req.params.begin(), req.params.end());
  r.headers.assign(req.headers.begin(), req.headers.end());
  r.remote_addr = req.remote_addr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recording comes before the hold, so requests() already shows a request that a hang keeps
    // unanswered.
    requests_.push_back(r);
  }
  if (!wait_while_hanging()) {
    res.status = 503;
    return;
  }
  // The reply is chosen only after the hold, so replies scripted during a hang apply to the held
  // requests, and a queued reply is not used up by a request that ends in 503 here.
  FakeReply reply = answer(r);
  std::function<void(const RecordedRequest&, const FakeReply&)> observe;
  std::function<void(const Record&)> accepted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The observers are copied under the lock and called without it, so they may call methods that
    // take mu_, such as requests() or set_reply(), without deadlocking.
    observe = request_observer_;
    accepted = accept_observer_;
  }
  if (observe) observe(r, reply);
  // A GET with a "state" parameter, even an empty one, is the browser's login fetch and not a
  // connect call.
  if (accepted && reply.status == 200 && r.method == "GET" && !r.param("state") &&
      text::starts_with(r.path, kConnectionPrefix)) {
    // A scripted body may be anything, so its shape is tested step by step before "psk" is looked
    // up.
    Record body = Record::parse(reply.body, nullptr, false);
    if (body.is_object() && body.contains("response") && body["response"].is_object() &&
        body["response"].contains("psk"))
      accepted(body["response"]);
  }
  // The observers have already run by now, so a request cut short during its delay ends in 503
  // even though they saw the chosen reply.
  if (reply.delay_seconds > 0 && !wait_or_stop(reply.delay_seconds)) {
    res.status = 503;
    return;
  }
  res.status = reply.status;
  // The announced length is 1024 bytes more than the body, and the provider fails on its first
  // call, so the client gets the headers and then a connection that ends before the promised
  // content.
  if (reply.close_connection) {
    res.set_content_provider(
        reply.body.size() + 1024, reply.content_type,
        [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  res.set_content(reply.body, reply.content_type.c_str());
}

// Requires listener_mu_ and no running listener. It starts the serving thread and then polls for
// up to about 10 seconds (5000 waits of 2 ms) until the server reports that it is running.
void FakeController::open_listener() {
  server_ = std::make_unique<httplib::SSLServer>(certificate_.cert_file.c_str(), certificate_.key_file.c_str());
  if (!server_->is_valid()) throw std::runtime_error("fake controller: TLS set-up failed");
  // One request per connection, so no idle kept-alive connection lingers when the listener closes.
  server_->set_keep_alive_max_count(1);

  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve_request(req, res); };
  server_->Get(".*", handler);
  server_->Put(".*", handler);
  server_->Post(".*", handler);
  server_->Delete(".*", handler);

  // After the first bind port_ is set, so reopening after an outage asks for the same port. With
  // options_.port 0 and a first bind to 40123, the next call wants 40123 and not another free
  // port.
  const int wanted = port_ > 0 ? port_ : options_.port;
  int bound = -1;
  if (wanted == 0) {
    bound = server_->bind_to_any_port(options_.host);
  } else {
    bound = server_->bind_to_port(options_.host, wanted) ? wanted : -1;
  }
  if (bound <= 0) {
    // Without a server, a later close_listener() returns at once.
    server_.reset();
    throw std::runtime_error("fake controller: cannot listen on " + options_.host + ":" + std::to_string(wanted));
  }
  port_ = bound;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that has started listening.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Requires listener_mu_, and mu_ must not be held: the join waits for running handlers, which need
// mu_ to finish. For the same reason an observer must not cause a close, since it runs inside such
// a handler. Does nothing when the listener is already closed.
void FakeController::close_listener() {
  if (!server_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the server stops, so held and delayed handlers return with 503 instead of keeping
    // the join waiting.
    closing_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  std::lock_guard<std::mutex> lock(mu_);
  // Cleared only after the join, when the old handlers are gone; left set, it would make a
  // reopened listener answer requests with 503.
  closing_ = false;
}

FakeController::~FakeController() { stop(); }

// Can be called repeatedly, and the destructor calls it again. stopping_ is never reset, so after
// this set_outage() returns early and cannot reopen the listener.
void FakeController::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  std::lock_guard<std::mutex> lock(listener_mu_);
  close_listener();
}

// Returns at once when no hang is set. A change from hang to another outage state also ends the
// wait, and the result is then true unless the listener is closing or the controller stopping.
bool FakeController::wait_while_hanging() {
  std::unique_lock<std::mutex> lock(mu_);
  stop_cv_.wait(lock, [this] { return stopping_ || closing_ || outage_ != Outage::hang; });
  return !stopping_ && !closing_;
}

void FakeController::set_outage(Outage outage) {
  // Held for the whole change, so concurrent calls cannot interleave their opening and closing of
  // the listener.
  std::lock_guard<std::mutex> listener(listener_mu_);
  Outage before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    before = outage_;
    outage_ = outage;
  }
  stop_cv_.notify_all();
  // Only a change into or out of refuse touches the listener. Setting refuse twice closes it once,
  // and going from hang to none just releases the held requests.
  if (outage == Outage::refuse && before != Outage::refuse) close_listener();
  if (outage != Outage::refuse && before == Outage::refuse) open_listener();
}

void FakeController::set_login(LoginSimulation login) {
  std::lock_guard<std::mutex> lock(mu_);
  login_ = std::move(login);
}

std::vector<std::string> FakeController::completed_logins() const {
  std::lock_guard<std::mutex> lock(mu_);
  return completed_logins_;
}

void FakeController::set_request_observer(std::function<void(const RecordedRequest&, const FakeReply&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  request_observer_ = std::move(observer);
}

void FakeController::set_accept_observer(std::function<void(const Record& response)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  accept_observer_ = std::move(observer);
}

// True when the full delay has passed, false when a stop or close cut it short. Wake-ups caused by
// set_outage() alone leave the condition false, so the wait goes on.
bool FakeController::wait_or_stop(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  return !stop_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_ || closing_; });
}

// Replaces only the fixed reply; replies already queued for the same method and path are still
// used first.
void FakeController::set_reply(const std::string& method, const std::string& path, FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  scripted_[{method, path}].fixed = std::move(reply);
}

void FakeController::push_reply(const std::string& method, const std::string& path, FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  scripted_[{method, path}].queue.push_back(std::move(reply));
}

void FakeController::clear_replies() {
  std::lock_guard<std::mutex> lock(mu_);
  scripted_.clear();
}

void FakeController::set_connect_response(Record response) {
  std::lock_guard<std::mutex> lock(mu_);
  connect_response_ = std::move(response);
}

void FakeController::set_subnets(std::vector<std::pair<std::string, std::string>> subnets) {
  std::lock_guard<std::mutex> lock(mu_);
  subnets_ = std::move(subnets);
}

void FakeController::set_overlay_credentials(const std::string& user, const std::string& secret) {
  std::lock_guard<std::mutex> lock(mu_);
  overlay_user_ = user;
  overlay_secret_ = secret;
}

std::vector<RecordedRequest> FakeController::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// requests() takes mu_ and returns a copy, so this must not lock mu_ itself: the mutex is not
// recursive.
std::vector<RecordedRequest> FakeController::requests(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

void FakeController::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

std::string FakeController::yaml_listing(const std::vector<std::pair<std::string, std::string>>& subnets) {
  std::string out;
  for (const auto& [address, mask] : subnets) out += "- ['" + address + "', '" + mask + "']\n";
  return out.empty() ? "[]\n" : out;
}

// Queued replies go first, then the fixed one, then the built-in. With a 500 queued and a 200
// fixed, three calls get 500, 200, 200. The key leaves out the query, so a reply scripted for GET
// on a connect path also covers its login address, and that login is then not marked as completed.
FakeReply FakeController::answer(const RecordedRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = scripted_.find({request.method, request.path});
    if (it != scripted_.end()) {
      if (!it->second.queue.empty()) {
        FakeReply reply = std::move(it->second.queue.front());
        it->second.queue.pop_front();
        return reply;
      }
      if (it->second.fixed) return *it->second.fixed;
    }
  }
  // Called after the lock above is released, because built_in() takes mu_ itself.
  return built_in(request);
}

FakeReply FakeController::built_in(const RecordedRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  // The prefix alone, with no id after it, does not count as a connection and falls through to the
  // 404.
  const bool is_connection = text::starts_with(request.path, kConnectionPrefix) &&
                             request.path.size() > std::string(kConnectionPrefix).size();
  if (request.method == "GET" && request.path == kPing) return {200, json_text({{"response", "pong"}})};
  if (request.method == "GET" && is_connection) {
    if (auto state = request.param("state")) {
      // An empty state still gets the page but completes nothing. Fetching the same address twice
      // records the state twice.
      if (!state->empty()) completed_logins_.push_back(*state);
      return {200, LOGIN_PAGE, "text/html"};
    }
    return connect_answer(request);
  }
  if (request.method == "PUT" && is_connection) return {200, json_text({{"response", "ok"}})};
  if (request.method == "GET" && request.path == kSubnets) {
    auto auth = request.header("Authorization");
    std::string expected = "Basic " + base64(overlay_user_ + ":" + overlay_secret_);
    // The header must match exactly, including the "Basic " spelling; a missing header is refused
    // like a wrong one.
    if (!auth || *auth != expected)
      return {401, json_text({{"error", {{"message", "Unauthorized"}}}})};
    auto accept = request.header("Accept");
    if (accept && text::contains(*accept, "text/plain")) return {200, yaml_listing(subnets_), "text/plain"};
    Record list = Record::array();
    for (const auto& [address, mask] : subnets_) list.push_back({address, mask});
    return {200, json_text({{"response", list}})};
  }
  return {404, json_text({{"error", {{"message", "Not Found"}}}})};
}

FakeReply FakeController::connect_answer(const RecordedRequest& request) {
  // Checked before the mode, so a wrong token gets no login fields even in browser mode. A missing
  // header counts as "", which cannot equal the non-empty token.
  if (!login_.api_token.empty() && request.header("api-token").value_or("") != login_.api_token)
    return {401, json_text({{"error", {{"message", "invalid api token"}}}})};
  if (login_.mode == LoginSimulation::Mode::browser) {
    // A browser login takes several calls: without a state the answer is 401 with the login
    // fields, with state "s1" it is the pending answer, and once "?state=s1" has been fetched it
    // is the 200. Completed states are not removed, so later calls with "s1" keep succeeding.
    const std::string state = request.header("state").value_or("");
    if (state.empty()) {
      Record error = Record::object();
      if (!login_.message.empty()) error["message"] = login_.message;
      if (!login_.redirect_host.empty()) error["oidc_redirect_host"] = login_.redirect_host;
      if (!login_.provider.empty()) error["oidc_provider"] = login_.provider;
      if (!login_.provider_ip.empty()) error["oidc_provider_ip"] = login_.provider_ip;
      return {401, json_text({{"error", error}})};
    }
    bool done = false;
    for (const auto& s : completed_logins_) done = done || s == state;
    if (!done) {
      if (login_.pending_as_error) return {401, UNAUTHORIZED_ERROR};
      return {200, LOGIN_PAGE, "text/html"};
    }
  }
  return {200, json_text({{"response", connect_response_}})};
}

}  // namespace kestrel::testing
