/*
 * Turns announcements heard on the tunnel interface into route fetches whose results go to the
 * RouteManager. Helpers first gather the interface's address or index and wrap the socket calls so
 * that a failure becomes an exception. start() then hands the sockets to a thread whose loop leads
 * from poll through receive() and handle_message(), which stores a pending announcement, to
 * fetch_if_due() and fetch_routes(). mu_ covers starting and stopping, due_mu_ the pending
 * announcement and the end of the last fetch, and fetch_mu_ a whole fetch. due_mu_ is taken while
 * fetch_mu_ is held, so the reverse order would risk a deadlock.
 */
#include "routing_agent/routing_agent.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "client/controller_api.h"
#include "client/endpoints.h"
#include "files/text.h"
#include "os_utils/run_command.h"
#include "routing_agent/api_client.h"

namespace kestrel::routing_agent {

namespace {

// REQUIRES: the address family is AF_INET, since the cast reads the bytes as a sockaddr_in.
// Callers test sa_family first.
std::string ipv4_text(const sockaddr* address) {
  char buffer[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  if (!inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer)) return "";
  return buffer;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at runs of blanks and yields no empty fields: "  a  b " gives {"a", "b"}, and blank or
// empty text gives an empty list.
std::vector<std::string> blank_fields(std::string_view text) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) fields.emplace_back(text.substr(start, i - start));
  }
  return fields;
}

// Reads errno, so nothing that may change it should come between the failing system call and this
// one.
[[noreturn]] void fail(const std::string& what, const std::string& name) {
  throw std::system_error(errno, std::generic_category(),
                          "Cannot " + what + " for route announcements on " + name);
}

int udp_socket(const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("create a socket", name);
  return fd;
}

void set_flag(int fd, int level, int option, const std::string& what, const std::string& name) {
  int one = 1;
  if (::setsockopt(fd, level, option, &one, sizeof one) != 0) fail(what, name);
}

// The address is already in network byte order, as inet_pton leaves it; only the port needs
// converting.
void bind_to(int fd, in_addr address, int port, const std::string& name) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = address;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    fail("bind to " + std::string(text) + ":" + std::to_string(port), name);
  }
}

void join_group(int fd, const ip_mreq& membership, const std::string& name) {
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    fail(std::string("join ") + MULTICAST_GROUP, name);
  }
}

}  // namespace

std::vector<InterfaceAddress> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot list the network interfaces");
  }
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs may give an entry without an address, so the pointer is tested before the family
    // is read. An interface with several IPv4 addresses yields several entries.
    if (!it->ifa_name || !it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress entry{it->ifa_name, ipv4_text(it->ifa_addr), std::nullopt};
    if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET) entry.netmask = ipv4_text(it->ifa_netmask);
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> ifconfig_netmask(std::string_view output) {
  static constexpr std::string_view kWord = "netmask 0x";
  for (size_t at = output.find(kWord); at != std::string_view::npos; at = output.find(kWord, at + 1)) {
    size_t start = at + kWord.size(), end = start;
    while (end < output.size() && std::isxdigit(static_cast<unsigned char>(output[end]))) ++end;
    // No digits, or more than eight, is no 32-bit mask, and the search goes on behind it. The
    // limit also keeps stoul below from overflowing.
    if (end == start || end - start > 8) continue;
    unsigned long value = std::stoul(std::string(output.substr(start, end - start)), nullptr, 16);
    return std::to_string((value >> 24) & 0xff) + "." + std::to_string((value >> 16) & 0xff) + "." +
           std::to_string((value >> 8) & 0xff) + "." + std::to_string(value & 0xff);
  }
  return std::nullopt;
}

std::string netsh_interface_index(std::string_view output, const std::string& name) {
  std::string index;
  for (const std::string& line : text::split(output, "\n")) {
    std::vector<std::string> fields = blank_fields(line);
    // Header and ruler lines drop out here, as their first field is not a number.
    if (fields.size() <= 4 || !text::is_digits(fields[0])) continue;
    // Names may contain blanks, so everything from the fifth field on is the name: "12 25 1500
    // connected Local Area" gives index "12" for "Local Area". When several lines match, the last
    // one wins.
    std::vector<std::string> rest(fields.begin() + 4, fields.end());
    if (text::join(rest, " ") == name) index = fields[0];
  }
  return index;
}

