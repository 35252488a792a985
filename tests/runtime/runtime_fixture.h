#pragma once

// Fixtures of the runtime tests: a simulated host for the WireGuard tools
// and the route commands (a command runner with state, so that a whole run
// can be driven without scripting every command), the stand-in controller
// reached through the real HTTPS client, and a run built from a clientpack
// in a temporary data directory.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/clientpack.h"
#include "client/controller_api.h"
#include "config/env_config.h"
#include "files/state_file.h"
#include "net/dns_linux.h"
#include "net/dns_registry.h"
#include "net/resolv_conf_file.h"
#include "net/route_reads.h"
#include "files/text.h"
#include "os_utils/browser.h"
#include "os_utils/clock.h"
#include "os_utils/command.h"
#include "os_utils/stop_signal.h"
#include "runtime/health.h"
#include "runtime/run.h"
#include "support/fake_reads.h"
#include "support/fake_controller.h"
#include "support/log_capture.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "wireguard/device.h"

namespace kestrel::runtime::fixture {

inline const std::string kPrivateKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
inline const std::string kPeerKey = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
inline const std::string kPsk = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
inline const std::string kSecret = "token-1";
// Clientpack lines of a controller reached through its VIP.
inline const std::vector<std::string> kVip = {"#ControllerVIP = 127.0.0.1", "#Secret = " + kSecret};
inline const std::string kClientpackId = "100_64_0_2";
inline const std::string kConnectPath = "/api/wg-connection/100_64_0_2";
// A latest-handshake time (seconds since the epoch) and a later one.
inline constexpr long long kHandshake = 1700000000;

// What "wg show <interface>" prints for an interface with one peer; the
// "latest handshake" line only with an age ("" = no handshake yet).
inline std::string show_text(const std::string& interface, const std::string& age) {
  std::string out = "interface: " + interface + "\n  public key: " + kPeerKey +
                    "\n  private key: (hidden)\n  listening port: 51820\n\n";
  out += "peer: " + kPeerKey + "\n  endpoint: 192.0.2.1:51820\n  allowed ips: 100.64.0.0/24\n";
  if (!age.empty()) out += "  latest handshake: " + age + "\n";
  out += "  transfer: 1.20 KiB received, 3.40 KiB sent\n";
  return out;
}

// A host with one WireGuard interface. Every command is recorded. Scripted
// answers (next()) are used first, once each, for the first command that
// contains their needle; everything else is answered from the state:
//   "<wg> show <iface> latest-handshakes ..."  the latest time ("" when none)
//   "<wg> show <iface>"                        the interface with its peer and
//                                              handshake age, or "Unable to
//                                              access interface" when down
//   "wg-quick up ..." / "wg-quick down ..."    brings it up / down (failing
//                                              downs: "Error: ..." and it
//                                              stays up)
//   "ip -o link show up"                       lo, and the interface while up
//   the macOS default-gateway queries          the gateway / its device
//   anything else                              success, no output
// It is the device reader too (what Linux reads from the interface itself:
// the same interface and peer, its latest handshake `latest`), the route
// reader (one default route through `gateway` on `device`, both families).
// The interface is read `age` after its latest handshake, so that what is
// read and what the tools print agree.
class SimulatedHost : public os_utils::CommandRunner,
                      public wireguard::DeviceReader,
                      public net::RouteReader {
 public:
  explicit SimulatedHost(std::string interface = "wg0") : interface_(std::move(interface)) {
    previous_ = os_utils::set_command_runner(this);
    previous_reader_ = wireguard::set_device_reader(this);
    previous_routes_ = net::set_route_reader(this);
  }
  ~SimulatedHost() override {
    os_utils::set_command_runner(previous_);
    wireguard::set_device_reader(previous_reader_);
    net::set_route_reader(previous_routes_);
  }
  SimulatedHost(const SimulatedHost&) = delete;
  SimulatedHost& operator=(const SimulatedHost&) = delete;

  // State (change under lock() when a run is going on).
  bool up = false;
  std::string age;              // handshake age text while up; "" = none yet
  long long latest = 0;         // latest handshake time while up; 0 = none
  std::string age_after_up = "Now";
  long long latest_after_up = kHandshake;
  int failing_ups = 0;
  int failing_downs = 0;
  std::string gateway = "192.168.1.1";
  std::string device = "eth0";
  int failing_route_reads = 0;  // the next reads of the routing table fail
  // Routes of the main table besides the default route (via `gateway` on
  // `device`).
  struct ExtraRoute {
    std::string destination;
    int prefix;
    int protocol;
  };
  std::vector<ExtraRoute> extra_routes;
  // The peers of the interface while up, (public key, persistent
  // keepalive seconds; 0: off), the first with the handshake; empty: the
  // one peer kPeerKey with a keepalive of 25 s.
  std::vector<std::pair<std::string, int>> peers;
  // The next reads of the interface fail with these errors ("": that read
  // answers from the state).
  std::deque<std::string> read_errors;
  // Called after every command with its text, and after every read of the
  // interface with "(read of <interface>)" (the lock is not held).
  std::function<void(const std::string&)> on_command;

  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mu_); }

  void next(const std::string& needle, os_utils::ProcessResult answer) {
    std::lock_guard<std::mutex> l(mu_);
    script_.push_back({needle, std::move(answer)});
  }

  os_utils::ProcessResult run(const os_utils::Invocation& invocation) override {
    const std::string text = testing::command_text(invocation.command);
    os_utils::ProcessResult result;
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(text);
      result = answer(text);
    }
    if (on_command) on_command(text);
    return result;
  }

  wireguard::DeviceRead read(const std::string& interface) override {
    wireguard::DeviceRead result = read_locked(interface);
    if (on_command) on_command("(read of " + interface + ")");
    return result;
  }

  wireguard::DeviceRead read_locked(const std::string& interface) {
    std::lock_guard<std::mutex> l(mu_);
    ++reads_;
    if (!read_errors.empty()) {
      std::string error = read_errors.front();
      read_errors.pop_front();
      if (!error.empty()) return {std::nullopt, error};
    }
    if (!up || interface != interface_) return {std::nullopt, "Unable to access interface: No such device"};
    wireguard::DeviceState device_state;
    device_state.name = interface_;
    device_state.public_key = kPeerKey;
    device_state.private_key = true;
    device_state.listen_port = 51820;
    const std::vector<std::pair<std::string, int>> listed =
        peers.empty() ? std::vector<std::pair<std::string, int>>{{kPeerKey, 25}} : peers;
    for (const auto& [key, keepalive] : listed) {
      wireguard::PeerState peer;
      peer.public_key = key;
      peer.persistent_keepalive = keepalive;
      if (device_state.peers.empty()) {
        peer.endpoint = "192.0.2.1:51820";
        peer.allowed_ips = {"100.64.0.0/24"};
        peer.last_handshake = age.empty() ? 0 : handshake_time();
        peer.rx_bytes = 1229;
        peer.tx_bytes = 3482;
      }
      device_state.peers.push_back(peer);
    }
    device_state.read_at = handshake_time() + age_seconds();
    return {device_state, ""};
  }

  std::optional<std::vector<std::string>> interfaces() override {
    std::lock_guard<std::mutex> l(mu_);
    if (up) return std::vector<std::string>{interface_};
    return std::vector<std::string>{};
  }

  std::optional<std::vector<net::RouteEntry>> main_routes(int family) override {
    std::lock_guard<std::mutex> l(mu_);
    if (failing_route_reads > 0) {
      --failing_route_reads;
      return std::nullopt;
    }
    net::RouteEntry route;
    route.family = family;
    route.destination = family == AF_INET6 ? "::" : "0.0.0.0";
    route.gateway = gateway;
    route.dev = device;
    std::vector<net::RouteEntry> routes = {route};
    for (const auto& extra : extra_routes) {
      if ((extra.destination.find(':') != std::string::npos) != (family == AF_INET6)) continue;
      net::RouteEntry r = route;
      r.destination = extra.destination;
      r.prefix = extra.prefix;
      r.protocol = extra.protocol;
      routes.push_back(r);
    }
    return routes;
  }

  std::unique_ptr<net::DefaultRouteWatch> watch_default_routes() override {
    return std::make_unique<kestrel::testing::SleepingRouteWatch>();
  }

  size_t interface_reads() const {
    std::lock_guard<std::mutex> l(mu_);
    return reads_;
  }

  std::vector<std::string> commands() const {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // The recorded commands that contain the needle.
  std::vector<std::string> commands_with(const std::string& needle) const {
    std::vector<std::string> out;
    for (const auto& c : commands())
      if (text::contains(c, needle)) out.push_back(c);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> l(mu_);
    seen_.clear();
  }

  std::string show_output() const { return show_text(interface_, age); }

 private:
  struct Scripted {
    std::string needle;
    os_utils::ProcessResult answer;
  };

  // REQUIRES: mu_ held
  long long handshake_time() const { return latest ? latest : kHandshake; }
  // REQUIRES: mu_ held
  long long age_seconds() const {
    if (text::lower(age) == "now") return 0;
    return runtime::parse_time_duration(age).value_or(0);
  }

  // REQUIRES: mu_ held
  os_utils::ProcessResult answer(const std::string& text) {
    for (auto it = script_.begin(); it != script_.end(); ++it) {
      if (!text::contains(text, it->needle)) continue;
      os_utils::ProcessResult a = it->answer;
      script_.erase(it);
      return a;
    }
    if (text::starts_with(text, "wg show ")) {
      if (text::contains(text, "latest-handshakes")) {
        return {0, up && latest ? std::to_string(latest) : "", ""};
      }
      if (!up) return {1, "", "Unable to access interface: No such device"};
      return {0, show_output(), ""};
    }
    if (text == "ip -o link show up") {
      std::string links = "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN\n";
      if (up) links += "5: " + interface_ + ": <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 state UNKNOWN\n";
      return {0, links, ""};
    }
    if (text::contains(text, "wg-quick up")) {
      if (failing_ups > 0) {
        --failing_ups;
        return {1, "", "wg-quick: `" + interface_ + "' already exists"};
      }
      up = true;
      age = age_after_up;
      latest = latest_after_up;
      return {0, "", ""};
    }
    if (text::contains(text, "wg-quick down")) {
      if (failing_downs > 0) {
        --failing_downs;
        return {1, "", "Error: device busy"};
      }
      up = false;
      age.clear();
      latest = 0;
      return {0, "", ""};
    }
    if (text::contains(text, "route -n get")) {  // macOS
      if (text::contains(text, "/gateway/")) return {0, gateway, ""};
      if (text::contains(text, "/interface:/")) return {0, device, ""};
    }
    return {0, "", ""};
  }

  std::string interface_;
  mutable std::mutex mu_;
  std::deque<Scripted> script_;
  std::vector<std::string> seen_;
  size_t reads_ = 0;
  os_utils::CommandRunner* previous_;
  wireguard::DeviceReader* previous_reader_;
  net::RouteReader* previous_routes_;
};

