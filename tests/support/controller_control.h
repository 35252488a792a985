#pragma once

// The stand-in controller program's control channel and its route-change
// announcement, shared by the program and the lab fixture.
//
// Control channel: a UNIX stream socket at a path on the shared file system
// (so it crosses network namespaces). A client connects, writes one JSON
// object on one line, and reads one JSON object on one line; the program
// then closes the connection. Every answer has "ok" (true or false) and,
// when false, "error".

#include <chrono>
#include <string>

#include "files/record.h"

namespace kestrel::testing {

constexpr const char* ANNOUNCE_GROUP = "224.99.102.116";
constexpr int ANNOUNCE_PORT = 30216;

// One request and its answer. Throws std::runtime_error when the socket
// cannot be reached, the answer does not come within `limit` or is not JSON.
Record control_call(const std::string& socket_path, const Record& request,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

struct Announcement {
  std::string message;    // the datagram's text
  std::string source;     // IPv4 address the datagram leaves from (also the outgoing multicast interface)
  std::string interface;  // "" or a device to bind to and send through
  std::string group = ANNOUNCE_GROUP;
  int port = ANNOUNCE_PORT;
  int ttl = 1;
};

// The announcement text "<version> <controller address> <hash>".
std::string announcement_text(const std::string& version, const std::string& controller_address,
                              const std::string& hash);

// Sends one UDP datagram to the group and port, leaving from the source
// address with the outgoing multicast interface set. Throws
// std::runtime_error naming the step that failed.
void send_announcement(const Announcement& announcement);

}  // namespace kestrel::testing