InterfaceInfo gather_interface_info(const config::EnvConfig& env, const std::string& name,
                                    const std::vector<InterfaceAddress>& addresses, const logutil::Logger& logger) {
  InterfaceInfo info;
  info.name = name;
  for (const InterfaceAddress& entry : addresses) {
    if (entry.name != name || text::starts_with(entry.address, "127")) continue;
    std::optional<std::string> netmask = entry.netmask;
    // The netmask only goes into the debug line below; the record keeps just the address. Still, a
    // failing ifconfig ends the whole lookup with an exception.
    if (!netmask && env.is_macos()) {
      auto [out, err] = os_utils::run_failing_on_status(env, os_utils::Command({"ifconfig", name}), logger, true);
      (void)err;
      netmask = ifconfig_netmask(out);
    }
    logutil::debug(logger, "Found address " + entry.address + "/" + netmask.value_or("") + " on " + name);
    info.addr = entry.address;
  }
  if (info.addr.empty()) logutil::warning(logger, "No IPv4 address found on " + name);
  if (env.is_windows()) {
    auto [out, err] = os_utils::run_failing_on_status(
        env, os_utils::Command({"netsh", "interface", "ipv4", "show", "interfaces"}), logger, true);
    (void)err;
    info.indx = netsh_interface_index(out, name);
    if (info.indx.empty()) logutil::warning(logger, "No interface index found for " + name);
  }
  return info;
}

// Decodes each sequence to its code point and checks the value. For the bytes c3 a9 the lead gives
// 3, the next byte adds 0x29, and the result is 0xe9, which is accepted.
bool is_utf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    unsigned int code;
    // c0 and c1 could only begin overlong forms, and leads above f4 only values past U+10FFFF, so
    // neither range appears in these cases.
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
      code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte must lie inside the text; a sequence cut off at the end is
    // refused before anything past it is read.
    if (i + static_cast<size_t>(extra) >= n) return false;
    for (int k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(bytes[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      code = (code << 6) | (d & 0x3f);
    }
    // Some bad forms pass the lead byte test and are caught by value: e0 80 80 decodes to 0, below
    // 0x800, and ed a0 80 to the surrogate 0xd800.
    if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10ffff ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

// The listener's descriptors while they are set up: closed again unless
// handed over.
struct RoutingAgent::Sockets {
  int main = -1;
  int group = -1;
  Sockets() = default;
  // The source is left with -1 in both places, so its destructor does not close descriptors that
  // now belong to the new object.
  Sockets(Sockets&& other) noexcept : main(std::exchange(other.main, -1)), group(std::exchange(other.group, -1)) {}
  Sockets& operator=(Sockets&&) = delete;
  ~Sockets() {
    if (main >= 0) ::close(main);
    if (group >= 0) ::close(group);
  }
};

RoutingAgent::RoutingAgent(const config::EnvConfig& env, client::Props& props)
    : env_(env),
      props_(props),
      logger_(logutil::logger_for(env_)),
      platform_(env_.platform()),
      invalid_log_(logutil::error, "Invalid message format", JUNK_LOG_INTERVAL),
      foreign_log_(logutil::debug, "Ignoring route announcements for other controllers", JUNK_LOG_INTERVAL) {
  const std::string name = props_.text("ActiveInterface");
  // Looked up once and kept for the agent's whole life, so an address the interface gains later is
  // not noticed. The manager shares this record and is therefore created after it.
  interface_ = std::make_shared<const InterfaceInfo>(populate_interface_info(env_, name, logger_));
  manager_ = std::make_unique<RouteManager>(interface_, env_, props_);
}

// The thread uses this object's members, and destroying a std::thread that is still joinable
// terminates the process, so it has to be joined first.
RoutingAgent::~RoutingAgent() { stop(); }

RoutingAgent::Sockets RoutingAgent::initialize_socket() {
  const std::string& name = interface_->name;
  in_addr group{}, local{};
  inet_pton(AF_INET, MULTICAST_GROUP, &group);
  // The same test fills `local`, which the group membership and the binds below use.
  if (interface_->addr.empty() || inet_pton(AF_INET, interface_->addr.c_str(), &local) != 1) {
    throw std::runtime_error("Cannot listen for route announcements on " + name + ": it has no IPv4 address");
  }
  ip_mreq membership{};
  membership.imr_multiaddr = group;
  membership.imr_interface = local;

  // From here on an exception closes whatever has been opened, through the destructor of `s`.
  Sockets s;
  s.main = udp_socket(name);
  set_flag(s.main, SOL_SOCKET, SO_REUSEADDR, "reuse the address", name);
  if (platform_ == "darwin") {
    s.group = udp_socket(name);
    set_flag(s.group, SOL_SOCKET, SO_REUSEADDR, "reuse the address", name);
    if (::setsockopt(s.group, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0) {
      fail("set the multicast interface", name);
    }
    join_group(s.group, membership, name);
    // Both sockets bind to the same port, so the reuse options must be set on both before either
    // is bound.
    set_flag(s.main, SOL_SOCKET, SO_REUSEPORT, "reuse the port", name);
    set_flag(s.group, SOL_SOCKET, SO_REUSEPORT, "reuse the port", name);
    bind_to(s.group, group, MULTICAST_PORT, name);
    bind_to(s.main, local, MULTICAST_PORT, name);
  } else if (platform_ == "windows") {
    bind_to(s.main, local, MULTICAST_PORT, name);
    join_group(s.main, membership, name);
  } else {
    join_group(s.main, membership, name);
    // The bind below takes any local address, so this is what confines the socket to datagrams
    // arriving on the tunnel interface.
    if (::setsockopt(s.main, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                     static_cast<socklen_t>(name.size())) != 0) {
      fail("bind to the device", name);
    }
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    bind_to(s.main, any, MULTICAST_PORT, name);
  }
  return s;
}

void RoutingAgent::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return;
  // Comes before any member changes: if it throws, running_ is still false and a later start() can
  // try again.
  Sockets sockets = initialize_socket();
  stop_ = std::make_shared<os_utils::StopSignal>(os_utils::current_stop());
  // Ownership moves to the members; otherwise the local object would close the descriptors when
  // this function returns.
  main_fd_ = std::exchange(sockets.main, -1);
  group_fd_ = std::exchange(sockets.group, -1);
  running_ = true;
  // The thread gets its own copies of the signal pointer and the descriptors, because the members
  // are guarded by mu_. It must not take mu_ itself: stop() holds that lock while joining.
  thread_ = std::thread(&RoutingAgent::listen, this, std::shared_ptr<const os_utils::StopSignal>(stop_), main_fd_,
                        group_fd_);
  logutil::debug(logger_, "Routing agent listening for " + interface_->name);
}

void RoutingAgent::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_) return;
  running_ = false;
  stop_->request();
  // The descriptors may be closed only after the join. Closed earlier, their numbers could be
  // reused while the thread still polls them.
  thread_.join();
  // The signal leaves its parent's list now, not at the next start.
  stop_.reset();
  ::close(main_fd_);
  main_fd_ = -1;
  if (group_fd_ >= 0) ::close(group_fd_);
  group_fd_ = -1;
  invalid_log_.flush(logger_, true);
  foreign_log_.flush(logger_, true);
}