// Opens nothing; records the addresses it was given.
class ScriptedOpener : public os_utils::BrowserOpener {
 public:
  ScriptedOpener() : scope_(this) {}
  bool open(const config::EnvConfig&, const std::string& address) override {
    std::lock_guard<std::mutex> l(mu_);
    addresses.push_back(address);
    return true;
  }
  std::vector<std::string> addresses;

 private:
  std::mutex mu_;
  os_utils::ScopedBrowserOpener scope_;
};

// The stand-in controller on 127.0.0.1 (a free port), reached through the
// real HTTPS client for as long as the object lives.
struct Controller {
  testing::TempDir certs;
  testing::FakeController server{certs.path(), testing::FakeControllerOptions::ephemeral()};
  client::CurlControllerApi api{server.port()};
  client::ScopedControllerApi scope{&api};

  Controller() {
    server.set_connect_response(
        Record{{"psk", kPsk}, {"controller_vip", ""}, {"refresh_token", "refresh-1"}, {"auth", "token"}});
  }
  size_t count(const std::string& method, const std::string& path) const {
    return server.requests(method, path).size();
  }
};

// Clientpack text: the [Interface] and [Peer] lines of a connection to
// `endpoint`, followed by the given controller properties ("#Key = Value").
inline std::string clientpack_text(const std::string& endpoint, const std::vector<std::string>& properties) {
  std::string text = "[Interface]\nPrivateKey = " + kPrivateKey + "\nAddress = 100.64.0.2/32\n";
  for (const auto& p : properties) text += p + "\n";
  text += "\n[Peer]\nPublicKey = " + kPeerKey + "\nAllowedIPs = 100.64.0.0/24\nEndpoint = " + endpoint + "\n";
  return text;
}

