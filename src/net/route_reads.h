#pragma once

// What the host's routing table holds, read in-process on Linux: the
// routes of the main table (netlink RTM_GETROUTE; /proc/net/route and
// /proc/net/ipv6_route where netlink cannot be used), the default route
// among them, and a wait for changes to the table.
//
// Everything goes through the process-wide RouteReader, which tests
// replace (ScopedRouteReader).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::os_utils {
class StopSignal;
}

namespace kestrel::net {

// One route of the main table.
struct RouteEntry {
  int family = 0;            // AF_INET or AF_INET6
  std::string destination;   // address text, "0.0.0.0" or "::" for a default route
  int prefix = 0;
  std::string gateway;       // "" when the route has none
  std::string dev;           // the interface's name, "" when unknown
  int protocol = 0;          // who added it (ROUTE_PROTOCOL for kestrel's own)
  long long metric = 0;

  bool is_default() const { return prefix == 0; }
  // "<destination>/<prefix>".
  std::string network() const;
};

// A subscription to changes of the default routes (either family) of the
// main table, made when the watch is made; one per waiting thread.
class DefaultRouteWatch {
 public:
  virtual ~DefaultRouteWatch() = default;
  // Waits until a default route was added, changed or removed since the
  // watch was made or last waited (true), or until `seconds` have passed or
  // `stop` (when given) is requested (false). A watch that cannot be told
  // of changes only waits.
  virtual bool wait(double seconds, const os_utils::StopSignal* stop) = 0;
};

class RouteReader {
 public:
  virtual ~RouteReader() = default;
  // The unicast routes of the main table of one family, in the kernel's
  // order (the order `ip route show` lists them in); nullopt when they
  // cannot be read.
  virtual std::optional<std::vector<RouteEntry>> main_routes(int family) = 0;
  virtual std::unique_ptr<DefaultRouteWatch> watch_default_routes() = 0;
};

// The reader of this process: netlink, else the /proc files.
RouteReader& route_reader();
// Installs a reader (null restores the real one); returns the previous one.
RouteReader* set_route_reader(RouteReader* reader);

class ScopedRouteReader {
 public:
  explicit ScopedRouteReader(RouteReader* reader) : previous_(set_route_reader(reader)) {}
  ~ScopedRouteReader() { set_route_reader(previous_); }
  ScopedRouteReader(const ScopedRouteReader&) = delete;
  ScopedRouteReader& operator=(const ScopedRouteReader&) = delete;

 private:
  RouteReader* previous_;
};

// The first default route of the family's main table (as `ip route show
// default` lists it first); nullopt when there is none or the table cannot
// be read (`readable` tells which, when given).
std::optional<RouteEntry> default_route(int family, bool* readable = nullptr);

// The main table's routes (both families) as read once, for a command that
// undoes the host changes of many connections (a listing's status check):
// while one lives in a thread, the route removals of that thread
// (ip_del_route_command, del_route, the allowed-IPs reset of the tunnel
// routes) are skipped for routes the table does not hold. The table is
// read on the first question and again after a removal was let through.
// Where the table cannot be read, every removal runs.
class RouteListing {
 public:
  RouteListing();
  ~RouteListing();
  RouteListing(const RouteListing&) = delete;
  RouteListing& operator=(const RouteListing&) = delete;

  // Whether a route to the network (a route text; host bits ignored)
  // marked with `protocol`, or on interface `dev`, is there; whether any
  // route uses `dev`. True when the table cannot be read.
  bool has_protocol_route(std::string_view network, int protocol);
  bool has_dev_route(std::string_view network, const std::string& dev);
  bool has_dev(const std::string& dev);
  // A removal was let through: the next question reads the table again.
  void changed() { stale_ = true; }

  // The innermost listing of this thread, or null.
  static RouteListing* current();

 private:
  struct Listed;
  const std::vector<Listed>* routes();

  std::optional<std::vector<Listed>> routes_;
  bool stale_ = true;
  RouteListing* previous_;
};

// The routes of /proc/net/route (IPv4) and /proc/net/ipv6_route texts that
// belong to the main table as far as those files tell (the IPv6 file
// lists every table: its local and multicast routes are left out).
// Interface names are as the files give them.
std::vector<RouteEntry> parse_proc_net_route(const std::string& text);
std::vector<RouteEntry> parse_proc_net_ipv6_route(const std::string& text);

// Netlink, else the /proc files; the watch is a netlink subscription of
// its own (a plain wait where there is none).
class SystemRouteReader : public RouteReader {
 public:
  std::optional<std::vector<RouteEntry>> main_routes(int family) override;
  std::unique_ptr<DefaultRouteWatch> watch_default_routes() override;
};

}  // namespace kestrel::net
