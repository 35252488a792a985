// Dynamic routes of a running connection: the route fetcher (controllers
// before 6.7) and the route listener (6.7 and later, announcements by
// multicast over the tunnel) keep the host routes and the peer's allowed
// IPs in step with the controller's connected subnets; bad listings and
// floods of datagrams change nothing.

#include <set>
#include <thread>

#include "e2e/kestrel_lab.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kPollingInterval = 30;  // the smallest RoutePollingInterval
constexpr const char* kSubnetsPath = "/api/status/connected_subnets";

using Subnets = std::vector<std::pair<std::string, std::string>>;  // address, netmask

class RoutePolling : public KestrelEndToEnd {
 protected:
  void SetUp() override {
    KestrelEndToEnd::SetUp();
    if (IsSkipped()) return;
    set_env("KESTREL_OVERLAY_API_KEY", "lab-overlay");
    set_env("KESTREL_OVERLAY_API_SECRET", "lab-overlay-secret");
    controller().call({{"cmd", "overlay_credentials"}, {"user", "lab-overlay"}, {"secret", "lab-overlay-secret"}});
    controller().call({{"cmd", "login"}, {"api_token", kE2eToken}});
  }

  LabController& controller() { return *t_.controllers[0].controller; }

  void serve_subnets(const Subnets& subnets) {
    Record list = Record::array();
    for (const auto& [address, mask] : subnets) list.push_back(Record::array({address, mask}));
    controller().call({{"cmd", "subnets"}, {"subnets", list}});
  }

  void controller_version(const std::string& version) {
    controller().call({{"cmd", "connect_response"},
                       {"response",
                        {{"psk", ""},
                         {"controller_vip", ""},
                         {"refresh_token", ""},
                         {"auth", ""},
                         {"meshgate_version", version}}}});
  }

  std::string clientpack() {
    return write_clientpack(t_.client_config(
        0, {"#ControllerVIP = " + t_.controller_overlay_ip, std::string("#Secret = ") + kE2eToken,
            "#APItimeout = 3s", "#HandshakeTimeout = 150s", "#RoutePolling = True",
            "#RoutePollingInterval = " + std::to_string(kPollingInterval) + "s"}));
  }

  // The routes of the tunnel interface in the main table, as "net/prefix".
  std::set<std::string> tunnel_routes() {
    std::set<std::string> out;
    std::istringstream in(lab_->ip_output(t_.client_ns, {"-4", "route", "show", "dev", interface_}));
    std::string line;
    while (std::getline(in, line)) {
      std::string net = line.substr(0, line.find(' '));
      if (text::starts_with(net, "10.")) out.insert(net);
    }
    return out;
  }

  // The peer's allowed IPs.
  std::set<std::string> allowed_ips() {
    std::set<std::string> out;
    std::istringstream in(wg_show(interface_, "allowed-ips"));
    std::string key, net;
    in >> key;
    while (in >> net) out.insert(net);
    return out;
  }

  bool routes_are(const std::set<std::string>& nets) {
    std::set<std::string> allowed = nets;
    allowed.insert(t_.overlay_network);
    return tunnel_routes() == nets && allowed_ips() == allowed;
  }

  size_t subnet_requests() { return requests_to(controller(), "GET", kSubnetsPath).size(); }
};