// A temporary data directory with a registered connection "office": its
// data file, its clientpack wg0.conf and a hosts file of its own.
struct Site {
  testing::TempDir dir;
  testing::LogCapture log;
  std::string clientpack;
  std::string data_file;
  std::string routes_file;
  std::string hosts_file;
  config::EnvConfig env;

  explicit Site(const std::string& platform = "linux")
      : env(config::Overrides{{"PLATFORM", platform},
                              {"DATA_DIR", dir.path()},
                              {"STATE_DIR", dir.file("state")},
                              {"WG_PATH", "wg"},
                              {"WG_QUICK_PATH", "wg-quick"},
                              {"LOGIN_RETRY_INTERVAL", 7},
                              {"CONN_MONITOR_INTERVAL", 11}}) {
    hosts_file = dir.write("hosts", "::1 localhost\n");
    env.set("HOSTS_FILE", hosts_file);
    data_file = dir.write("connection.office", "name:office\nstatus:disconnected\ninterface:wg0\ntype:wg-tarnwick");
    // The runtime empties (creates) it at start.
    routes_file = dir.write("routes.office", "");
  }

  // Writes the clientpack (wg0.conf) and returns its path.
  std::string write_clientpack(const std::string& endpoint, const std::vector<std::string>& properties) {
    clientpack = dir.write("wg0.conf", clientpack_text(endpoint, properties), 0600);
    return clientpack;
  }

