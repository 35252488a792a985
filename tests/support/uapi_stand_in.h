#pragma once

// A userspace WireGuard control socket served by a thread of the test:
// every connection that asks "get=1" gets the answer the callback gives at
// that moment ("key=value" lines ending with "errno=<n>" and a blank line).

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace kestrel::testing {

class UapiStandIn {
 public:
  // Listens on `path` (removed again with the object).
  UapiStandIn(std::string path, std::function<std::string()> answer);
  ~UapiStandIn();
  UapiStandIn(const UapiStandIn&) = delete;
  UapiStandIn& operator=(const UapiStandIn&) = delete;

  // The connections answered so far (counted once each is closed).
  int requests() const { return requests_.load(); }

 private:
  void serve();

  std::string path_;
  std::function<std::string()> answer_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The answer of an interface with one peer: its latest handshake at
// `handshake_time` (seconds since the epoch; 0: none yet), 1229 bytes
// received and 3482 sent.
std::string uapi_answer(const std::string& peer_public_key_base64, long long handshake_time);

}  // namespace kestrel::testing
