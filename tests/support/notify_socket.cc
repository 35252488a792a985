/*
 * Binds a non-blocking-read datagram socket and gathers what arrives into one growing list.
 * Nothing is read in the background: datagrams wait in the kernel until messages() drains them,
 * and wait_for() calls it in a loop between polls. The list is never cleared, so earlier messages
 * still count in later waits.
 */
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace kestrel::testing {

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves room for the closing NUL that the copy below includes.
  if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path_);
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  // A name in the abstract namespace (a leading NUL) is exactly as long as
  // given; a path ends at its NUL.
  const bool abstract = !path_.empty() && path_[0] == '\0';
  // For the five bytes "\0test" the length is the offset of sun_path plus 5; passing the whole
  // struct would make the trailing zeros part of the name.
  const auto length = static_cast<socklen_t>(abstract ? offsetof(sockaddr_un, sun_path) + path_.size() : sizeof address);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    // Taken before close(), which may overwrite errno.
    const std::string why = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot bind " + path_ + ": " + why);
  }
}

NotifySocket::~NotifySocket() {
  ::close(fd_);
  if (!path_.empty() && path_[0] != '\0') ::unlink(path_.c_str());
}

const std::vector<std::string>& NotifySocket::messages() {
  char buffer[4096];
  // Zero is a valid length here: an empty datagram is kept as an empty message.
  for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) {
    messages_.emplace_back(buffer, static_cast<size_t>(n));
  }
  return messages_;
}

bool NotifySocket::wait_for(const std::string& needle, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Survives the rounds, so each message is searched once per call.
  size_t seen = 0;
  while (true) {
    const auto& all = messages();
    for (; seen < all.size(); ++seen) {
      if (all[seen].find(needle) != std::string::npos) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
  }
}

}  // namespace kestrel::testing