  // The DNS registry, snapshot and resolver file of the host in the data
  // directory (a host without resolvectl), with an interfaces folder that
  // lists wg0.
  void use_dns_files() {
    resolv_conf = dir.write("resolv.conf", "nameserver 192.168.1.53\n");
    registry = dir.file("active_tunnels.json");
    const std::string net_dir = dir.file("net");
    std::filesystem::create_directories(net_dir);
    std::ofstream(net_dir + "/wg0") << "";
    env.set(net::LINUX_ACTIVE_TUNNELS_FILE_SETTING, registry);
    env.set(net::LINUX_SNAPSHOT_FILE_SETTING, dir.file("dns_snapshot.json"));
    env.set(net::RESOLV_CONF_FILE_SETTING, resolv_conf);
    env.set(net::SYS_CLASS_NET_SETTING, net_dir);
  }
  std::string resolv_conf;
  std::string registry;

  Record record() const { return files::parse_data_file(data_file); }
  std::string status() const { return text_or_empty(record(), "status"); }

  // A run over the clientpack as the supervisor prepares it (props built
  // and validated, ActiveInterface wg0, the data file and the logger set).
  std::unique_ptr<Run> make_run(const std::string& type = "wg-tarnwick",
                                const os_utils::StopSignal* thread_stop = nullptr) {
    auto run = std::make_unique<Run>(env, thread_stop);
    run->env.logger = log.logger;
    run->env.state_file = data_file;
    run->props = client::build_client_props(
        clientpack,
        Record{{"name", "office"}, {"state_file", data_file}, {"routes_file", routes_file}, {"type", type}});
    // Validation's own messages are not part of what the tests look at.
    client::validate_clientpack(run->props);
    run->props.set("do_route_polling", false);
    if (!env.is_macos()) run->props.set("ActiveInterface", "wg0");
    return run;
  }
};

// The data file's `status` each time it changes, observed after every
// command of the simulated host.
class StatusTrail {
 public:
  StatusTrail(SimulatedHost& host, const Site& site) {
    host.on_command = [this, &site](const std::string&) {
      std::string s = site.status();
      std::lock_guard<std::mutex> l(mu_);
      if (trail_.empty() || trail_.back() != s) trail_.push_back(s);
    };
  }
  std::vector<std::string> trail() const {
    std::lock_guard<std::mutex> l(mu_);
    return trail_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> trail_;
};

// A sleeper for whole runs. The supervision loop's pauses (the settings'
// LOGIN_RETRY_INTERVAL 7 and CONN_MONITOR_INTERVAL 11 of Site) are recorded
// and end at once; after each one `after_pause` is called with the number
// of pauses so far (it typically changes the host, or requests the stop).
// Other pauses longer than a second (the gateway monitor's, the route
// fetcher's) wait on the calling thread's stop signal as the real sleeper
// does; the short ones (retries) end at once.
class LoopSleeper : public os_utils::Sleeper {
 public:
  LoopSleeper() : previous_(os_utils::set_sleeper(this)) {}
  ~LoopSleeper() override { os_utils::set_sleeper(previous_); }

  std::function<void(int)> after_pause;

  void sleep(double seconds) override {
    if (seconds == 7 || seconds == 11) {
      int n;
      {
        std::lock_guard<std::mutex> l(mu_);
        pauses_.push_back(seconds);
        n = static_cast<int>(pauses_.size());
      }
      if (after_pause) after_pause(n);
      return;
    }
    if (seconds > 1) {
      if (const os_utils::StopSignal* stop = os_utils::current_stop()) stop->wait_for(seconds);
    }
  }
  std::vector<double> pauses() const {
    std::lock_guard<std::mutex> l(mu_);
    return pauses_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<double> pauses_;
  os_utils::Sleeper* previous_;
};

// Pauses as the real sleeper makes them (waiting on the calling thread's
// stop signal), recording the length of each one as it begins.
class WaitingSleeper : public os_utils::Sleeper {
 public:
  WaitingSleeper() : previous_(os_utils::set_sleeper(this)) {}
  ~WaitingSleeper() override { os_utils::set_sleeper(previous_); }

  void sleep(double seconds) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      begun_.push_back(seconds);
    }
    if (const os_utils::StopSignal* stop = os_utils::current_stop()) {
      stop->wait_for(seconds);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
  }
  bool began(double seconds) const {
    std::lock_guard<std::mutex> l(mu_);
    return std::find(begun_.begin(), begun_.end(), seconds) != begun_.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<double> begun_;
  os_utils::Sleeper* previous_;
};

// Standard output captured for the object's life.
class StdoutCapture {
 public:
  StdoutCapture() : previous_(std::cout.rdbuf(out_.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::streambuf* previous_;
};

inline bool exists(const std::string& path) { return std::ifstream(path).good(); }

inline size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace kestrel::runtime::fixture