// Atomic and read without mu_, so a caller does not wait while stop() joins. It turns false only
// in stop(), not when the thread ends because the run's signal was raised.
bool RoutingAgent::running() const { return running_; }

void RoutingAgent::listen(std::shared_ptr<const os_utils::StopSignal> stop, int main_fd, int group_fd) {
  os_utils::StopScope scope(stop.get());
  while (!stop->requested()) {
    // Slot 0 is the stop signal, which is why the loop over the sockets below starts at 1. The
    // third slot counts only when there is a group socket.
    pollfd fds[3] = {{stop->fd(), POLLIN, 0}, {main_fd, POLLIN, 0}, {group_fd, POLLIN, 0}};
    const nfds_t count = group_fd >= 0 ? 3 : 2;
    // Wake when a pending announcement falls due, at the latest after one
    // second.
    int wait_ms = 1000;
    if (std::optional<double> due = seconds_until_due()) {
      // The extra millisecond makes up for the cut to whole milliseconds, which could wake the
      // loop just before the due time: 0.2504 seconds gives 251, not 250. An announcement already
      // due gives 1.
      wait_ms = static_cast<int>(std::min(1000.0, std::max(0.0, *due * 1000.0 + 1.0)));
    }
    int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      logutil::error(logger_, "Routing agent cannot wait for announcements: " + std::string(std::strerror(errno)));
      // Keep to the one-second rhythm rather than spin.
      stop->wait_for(1);
      continue;
    }
    if (stop->requested()) break;
    for (nfds_t i = 1; i < count; ++i) {
      // An error state is read too, since recv clears the pending socket error; left alone, it
      // would make each poll return at once.
      if (fds[i].revents & (POLLIN | POLLERR)) receive(fds[i].fd);
    }
    // An exception leaving the thread function would terminate the process. The announcement was
    // taken out before its fetch, so a failed fetch is not repeated until another one arrives.
    try {
      fetch_if_due();
    } catch (const std::exception& e) {
      logutil::error(logger_, std::string("Route announcement failed: ") + e.what());
    }
    // Done in every round, so a count is written once its interval is over even if no further
    // datagram comes.
    invalid_log_.flush(logger_);
    foreign_log_.flush(logger_);
  }
}