TEST_F(RoutePolling, TheFetcherFollowsTheConnectedSubnetsAndIgnoresABadListing) {
  controller_version("6.6.9");
  // The half of the local network that holds the gateway would capture the
  // tunnel's own traffic: it is skipped from the first fetch on, which
  // comes before the gateway monitor's first reading.
  const std::string captures_gateway = "198.18.1.0";
  ASSERT_EQ(t_.router_ips[0], "198.18.1.1");
  serve_subnets({{"10.77.1.0", "255.255.255.0"}, {captures_gateway, "255.255.255.128"}});
  const HostState before = host_state();
  start({"start", "-cp", clientpack(), "-n", "office"}, "office");
  ASSERT_TRUE(wait_until([&] { return routes_are({"10.77.1.0/24"}); }, 10s))
      << lab_->ip_output(t_.client_ns, {"route"}) << wg_show(interface_, "allowed-ips");
  EXPECT_THAT(lab_->ip_output(t_.client_ns, {"-4", "route", "show", "dev", interface_}),
              Not(HasSubstr(captures_gateway)));
  EXPECT_THAT(connection_log("office"), HasSubstr("Route 198.18.1.0/25 skipped: it covers 198.18.1.1"));
  auto first = requests_to(controller(), "GET", kSubnetsPath);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().value("query", ""), "cp=100_64_0_2") << "the JSON listing of the clientpack";
  EXPECT_EQ(first.front()["remote_addr"], t_.client_overlay_ip);
  EXPECT_EQ(place_file("kestrel/data/routes.office"), "('10.77.1.0', 24)");
  EXPECT_THAT(connection_log("office"), HasSubstr("Starting routes fetcher"));

  // The subnets change: within one polling interval the routes and the
  // allowed IPs follow.
  serve_subnets({{"10.77.2.0", "255.255.255.0"}, {"10.77.3.0", "255.255.255.128"}});
  EXPECT_TRUE(wait_until([&] { return routes_are({"10.77.2.0/24", "10.77.3.0/25"}); },
                         std::chrono::seconds(kPollingInterval + 5), 250ms))
      << lab_->ip_output(t_.client_ns, {"route"}) << wg_show(interface_, "allowed-ips");
  EXPECT_EQ(place_file("kestrel/data/routes.office"), "('10.77.2.0', 24)\n('10.77.3.0', 25)");
  const std::string applied = routes();

  // A listing with one bad entry is discarded whole at the next fetch.
  struct BadListing {
    const char* what;
    Subnets subnets;
  };
  const std::vector<BadListing> bad = {
      {"a netmask that is no mask", {{"10.77.4.0", "255.255.255.0"}, {"10.77.5.0", "255.255.255.x"}}},
      {"a command in the address",
       {{"10.77.4.0", "255.255.255.0"}, {"10.77.6.0;touch /tmp/kestrel/pwned", "255.255.255.0"}}},
  };
  for (const auto& listing : bad) {
    SCOPED_TRACE(listing.what);
    serve_subnets(listing.subnets);
    const size_t asked = subnet_requests();
    ASSERT_TRUE(wait_until([&] { return subnet_requests() > asked; }, std::chrono::seconds(kPollingInterval + 5)))
        << "no fetch within one polling interval";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(routes(), applied);
    EXPECT_TRUE(routes_are({"10.77.2.0/24", "10.77.3.0/25"})) << wg_show(interface_, "allowed-ips");
    EXPECT_EQ(place_file("kestrel/data/routes.office"), "('10.77.2.0', 24)\n('10.77.3.0', 25)");
  }
  EXPECT_FALSE(place_file_exists("kestrel/pwned"));
  EXPECT_EQ(data("office").value("status", ""), "connected");

  expect_stopped("office", before);
}

