/*
 * Sends each message from a fresh non-blocking datagram socket that is closed before the result is
 * returned, so a notifier keeps nothing but the socket's name.
 */
#include "os_utils/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kestrel::os_utils {

ServiceNotifier ServiceNotifier::from_environment() {
  const char* socket = std::getenv(NOTIFY_SOCKET_VARIABLE);
  return ServiceNotifier(socket ? socket : "");
}

bool ServiceNotifier::send(const std::string& message) const {
  if (socket_.empty()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Only paths and abstract names: a name that does not fit is no socket.
  if ((socket_[0] != '/' && socket_[0] != '@') || socket_.size() > sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket_.data(), socket_.size());
  if (socket_[0] == '@') address.sun_path[0] = '\0';
  // The length counts the name's bytes and not the whole array, because in an abstract name every
  // counted byte is significant, trailing zeros included: "@abc" gives the offset of sun_path plus
  // 4.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  ssize_t sent;
  do {
    sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                    length);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace kestrel::os_utils
