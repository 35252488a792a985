/*
 * Tests the HTTPS client of the controller against servers that run inside the test process. A
 * fixture starts a FakeController on a free port and points a CurlControllerApi at it; a test
 * scripts replies, makes calls, then reads the recorded requests to see what went over the wire.
 * Any HTTP status counts as an answer, while a transport failure comes back as status 0 with an
 * error text. RawTlsCapture takes the fake's place where exact bytes matter or where no request
 * may arrive. The remaining tests cover URL building, settings and the swapping of the
 * process-wide API object.
 */
#include "client/controller_api.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "client/timeouts.h"
#include "config/env_config.h"
#include "files/text.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"

namespace kestrel::client {
namespace {

using testing::FakeController;
using testing::FakeReply;
using testing::RecordedRequest;
using testing::TempDir;

// In seconds. It is generous, so a slow machine does not turn an expected answer into a failure.
constexpr double kShort = 5;  // time-out of calls that are expected to answer

// The order of the members matters, since they are built from top to bottom: the fake needs the
// directory, and the client needs the port on which the fake is already listening. Destruction
// runs the other way, so the directory outlives the server.
class ControllerApiTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeController controller{dir.path(), FakeController::Options::ephemeral()};
  CurlControllerApi api{controller.port()};
  // No CA file means that the certificate is not verified, and the empty source address leaves the
  // choice to the system.
  CallOptions options{kShort, std::nullopt, ""};
};

// Pairs a call with the request it must produce. The absent list matters as much as the expected
// headers: it shows that a call does not send credentials meant for another one, such as the API
// token on a ping.
struct RequestCase {
  const char* name;
  std::function<ControllerResponse(ControllerApi&, const CallOptions&)> call;
  const char* method;
  const char* path;
  const char* query;
  std::vector<std::pair<std::string, std::string>> headers;  // expected, exact values
  std::vector<std::string> absent;
};

TEST_F(ControllerApiTest, SendsEachCallWithItsPathQueryAndHeaders) {
  // The four values are the API token, state, token and refresh token, in this order. Before a
  // login starts, the last three are empty.
  const ConnectHeaders login{"s3cr3t", "", "", ""};
  const ConnectHeaders pending{"s3cr3t", "0123456789abcdef0123456789abcdef", "tok", "refresh"};
  // Basic authentication encodes user and password joined by a colon in Base64, so the expected
  // Authorization values follow from the arguments routewatch and x.
  const std::vector<RequestCase> cases = {
      {"connect without login",
       [&](ControllerApi& a, const CallOptions& o) { return a.connect("127.0.0.1", "cp-1", login, o); },
       "GET", "/api/wg-connection/cp-1", "",
       {{"Content-Type", "application/json"}, {"api-token", "s3cr3t"}}, {"Authorization"}},
      {"connect during login",
       [&](ControllerApi& a, const CallOptions& o) { return a.connect("127.0.0.1", "cp-1", pending, o); },
       "GET", "/api/wg-connection/cp-1", "",
       {{"api-token", "s3cr3t"}, {"state", "0123456789abcdef0123456789abcdef"}, {"token", "tok"},
        {"refresh-token", "refresh"}},
       {}},
      {"disconnect",
       [](ControllerApi& a, const CallOptions& o) { return a.disconnect("127.0.0.1", "cp-1", "s3cr3t", o); },
       "PUT", "/api/wg-connection/cp-1", "", {{"api-token", "s3cr3t"}}, {"state", "token", "Authorization"}},
      {"ping", [](ControllerApi& a, const CallOptions& o) { return a.ping("127.0.0.1", o); }, "GET",
       "/api/system/ping", "", {}, {"api-token", "Authorization"}},
      {"subnets as JSON",
       [](ControllerApi& a, const CallOptions& o) {
         return a.connected_subnets("127.0.0.1", "cp-1", "routewatch", "x", o);
       },
       "GET", "/api/status/connected_subnets", "cp=cp-1", {{"Authorization", "Basic cm91dGV3YXRjaDp4"}},
       {"api-token"}},
      {"subnets as text",
       [](ControllerApi& a, const CallOptions& o) {
         return a.connected_subnets_text("127.0.0.1", "routewatch", "x", o);
       },
       "GET", "/api/status/connected_subnets", "",
       {{"Accept", "text/plain"}, {"Authorization", "Basic cm91dGV3YXRjaDp4"}}, {"api-token"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all cases, so earlier requests must go before exactly one can be
    // expected.
    controller.clear_requests();
    ControllerResponse r = c.call(api, options);
    EXPECT_EQ(r.status, 200) << r.error;
    auto requests = controller.requests();
    // An assertion and not an expectation, because the next line reads the first element.
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& req = requests[0];
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, c.query);
    for (const auto& [name, value] : c.headers) {
      auto got = req.header(name);
      ASSERT_TRUE(got.has_value()) << "missing header " << name;
      EXPECT_EQ(*got, value) << name;
    }
    for (const auto& name : c.absent) EXPECT_FALSE(req.header(name).has_value()) << name;
  }
}

// Accepts one TLS connection on 127.0.0.1 and keeps the request head as
// sent, byte for byte (the stand-in's HTTP library drops empty headers).
class RawTlsCapture {
 public:
  // Listens before the constructor returns, so a client may connect as soon as it knows the port.
  // A failed bind or listen throws before the thread exists.
  explicit RawTlsCapture(const testing::TestCertificate& cert) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert.cert_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, cert.key_file.c_str(), SSL_FILETYPE_PEM);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0, which lets the kernel pick a free one; getsockname then writes the chosen
    // port back into addr.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("raw capture: cannot listen");
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the context and the socket set up above. A client that
    // connects before accept runs waits in the backlog.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a thread that still waits in accept because no client came. The join must
  // come before the socket and the context are released, as serve() uses both.
  ~RawTlsCapture() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  // The request head, once the connection is over.
  std::string request() {
    // The thread fills request_ without a lock, so it may be read only after the join. Call this
    // once a client has connected, otherwise the join keeps waiting for one. A second call skips
    // the join and returns the same text.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // Handles a single connection and ends. If the handshake fails, request_ stays empty, and a test
  // can take that as proof that no request was sent.
  void serve() {
    int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      // The head may arrive in several pieces, so reading goes on until the blank line that ends
      // it. A closed or failed connection ends the loop with what has come so far.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      // Content-Length matches the two bytes of the body, so the client knows that the answer is
      // complete.
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(conn);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

// libcurl takes a header given as a name and a colon without a value as an order to leave it out,
// so empty headers do not reach the wire by themselves. The raw capture shows that they do here.
TEST_F(ControllerApiTest, EmptyLoginValuesAreSentAsEmptyHeaders) {
  RawTlsCapture capture(testing::make_self_signed_certificate(dir.path(), "raw", {"127.0.0.1"}));
  CurlControllerApi raw_api(capture.port());
  ControllerResponse r = raw_api.connect("127.0.0.1", "cp-1", {"s3cr3t", "", "", ""}, options);
  EXPECT_EQ(r.status, 200) << r.error;
  // Header names are case-insensitive, so the whole head is lowered before the search.
  std::string head = text::lower(capture.request());
  EXPECT_TRUE(text::starts_with(head, "get /api/wg-connection/cp-1 http/1.1\r\n")) << head;
  // Line breaks on both sides make each pattern a full line. This proves that the value is empty,
  // and it keeps "token:" from matching inside "refresh-token:".
  for (const char* line : {"\r\ncontent-type: application/json\r\n", "\r\napi-token: s3cr3t\r\n",
                           "\r\nstate:\r\n", "\r\ntoken:\r\n", "\r\nrefresh-token:\r\n"})
    EXPECT_NE(head.find(line), std::string::npos) << line << " in " << head;
}

// The id comes from outside the client, so characters with a meaning in a URL must be encoded. The
// question mark must not start a query, and "a&cp=b" must travel as a%26cp%3Db, which leaves a
// single cp parameter that decodes to the original text.
TEST_F(ControllerApiTest, ClientpackIdCannotLeaveItsPathSegment) {
  controller.set_reply("GET", "/api/wg-connection/cp/../x?y", {200, "{}"});
  api.connect("127.0.0.1", "cp/../x?y", {}, options);
  auto requests = controller.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "");
  api.connected_subnets("127.0.0.1", "a&cp=b", "routewatch", "x", options);
  requests = controller.requests();
  // The requests were not cleared in between, so the second call is found at index 1.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].query, "cp=a%26cp%3Db");
  EXPECT_EQ(requests[1].params.count("cp"), 1u);
  EXPECT_EQ(requests[1].param("cp"), "a&cp=b");
}

// Error statuses, plain text, HTML and empty bodies all come back untouched with an empty error.
// Telling a login demand from a refusal is left to the caller.
TEST_F(ControllerApiTest, AnswersComeBackWithStatusAndBody) {
  struct Case {
    const char* name;
    FakeReply reply;
  };
  // The last case pins the size limit from below: a body of exactly MAX_ANSWER_BYTES is still
  // accepted. The transport failure test uses one byte more.
  const std::vector<Case> cases = {
      {"accepted", {200, R"({"response": {"psk": "k", "controller_vip": "", "refresh_token": "", "auth": ""}})"}},
      {"no answer yet", {200, "null"}},
      {"login page", {200, FakeController::LOGIN_PAGE, "text/html"}},
      {"login required", {401, R"({"error": {"message": "user must login", "oidc_redirect_host": "h"}})"}},
      {"unauthorized text", {401, "Unauthorized"}},
      {"initializing", {503, "Service Unavailable"}},
      {"invalid clientpack", {400, R"({"message": "Invalid clientpack"})"}},
      {"bad request text", {400, "bad request"}},
      {"server error", {500, "boom"}},
      {"empty body", {204, ""}},
      {"body at the size limit", {200, std::string(MAX_ANSWER_BYTES, 'x'), "text/plain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller.push_reply("GET", "/api/wg-connection/cp-1", c.reply);
    ControllerResponse r = api.connect("127.0.0.1", "cp-1", {"s", "", "", ""}, options);
    EXPECT_TRUE(r.answered());
    EXPECT_EQ(r.status, c.reply.status);
    EXPECT_EQ(r.body, c.reply.body);
    EXPECT_EQ(r.error, "");
  }
}

// Checks the fake itself along with the client, since other tests rely on its defaults. The same
// subnets must come out as JSON pairs and as a text list, and a wrong user or password must give
// 401.
TEST_F(ControllerApiTest, DefaultAnswersOfTheStandIn) {
  controller.set_subnets({{"10.0.1.0", "255.255.255.0"}, {"fd00::", "ffff:ffff:ffff:ffff::"}});
  auto subnets = api.connected_subnets("127.0.0.1", "cp-1", "routewatch", "x", options);
  EXPECT_EQ(subnets.status, 200);
  EXPECT_EQ(Json::parse(subnets.body)["response"],
            Json::parse(R"([["10.0.1.0", "255.255.255.0"], ["fd00::", "ffff:ffff:ffff:ffff::"]])"));
  auto listing = api.connected_subnets_text("127.0.0.1", "routewatch", "x", options);
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body, "- ['10.0.1.0', '255.255.255.0']\n- ['fd00::', 'ffff:ffff:ffff:ffff::']\n");
  EXPECT_EQ(api.connected_subnets_text("127.0.0.1", "routewatch", "wrong", options).status, 401);
  EXPECT_EQ(api.connected_subnets("127.0.0.1", "cp-1", "other", "x", options).status, 401);

  // In Basic authentication only the first colon separates user and password, so a password with
  // colons of its own must arrive whole.
  controller.set_overlay_credentials("user", "s:e:c");
  auto colon = api.connected_subnets_text("127.0.0.1", "user", "s:e:c", options);
  EXPECT_EQ(colon.status, 200);
  EXPECT_EQ(controller.requests().back().header("Authorization"), "Basic dXNlcjpzOmU6Yw==");
  EXPECT_EQ(api.connected_subnets("127.0.0.1", "cp-1", "user", "s:e:c", options).status, 200);

  auto connect = api.connect("127.0.0.1", "cp-1", {"s", "", "", ""}, options);
  EXPECT_EQ(connect.status, 200);
  EXPECT_TRUE(Json::parse(connect.body)["response"].contains("psk"));
  EXPECT_EQ(api.disconnect("127.0.0.1", "cp-1", "s", options).status, 200);
  EXPECT_EQ(api.ping("127.0.0.1", options).status, 200);
}

// A browser that follows a link cannot add the state header sent by connect, so the address
// carries the state in its query. The test fetches the address directly, without the API class, as
// a browser would.
TEST_F(ControllerApiTest, BrowserLoginAddressServesTheLoginPage) {
  auto url = login_address("127.0.0.1", "cp-1", "0123456789abcdef0123456789abcdef", controller.port());
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://127.0.0.1:" + std::to_string(controller.port()) +
                      "/api/wg-connection/cp-1?state=0123456789abcdef0123456789abcdef");
  HttpRequest request;
  request.url = *url;
  request.timeout = kShort;
  auto r = perform_request(request);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("DOCTYPE"), std::string::npos);
  EXPECT_EQ(controller.requests().back().param("state"), "0123456789abcdef0123456789abcdef");
}

// Failures must come back as a response and not as an exception, whether they occur before, during
// or after the sending of the request.
TEST_F(ControllerApiTest, TransportFailuresAreNoAnswer) {
  // script queues the reply and runs after the recorded requests are cleared. reaches_server
  // separates calls refused before sending from those that fail while the answer is awaited or
  // read.
  struct Case {
    const char* name;
    std::function<void()> script;
    std::function<ControllerResponse()> call;
    bool reaches_server;
  };
  // A fake that is started and destroyed at once yields a port number on which nothing listens any
  // more.
  int closed_port = 0;
  {
    TempDir other;
    FakeController gone(other.path(), FakeController::Options::ephemeral());
    closed_port = gone.port();
  }
  CurlControllerApi nobody(closed_port);
  // The fourth value of a reply is a delay in seconds, and the fifth breaks the connection off. A
  // ping limited to 1 second thus gives up on an answer that takes 3. Hosts with a path or with
  // credentials, and header values with line breaks, are refused before any request is made.
  const std::vector<Case> cases = {
      {"answer later than the time-out",
       [&] { controller.push_reply("GET", "/api/system/ping", {200, "late", "text/plain", 3}); },
       [&] { return api.ping("127.0.0.1", {1.0, std::nullopt, ""}); }, true},
      {"connection closed mid-answer",
       [&] { controller.push_reply("GET", "/api/wg-connection/cp-1", {200, "{}", "application/json", 0, true}); },
       [&] { return api.connect("127.0.0.1", "cp-1", {"s", "", "", ""}, options); }, true},
      {"nothing listening", [] {}, [&] { return nobody.ping("127.0.0.1", options); }, false},
      {"host that is not a host", [] {}, [&] { return api.ping("127.0.0.1/evil?x=", options); }, false},
      {"host with credentials", [] {}, [&] { return api.ping("user@127.0.0.1", options); }, false},
      {"header with a line break", [] {},
       [&] { return api.connect("127.0.0.1", "cp-1", {"s\r\nX-Injected: 1", "", "", ""}, options); }, false},
      {"source address not on this host", [] {},
       [&] { return api.ping("127.0.0.1", {kShort, std::nullopt, "192.0.2.77"}); }, false},
      // Every answer has a size limit: a body beyond it ends the transfer.
      {"answer larger than the limit",
       [&] {
         controller.push_reply("GET", "/api/system/ping", {200, std::string(MAX_ANSWER_BYTES + 1, '['), "text/plain"});
       },
       [&] { return api.ping("127.0.0.1", options); }, true},
      {"listing larger than the limit",
       [&] {
         controller.push_reply("GET", "/api/status/connected_subnets",
                               {200, std::string(MAX_ANSWER_BYTES + 1, '['), "text/plain"});
       },
       [&] { return api.connected_subnets_text("127.0.0.1", "routewatch", "x", options); }, true},
      // A zero time-out would mean no limit at all to the HTTP library.
      {"zero time-out still ends the call",
       [&] { controller.push_reply("GET", "/api/system/ping", {200, "late", "text/plain", 4}); },
       [&] { return api.ping("127.0.0.1", {0.0, std::nullopt, ""}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller.clear_requests();
    c.script();
    ControllerResponse r;
    EXPECT_NO_THROW(r = c.call());
    EXPECT_FALSE(r.answered());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.error, "");
    // A refused call must leave no trace on the server, and a failed one must not have been
    // repeated.
    EXPECT_EQ(controller.requests().size(), c.reaches_server ? 1u : 0u);
  }
}

// Uses the steady clock, so a change of the system time during a test does not distort the result.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The controller time-out is shared by the whole process. The destructor restores it even when an
// assertion leaves the test early, so later tests see the former value.
class ScopedControllerTimeout {
 public:
  explicit ScopedControllerTimeout(int seconds) : saved_(controller_timeout()) { set_controller_timeout(seconds); }
  ~ScopedControllerTimeout() { set_controller_timeout(saved_); }

 private:
  int saved_;
};

// Empty options fall back to the controller time-out. With 1 second set and a reply after 4, the
// call must end before 3 seconds, which shows that it did not wait for the reply.
TEST_F(ControllerApiTest, CallsWithoutTimeoutUseTheControllerTimeout) {
  ScopedControllerTimeout timeout(1);
  controller.push_reply("GET", "/api/system/ping", {200, "late", "text/plain", 4});
  auto start = std::chrono::steady_clock::now();
  ControllerResponse r = api.ping("127.0.0.1", {});
  EXPECT_FALSE(r.answered());
  EXPECT_LT(seconds_since(start), 3.0);

  // An answer after 0.2 seconds lies within the limit and must still come through.
  controller.push_reply("GET", "/api/system/ping", {200, "in time", "text/plain", 0.2});
  EXPECT_EQ(api.ping("127.0.0.1", {}).body, "in time");
}

// Disconnect has a cap of its own below the general time-out. With 30 seconds set and a reply
// after 5, ending between 1.5 and 4 seconds shows that neither of these two decided the end, and
// that the call did not give up at once.
TEST_F(ControllerApiTest, DisconnectWaitsTwoSecondsAtMost) {
  ScopedControllerTimeout timeout(30);
  controller.push_reply("PUT", "/api/wg-connection/cp-1", {200, "late", "text/plain", 5});
  auto start = std::chrono::steady_clock::now();
  ControllerResponse r = api.disconnect("127.0.0.1", "cp-1", "s", {});
  double elapsed = seconds_since(start);
  EXPECT_FALSE(r.answered());
  EXPECT_GE(elapsed, 1.5);
  EXPECT_LT(elapsed, 4.0);
}

// Without a CA file the self-signed certificate of the fake is accepted. With one, the certificate
// must be trusted through that file, and a file that cannot be read must fail the call instead of
// turning verification off.
TEST_F(ControllerApiTest, CertificateVerificationOnlyWithACaFile) {
  TempDir other;
  // This certificate names the right hosts, so the case that uses it can fail only for its issuer.
  auto stranger = testing::make_self_signed_certificate(other.path(), "stranger", {"127.0.0.1", "localhost"});
  struct Case {
    const char* name;
    std::string host;
    std::optional<std::string> ca_file;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"not verified", "127.0.0.1", std::nullopt, true},
      {"not verified, by name", "localhost", std::nullopt, true},
      {"verified against its own certificate", "127.0.0.1", controller.ca_file(), true},
      {"verified by host name", "localhost", controller.ca_file(), true},
      {"another authority", "127.0.0.1", stranger.cert_file, false},
      {"missing CA file", "127.0.0.1", dir.file("missing.pem"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerResponse r = api.ping(c.host, {kShort, c.ca_file, ""});
    EXPECT_EQ(r.answered(), c.answers) << r.error;
    if (c.answers) {
      EXPECT_EQ(r.status, 200);
    }
  }
}

// The server's own certificate is passed as the CA file, so trust is given and only the names in
// it are wrong.
TEST_F(ControllerApiTest, VerifiedCertificateMustNameTheHost) {
  auto elsewhere = testing::make_self_signed_certificate(dir.path(), "elsewhere", {"10.9.9.9", "other.example"});
  RawTlsCapture server(elsewhere);
  CurlControllerApi raw_api(server.port());
  ControllerResponse r = raw_api.ping("127.0.0.1", {kShort, elsewhere.cert_file, ""});
  EXPECT_FALSE(r.answered());
  // The client must break off before it sends the request, since the headers could carry a token
  // to the wrong host.
  EXPECT_EQ(server.request(), "");
}

// An unset and an empty CONTROLLER_CA_FILE both mean no CA file; an empty string must not be taken
// for a path.
TEST(ControllerApiSettings, CaFileComesFromTheSettings) {
  TempDir dir;
  config::EnvConfig plain({{"DATA_DIR", dir.path()}});
  EXPECT_FALSE(call_options(plain).ca_file.has_value());
  config::EnvConfig empty({{"DATA_DIR", dir.path()}, {"CONTROLLER_CA_FILE", ""}});
  EXPECT_FALSE(call_options(empty).ca_file.has_value());
  config::EnvConfig with_ca({{"DATA_DIR", dir.path()}, {"CONTROLLER_CA_FILE", "/etc/kestrel/ca.pem"}});
  EXPECT_EQ(call_options(with_ca).ca_file, "/etc/kestrel/ca.pem");
  // The settings leave the time-out open, so such calls use the controller time-out.
  EXPECT_FALSE(call_options(with_ca).timeout.has_value());
}

TEST_F(ControllerApiTest, SourceAddressBinding) {
  for (const std::string source : {"127.0.0.1", "127.0.0.5"}) {
    SCOPED_TRACE(source);
    controller.clear_requests();
    ControllerResponse r = api.ping("127.0.0.1", {kShort, std::nullopt, source});
    EXPECT_EQ(r.status, 200) << r.error;
    ASSERT_EQ(controller.requests().size(), 1u);
    EXPECT_EQ(controller.requests()[0].remote_addr, source);
  }
}

TEST(ControllerApiIpv6, Ipv6HostsAreBracketed) {
  TempDir dir;
  // Held by pointer because construction may throw inside the try block, while the object is
  // needed after it.
  std::unique_ptr<FakeController> controller;
  try {
    controller = std::make_unique<FakeController>(dir.path(), FakeController::Options::ephemeral("::1"));
  } catch (const std::exception& e) {
    // Ends the test here, so the pointer is set in the code below.
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  CurlControllerApi api(controller->port());
  for (const std::string host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    ControllerResponse r = api.ping(host, {kShort, std::nullopt, ""});
    EXPECT_EQ(r.status, 200) << r.error;
  }
  // The URL needs brackets around the address, but the certificate names the address itself, so
  // verification must succeed despite them.
  ControllerResponse verified = api.ping("::1", {kShort, controller->ca_file(), ""});
  EXPECT_EQ(verified.status, 200) << verified.error;
}

// The default port 8000 applies when none is given. A host must be a bare name or address: a port,
// a path, a blank, a leading dash, an IPv6 zone or brackets around an IPv4 address yield no URL at
// all.
TEST(ControllerUrl, HostsAndAddresses) {
  struct Case {
    std::string host;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", "https://10.0.0.1:8000/api/system/ping"},
      {"controller.example.net", "https://controller.example.net:8000/api/system/ping"},
      {"fd00::1", "https://[fd00::1]:8000/api/system/ping"},
      {"[fd00::1]", "https://[fd00::1]:8000/api/system/ping"},
      {"", std::nullopt},
      {"[10.0.0.1]", std::nullopt},
      {"10.0.0.1:9000", std::nullopt},
      {"evil.example/x", std::nullopt},
      {"a b", std::nullopt},
      {"-oops", std::nullopt},
      {"fd00::1%eth0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(controller_url(c.host, PING_PATH), c.url);
  }
  // Both values are percent-encoded: the blank in the id becomes %20 and the slash in the state
  // becomes %2F.
  EXPECT_EQ(login_address("fd00::1", "cp 1", "ab/cd"), "https://[fd00::1]:8000/api/wg-connection/cp%201?state=ab%2Fcd");
}

// The override holds only within its scope. The fake is declared outside that block, so it
// outlives the time in which it is in use.
TEST(ControllerApiAccessor, ScopedOverrideIsUsedAndRestored) {
  class Fake : public ControllerApi {
   public:
    ControllerResponse connect(const std::string&, const std::string&, const ConnectHeaders&,
                               const CallOptions&) override {
      return {};
    }
    ControllerResponse disconnect(const std::string&, const std::string&, const std::string&,
                                  const CallOptions&) override {
      return {};
    }
    // Returns the host as the body, which lets the test see that the call reached this object.
    ControllerResponse ping(const std::string& host, const CallOptions&) override { return {200, host, ""}; }
    ControllerResponse connected_subnets(const std::string&, const std::string&, const std::string&,
                                         const std::string&, const CallOptions&) override {
      return {};
    }
    ControllerResponse connected_subnets_text(const std::string&, const std::string&, const std::string&,
                                              const CallOptions&) override {
      return {};
    }
  } fake;
  // Kept for comparison, as the same object must be back after the scope ends.
  ControllerApi* real = &controller_api();
  {
    ScopedControllerApi scope(&fake);
    EXPECT_EQ(&controller_api(), &fake);
    EXPECT_EQ(controller_api().ping("h", {}).body, "h");
  }
  EXPECT_EQ(&controller_api(), real);
  // Without an override, the accessor hands out the libcurl implementation.
  EXPECT_NE(dynamic_cast<CurlControllerApi*>(real), nullptr);
}

}  // namespace
}  // namespace kestrel::client
