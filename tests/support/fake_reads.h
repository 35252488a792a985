#pragma once

// Stand-ins for what Linux reads in-process: the WireGuard interfaces
// (wireguard::DeviceReader) and the routing table (net::RouteReader).
// Each is installed for its life.

#include <sys/socket.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/route_reads.h"
#include "os_utils/command.h"
#include "os_utils/ip_network.h"
#include "os_utils/clock.h"
#include "wireguard/device.h"

namespace kestrel::testing {

// Interfaces by name; any other reads as "No such device". Scripted errors
// (fail_next) answer the next reads first.
class FakeDeviceReader : public wireguard::DeviceReader {
 public:
  FakeDeviceReader() : previous_(wireguard::set_device_reader(this)) {}
  ~FakeDeviceReader() override { wireguard::set_device_reader(previous_); }
  FakeDeviceReader(const FakeDeviceReader&) = delete;
  FakeDeviceReader& operator=(const FakeDeviceReader&) = delete;

  // An interface with one peer, `handshake_age` seconds after its latest
  // handshake (none when negative).
  static wireguard::DeviceState one_peer(const std::string& name, long long handshake_age) {
    wireguard::DeviceState device;
    device.name = name;
    device.public_key = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
    device.private_key = true;
    device.listen_port = 51820;
    wireguard::PeerState peer;
    peer.public_key = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
    peer.endpoint = "192.0.2.1:51820";
    peer.allowed_ips = {"100.64.0.0/24"};
    device.read_at = 1700000000;
    if (handshake_age >= 0) peer.last_handshake = device.read_at - handshake_age;
    device.peers.push_back(peer);
    return device;
  }

  void set(const wireguard::DeviceState& device) {
    std::lock_guard<std::mutex> lock(mu_);
    refused_.erase(device.name);
    devices_[device.name] = device;
  }
  void remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    refused_.erase(name);
    devices_.erase(name);
  }
  bool has(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return devices_.count(name) > 0;
  }
  void fail_next(const std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    errors_.push_back(error);
  }
  // Every read of the interface fails so (until set() or remove()).
  void refuse(const std::string& name, const std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    refused_[name] = error;
    devices_.erase(name);
  }
  // The interfaces listing cannot be had.
  void unlisted() {
    std::lock_guard<std::mutex> lock(mu_);
    unlisted_ = true;
  }

  wireguard::DeviceRead read(const std::string& interface) override {
    std::lock_guard<std::mutex> lock(mu_);
    reads.push_back(interface);
    if (!errors_.empty()) {
      std::string error = errors_.front();
      errors_.pop_front();
      return {std::nullopt, error};
    }
    if (auto refused = refused_.find(interface); refused != refused_.end()) return {std::nullopt, refused->second};
    auto it = devices_.find(interface);
    if (it == devices_.end()) return {std::nullopt, "Unable to access interface: No such device"};
    return {it->second, ""};
  }

  std::optional<std::vector<std::string>> interfaces() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++listings;
    if (unlisted_) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& [name, device] : devices_) names.push_back(name);
    return names;
  }

  std::vector<std::string> reads;  // the interfaces read, in order
  int listings = 0;

 private:
  std::mutex mu_;
  std::map<std::string, wireguard::DeviceState> devices_;
  std::deque<std::string> errors_;
  std::map<std::string, std::string> refused_;
  bool unlisted_ = false;
  wireguard::DeviceReader* previous_;
};

// A routing table of the test's own; by default one IPv4 and one IPv6
// default route.
// A watch of the default routes that waits through the sleeper seam and
// never reports a change.
struct SleepingRouteWatch : net::DefaultRouteWatch {
  bool wait(double seconds, const os_utils::StopSignal*) override {
    os_utils::sleep_seconds(seconds);
    return false;
  }
};

class FakeRouteReader : public net::RouteReader {
 public:
  FakeRouteReader() : previous_(net::set_route_reader(this)) {
    routes.push_back(route(AF_INET, "0.0.0.0", 0, "192.168.1.1", "eth0"));
    routes.push_back(route(AF_INET6, "::", 0, "fe80::1", "eth0"));
  }
  ~FakeRouteReader() override { net::set_route_reader(previous_); }
  FakeRouteReader(const FakeRouteReader&) = delete;
  FakeRouteReader& operator=(const FakeRouteReader&) = delete;

