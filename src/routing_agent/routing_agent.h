#pragma once

// RoutingAgent: the route listener of one connection. Controllers announce a
// change of their connected subnets with a UDP datagram to a multicast group
// over the tunnel; for each valid announcement the listener asks the
// announcing controller for its route listing (ApiClient) and hands it to
// its RouteManager, which brings the host routes and the peer's allowed IPs
// in line.
//
// The interface (ActiveInterface of props) is looked up once, at
// construction: its IPv4 address from the host's interface list, on macOS
// the netmask from `ifconfig <name>` when the list gives none, on Windows the
// interface index from `netsh interface ipv4 show interfaces`.
//
// Sockets, per platform (the settings' platform decides):
//   linux    one socket: address reuse, group joined on the interface
//            address, bound to the device, bound to any address and the port;
//   windows  one socket: address reuse, bound to the interface address and
//            the port, then the group joined on it (Winsock wants the bind
//            first);
//   darwin   a main socket bound to the interface address and the port, and
//            a group socket with the interface as outgoing multicast
//            interface that joins the group and is bound to the group
//            address and the port; both reuse address and port.
// With Linux sockets the windows form hears only datagrams sent to the
// interface address (Linux delivers none for a group to a socket bound to a
// unicast address); the darwin form hears both.
//
// Threads: start() runs the listening thread, stop() ends and joins it. The
// thread's stop signal is a child of the calling thread's signal at start()
// (os_utils::current_stop()), so ending the run stops it too; it waits at
// most one second between two looks at the signal and wakes at once when it
// is raised, and a fetch in progress is aborted. The settings are copied;
// `props` must outlive the listener.
//
// Fetches: at most one is in flight at any time (whichever thread asks), and
// an announcement fetches at once only when ANNOUNCEMENT_FETCH_GAP seconds
// (by os_utils::now()) have passed since the last fetch ended; otherwise it
// is kept as the pending announcement (a later one replaces it) and the
// listening thread fetches it when the gap is over, waiting for that in
// its poll, which the stop signal interrupts.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/props.h"
#include "config/env_config.h"
#include "logutil/logging.h"
#include "os_utils/clock.h"
#include "os_utils/stop_signal.h"
#include "routing_agent/route_manager.h"
#include "routing_agent/throttled_line.h"

namespace kestrel::routing_agent {

inline constexpr const char* MULTICAST_GROUP = "224.99.102.116";
inline constexpr int MULTICAST_PORT = 30216;
// Text prefixes of networks that are never applied: the default route and
// anything else written with address 0.0.0.0.
inline const std::vector<std::string> ROUTES_BLACKLIST = {"0.0.0.0"};
// Announcements are read with a buffer of this many bytes.
inline constexpr size_t ANNOUNCEMENT_BUFFER = 1024;
// Seconds from the end of one route fetch to the start of the next one that
// an announcement asks for. Announcements in between are coalesced into one
// fetch at the end of the gap, so that a flood of datagrams never becomes a
// flood of requests, while the last announcement of a burst still leads to
// a fetch.
inline constexpr double ANNOUNCEMENT_FETCH_GAP = 1.0;
// Seconds between two log lines about datagrams that are no announcement of
// this connection's controller (ThrottledLine): the rest are counted.
inline constexpr double JUNK_LOG_INTERVAL = 60.0;

// One IPv4 address of a host interface; the netmask when the host gives one.
struct InterfaceAddress {
  std::string name;
  std::string address;
  std::optional<std::string> netmask;
};

// The IPv4 addresses of the host's interfaces (getifaddrs), in its order.
// Throws std::system_error when the list cannot be had.
std::vector<InterfaceAddress> list_interface_addresses();

// The interface record for `name`: among the addresses of that interface
// that do not begin with "127", the last one is `addr` (each logged at debug
// as "Found address <addr>/<netmask> on <name>"); on darwin a missing netmask
// is read from `ifconfig <name>`; on windows `indx` comes from
// `netsh interface ipv4 show interfaces`. Both commands run as argument lists
// without a shell; one that fails throws ClientException. An interface
// without a usable address gives an empty `addr` (logged at warning).
InterfaceInfo gather_interface_info(const config::EnvConfig& env, const std::string& name,
                                    const std::vector<InterfaceAddress>& addresses, const logutil::Logger& logger);

// The listener's interface record, read at construction: gather_interface_info
// over the host's interface addresses as they are now.
InterfaceInfo populate_interface_info(const config::EnvConfig& env, const std::string& name,
                                      const logutil::Logger& logger);

// The first "netmask 0x<hex>" of ifconfig output in dotted form, or nullopt.
std::optional<std::string> ifconfig_netmask(std::string_view output);

// The index of `name` in the output of `netsh interface ipv4 show
// interfaces`: the first field of a line of more than four fields whose
// first field is all digits and whose fifth and later fields, joined by
// single blanks, are the name. "" when no line names it.
std::string netsh_interface_index(std::string_view output, const std::string& name);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

class RoutingAgent {
 public:
  // Gathers the interface information and creates the RouteManager.
  // Throws ClientException when a command it needs fails.
  RoutingAgent(const config::EnvConfig& env, client::Props& props);
  // Stops the listener.
  ~RoutingAgent();
  RoutingAgent(const RoutingAgent&) = delete;
  RoutingAgent& operator=(const RoutingAgent&) = delete;

