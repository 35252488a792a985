/*
 * Supplies the state of WireGuard interfaces and renders it as text in the style of `wg show`.
 * device_reader picks the source: an installed override, else a system reader that asks the
 * userspace socket first and the kernel second. A read stamps the device with its time, and
 * show_text measures handshake ages from that stamp, not from the current clock. The key helpers
 * convert raw keys to and from text and derive a public key through whichever crypto library can
 * be loaded at run time.
 */
#include "wireguard/device.h"

#include <dlfcn.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <chrono>
#include <set>

#include "os_utils/clock.h"

namespace kestrel::wireguard {

namespace {

// Overrides the system readers while it is not null. The pointer is not owned: nothing here
// deletes it.
std::atomic<DeviceReader*> g_reader{nullptr};

std::string plural(long long n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

}  // namespace

DeviceReader& device_reader(const config::EnvConfig& env) {
  // An override wins before WG_RUN_DIR is even looked at.
  if (DeviceReader* r = g_reader.load()) return *r;
  std::string folder = env.get_text("WG_RUN_DIR");
  if (folder.empty()) folder = DEFAULT_WG_RUN_DIR;
  // One reader per folder, for the life of the process.
  static std::mutex mu;
  // Entries are never erased and each reader sits behind its own pointer, so a returned reference
  // stays valid when other folders are added. The mutex covers this lookup only, not later calls
  // on the reader.
  static std::map<std::string, std::unique_ptr<SystemDeviceReader>> readers;
  std::lock_guard<std::mutex> lock(mu);
  auto& reader = readers[folder];
  if (!reader) reader = std::make_unique<SystemDeviceReader>(folder);
  return *reader;
}

// Returns the reader that was set before, so a caller can put it back; null goes back to the
// system readers.
DeviceReader* set_device_reader(DeviceReader* reader) { return g_reader.exchange(reader); }

SystemDeviceReader::SystemDeviceReader(std::string socket_folder) : socket_folder_(std::move(socket_folder)) {}

DeviceRead SystemDeviceReader::read(const std::string& interface) {
  // An interface is a link of this network namespace: a userspace
  // implementation's socket (shared by all namespaces) may outlive its
  // link for a moment after the link went, or belong to another
  // namespace's.
  if (::if_nametoindex(interface.c_str()) == 0) {
    return {std::nullopt, std::string("Unable to access interface: ") + std::strerror(ENODEV)};
  }
  DeviceRead answer;
  // An answer from the socket is final, even one that carries no device. The kernel is asked only
  // when read_uapi returns nullopt.
  if (auto uapi = read_uapi(socket_folder_, interface)) answer = std::move(*uapi);
  else answer = read_kernel(interface);
  if (answer.device) answer.device->read_at = std::chrono::system_clock::to_time_t(os_utils::now());
  return answer;
}

// The set sorts the names and merges duplicates, so an interface known to both sources appears
// once. When the kernel list cannot be had the whole result is nullopt, whatever sockets exist.
std::optional<std::vector<std::string>> SystemDeviceReader::interfaces() {
  auto kernel = kernel_interfaces();
  if (!kernel) return std::nullopt;
  std::set<std::string> names(kernel->begin(), kernel->end());
  for (auto& name : uapi_interfaces(socket_folder_)) {
    // A socket without a link in this namespace is left out, matching what read would refuse.
    if (::if_nametoindex(name.c_str()) != 0) names.insert(name);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// Splits the seconds from the largest unit down, each remainder feeding the next, and leaves out
// units that are zero. 90061 gives "1 day, 1 hour, 1 minute, 1 second" and 3605 gives "1 hour, 5
// seconds". A year counts as 365 days; zero and negative values give "Now".
std::string duration_text(long long seconds) {
  if (seconds <= 0) return "Now";
  const long long years = seconds / (365 * 24 * 3600);
  seconds %= 365 * 24 * 3600;
  const long long days = seconds / (24 * 3600);
  seconds %= 24 * 3600;
  const long long hours = seconds / 3600;
  seconds %= 3600;
  const long long minutes = seconds / 60;
  seconds %= 60;
  std::vector<std::string> parts;
  if (years) parts.push_back(plural(years, "year"));
  if (days) parts.push_back(plural(days, "day"));
  if (hours) parts.push_back(plural(hours, "hour"));
  if (minutes) parts.push_back(plural(minutes, "minute"));
  if (seconds) parts.push_back(plural(seconds, "second"));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

std::string bytes_text(uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Stops at the last unit, so larger values keep growing in TiB. For 1536 bytes the value is 1.5
  // at once and prints as "1.50 KiB"; 1048576 takes one turn and becomes "1.00 MiB".
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %s", value, units[unit]);
  return buf;
}

// Returns null for a device without peers. On a tie the earlier peer stays, so with no handshakes
// at all it is the first one. The pointer refers into device.peers and is valid only as long as
// that vector is unchanged.
const PeerState* latest_peer(const DeviceState& device) {
  const PeerState* latest = nullptr;
  for (const auto& peer : device.peers) {
    if (!latest || peer.last_handshake > latest->last_handshake) latest = &peer;
  }
  return latest;
}

std::string show_text(const DeviceState& device) {
  const long long now = device.read_at;
  std::string out = "interface: " + device.name + "\n";
  if (!device.public_key.empty()) out += "  public key: " + device.public_key + "\n";
  if (device.private_key) out += "  private key: (hidden)\n";
  if (device.listen_port) out += "  listening port: " + std::to_string(device.listen_port) + "\n";
  if (device.fwmark) {
    char mark[32];
    std::snprintf(mark, sizeof mark, "0x%x", device.fwmark);
    out += std::string("  fwmark: ") + mark + "\n";
  }
  std::vector<const PeerState*> peers;
  for (const auto& peer : device.peers) peers.push_back(&peer);
  // Latest handshake first. Peers without one hold 0 and go last, and the stable sort keeps the
  // device's order among equals. Sorting pointers leaves the device itself untouched.
  std::stable_sort(peers.begin(), peers.end(),
                   [](const PeerState* a, const PeerState* b) { return a->last_handshake > b->last_handshake; });
  for (const PeerState* peer : peers) {
    out += "\npeer: " + peer->public_key + "\n";
    if (peer->preshared_key) out += "  preshared key: (hidden)\n";
    if (!peer->endpoint.empty()) out += "  endpoint: " + peer->endpoint + "\n";
    std::string ips;
    for (const auto& ip : peer->allowed_ips) ips += (ips.empty() ? "" : ", ") + ip;
    out += "  allowed ips: " + (ips.empty() ? std::string("(none)") : ips) + "\n";
    if (peer->last_handshake) {
      // An age of zero or less, as after a clock step, reads "Now" without " ago"; 5 reads "5
      // seconds ago".
      out += "  latest handshake: " + duration_text(now - peer->last_handshake) +
             (now - peer->last_handshake > 0 ? " ago" : "") + "\n";
    }
    if (peer->rx_bytes || peer->tx_bytes) {
      out += "  transfer: " + bytes_text(peer->rx_bytes) + " received, " + bytes_text(peer->tx_bytes) + " sent\n";
    }
    if (peer->persistent_keepalive) {
      out += "  persistent keepalive: every " + duration_text(peer->persistent_keepalive) + "\n";
    }
  }
  return out;
}

// Encodes three bytes as four characters. The last group starts at byte 30 and has only two bytes,
// so the result is always 44 characters ending in one "=".
std::string key_base64(const uint8_t key[32]) {
  static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < 32; i += 3) {
    uint32_t n = static_cast<uint32_t>(key[i]) << 16;
    if (i + 1 < 32) n |= static_cast<uint32_t>(key[i + 1]) << 8;
    if (i + 2 < 32) n |= key[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < 32 ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < 32 ? alphabet[n & 63] : '=';
  }
  return out;
}

// Takes exactly 64 digits in either case, high digit first: "1f" becomes 1 * 16 + 15 = 31. A bad
// digit returns false after earlier bytes were already written, so key is usable only on true.
bool key_from_hex(const std::string& hex, uint8_t key[32]) {
  if (hex.size() != 64) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

namespace {

// X25519 of the base point from libsodium, which loads in about a
// millisecond; nullopt when it is not installed.
std::optional<std::string> public_key_from_sodium(const uint8_t private_key[32]) {
  using ScalarmultBase = int (*)(unsigned char*, const unsigned char*);
  // Looked up once per process, and a failure is remembered too. The library is never closed,
  // which keeps the function pointer valid.
  static const ScalarmultBase scalarmult_base = [] {
    void* library = dlopen("libsodium.so.23", RTLD_NOW | RTLD_LOCAL);
    return library ? reinterpret_cast<ScalarmultBase>(dlsym(library, "crypto_scalarmult_curve25519_base")) : nullptr;
  }();
  if (!scalarmult_base) return std::nullopt;
  uint8_t public_key[32];
  if (scalarmult_base(public_key, private_key) != 0) return std::nullopt;
  return key_base64(public_key);
}

// The same from OpenSSL's crypto library (several milliseconds to load and
// set up), without reading its configuration file.
std::optional<std::string> public_key_from_openssl(const uint8_t private_key[32]) {
  struct Crypto {
    void* (*new_raw_private_key)(int, void*, const unsigned char*, size_t) = nullptr;
    int (*get_raw_public_key)(const void*, unsigned char*, size_t*) = nullptr;
    void (*free_key)(void*) = nullptr;
  };
  static const Crypto crypto = [] {
    Crypto c;
    void* library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!library) return c;
    constexpr unsigned long kNoLoadConfig = 0x00000040UL;  // OPENSSL_INIT_NO_LOAD_CONFIG
    auto init = reinterpret_cast<int (*)(unsigned long, const void*)>(dlsym(library, "OPENSSL_init_crypto"));
    // Has to run before any other call into the library, whose implicit setup would otherwise load
    // the configuration file.
    if (init) init(kNoLoadConfig, nullptr);
    c.new_raw_private_key = reinterpret_cast<decltype(c.new_raw_private_key)>(
        dlsym(library, "EVP_PKEY_new_raw_private_key"));
    c.get_raw_public_key =
        reinterpret_cast<decltype(c.get_raw_public_key)>(dlsym(library, "EVP_PKEY_get_raw_public_key"));
    c.free_key = reinterpret_cast<decltype(c.free_key)>(dlsym(library, "EVP_PKEY_free"));
    return c;
  }();
  // All three are needed, and a library that failed to load leaves them null.
  if (!crypto.new_raw_private_key || !crypto.get_raw_public_key || !crypto.free_key) return std::nullopt;
  constexpr int kX25519 = 1034;  // NID_X25519
  void* key = crypto.new_raw_private_key(kX25519, nullptr, private_key, 32);
  if (!key) return std::nullopt;
  uint8_t public_key[32];
  size_t length = sizeof public_key;
  // length goes in as the buffer size and comes back as the bytes written; anything but 32 is not
  // an X25519 key.
  const bool ok = crypto.get_raw_public_key(key, public_key, &length) == 1 && length == 32;
  // Freed before ok is tested, so both outcomes release the key.
  crypto.free_key(key);
  if (!ok) return std::nullopt;
  return key_base64(public_key);
}

}  // namespace

std::optional<std::string> public_key_of(const uint8_t private_key[32]) {
  // A crypto library is loaded only here, when a userspace interface's own
  // key is shown: no other command pays for loading it.
  if (auto key = public_key_from_sodium(private_key)) return key;
  // Reached when libsodium is absent, lacks the function or reports failure. A nullopt from here
  // means neither library produced a key.
  return public_key_from_openssl(private_key);
}

}  // namespace kestrel::wireguard