  static net::RouteEntry route(int family, const std::string& destination, int prefix, const std::string& gateway,
                               const std::string& dev, int protocol = 0) {
    net::RouteEntry r;
    r.family = family;
    r.destination = destination;
    r.prefix = prefix;
    r.gateway = gateway;
    r.dev = dev;
    r.protocol = protocol;
    return r;
  }

  std::optional<std::vector<net::RouteEntry>> main_routes(int family) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++reads;
    if (unreadable) return std::nullopt;
    std::vector<net::RouteEntry> out;
    for (const auto& r : routes) {
      if (r.family == family) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<net::DefaultRouteWatch> watch_default_routes() override {
    return std::make_unique<SleepingRouteWatch>();
  }

  // Removes the routes to the network (a route text, host bits ignored)
  // marked with `protocol`, or on `dev` when given.
  void remove(const std::string& network, std::optional<int> protocol, const std::string& dev = "") {
    std::lock_guard<std::mutex> lock(mu_);
    auto wanted = os_utils::try_parse_ip_network(network, false);
    std::erase_if(routes, [&](const net::RouteEntry& r) {
      auto own = os_utils::try_parse_ip_network(r.network(), false);
      if (!wanted || !own || own->masked() != wanted->masked()) return false;
      return protocol ? r.protocol == *protocol : r.dev == dev;
    });
  }

  // Change under lock() while another thread may read.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mu_); }
  std::vector<net::RouteEntry> routes;
  bool unreadable = false;
  int reads = 0;

 private:
  std::mutex mu_;
  net::RouteReader* previous_;
};

// Answers `<wg> show <interface>` (macOS and Windows run the tool) from the
// devices, as the tool would: the interface's text, or its error.
inline std::function<std::optional<os_utils::ProcessResult>(const std::string&)> answer_show_commands(
    FakeDeviceReader& devices) {
  return [&devices](const std::string& text) -> std::optional<os_utils::ProcessResult> {
    const size_t show = text.rfind(" show ");
    if (show == std::string::npos || text.find("wg") == std::string::npos) return std::nullopt;
    const std::string name = text.substr(show + 6);
    if (name.empty() || name.find(' ') != std::string::npos || name == "interfaces") return std::nullopt;
    wireguard::DeviceRead read = devices.read(name);
    if (!read.device) return os_utils::ProcessResult{1, "", read.error};
    return os_utils::ProcessResult{0, wireguard::show_text(*read.device), ""};
  };
}

// What the host's state becomes after a command that succeeded, for a
// RecordingRunner's on_run: wg-quick brings an interface (named by its configuration file or
// itself) up or down, `ip link delete dev <name>` removes it, and
// `ip [-6] route del <network> proto <n>` or `... dev <name>` removes
// routes.
inline std::function<void(const std::string&, const os_utils::ProcessResult&)> follow_host_commands(
    FakeDeviceReader& devices, FakeRouteReader& routes) {
  return [&devices, &routes](const std::string& text, const os_utils::ProcessResult& result) {
    if (result.exit_code != 0) return;
    std::vector<std::string> words;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      std::string word = text.substr(at, end - at);
      if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') word = word.substr(1, word.size() - 2);
      if (!word.empty()) words.push_back(word);
      at = end + 1;
    }
    auto find = [&](const std::string& w) {
      for (size_t i = 0; i < words.size(); ++i)
        if (words[i] == w) return i;
      return words.size();
    };
    auto interface_of = [](std::string target) {
      target = target.substr(target.rfind('/') + 1);
      return target.substr(0, target.find('.'));
    };
    if (text.find("wg-quick") != std::string::npos && !words.empty()) {
      const std::string name = interface_of(words.back());
      if (find("up") < words.size()) devices.set(FakeDeviceReader::one_peer(name, 5));
      if (find("down") < words.size()) devices.remove(name);
    } else if (text.rfind("ip link delete dev ", 0) == 0 && words.size() == 5) {
      devices.remove(words[4]);
    } else if (text.rfind("ip ", 0) == 0 && find("route") < words.size() && find("del") < words.size()) {
      const size_t del = find("del");
      if (del + 1 >= words.size()) return;
      const std::string network = words[del + 1];
      const size_t proto = find("proto"), dev = find("dev");
      if (proto + 1 < words.size()) routes.remove(network, std::stoi(words[proto + 1]));
      else if (dev + 1 < words.size()) routes.remove(network, std::nullopt, words[dev + 1]);
    }
  };
}

}  // namespace kestrel::testing
