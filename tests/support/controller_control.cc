/*
 * Gives tests a blocking client for one JSON request per UNIX socket connection, and a sender of
 * single multicast datagrams. control_call writes the request, collects bytes until a newline or
 * end of stream, then parses them; send_announcement finishes setting up its UDP socket before the
 * one send. Both hold the descriptor in Fd, so it is closed when a failing step throws. Nothing is
 * kept between calls.
 */
#include "support/controller_control.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kestrel::testing {

namespace {

// Sole owner of a descriptor; copying is deleted because two owners would close the same number
// twice.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Call it directly after the failing system call, since errno supplies the reason.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Clamped at 0 because poll waits forever on a negative timeout; a deadline 5 ms past gives 0, so
// poll returns at once.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Record control_call(const std::string& socket_path, const Record& request, std::chrono::milliseconds limit) {
  // Fixed once, so an answer arriving in pieces shares one limit across the polls instead of
  // restarting it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too: the copy below includes the terminating NUL.
  if (socket_path.size() >= sizeof addr.sun_path) throw std::runtime_error("control socket path too long");
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) fail("control socket");
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect " + socket_path);

  std::string line = request.dump() + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // test program.
    ssize_t n = ::send(fd.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("send to " + socket_path);
    }
    sent += static_cast<size_t>(n);
  }

  std::string answer;
  char buf[4096];
  while (answer.find('\n') == std::string::npos) {
    pollfd p{fd.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) fail("poll " + socket_path);
    if (ready == 0) throw std::runtime_error("no answer from " + socket_path + " in time");
    ssize_t n = ::recv(fd.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("receive from " + socket_path);
    // End of stream also ends the answer, so complete JSON without a newline is accepted, while an
    // empty answer fails the parse below.
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  Record parsed = Record::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    throw std::runtime_error("control answer is not a JSON object: " + answer);
  return parsed;
}

std::string announcement_text(const std::string& version, const std::string& controller_address,
                              const std::string& hash) {
  return version + " " + controller_address + " " + hash;
}

void send_announcement(const Announcement& a) {
  in_addr source{}, group{};
  if (inet_pton(AF_INET, a.source.c_str(), &source) != 1)
    throw std::runtime_error("announcement source is not an IPv4 address: " + a.source);
  if (inet_pton(AF_INET, a.group.c_str(), &group) != 1)
    throw std::runtime_error("announcement group is not an IPv4 address: " + a.group);
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) fail("announcement socket");
  ip_mreqn mreq{};
  mreq.imr_address = source;
  if (!a.interface.empty()) {
    if (::setsockopt(fd.fd, SOL_SOCKET, SO_BINDTODEVICE, a.interface.c_str(),
                     static_cast<socklen_t>(a.interface.size())) != 0)
      fail("bind to device " + a.interface);
    // A nonzero index takes precedence over imr_address when the kernel picks the outgoing
    // interface; without a device, the source address selects it.
    mreq.imr_ifindex = static_cast<int>(if_nametoindex(a.interface.c_str()));
    if (mreq.imr_ifindex == 0) fail("interface " + a.interface);
  }
  if (::setsockopt(fd.fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0) fail("outgoing multicast interface");
  unsigned char ttl = static_cast<unsigned char>(a.ttl);
  if (::setsockopt(fd.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) fail("multicast TTL");
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr = source;
  // The port stays 0, so the kernel chooses a free source port.
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) fail("bind to " + a.source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = group;
  to.sin_port = htons(static_cast<uint16_t>(a.port));
  ssize_t n = ::sendto(fd.fd, a.message.data(), a.message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (n < 0 || static_cast<size_t>(n) != a.message.size()) fail("send announcement to " + a.group);
}

}  // namespace kestrel::testing
