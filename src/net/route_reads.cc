/*
 * Reads the host's main routing table in-process and answers questions about it. A read first asks
 * netlink for a dump and turns to the /proc text only when the dump fails; either way the result
 * is a list of RouteEntry records. Reads go through route_reader(), which hands out the installed
 * replacement or else the system reader. A RouteListing keeps one read of both families for
 * repeated questions, until changed() marks it stale. Watches subscribe when constructed, so a
 * change that comes before wait() is called still counts.
 */
#include "net/route_reads.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <libmnl/libmnl.h>
#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "os_utils/ip_network.h"
#include "os_utils/netlink.h"
#include "os_utils/stop_signal.h"

namespace kestrel::net {

namespace {

// Null stands for the system reader. The pointer is not owned: whoever installs a reader keeps it
// alive until it is replaced and no thread still uses it.
std::atomic<RouteReader*> g_reader{nullptr};

std::string address_text(int family, const void* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, bytes, buf, sizeof buf) == nullptr) return "";
  return buf;
}

// Index 0 names no interface, and an interface can vanish between the dump and this lookup; both
// give "".
std::string interface_name(unsigned index) {
  char buf[IF_NAMESIZE] = {};
  if (index == 0 || if_indextoname(index, buf) == nullptr) return "";
  return buf;
}

// Pointers into the netlink message being parsed, valid only as long as its buffer; null means the
// attribute was absent.
struct Attributes {
  const nlattr* table = nullptr;
  const nlattr* dst = nullptr;
  const nlattr* gateway = nullptr;
  const nlattr* oif = nullptr;
  const nlattr* priority = nullptr;
  const nlattr* multipath = nullptr;
};

// Callback of mnl_attr_parse, run once per attribute. Types not listed are skipped, and MNL_CB_OK
// keeps the walk going.
int collect(const nlattr* attr, void* data) {
  auto* a = static_cast<Attributes*>(data);
  switch (mnl_attr_get_type(attr)) {
    case RTA_TABLE: a->table = attr; break;
    case RTA_DST: a->dst = attr; break;
    case RTA_GATEWAY: a->gateway = attr; break;
    case RTA_OIF: a->oif = attr; break;
    case RTA_PRIORITY: a->priority = attr; break;
    case RTA_MULTIPATH: a->multipath = attr; break;
    default: break;
  }
  return MNL_CB_OK;
}

// The least payload an address attribute must have before address_text may read it: inet_ntop is
// given no input length.
size_t address_size(int family) { return family == AF_INET ? 4 : 16; }

