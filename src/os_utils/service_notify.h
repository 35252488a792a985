#pragma once

// Tells the service manager that started this process how it is doing, as
// a service of Type=notify does: one datagram per message to the Unix
// socket that the NOTIFY_SOCKET variable names (a path, or "@name" for a
// socket in the abstract namespace). Messages are "KEY=value" lines, such
// as "READY=1", "STATUS=..." and "STOPPING=1". Without the variable
// nothing is sent.

#include <string>
#include <utility>

namespace kestrel::os_utils {

// The variable the service manager sets.
inline constexpr const char* NOTIFY_SOCKET_VARIABLE = "NOTIFY_SOCKET";

class ServiceNotifier {
 public:
  // A notifier that sends nothing.
  ServiceNotifier() = default;
  // Sends to `socket` ("" sends nothing).
  explicit ServiceNotifier(std::string socket) : socket_(std::move(socket)) {}
  // The socket named by this process's NOTIFY_SOCKET, if any.
  static ServiceNotifier from_environment();

  bool enabled() const { return !socket_.empty(); }
  // Sends the message as one datagram; true when it went out. Never
  // throws, never blocks; a failure is only the false answer.
  bool send(const std::string& message) const;

 private:
  std::string socket_;
};

}  // namespace kestrel::os_utils