  // Sets up the sockets and starts the listening thread; nothing when it
  // runs already. Throws std::system_error when a socket cannot be set up
  // (and std::runtime_error when the interface has no IPv4 address); the
  // listener then stays stopped.
  void start();
  // Ends the listening thread, waits for it and closes the sockets;
  // nothing when stopped. REQUIRES: not called from the listening thread.
  void stop();
  bool running() const;

  // Asks the controller at server_address for its listing and applies it;
  // a request that gives no listing logs error "Failed to get updated
  // routes from API" and changes nothing.
  void fetch_routes(const std::string& server_address);
  // One announcement: UTF-8 text of exactly three blank-separated fields
  // (else error "Invalid message format"); the second must be the
  // controller address of the connection (get_current_vip) at this moment,
  // else the datagram is ignored (debug "Ignoring route announcement for
  // <address>"); then it becomes the pending announcement and is fetched at
  // once when the gap since the last fetch is over (fetch_if_due). The two
  // log lines about datagrams that are ignored are written at most once per
  // JUNK_LOG_INTERVAL each, the rest counted (ThrottledLine): the listening
  // thread writes the counts when the interval is over, and stop() what is
  // left.
  void handle_message(std::string_view datagram);
  // Fetches the pending announcement's routes when there is one and the gap
  // since the last fetch is over (a clock that went back counts as over).
  // Returns whether it fetched.
  bool fetch_if_due();
  // Seconds until the pending announcement is due (0 when it is), or
  // nullopt when none is pending.
  std::optional<double> seconds_until_due() const;

  const InterfaceInfo& interface() const { return *interface_; }
  RouteManager& route_manager() { return *manager_; }

 private:
  struct Sockets;
  Sockets initialize_socket();
  void listen(std::shared_ptr<const os_utils::StopSignal> stop, int main_fd, int group_fd);
  void receive(int fd);

  config::EnvConfig env_;
  client::Props& props_;
  logutil::Logger logger_;
  std::string platform_;
  std::shared_ptr<const InterfaceInfo> interface_;
  std::unique_ptr<RouteManager> manager_;

  ThrottledLine invalid_log_;
  ThrottledLine foreign_log_;

  std::mutex fetch_mu_;                         // held through each fetch
  mutable std::mutex due_mu_;                   // the two below
  std::optional<std::string> pending_;          // REQUIRES: due_mu_ held
  std::optional<os_utils::TimePoint> fetched_;  // end of the last fetch; REQUIRES: due_mu_ held

  mutable std::mutex mu_;  // start() and stop()
  std::atomic<bool> running_{false};
  std::shared_ptr<os_utils::StopSignal> stop_;  // REQUIRES: mu_ held
  std::thread thread_;                          // REQUIRES: mu_ held
  int main_fd_ = -1;                            // REQUIRES: mu_ held
  int group_fd_ = -1;                           // REQUIRES: mu_ held; darwin only
};

}  // namespace kestrel::routing_agent
