/*
 * Talks netlink through libmnl, either as a request with its answer or as a drain of queued change
 * messages. A request starts in the caller's buffer with start_netlink_request, and request() then
 * numbers it, sends it and reads until libmnl reports the end. Both ways of reading hand messages
 * to the caller's function through dispatch.
 */
#include "os_utils/netlink.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

namespace kestrel::os_utils {

namespace {

struct Callback {
  const NetlinkSocket::OnMessage* on_message;
};

// libmnl takes a plain function and a void pointer, so the caller's std::function travels behind
// the Callback. A false from it becomes MNL_CB_STOP, which both readers treat as success.
int dispatch(const nlmsghdr* message, void* data) {
  auto* callback = static_cast<Callback*>(data);
  return (*callback->on_message)(message) ? MNL_CB_OK : MNL_CB_STOP;
}

}  // namespace

NetlinkSocket::NetlinkSocket(int protocol, unsigned groups) {
  socket_ = mnl_socket_open2(protocol, SOCK_CLOEXEC);
  if (socket_ == nullptr) throw std::system_error(errno, std::generic_category(), "netlink socket");
  if (mnl_socket_bind(socket_, groups, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first, because closing the socket may overwrite errno.
    int error = errno;
    mnl_socket_close(socket_);
    throw std::system_error(error, std::generic_category(), "netlink bind");
  }
  port_ = mnl_socket_get_portid(socket_);
  timeval timeout{2, 0};
  setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sequence_ = static_cast<uint32_t>(std::time(nullptr));
}

NetlinkSocket::~NetlinkSocket() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

int NetlinkSocket::fd() const { return mnl_socket_get_fd(socket_); }

int NetlinkSocket::request(nlmsghdr* request, const OnMessage& on_message) {
  // mnl_cb_run checks each message against this number and port, so a message belonging to another
  // request is an error and never reaches on_message.
  request->nlmsg_seq = ++sequence_;
  request->nlmsg_pid = port_;
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) return errno;
  // Room for a dump message of any size the kernel sends (32 KiB).
  std::vector<char> buffer(32768);
  Callback callback{&on_message};
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // MNL_CB_OK means that the answer goes on in a further datagram, so the loop receives again.
    int result = mnl_cb_run(buffer.data(), static_cast<size_t>(n), sequence_, port_, dispatch, &callback);
    if (result == MNL_CB_ERROR) return errno != 0 ? errno : EPROTO;
    if (result == MNL_CB_STOP) return 0;
  }
}

int NetlinkSocket::read_pending(const OnMessage& on_message) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  Callback callback{&on_message};
  for (;;) {
    // Plain recv, since mnl_socket_recvfrom takes no flags and would wait for the receive timeout.
    ssize_t n = recv(fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
    }
    if (n == 0) return 0;
    // Change messages carry sequence number 0 and the kernel's port.
    if (mnl_cb_run(buffer.data(), static_cast<size_t>(n), 0, 0, dispatch, &callback) == MNL_CB_STOP) return 0;
  }
}

NetlinkRequest start_netlink_request(char* buffer, uint16_t type, uint16_t flags, std::size_t family_header_bytes) {
  nlmsghdr* message = mnl_nlmsg_put_header(buffer);
  message->nlmsg_type = type;
  message->nlmsg_flags = flags;
  return {message, mnl_nlmsg_put_extra_header(message, family_header_bytes)};
}

}  // namespace kestrel::os_utils