void RoutingAgent::receive(int fd) {
  char buffer[ANNOUNCEMENT_BUFFER];
  // Must not block: a wait here would not notice the stop signal. A datagram longer than the
  // buffer is cut, and only its first part is judged.
  ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0) return;  // nothing after all, or a pending error consumed
  try {
    handle_message(std::string_view(buffer, static_cast<size_t>(n)));
  } catch (const std::exception& e) {
    logutil::error(logger_, std::string("Route announcement failed: ") + e.what());
  }
}

void RoutingAgent::handle_message(std::string_view datagram) {
  std::vector<std::string> fields;
  // Bytes that are not UTF-8 leave the list empty and so fail the count below, as an empty
  // datagram does.
  if (is_utf8(datagram)) fields = blank_fields(datagram);
  if (fields.size() != 3) {
    invalid_log_.note(logger_, "Invalid message format");
    return;
  }
  const std::string& server = fields[1];
  if (server != client::get_current_vip(props_, logger_)) {
    foreign_log_.note(logger_, "Ignoring route announcement for " + server);
    return;
  }
  {
    // The lock must be released before fetch_if_due(), which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(due_mu_);
    pending_ = server;
  }
  fetch_if_due();
}

namespace {

// Seconds from `since` to now; a clock that went back counts as far enough.
double seconds_since(os_utils::TimePoint since) {
  double elapsed = std::chrono::duration<double>(os_utils::now() - since).count();
  // Returning the full gap makes a pending announcement due now. Otherwise a clock set back by an
  // hour would hold it for about that long.
  return elapsed < 0 ? ANNOUNCEMENT_FETCH_GAP : elapsed;
}

}  // namespace

std::optional<double> RoutingAgent::seconds_until_due() const {
  std::lock_guard<std::mutex> lock(due_mu_);
  if (!pending_) return std::nullopt;
  // Before the first fetch there is no gap to keep. Afterwards the rest of it remains: a fetch
  // that ended 0.3 seconds ago leaves 0.7.
  if (!fetched_) return 0.0;
  return std::max(0.0, ANNOUNCEMENT_FETCH_GAP - seconds_since(*fetched_));
}

bool RoutingAgent::fetch_if_due() {
  std::string server;
  {
    std::lock_guard<std::mutex> lock(due_mu_);
    if (!pending_ || (fetched_ && seconds_since(*fetched_) < ANNOUNCEMENT_FETCH_GAP)) return false;
    // Taken out under the lock, but fetched after its release. An announcement stored during the
    // fetch thus stays pending, and the end stamp in fetch_routes() can take due_mu_.
    server = std::move(*pending_);
    pending_.reset();
  }
  fetch_routes(server);
  return true;
}

void RoutingAgent::fetch_routes(const std::string& server_address) {
  std::lock_guard<std::mutex> in_flight(fetch_mu_);
  // The gap counts from the end of this fetch, however it ends.
  struct Stamp {
    RoutingAgent* agent;
    // Runs on return and on exception alike. The stamp is declared after the lock guard and so
    // destroyed before it, which sets the time while fetch_mu_ is still held.
    ~Stamp() {
      std::lock_guard<std::mutex> lock(agent->due_mu_);
      agent->fetched_ = os_utils::now();
    }
  } stamp{this};
  ApiClient api(server_address, env_.get_text("OVERLAY_API_KEY"), env_.get_text("OVERLAY_API_SECRET"),
                client::call_options(env_).ca_file, interface_->addr, ROUTES_BLACKLIST, logger_);
  std::optional<std::vector<ListenerRoute>> routes = api.get_routes();
  // Only a missing listing stops here; an empty one is a valid answer and goes on to the manager.
  if (!routes) {
    logutil::error(logger_, "Failed to get updated routes from API");
    return;
  }
  manager_->update_routes(*routes, env_, props_);
}

InterfaceInfo populate_interface_info(const config::EnvConfig& env, const std::string& name,
                                      const logutil::Logger& logger) {
  return gather_interface_info(env, name, list_interface_addresses(), logger);
}

}  // namespace kestrel::routing_agent
