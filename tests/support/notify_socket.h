#pragma once

// The service manager's end of the readiness notifications
// (os_utils/service_notify.h): a Unix datagram socket bound at a path,
// collecting the messages sent to it.

#include <chrono>
#include <string>
#include <vector>

namespace kestrel::testing {

class NotifySocket {
 public:
  // Binds a socket at `path` (which must not exist yet); a path that
  // starts with a NUL byte names a socket in the abstract namespace.
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // Every message received so far, in order (reads what is waiting).
  const std::vector<std::string>& messages();
  // Waits until a message holding `needle` came, up to `limit`.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit);

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};

}  // namespace kestrel::testing
