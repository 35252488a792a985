// The userspace implementation's control socket: "get=1" and a blank line
// ask for the state; the answer is "key=value" lines ending with
// "errno=<n>" and a blank line.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "files/unique_fd.h"
#include "wireguard/device.h"

namespace kestrel::wireguard {

namespace {

// How long an implementation may take to answer.
constexpr int kAnswerMillis = 2000;
// The most an answer may hold (a few hundred bytes per peer).
constexpr size_t kMaxAnswer = 16 * 1024 * 1024;

// Takes errno values both from this process's own calls and from the number an implementation
// sends in its "errno=" line.
std::string access_error(int error) { return std::string("Unable to access interface: ") + std::strerror(error); }

// A stream socket may accept only part of the text, so the loop goes on from the first unsent
// byte. MSG_NOSIGNAL makes a closed peer show up as an error instead of a SIGPIPE, which would by
// default end the process. On false the caller reads errno.
bool write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the blank line that ends the answer; errno value on failure.
int read_answer(int fd, std::string& answer) {
  // One deadline covers the whole answer, so an implementation that sends a few bytes at a time
  // cannot extend the wait with each of them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMillis);
  char buf[8192];
  // The search covers all the text so far, not just the newest piece, because the two newlines may
  // arrive in separate reads.
  while (answer.find("\n\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This must come before poll, for which a negative timeout means waiting without end. The
    // remainder is cut to whole milliseconds, so less than one left already counts as timed out.
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready == 0 ? ETIMEDOUT : errno;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A connection closed after some text is not an error here; parse_uapi_answer then decides, by
    // whether the "errno" line arrived.
    if (n == 0) return answer.empty() ? ECONNRESET : 0;
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > kMaxAnswer) return EMSGSIZE;
  }
  return 0;
}

// Handles the lines ahead of the first peer. Only a malformed private key gives false; keys not
// named here are skipped, so further ones do no harm.
bool apply_device_key(DeviceState& device, const std::string& key, const std::string& value) {
  if (key == "private_key") {
    uint8_t bytes[32];
    if (!key_from_hex(value, bytes)) return false;
    bool zero = true;
    for (uint8_t b : bytes) zero = zero && b == 0;
    device.private_key = !zero;
    // In this answer a "public_key" line opens a peer, so the interface's own public key has to be
    // derived from its private one; it stays empty when that cannot be done.
    if (!zero) device.public_key = public_key_of(bytes).value_or("");
    std::memset(bytes, 0, sizeof bytes);
  } else if (key == "listen_port") {
    device.listen_port = std::atoi(value.c_str());
  } else if (key == "fwmark") {
    device.fwmark = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
  }
  return true;
}

// Fills the peer opened last. A repeated "allowed_ip" adds a network, while any other repeated key
// replaces the earlier value; unknown keys are skipped.
void apply_peer_key(PeerState& peer, const std::string& key, const std::string& value) {
  if (key == "preshared_key") {
    peer.preshared_key = value.find_first_not_of('0') != std::string::npos;
  } else if (key == "endpoint") {
    peer.endpoint = value;
  } else if (key == "allowed_ip") {
    peer.allowed_ips.push_back(value);
  } else if (key == "last_handshake_time_sec") {
    peer.last_handshake = std::atoll(value.c_str());
  } else if (key == "rx_bytes") {
    peer.rx_bytes = std::strtoull(value.c_str(), nullptr, 10);
  } else if (key == "tx_bytes") {
    peer.tx_bytes = std::strtoull(value.c_str(), nullptr, 10);
  } else if (key == "persistent_keepalive_interval") {
    peer.persistent_keepalive = std::atoi(value.c_str());
  }
}

}  // namespace

// The order of lines carries the meaning: what precedes the first "public_key" belongs to the
// interface, what follows to the latest peer. With "listen_port=51820", "public_key=...",
// "rx_bytes=5", "errno=0", the port goes to the device and the 5 to its single peer.
DeviceRead parse_uapi_answer(const std::string& interface, const std::string& answer) {
  DeviceState device;
  device.name = interface;
  bool ended = false;
  size_t start = 0;
  while (start < answer.size()) {
    size_t end = answer.find('\n', start);
    // A last line without its newline is still read; start then lies past the end and the loop
    // stops.
    if (end == std::string::npos) end = answer.size();
    const std::string line = answer.substr(start, end - start);
    start = end + 1;
    if (line.empty()) break;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return {std::nullopt, access_error(EPROTO)};
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "errno") {
      const int error = std::atoi(value.c_str());
      if (error != 0) return {std::nullopt, access_error(error)};
      ended = true;
    } else if (key == "public_key") {
      uint8_t bytes[32];
      if (!key_from_hex(value, bytes)) return {std::nullopt, access_error(EPROTO)};
      device.peers.emplace_back();
      device.peers.back().public_key = key_base64(bytes);
    } else if (device.peers.empty()) {
      if (!apply_device_key(device, key, value)) return {std::nullopt, access_error(EPROTO)};
    } else {
      apply_peer_key(device.peers.back(), key, value);
    }
  }
  // Without an "errno=0" line the answer was cut short or is something else, so the partly filled
  // state is not returned.
  if (!ended) return {std::nullopt, access_error(EPROTO)};
  return {device, ""};
}

std::optional<DeviceRead> read_uapi(const std::string& socket_folder, const std::string& interface) {
  const std::string path = socket_folder + "/" + interface + ".sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its closing zero byte must both fit in sun_path, hence >= and the copy of size +
  // 1 below. A longer path cannot be connected to, so it counts as having no socket.
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return DeviceRead{std::nullopt, access_error(errno)};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // No socket, or one that nobody serves any more: not a userspace
    // interface. Any other refusal (no right to it) is the answer.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return std::nullopt;
    return DeviceRead{std::nullopt, access_error(errno)};
  }
  std::string answer;
  if (!write_all(fd.get(), "get=1\n\n")) return DeviceRead{std::nullopt, access_error(errno)};
  if (int error = read_answer(fd.get(), answer); error != 0) return DeviceRead{std::nullopt, access_error(error)};
  return parse_uapi_answer(interface, answer);
}

// A folder that cannot be opened gives an empty list, just like one without sockets. Nothing is
// connected to, so a listed name may belong to a socket that nobody serves.
std::vector<std::string> uapi_interfaces(const std::string& socket_folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(socket_folder.c_str());
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string file = entry->d_name;
    const std::string suffix = ".sock";
    // Using <= also drops a file called just ".sock", which would give an empty name; "wg0.sock"
    // has 8 characters, and taking off 5 leaves "wg0".
    if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    struct stat st {};
    // Links are not followed, so a symbolic link to a socket is not listed.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) continue;
    names.push_back(file.substr(0, file.size() - suffix.size()));
  }
  ::closedir(dir);
  return names;
}

}  // namespace kestrel::wireguard
