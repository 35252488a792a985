#pragma once

// The state of a WireGuard interface read from the interface itself, on
// Linux, without starting `wg`: from the userspace implementation's
// control socket (<socket folder>/<interface>.sock, "get=1") or, where the
// kernel module runs the interface, from the kernel's generic netlink
// family "wireguard".
//
// Everything goes through the process-wide DeviceReader, which tests
// replace (ScopedDeviceReader). The state can be written as the text
// `wg show <interface>` prints (show_text), so that what callers derive
// from it (details, handshake ages, peer summaries) stays what they derive
// from the tool's own output.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/env_config.h"

namespace kestrel::wireguard {

struct PeerState {
  std::string public_key;  // base64
  bool preshared_key = false;
  std::string endpoint;  // "203.0.113.9:51820", "[fd00::1]:51820"; "" when none
  std::vector<std::string> allowed_ips;  // "10.0.0.0/24"
  long long last_handshake = 0;          // seconds since the epoch; 0: never
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  int persistent_keepalive = 0;  // seconds; 0: off
};

struct DeviceState {
  std::string name;
  std::string public_key;  // base64; "" when unknown
  bool private_key = false;
  int listen_port = 0;
  uint32_t fwmark = 0;
  std::vector<PeerState> peers;  // in the order the interface gave them
  long long read_at = 0;         // seconds since the epoch when it was read
};

// What a read gave: the state, or the error text `wg` would print for it
// ("Unable to access interface: No such device", "Unable to access
// interface: Permission denied", ...).
struct DeviceRead {
  std::optional<DeviceState> device;
  std::string error;
};

class DeviceReader {
 public:
  virtual ~DeviceReader() = default;
  // REQUIRES: the name passed validate_interface_name().
  virtual DeviceRead read(const std::string& interface) = 0;
  // The WireGuard interfaces there are (kernel links, and the userspace
  // sockets of links of this namespace), as `wg show interfaces` lists
  // them; nullopt when they cannot be listed.
  virtual std::optional<std::vector<std::string>> interfaces() = 0;
};

// The reader of this process: one installed by set_device_reader, else the
// system's, its sockets in the WG_RUN_DIR setting's folder (default
// /var/run/wireguard).
DeviceReader& device_reader(const config::EnvConfig& env);
inline constexpr const char* DEFAULT_WG_RUN_DIR = "/var/run/wireguard";
// Installs a reader (null restores the real one); returns the previous one.
DeviceReader* set_device_reader(DeviceReader* reader);

class ScopedDeviceReader {
 public:
  explicit ScopedDeviceReader(DeviceReader* reader) : previous_(set_device_reader(reader)) {}
  ~ScopedDeviceReader() { set_device_reader(previous_); }
  ScopedDeviceReader(const ScopedDeviceReader&) = delete;
  ScopedDeviceReader& operator=(const ScopedDeviceReader&) = delete;

 private:
  DeviceReader* previous_;
};

// An interface is a link of this network namespace (a name without one is
// "No such device" at once); its state comes from the userspace socket
// first, then the kernel. `socket_folder` is where userspace
// implementations put their sockets.
class SystemDeviceReader : public DeviceReader {
 public:
  explicit SystemDeviceReader(std::string socket_folder = DEFAULT_WG_RUN_DIR);
  DeviceRead read(const std::string& interface) override;
  std::optional<std::vector<std::string>> interfaces() override;

 private:
  std::string socket_folder_;
};

// The answer of a userspace implementation to "get=1" as a state (keys
// in hexadecimal become base64); the error when it reports one
// ("errno=<n>" other than 0) or the answer is not one.
DeviceRead parse_uapi_answer(const std::string& interface, const std::string& answer);
// Reads the interface through its userspace socket; nullopt when there is
// no socket for it (or nobody answers on it: a socket left by an
// implementation that ended).
std::optional<DeviceRead> read_uapi(const std::string& socket_folder, const std::string& interface);
// The names of the userspace sockets in the folder.
std::vector<std::string> uapi_interfaces(const std::string& socket_folder);
// Reads the interface from the kernel.
DeviceRead read_kernel(const std::string& interface);
// The kernel's WireGuard links (nullopt when links cannot be listed).
std::optional<std::vector<std::string>> kernel_interfaces();

// The text `wg show <interface>` prints for the state (handshake ages as
// at the time it was read): the interface's lines, then each peer's, peers
// with the latest handshake first.
std::string show_text(const DeviceState& device);
// "1 minute, 5 seconds", as the tool writes ages and intervals ("Now" for
// none).
std::string duration_text(long long seconds);
// "512 B", "1.50 KiB", ..., as the tool writes transfer amounts.
std::string bytes_text(uint64_t bytes);
// The peer whose handshake the tool lists first (the latest); nullptr when
// there is none.
const PeerState* latest_peer(const DeviceState& device);

// Base64 of 32 key bytes, and the key bytes of 64 hexadecimal digits.
std::string key_base64(const uint8_t key[32]);
bool key_from_hex(const std::string& hex, uint8_t key[32]);
// The public key of a private one (X25519), from libsodium, else OpenSSL's
// crypto library, whichever can be loaded first; nullopt when neither.
std::optional<std::string> public_key_of(const uint8_t private_key[32]);

}  // namespace kestrel::wireguard
