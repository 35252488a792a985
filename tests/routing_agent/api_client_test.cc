#include "routing_agent/api_client.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "client/controller_api.h"
#include "client/timeouts.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"
#include "support/unanswered_controller.h"
#include "support/log_capture.h"

namespace kestrel::routing_agent {
namespace {

using testing::FakeController;
using testing::FakeReply;
using testing::TempDir;

const char* const kListingPath = "/api/status/connected_subnets";

// Plain texts make the comparisons cover the order of the routes too, and a failed one prints
// readably.
std::vector<std::string> networks(const std::vector<ListenerRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(r.network_text());
  return out;
}

// Against the stand-in controller on a free port of 127.0.0.1.
class ApiClientTest : public ::testing::Test {
 protected:
  // Each call builds a new client for the current test's log; the blacklist is the single entry
  // 0.0.0.0.
  ApiClient client(std::optional<std::string> ca_file = std::nullopt, std::string bind = "127.0.0.1") {
    return ApiClient("127.0.0.1", "routewatch", "x", std::move(ca_file), std::move(bind), {"0.0.0.0"}, log.logger);
  }

  // The order of the members matters: the controller uses the directory, the API needs the
  // controller's port and the scope points to the API. They are destroyed in reverse, so none
  // outlives what it uses.
  TempDir dir;
  FakeController controller{dir.path(), FakeController::Options::ephemeral()};
  client::CurlControllerApi api{controller.port()};
  client::ScopedControllerApi scope{&api};
  testing::LogCapture log;
};

TEST_F(ApiClientTest, FetchesTheListingAsPlainText) {
  controller.set_subnets(
      {{"10.0.1.5", "24"}, {"0.0.0.0", "0"}, {"fd00::", "64"}, {"192.168.5.7", "255.255.255.0"}});
  // Bound to another loopback address than the controller's, so that remote_addr below shows the
  // bind address was really used.
  auto routes = client(std::nullopt, "127.0.0.3").get_routes();
  ASSERT_TRUE(routes.has_value()) << log.text();
  EXPECT_EQ(networks(*routes), (std::vector<std::string>{"10.0.1.0/24", "192.168.5.0/24"}));
  for (const auto& r : *routes) EXPECT_EQ(r.gateway.str(), "127.0.0.1");

  auto requests = controller.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, kListingPath);
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(requests[0].header("Accept"), "text/plain");
  EXPECT_EQ(requests[0].header("Authorization"), "Basic cm91dGV3YXRjaDp4");
  EXPECT_EQ(requests[0].remote_addr, "127.0.0.3");
  EXPECT_NE(log.text().find("debug Requesting routes from Meshgate at 127.0.0.1"), std::string::npos);
  EXPECT_EQ(log.text().find("error"), std::string::npos) << log.text();
}

TEST_F(ApiClientTest, FailedRequestsGiveNoRoutes) {
  struct Case {
    const char* name;
    std::optional<FakeReply> reply;
    std::string secret;
    std::string bind;
    const char* logged;
  };
  // The 401 row carries a valid listing, so the status must be checked before the body is read.
  // The last row binds to an address from a range reserved for documentation, which no interface
  // of the host should have.
  const std::vector<Case> cases = {
      {"wrong credentials", std::nullopt, "wrong", "127.0.0.1", "401 Client Error"},
      {"unauthorized with a listing body", FakeReply{401, "- [10.0.1.0, 24]\n", "text/plain"}, "x", "127.0.0.1",
       "401 Client Error"},
      {"initializing", FakeReply{503, "Service Unavailable", "text/plain"}, "x", "127.0.0.1", "503 Server Error"},
      {"redirect", FakeReply{302, "", "text/plain"}, "x", "127.0.0.1", "302 Status"},
      {"connection closed", FakeReply{200, "- [10.0.1.0, 24]\n", "text/plain", 0, true}, "x", "127.0.0.1",
       "API request failed: "},
      {"bind address missing", std::nullopt, "x", "192.0.2.77", "API request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A log of its own for each case, so that a message of an earlier case can't satisfy the
    // checks.
    testing::LogCapture captured;
    // Takes away the previous case's reply, which would otherwise answer a case that sets none.
    controller.clear_replies();
    if (c.reply) controller.set_reply("GET", kListingPath, *c.reply);
    ApiClient api_client("127.0.0.1", "routewatch", c.secret, std::nullopt, c.bind, {"0.0.0.0"}, captured.logger);
    EXPECT_FALSE(api_client.get_routes().has_value());
    std::string logged = captured.text();
    EXPECT_NE(logged.find("error API request failed: "), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
  }
}

TEST_F(ApiClientTest, AnswerBeyondTheControllerTimeoutGivesNoRoutes) {
  // The timeout is shared by the whole process, so it is put back right after the request, before
  // the checks.
  int saved = client::controller_timeout();
  client::set_controller_timeout(1);
  controller.set_subnets({{"10.0.1.0", "24"}});
  // The answer is a good listing that comes after 3 s, against a timeout of 1 s, so lateness alone
  // makes it fail.
  controller.push_reply("GET", kListingPath, {200, "- [10.0.1.0, 24]\n", "text/plain", 3});
  auto late = client().get_routes();
  client::set_controller_timeout(saved);
  EXPECT_FALSE(late.has_value());
  EXPECT_NE(log.text().find("error API request failed: "), std::string::npos);
}

TEST_F(ApiClientTest, CertificateCheckedOnlyWithACaFile) {
  controller.set_subnets({{"10.0.1.0", "24"}});
  TempDir other;
  // Issued for the same address the client connects to, so the failure below comes from the
  // missing trust and not from a wrong name.
  auto stranger = testing::make_self_signed_certificate(other.path(), "stranger", {"127.0.0.1"});
  EXPECT_TRUE(client(std::nullopt).get_routes().has_value());
  EXPECT_TRUE(client(controller.ca_file()).get_routes().has_value());
  EXPECT_FALSE(client(stranger.cert_file).get_routes().has_value());
}

TEST_F(ApiClientTest, PartlyBadListingIsNoListing) {
  // Taking the routes before the bad item would withdraw those after it.
  controller.set_reply("GET", kListingPath,
                       {200, "- [10.0.1.0, 24]\n- [nonsense, 24]\n- [10.0.3.0, 24]\n", "text/plain"});
  EXPECT_FALSE(client().get_routes().has_value());
  EXPECT_NE(log.text().find("error Error parsing response: "), std::string::npos);
}

TEST_F(ApiClientTest, UnreadableListingGivesNoRoutes) {
  // A 200 answer whose body is no listing at all is no answer: the caller
  // must not read it as "every route is gone".
  const char* bodies[] = {"- [10.0.1.0, 24]\n- [fd00::, 64]\n", "<!DOCTYPE html><html></html>", "",
                          "[[[[[[[[[[[[[[[["};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    testing::LogCapture captured;
    controller.set_reply("GET", kListingPath, {200, body, "text/plain"});
    ApiClient api_client("127.0.0.1", "routewatch", "x", std::nullopt, "127.0.0.1", {"0.0.0.0"}, captured.logger);
    EXPECT_FALSE(api_client.get_routes().has_value());
    // Exactly one error line for each unreadable body.
    EXPECT_EQ(captured.at("error").size(), 1u) << captured.text();
    EXPECT_NE(captured.text().find("error Error parsing response: "), std::string::npos) << captured.text();
  }
}

// The blacklist, with listings handed over by a fake API.
class ListingApi : public testing::UnansweredControllerApi {
 public:
  std::string listing;
  client::ControllerResponse connected_subnets_text(const std::string&, const std::string&, const std::string&,
                                                    const client::CallOptions&) override {
    // Ignores its arguments and answers 200 with the current listing, so no connection is made.
    return {200, listing, ""};
  }
};

TEST(ApiClientBlacklist, DropsNetworksWhoseTextStartsWithAnEntry) {
  // Declared before the scope, which points to it, and so destroyed after it.
  ListingApi fake;
  client::ScopedControllerApi scope(&fake);
  fake.listing = "- [10.0.0.0, 24]\n- [32.0.0.0, 3]\n- [32.0.0.0, 30]\n- [0.0.0.0, 0]\n- [0.0.0.0, 8]\n"
                 "- [172.16.0.0, 12]\n";
  struct Case {
    const char* name;
    std::vector<std::string> blacklist;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"default entry", {"0.0.0.0"}, {"10.0.0.0/24", "32.0.0.0/3", "32.0.0.0/30", "172.16.0.0/12"}},
      {"no entries", {}, {"10.0.0.0/24", "32.0.0.0/3", "32.0.0.0/30", "0.0.0.0/0", "0.0.0.0/8", "172.16.0.0/12"}},
      {"entry is a text prefix", {"32.0.0.0/3"}, {"10.0.0.0/24", "0.0.0.0/0", "0.0.0.0/8", "172.16.0.0/12"}},
      {"trailing blank matches one network",
       {"32.0.0.0/3 "},
       {"10.0.0.0/24", "32.0.0.0/30", "0.0.0.0/0", "0.0.0.0/8", "172.16.0.0/12"}},
      {"exact default route only", {"0.0.0.0/0 "}, {"10.0.0.0/24", "32.0.0.0/3", "32.0.0.0/30", "0.0.0.0/8",
                                                     "172.16.0.0/12"}},
      {"several entries", {"0.0.0.0", "172."}, {"10.0.0.0/24", "32.0.0.0/3", "32.0.0.0/30"}},
      {"entry matching nothing",
       {"192.168."},
       {"10.0.0.0/24", "32.0.0.0/3", "32.0.0.0/30", "0.0.0.0/0", "0.0.0.0/8", "172.16.0.0/12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The null logger and the empty bind address show that the client works without either.
    ApiClient api_client("10.200.0.1", "routewatch", "x", std::nullopt, "", c.blacklist, nullptr);
    auto routes = api_client.get_routes();
    ASSERT_TRUE(routes.has_value());
    EXPECT_EQ(networks(*routes), c.kept);
  }
}

}  // namespace
}  // namespace kestrel::routing_agent