TEST_F(RoutePolling, TheListenerFollowsAnAnnouncementAndSurvivesAFlood) {
  controller_version("6.7.0");
  serve_subnets({{"10.78.1.0", "255.255.255.0"}});
  const HostState before = host_state();
  start({"start", "-cp", clientpack(), "-n", "office"}, "office");
  // The listener fetches the routes once when it starts.
  ASSERT_TRUE(wait_until([&] { return routes_are({"10.78.1.0/24"}); }, 10s))
      << lab_->ip_output(t_.client_ns, {"route"}) << wg_show(interface_, "allowed-ips");
  EXPECT_THAT(connection_log("office"), HasSubstr("Starting routes listener"));
  auto first = requests_to(controller(), "GET", kSubnetsPath);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back()["headers"].value("accept", ""), "text/plain");
  EXPECT_EQ(first.back()["remote_addr"], t_.client_overlay_ip);

  const Record over_the_tunnel = {{"cmd", "announce"}, {"interface", t_.controllers[0].wg.name}};
  auto announce = [&](Record extra) {
    Record request = over_the_tunnel;
    for (auto& [k, v] : extra.items()) request[k] = v;
    return controller().call(request);
  };

  // A change announced by multicast over the tunnel: the routes follow
  // within a second or two.
  serve_subnets({{"10.78.2.0", "255.255.255.0"}, {"10.78.3.5", "24"}});
  announce(Record::object());
  EXPECT_TRUE(wait_until([&] { return routes_are({"10.78.2.0/24", "10.78.3.0/24"}); }, 3s, 100ms))
      << lab_->ip_output(t_.client_ns, {"route"}) << wg_show(interface_, "allowed-ips");

  // Floods that must change nothing and start no fetch: datagrams that are
  // not announcements, and announcements naming another controller.
  serve_subnets({{"10.78.9.0", "255.255.255.0"}});
  const std::string applied = routes();
  const size_t asked = subnet_requests();
  struct Flood {
    const char* what;
    std::string message;
  };
  const std::vector<Flood> floods = {
      {"not three fields", "garbage"},
      {"four fields", "1 " + t_.controller_overlay_ip + " abc extra"},
      {"another controller", "1 100.64.0.9 abc"},
      {"a command as the address", "1 $(touch${IFS}/tmp/kestrel/pwned) abc"},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.what);
    Record sent = announce({{"message", flood.message}, {"count", 5000}});
    EXPECT_EQ(sent.value("sent", 0), 5000);
  }
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(subnet_requests(), asked) << "a datagram that is no valid announcement started a fetch";
  EXPECT_EQ(routes(), applied);
  EXPECT_FALSE(place_file_exists("kestrel/pwned"));
  const std::string pid = data("office").value("pid", "");
  EXPECT_FALSE(process_gone(pid)) << "the runtime died in the flood";
  EXPECT_EQ(data("office").value("status", ""), "connected");
  EXPECT_THAT(connection_log("office"), HasSubstr("Invalid message format"));

  // 50,000 junk datagrams: the log gets at most one line per kind and
  // minute with a count, and its history stays.
  auto junk_lines = [&] {
    size_t n = 0;
    std::istringstream in(connection_log("office"));
    for (std::string line; std::getline(in, line);) {
      n += line.find("Invalid message format") != std::string::npos ||
           line.find("Ignoring route announcement") != std::string::npos;
    }
    return n;
  };
  const size_t junk_before = junk_lines();
  const auto junk_started = std::chrono::steady_clock::now();
  EXPECT_EQ(announce({{"message", "junk"}, {"count", 25000}}).value("sent", 0), 25000);
  EXPECT_EQ(announce({{"message", "1 100.64.0.9 abc"}, {"count", 25000}}).value("sent", 0), 25000);
  const double junk_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - junk_started).count();
  std::this_thread::sleep_for(1s);
  const size_t minutes = 2 + static_cast<size_t>(junk_seconds / 60);
  EXPECT_LE(junk_lines() - junk_before, 2 * minutes) << junk_seconds << " s of junk";
  EXPECT_THAT(connection_log("office"), HasSubstr("========== Starting Connection =========="))
      << "the log's history was rotated away";
  EXPECT_FALSE(process_gone(pid));
  EXPECT_EQ(data("office").value("status", ""), "connected");

  // The listener still hears a real announcement afterwards.
  announce(Record::object());
  EXPECT_TRUE(wait_until([&] { return routes_are({"10.78.9.0/24"}); }, 3s, 100ms))
      << lab_->ip_output(t_.client_ns, {"route"});

  // A flood of valid announcements (as any local user may send): the
  // requests stay at one per second at most, and the routes end as the
  // listing is after the flood.
  serve_subnets({{"10.78.10.0", "255.255.255.0"}});
  const size_t before_flood = subnet_requests();
  const auto flood_started = std::chrono::steady_clock::now();
  EXPECT_EQ(announce({{"count", 200}}).value("sent", 0), 200);
  const double flooding = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_started).count();
  EXPECT_TRUE(wait_until([&] { return routes_are({"10.78.10.0/24"}); }, 5s, 100ms))
      << lab_->ip_output(t_.client_ns, {"route"});
  std::this_thread::sleep_for(2s);
  EXPECT_GE(subnet_requests(), before_flood + 1);
  EXPECT_LE(subnet_requests(), before_flood + 2 + static_cast<size_t>(flooding)) << flooding << " s of flood";

  expect_stopped("office", before);
}

}  // namespace
}  // namespace kestrel::testing