// The gateway and interface of the first next hop of a multipath route.
void first_next_hop(const nlattr* multipath, int family, RouteEntry& route) {
  const auto* hop = static_cast<const rtnexthop*>(mnl_attr_get_payload(multipath));
  // The payload length is tested first, so rtnh_len is read only when a whole header is there.
  if (mnl_attr_get_payload_len(multipath) < sizeof(rtnexthop) || hop->rtnh_len < sizeof(rtnexthop)) return;
  route.dev = interface_name(static_cast<unsigned>(hop->rtnh_ifindex));
  // The hop's attributes follow its aligned 8-byte header and end at rtnh_len, which keeps the
  // walk out of the next hop. With rtnh_len 16 there are 8 bytes of attributes: one IPv4 gateway,
  // 4 bytes of header and 4 of address.
  const char* start = reinterpret_cast<const char*>(hop) + RTNH_LENGTH(0);
  const char* end = reinterpret_cast<const char*>(hop) + hop->rtnh_len;
  for (const auto* attr = reinterpret_cast<const nlattr*>(start);
       mnl_attr_ok(attr, static_cast<int>(end - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
    if (mnl_attr_get_type(attr) == RTA_GATEWAY && mnl_attr_get_payload_len(attr) >= address_size(family)) {
      route.gateway = address_text(family, mnl_attr_get_payload(attr));
    }
  }
}

// A route of the main table from an RTM_NEWROUTE message; nullopt for
// other tables, other kinds and cached routes.
std::optional<RouteEntry> parse_route(const nlmsghdr* message) {
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  if (rtm->rtm_type != RTN_UNICAST || (rtm->rtm_flags & RTM_F_CLONED)) return std::nullopt;
  if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return std::nullopt;
  Attributes a;
  mnl_attr_parse(message, sizeof(rtmsg), collect, &a);
  // rtm_table is a single byte and cannot hold table ids above 255, so the 32-bit attribute wins
  // when present.
  unsigned table = a.table ? mnl_attr_get_u32(a.table) : rtm->rtm_table;
  if (table != RT_TABLE_MAIN) return std::nullopt;
  RouteEntry route;
  route.family = rtm->rtm_family;
  route.prefix = rtm->rtm_dst_len;
  route.protocol = rtm->rtm_protocol;
  const size_t size = address_size(route.family);
  if (a.dst && mnl_attr_get_payload_len(a.dst) >= size) {
    route.destination = address_text(route.family, mnl_attr_get_payload(a.dst));
  } else {
    // The kernel sends no RTA_DST for a default route; the family's zero address takes its place
    // so that network() still gives a parsable text.
    route.destination = route.family == AF_INET ? "0.0.0.0" : "::";
  }
  if (a.gateway && mnl_attr_get_payload_len(a.gateway) >= size) {
    route.gateway = address_text(route.family, mnl_attr_get_payload(a.gateway));
  }
  if (a.oif) route.dev = interface_name(mnl_attr_get_u32(a.oif));
  if (a.priority) route.metric = mnl_attr_get_u32(a.priority);
  // A multipath route carries its gateways and interfaces inside the hops, so the first hop speaks
  // for the whole route.
  if (a.multipath && route.gateway.empty()) first_next_hop(a.multipath, route.family, route);
  return route;
}

std::optional<std::vector<RouteEntry>> netlink_routes(int family) {
  try {
    os_utils::NetlinkSocket socket(NETLINK_ROUTE);
    char buffer[os_utils::NETLINK_REQUEST_BYTES];
    auto request = os_utils::start_netlink_request(buffer, RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, sizeof(rtmsg));
    // The family in the request header limits the dump to IPv4 or IPv6 routes.
    static_cast<rtmsg*>(request.family_header)->rtm_family = static_cast<unsigned char>(family);
    std::vector<RouteEntry> routes;
    int error = socket.request(request.message, [&](const nlmsghdr* message) {
      if (message->nlmsg_type != RTM_NEWROUTE) return true;
      if (auto route = parse_route(message)) routes.push_back(std::move(*route));
      return true;
    });
    // Routes gathered before an error are dropped, so that a partial dump is never taken for the
    // whole table; main_routes then tries /proc.
    if (error != 0) return std::nullopt;
    return routes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// 32 hexadecimal digits of /proc/net/ipv6_route as an address text.
std::string ipv6_from_hex(const std::string& hex) {
  if (hex.size() != 32) return "";
  unsigned char bytes[16];
  // The digits stand in address order, two per byte: "fe80..." gives 0xfe, then 0x80.
  for (size_t i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
  return address_text(AF_INET6, bytes);
}

// The default routes of a watch's messages: added, replaced or removed
// routes of the main table with no destination prefix.
bool touches_default_route(const nlmsghdr* message) {
  if (message->nlmsg_type != RTM_NEWROUTE && message->nlmsg_type != RTM_DELROUTE) return false;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  if (rtm->rtm_dst_len != 0 || (rtm->rtm_flags & RTM_F_CLONED)) return false;
  Attributes a;
  mnl_attr_parse(message, sizeof(rtmsg), collect, &a);
  // The same table rule as in parse_route.
  unsigned table = a.table ? mnl_attr_get_u32(a.table) : rtm->rtm_table;
  return table == RT_TABLE_MAIN;
}

// Joins both route multicast groups at construction. Messages queue in the socket from then on,
// and wait() consumes them, which is why two threads cannot share one watch.
class NetlinkWatch : public DefaultRouteWatch {
 public:
  NetlinkWatch() : socket_(NETLINK_ROUTE, RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE) {}

  bool wait(double seconds, const os_utils::StopSignal* stop) override {
    using Clock = std::chrono::steady_clock;
    // A fixed deadline on the steady clock: going round the loop for unrelated messages does not
    // lengthen the wait, nor does a change of the system time.
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
      bool changed = false;
      // The queue is read before time and stop are looked at, so a change already queued is
      // reported even with zero seconds or a requested stop.
      int error = socket_.read_pending([&](const nlmsghdr* message) {
        if (touches_default_route(message)) changed = true;
        return true;
      });
      // Messages the kernel could not queue may have said anything.
      if (changed || error == ENOBUFS) return true;
      // Whole milliseconds, rounded down: with 0.9 ms left this is 0 and the wait ends.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || (stop && stop->requested())) return false;
      // The stop signal's descriptor is polled too, so a request wakes the thread at once. Without
      // a signal only the first entry is passed.
      pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
      // An interrupted poll goes round again with the time that is left; other errors end the wait
      // as "no change".
      if (poll(fds, stop ? 2 : 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
      if (stop && stop->requested()) return false;
    }
  }

 private:
  os_utils::NetlinkSocket socket_;
};

// Where no subscription can be made: the time alone.
class TimedWatch : public DefaultRouteWatch {
 public:
  bool wait(double seconds, const os_utils::StopSignal* stop) override {
    if (stop) stop->wait_for(seconds);
    else std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return false;
  }
};

// The top of this thread's stack of listings, linked through previous_.
thread_local RouteListing* current_listing = nullptr;

// The network of a route text with its host bits cleared.
std::optional<os_utils::IpNetwork> network_of(std::string_view text) {
  auto network = os_utils::try_parse_ip_network(text, false);
  if (!network) return std::nullopt;
  return network->masked();
}

}  // namespace

// A route of the listing with its network parsed once.
struct RouteListing::Listed {
  RouteEntry route;
  std::optional<os_utils::IpNetwork> network;
};

RouteListing::RouteListing() : previous_(current_listing) { current_listing = this; }

// Restores the outer listing, so listings must end in reverse order of creation and in the thread
// that made them, as local variables do.
RouteListing::~RouteListing() { current_listing = previous_; }

RouteListing* RouteListing::current() { return current_listing; }

const std::vector<RouteListing::Listed>* RouteListing::routes() {
  if (stale_) {
    // Cleared before reading, so a failed read is not repeated at each question; only changed()
    // brings another attempt.
    stale_ = false;
    routes_.reset();
    auto v4 = route_reader().main_routes(AF_INET);
    auto v6 = route_reader().main_routes(AF_INET6);
    // Both families are needed: with one missing, its routes would look absent and their removals
    // would be skipped.
    if (v4 && v6) {
      routes_.emplace();
      for (auto* family : {&*v4, &*v6}) {
        for (RouteEntry& route : *family) {
          // Must come before the move below, which empties the route's destination text.
          auto network = network_of(route.network());
          routes_->push_back({std::move(route), network});
        }
      }
    }
  }
  return routes_ ? &*routes_ : nullptr;
}

bool RouteListing::has_protocol_route(std::string_view text, int protocol) {
  const auto* all = routes();
  auto network = network_of(text);
  // True is the answer that lets a removal run, so an unreadable table or an unparsable text never
  // holds one back.
  if (!all || !network) return true;
  return std::any_of(all->begin(), all->end(),
                     [&](const Listed& r) { return r.route.protocol == protocol && r.network == network; });
}

bool RouteListing::has_dev_route(std::string_view text, const std::string& dev) {
  const auto* all = routes();
  auto network = network_of(text);
  if (!all || !network) return true;
  return std::any_of(all->begin(), all->end(),
                     [&](const Listed& r) { return r.route.dev == dev && r.network == network; });
}

bool RouteListing::has_dev(const std::string& dev) {
  const auto* all = routes();
  if (!all) return true;
  return std::any_of(all->begin(), all->end(), [&](const Listed& r) { return r.route.dev == dev; });
}

std::string RouteEntry::network() const { return destination + "/" + std::to_string(prefix); }

RouteReader& route_reader() {
  static SystemRouteReader system;
  RouteReader* r = g_reader.load();
  return r ? *r : system;
}

// Swaps in one atomic step and returns the old pointer, which ScopedRouteReader puts back at its
// end.
RouteReader* set_route_reader(RouteReader* reader) { return g_reader.exchange(reader); }

std::optional<RouteEntry> default_route(int family, bool* readable) {
  auto routes = route_reader().main_routes(family);
  // Set before the early return, so the caller can tell an unreadable table from one without a
  // default route.
  if (readable) *readable = routes.has_value();
  if (!routes) return std::nullopt;
  for (auto& route : *routes) {
    if (route.is_default()) return route;
  }
  return std::nullopt;
}

std::vector<RouteEntry> parse_proc_net_route(const std::string& text) {
  std::vector<RouteEntry> routes;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    const unsigned long flag_bits = std::strtoul(flags.c_str(), nullptr, 16);
    if (!(flag_bits & 0x1)) continue;  // RTF_UP
    // The addresses are the kernel's network-order words printed as
    // numbers of this machine: read back, they are the same bytes.
    in_addr dst{static_cast<in_addr_t>(std::strtoul(destination.c_str(), nullptr, 16))};
    in_addr gw{static_cast<in_addr_t>(std::strtoul(gateway.c_str(), nullptr, 16))};
    const uint32_t mask_bits = ntohl(static_cast<uint32_t>(std::strtoul(mask.c_str(), nullptr, 16)));
    RouteEntry route;
    route.family = AF_INET;
    route.destination = address_text(AF_INET, &dst);
    route.prefix = __builtin_popcount(mask_bits);
    // Without the flag the column holds zeros, which would otherwise read as a gateway of 0.0.0.0.
    if (flag_bits & 0x2) route.gateway = address_text(AF_INET, &gw);  // RTF_GATEWAY
    route.dev = iface;
    // Decimal here, unlike the metric of the IPv6 file.
    route.metric = std::strtoll(metric.c_str(), nullptr, 10);
    routes.push_back(route);
  }
  return routes;
}

std::vector<RouteEntry> parse_proc_net_ipv6_route(const std::string& text) {
  std::vector<RouteEntry> routes;
  std::istringstream lines(text);
  std::string line;
  // This file has no heading, so the first line is already a route.
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string destination, dst_len, source, src_len, next_hop, metric, refcnt, use, flags, iface;
    if (!(fields >> destination >> dst_len >> source >> src_len >> next_hop >> metric >> refcnt >> use >> flags >>
          iface)) {
      continue;
    }
    const unsigned long flag_bits = std::strtoul(flags.c_str(), nullptr, 16);
    // Up, not a cached copy (RTF_CACHE), not the loopback's local and
    // multicast routes of the other tables.
    if (!(flag_bits & 0x1) || (flag_bits & 0x01000000) || iface == "lo") continue;
    if (destination.rfind("ff", 0) == 0) continue;
    RouteEntry route;
    route.family = AF_INET6;
    route.destination = ipv6_from_hex(destination);
    // The prefix length is hexadecimal: "40" is 64 and "80" is 128.
    route.prefix = static_cast<int>(std::strtol(dst_len.c_str(), nullptr, 16));
    if (flag_bits & 0x2) route.gateway = ipv6_from_hex(next_hop);
    route.dev = iface;
    // Hexadecimal as well: "00000400" is 1024.
    route.metric = std::strtoll(metric.c_str(), nullptr, 16);
    routes.push_back(route);
  }
  return routes;
}

std::optional<std::vector<RouteEntry>> SystemRouteReader::main_routes(int family) {
  // An empty list from netlink is a valid answer and is returned; only a failed read goes on to
  // /proc.
  if (auto routes = netlink_routes(family)) return routes;
  auto text = read_file(family == AF_INET ? "/proc/net/route" : "/proc/net/ipv6_route");
  if (!text) return std::nullopt;
  return family == AF_INET ? parse_proc_net_route(*text) : parse_proc_net_ipv6_route(*text);
}

std::unique_ptr<DefaultRouteWatch> SystemRouteReader::watch_default_routes() {
  try {
    // The constructor throws when the subscription fails; the caller then gets a watch that just
    // lets the time pass.
    return std::make_unique<NetlinkWatch>();
  } catch (const std::exception&) {
    return std::make_unique<TimedWatch>();
  }
}

}  // namespace kestrel::net
