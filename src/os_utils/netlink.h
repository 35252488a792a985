#pragma once

// A netlink socket over libmnl: requests whose answers are read to their
// end (route and link dumps, the WireGuard generic netlink family), and
// subscriptions to the kernel's change messages.
//
// No call blocks for long: an answer that does not come within the
// socket's receive timeout (2 seconds) fails the request with EAGAIN.

#include <cstddef>
#include <cstdint>
#include <functional>

struct nlmsghdr;
struct mnl_socket;

namespace kestrel::os_utils {

class NetlinkSocket {
 public:
  // Opens and binds a socket of the protocol (NETLINK_ROUTE,
  // NETLINK_GENERIC), joined to the multicast groups (a bit mask of the
  // legacy groups, 0 for none). Throws std::system_error when it cannot.
  explicit NetlinkSocket(int protocol, unsigned groups = 0);
  ~NetlinkSocket();
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  // Called for each message of an answer; returns false to stop reading.
  using OnMessage = std::function<bool(const nlmsghdr*)>;

  // Sends the request (its sequence number and port are filled in here)
  // and hands every message of the answer to `on_message` until the
  // answer ends (the end of a dump, an acknowledgement, or an error).
  // 0 on success, else the errno value (the kernel's error included).
  int request(nlmsghdr* request, const OnMessage& on_message);

  // For subscriptions: reads the messages waiting now, without blocking,
  // and hands each to `on_message`. 0, or the errno value of a failed
  // read (ENOBUFS when the kernel dropped messages: some change happened).
  int read_pending(const OnMessage& on_message);

  // Readable when a message waits (for poll).
  int fd() const;

 private:
  mnl_socket* socket_ = nullptr;
  uint32_t port_ = 0;
  uint32_t sequence_ = 0;
};

// Room for one request message: a header, its family header and a few
// attributes.
inline constexpr std::size_t NETLINK_REQUEST_BYTES = 1024;

// A request being built in a buffer of NETLINK_REQUEST_BYTES: its message
// header, and the family header (rtmsg, ifinfomsg, genlmsghdr, ...) that
// follows it, zeroed. Attributes may be added after.
struct NetlinkRequest {
  nlmsghdr* message;
  void* family_header;
};
// Starts a request of `type` with `flags` (NLM_F_REQUEST, NLM_F_DUMP, ...)
// and a family header of `family_header_bytes`.
NetlinkRequest start_netlink_request(char* buffer, uint16_t type, uint16_t flags, std::size_t family_header_bytes);

}  // namespace kestrel::os_utils
