/*
 * Serves canned answers on a Unix stream socket from a background thread. The constructor binds
 * the socket and starts the thread, which handles one connection at a time and calls the answer
 * callback for each, on that thread. The destructor writes a byte to a pipe to wake the poll,
 * joins the thread and only then closes the descriptors. uapi_answer builds a matching reply text.
 */
#include "support/uapi_stand_in.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrel::testing {

namespace {

std::string hex_of_base64(const std::string& base64) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned value = 0;
  int bits = 0;
  for (char c : base64) {
    if (c == '=') break;
    value = (value << 6) | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      // Left-over low bits wait for the next character. "QQ==" gives 16 twice: 12 bits holding
      // 1040, and 1040 >> 4 is 65, so the hex is "41".
      bits -= 8;
      bytes += static_cast<char>((value >> bits) & 0xff);
    }
  }
  static const char* const hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

UapiStandIn::UapiStandIn(std::string path, std::function<std::string()> answer)
    : path_(std::move(path)), answer_(std::move(answer)) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  ::unlink(path_.c_str());
  // bind fails on an existing path, hence the unlink before it. The pipe must exist before the
  // thread starts polling it.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 8) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot serve " + path_ + ": " + std::strerror(errno));
  }
  thread_ = std::thread([this] { serve(); });
}

UapiStandIn::~UapiStandIn() {
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  ::unlink(path_.c_str());
}

void UapiStandIn::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Stop wins over a waiting connection.
    if (fds[1].revents) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buf[256];
    // A request ends at its blank line; end of input or a read error also ends the wait, and the
    // answer is still sent.
    while (request.find("\n\n") == std::string::npos) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string answer = answer_();
    (void)!::write(client, answer.data(), answer.size());
    ::close(client);
    ++requests_;
  }
}

std::string uapi_answer(const std::string& peer_public_key_base64, long long handshake_time) {
  std::string out = "listen_port=51820\npublic_key=" + hex_of_base64(peer_public_key_base64) +
                    "\nendpoint=10.77.0.1:51820\nallowed_ip=100.64.0.0/24\n";
  // Without a handshake both time lines are left out.
  if (handshake_time > 0) {
    out += "last_handshake_time_sec=" + std::to_string(handshake_time) + "\nlast_handshake_time_nsec=0\n";
  }
  out += "rx_bytes=1229\ntx_bytes=3482\npersistent_keepalive_interval=0\nerrno=0\n\n";
  return out;
}

}  // namespace kestrel::testing
