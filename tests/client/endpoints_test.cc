/*
 * Checks how hosts are read from and written to the Endpoint, SecondaryEndpoints and ControllerVIP
 * entries of a Props. Tables cover address formatting, splitting the host from its port, replacing
 * the host while the port stays, and the distinct and retry host lists. In the last test three
 * threads read one Props while the main thread rewrites it, to catch a half-written state.
 */
#include "client/endpoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrel::client {
namespace {

TEST(Endpoints, FormatAddress) {
  // Only a bare IPv6 address gains brackets; host names, IPv4 addresses with or without a port and
  // an empty text come back as they are.
  struct Case {
    std::string address;
    std::string expected;
  } cases[] = {{"fd00::1", "[fd00::1]"},         {"::1", "[::1]"},         {"192.0.2.1", "192.0.2.1"},
               {"192.0.2.1:51820", "192.0.2.1:51820"}, {"gw.example", "gw.example"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(format_address(c.address), c.expected) << c.address;
}

TEST(Endpoints, CurrentEndpointAndVip) {
  // The port is cut at the last colon, so fd00::1:51820 yields fd00::1, and blanks around the host
  // go. An empty or absent ControllerVIP falls back to that host; with neither, the VIP is an
  // empty text while the endpoint is nullopt.
  struct Case {
    Record data;
    std::optional<std::string> endpoint;
    std::string vip;
  } cases[] = {
      {{{"Endpoint", "192.0.2.1:51820"}, {"ControllerVIP", ""}}, "192.0.2.1", "192.0.2.1"},
      {{{"Endpoint", "fd00::1:51820"}, {"ControllerVIP", ""}}, "fd00::1", "fd00::1"},
      {{{"Endpoint", " gw.example :51820"}, {"ControllerVIP", "10.1.0.1"}}, "gw.example", "10.1.0.1"},
      {{{"Endpoint", "gw1"}}, "gw1", "gw1"},
      {{{"Endpoint", ""}, {"ControllerVIP", "10.1.0.1"}}, std::nullopt, "10.1.0.1"},
      {Record::object(), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    Props props(c.data);
    EXPECT_EQ(get_current_endpoint(props), c.endpoint);
    EXPECT_EQ(get_current_vip(props), c.vip);
  }
}

TEST(Endpoints, UpdatePropsEndpointKeepsPort) {
  struct Case {
    Record endpoint;
    std::string host;
    std::string expected;
  } cases[] = {{"192.0.2.1:51820", "192.0.2.2", "192.0.2.2:51820"},
               {"fd00::1:51820", "fd00::2", "fd00::2:51820"},
               {"fd00::1:51820", "192.0.2.9", "192.0.2.9:51820"},
               {"gw1", "gw2", "gw2"},
               {nullptr, "gw2", "gw2"}};
  for (const auto& c : cases) {
    Props props;
    // A null row leaves the key unset; with no port to carry over, the new host is stored alone.
    if (!c.endpoint.is_null()) props.set("Endpoint", c.endpoint);
    EXPECT_EQ(&update_props_endpoint(props, c.host), &props);
    EXPECT_EQ(props.get("Endpoint"), c.expected) << c.endpoint.dump();
  }
}

TEST(Endpoints, SecondaryEndpointsAndRetryOrder) {
  using List = std::vector<std::string>;
  // The current host is put in front only when the list lacks it: C:1 with "A, B" gives C, A, B,
  // while B:1 keeps A, B. Repeats such as "A, B, A" survive in the retry list only.
  struct Case {
    const char* name;
    Record data;
    List distinct;
    List retry;
  } cases[] = {
      {"duplicates kept only in the retry order", {{"Endpoint", "A:1"}, {"SecondaryEndpoints", "A, B, A"}},
       {"A", "B"}, {"A", "B", "A"}},
      {"current host in front when not listed", {{"Endpoint", "C:1"}, {"SecondaryEndpoints", "A, B"}},
       {"C", "A", "B"}, {"C", "A", "B"}},
      {"order kept whichever endpoint is current", {{"Endpoint", "B:1"}, {"SecondaryEndpoints", "A, B"}},
       {"A", "B"}, {"A", "B"}},
      {"no secondary endpoints", {{"Endpoint", "192.0.2.1:51820"}, {"SecondaryEndpoints", ""}}, {"192.0.2.1"},
       {"192.0.2.1"}},
      {"secondary endpoints absent", {{"Endpoint", "fd00::1:51820"}}, {"fd00::1"}, {"fd00::1"}},
      {"blanks and empty entries dropped", {{"Endpoint", "A:1"}, {"SecondaryEndpoints", " A ,, B ,"}},
       {"A", "B"}, {"A", "B"}},
      {"no endpoint", {{"SecondaryEndpoints", "A, B"}}, {"A", "B"}, {"A", "B"}},
      {"nothing", Record::object(), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Props props(c.data);
    EXPECT_EQ(get_secondary_endpoints_props(props), c.distinct);
    EXPECT_EQ(get_secondary_endpoints_props(props, true), c.retry);
    EXPECT_EQ(get_endpoint_retry_order(props), c.retry);
  }
}

// The gateway monitor and route polling read the endpoint keys while the
// supervisor fails over: every read sees one consistent state.
TEST(Endpoints, ConcurrentReadersSeeConsistentState) {
  Props props(Record{{"Endpoint", "192.0.2.1:51820"}, {"SecondaryEndpoints", "192.0.2.1"}});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};
  auto reader = [&] {
    while (!stop) {
      // Endpoint and SecondaryEndpoints are written together: the list's
      // first entry is always the current host.
      auto list = get_secondary_endpoints_props(props);
      auto vip = get_current_vip(props);
      auto endpoint = props.text("Endpoint");
      // The three reads are separate calls and may fall into different rounds of the writer, so
      // each is checked alone and not against the others.
      if (list.size() != 1 || list[0] == "" || vip.empty() || endpoint.rfind(":51820") == std::string::npos) ++bad;
      ++reads;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  for (int i = 0; i < 20000; ++i) {
    std::string host = "192.0.2." + std::to_string(1 + i % 200);
    // Both keys are blank for a moment inside the lock. A reader let in then would find an
    // endpoint without its port and count it as bad.
    props.with_lock([&](Record& r) {
      r["SecondaryEndpoints"] = "";
      r["Endpoint"] = "";
      r["Endpoint"] = host + ":51820";
      r["SecondaryEndpoints"] = host;
    });
    update_props_endpoint(props, host);
  }
  stop = true;
  // The readers hold references to these locals, so they must have ended before the counters are
  // judged and the locals go.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace kestrel::client
