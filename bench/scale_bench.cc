// Benchmarks of many connections and of a long sleep, on the network-
// namespace lab of the tests (root, /dev/net/tun, wireguard-go and wg-quick
// needed), each beside what the WireGuard tools alone take in the same run:
//
//   - many tunnels: N wg-native connections (each with a key of its own, a
//     DNS server and a network, all to one controller) started one after
//     another until every record says "connected", listed, and stopped with
//     `stop all`; the host (links, routes, rules, hosts, resolv.conf) is
//     byte for byte as before. Floor: `wg-quick up` of the same
//     configurations (without DNS) until each has a handshake, and
//     `wg-quick down` of each.
//   - a long sleep: a controller connection (ControllerVIP, token login) is
//     up; its runtime and the interface's wireguard-go are stopped with
//     SIGSTOP, the underlay is dropped (the router stops forwarding) for
//     longer than WireGuard's rekey time, then it comes back and both
//     resume. Measured from the resume: WireGuard's first fresh handshake
//     (the floor), traffic through the tunnel, and the runtime's first
//     verdict that the tunnel is healthy (its debug log) with the record
//     "connected"; whether the runtime reset the interface; the host after
//     the stop.
//
//   kestrel_scale_bench KESTREL [--tunnels N] [--sleep SECONDS] [--only many|sleep]

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files/state_file.h"
#include "files/text.h"
#include "support/netlab.h"

namespace {

using namespace kestrel;
using namespace kestrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "scale-api-token";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct HostState {
  std::string links, routes, rules, hosts, resolv_conf;
  bool operator==(const HostState&) const = default;
};

class ScaleLab {
 public:
  explicit ScaleLab(const std::string& kestrel_bin) {
    LabTopologyOptions options;
    options.start_controllers = true;
    t_ = build_lab_topology(lab_, options);
    t_.controllers[0].controller->call({{"cmd", "login"}, {"mode", "token"}, {"api_token", kToken}});
    place_ = lab_.add_private_tmp(t_.client_ns);
    fs::create_directories(lab_.tmp_path(place_, "scale/data"));
    fs::create_directories(lab_.tmp_path(place_, "scale/floor"));
    fs::create_directories(lab_.tmp_path(place_, "scale/bin"));
    fs::copy_file(kestrel_bin, lab_.tmp_path(place_, "scale/bin/kestrel"));
    // The program finds its HTTP library beside itself.
    fs::copy_file(fs::path(kestrel_bin).parent_path() / "libkestrel-http.so",
                  lab_.tmp_path(place_, "scale/bin/libkestrel-http.so"));
  }
  ~ScaleLab() { lab_.cleanup(); }

  RunResult kestrel(const std::vector<std::string>& args, std::chrono::milliseconds limit = 120s,
                    const NetLab::Env& extra = {}) {
    NetLab::Env env = {{"HOME", "/tmp/scale"},
                       {"KESTREL_DATA_DIR", "/tmp/scale/data"},
                       {"KESTREL_STATE_DIR", "/tmp/scale/state"},
                       {"KESTREL_WG_DIR", "local"},
                       {"KESTREL_ALLOW_CUSTOM_INTERFACE", "True"},
                       {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}};
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> argv = {"/tmp/scale/bin/kestrel", "--log-level", "ERROR"};
    argv.insert(argv.end(), args.begin(), args.end());
    return lab_.run(place_, argv, env, limit);
  }

  Record record(const std::string& name) {
    return files::parse_data_file(lab_.tmp_path(place_, "scale/data/connection." + name));
  }
  std::string status(const std::string& name) {
    Record r = record(name);
    return r.is_object() ? r.value("status", "") : "";
  }

  HostState host_state() {
    HostState s;
    for (const auto& link : lab_.links(t_.client_ns)) s.links += link + "\n";
    s.routes = lab_.ip_output(t_.client_ns, {"-4", "route", "show", "table", "all"}) +
               lab_.ip_output(t_.client_ns, {"-6", "route", "show", "table", "main"});
    s.rules = lab_.ip_output(t_.client_ns, {"rule", "show"});
    s.hosts = lab_.read_etc_file(t_.client_ns, "hosts");
    s.resolv_conf = lab_.read_etc_file(t_.client_ns, "resolv.conf");
    return s;
  }

  void write(const std::string& name, const std::string& content) {
    std::ofstream(lab_.tmp_path(place_, "scale/" + name)) << content;
  }

  NetLab& lab() { return lab_; }
  const LabTopology& topology() const { return t_; }
  const NetLab::PrivateTmp& place() const { return place_; }

 private:
  NetLab lab_;
  LabTopology t_;
  NetLab::PrivateTmp place_;
};

// --- Many tunnels ---------------------------------------------------------

struct Tunnel {
  std::string interface;
  WgKeys keys;
  std::string config;        // with DNS, for kestrel
  std::string floor_config;  // without, for wg-quick alone
};

std::vector<Tunnel> make_tunnels(ScaleLab& lab, int n) {
  const LabTopology& t = lab.topology();
  std::vector<Tunnel> tunnels;
  for (int i = 0; i < n; ++i) {
    Tunnel tunnel;
    tunnel.interface = lab.lab().unique_name("kt");
    tunnel.keys = make_wg_keys();
    const std::string address = "100.64.1." + std::to_string(i + 1);
    lab.lab().set_wireguard_peer(t.controllers[0].wg, {tunnel.keys.public_key, {address + "/32"}, "", "", 0});
    const std::string interface_part = "[Interface]\nPrivateKey = " + tunnel.keys.private_key + "\nAddress = " +
                                       address + "/32\n";
    const std::string peer_part = "\n[Peer]\nPublicKey = " + t.controller_keys.public_key + "\nAllowedIPs = 10.201." +
                                  std::to_string(i) + ".0/24\nEndpoint = " + t.endpoint(0) +
                                  "\nPersistentKeepalive = 1\n";
    tunnel.config = interface_part + "DNS = 10.201." + std::to_string(i) + ".53\n" + peer_part;
    tunnel.floor_config = interface_part + peer_part;
    lab.write(tunnel.interface + ".conf", tunnel.config);
    lab.write("floor/" + tunnel.interface + ".conf", tunnel.floor_config);
    tunnels.push_back(tunnel);
  }
  return tunnels;
}

// Milliseconds of the floor: up (with a handshake each) and down.
std::pair<double, double> many_floor(ScaleLab& lab, const std::vector<Tunnel>& tunnels) {
  std::string up, wait, down;
  for (const auto& tunnel : tunnels) {
    const std::string conf = "/tmp/scale/floor/" + tunnel.interface + ".conf";
    up += "wg-quick up " + conf + " >/dev/null 2>&1 || exit 3; ";
    wait += "while [ \"$(wg show " + tunnel.interface + " latest-handshakes | cut -f2)\" = 0 ]; do sleep 0.002; done; ";
    down += "wg-quick down " + conf + " >/dev/null 2>&1 || exit 4; ";
  }
  const std::string script = "t0=$(date +%s%N); " + up + wait + "t1=$(date +%s%N); " + down +
                             "t2=$(date +%s%N); echo $(( (t1 - t0) / 1000 )) $(( (t2 - t1) / 1000 ))";
  const NetLab::Env env = {{"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}};
  RunResult r = lab.lab().run(lab.place(), {"sh", "-c", script}, env, 300s);
  if (r.status != 0) throw std::runtime_error("floor failed (" + std::to_string(r.status) + "): " + r.err);
  std::istringstream times(r.out);
  double up_us = 0, down_us = 0;
  times >> up_us >> down_us;
  return {up_us / 1000, down_us / 1000};
}

void many_tunnels(ScaleLab& lab, int n) {
  std::vector<Tunnel> tunnels = make_tunnels(lab, n);
  const HostState before = lab.host_state();
  auto [floor_up, floor_down] = many_floor(lab, tunnels);
  if (!(lab.host_state() == before)) throw std::runtime_error("the floor left the host changed");

  const auto t0 = Clock::now();
  for (size_t i = 0; i < tunnels.size(); ++i) {
    RunResult r = lab.kestrel({"start", "-cp", "/tmp/scale/" + tunnels[i].interface + ".conf", "-n",
                               "t" + std::to_string(i), "--type", "wg-native", "-p", "verify_up=false"});
    if (r.status != 0) throw std::runtime_error("start failed: " + r.out + r.err);
  }
  const double started = ms_since(t0);
  auto all_connected = [&] {
    for (size_t i = 0; i < tunnels.size(); ++i) {
      if (lab.status("t" + std::to_string(i)) != "connected") return false;
    }
    return true;
  };
  if (!wait_until(all_connected, 300s, 10ms)) throw std::runtime_error("not every tunnel connected");
  const double up = ms_since(t0);

  const auto t1 = Clock::now();
  RunResult listed = lab.kestrel({"list"});
  const double list_ms = ms_since(t1);
  size_t connected = 0;
  for (const auto& r : Record::parse(listed.out)) connected += r.value("status", "") == "connected";

  const auto t2 = Clock::now();
  RunResult stopped = lab.kestrel({"stop", "all"}, 300s);
  const double stop_ms = ms_since(t2);
  if (stopped.status != 0) throw std::runtime_error("stop all failed: " + stopped.out + stopped.err);
  const HostState after = lab.host_state();

  std::printf("%d wg-native tunnels (each with a DNS server and a network):\n", n);
  std::printf("  %-50s %8.0f ms (the %d start commands: %.0f ms)\n", "start, until every record says connected", up, n,
              started);
  std::printf("  %-50s %8.0f ms, ratio %.2f\n", "floor: wg-quick up of each + a handshake each", floor_up,
              up / floor_up);
  std::printf("  %-50s %8.0f ms, %zu of %d listed connected\n", "list with all up", list_ms, connected, n);
  std::printf("  %-50s %8.0f ms\n", "stop all", stop_ms);
  std::printf("  %-50s %8.0f ms, ratio %.2f\n", "floor: wg-quick down of each", floor_down, stop_ms / floor_down);
  std::printf("  %-50s %s\n", "host after stop all (links, routes, rules, hosts, resolv.conf)",
              after == before ? "byte-identical" : "CHANGED");
  if (!(after == before)) {
    std::printf("--- routes before\n%s--- after\n%s--- resolv.conf before\n%s--- after\n%s", before.routes.c_str(),
                after.routes.c_str(), before.resolv_conf.c_str(), after.resolv_conf.c_str());
  }
}

// --- A long sleep -----------------------------------------------------------

std::vector<pid_t> processes_named(ScaleLab& lab, const std::string& comm, const std::string& argument) {
  std::vector<pid_t> out;
  for (pid_t pid : lab.lab().processes_in_namespace(lab.topology().client_ns)) {
    std::ifstream c("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(c, name);
    std::ifstream a("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    if (name == comm && args.find(argument) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// The runtime's log from byte `from` on.
std::string log_after(const std::string& log, std::uintmax_t from) {
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(from));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A connection "sleeper", up and settled as a machine is when its lid
// closes: the runtime has found the tunnel up after its reset and is in
// its pause.
struct Sleeper {
  std::string interface;
  pid_t runtime = 0;
  pid_t wireguard = 0;
  std::string log;
};

Sleeper settled_sleeper(ScaleLab& lab) {
  const LabTopology& t = lab.topology();
  Sleeper s;
  s.interface = lab.lab().unique_name("ks");
  lab.write(s.interface + ".conf",
            t.client_config(0, {"#ControllerVIP = " + t.controller_overlay_ip, std::string("#Secret = ") + kToken,
                                "#APItimeout = 3s", "DNS = 100.64.0.53"}));
  // At debug level the runtime logs each cycle's verdict.
  RunResult r = lab.kestrel({"start", "-cp", "/tmp/scale/" + s.interface + ".conf", "-n", "sleeper", "-p",
                             "verify_up=false"},
                            120s, {{"KESTREL_LOG_LEVEL", "DEBUG"}});
  if (r.status != 0) throw std::runtime_error("start failed: " + r.out + r.err);
  s.log = lab.lab().tmp_path(lab.place(), "scale/data/logs/connection.sleeper.log");
  if (!wait_until([&] { return lab.status("sleeper") == "connected"; }, 60s, 10ms)) {
    const std::string log = log_after(s.log, 0);
    throw std::runtime_error("the sleeper never connected; its record: " + lab.record("sleeper").dump() +
                             "\nthe end of its log:\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0));
  }
  s.runtime = static_cast<pid_t>(std::stol(lab.record("sleeper").value("pid", "0")));
  const std::vector<pid_t> wireguard = processes_named(lab, "wireguard-go", s.interface);
  if (s.runtime <= 0 || wireguard.size() != 1) throw std::runtime_error("runtime or wireguard-go not found");
  s.wireguard = wireguard[0];
  if (!wait_until([&] { return log_after(s.log, 0).find("Connection up on") != std::string::npos; }, 60s, 50ms))
    throw std::runtime_error("the sleeper never settled");
  std::this_thread::sleep_for(2s);
  return s;
}

// From the resume (t0): WireGuard's first fresh handshake, traffic through
// the tunnel, and the runtime finding it healthy (-1 for what did not come
// within two minutes).
struct Resume {
  double handshake_ms = -1, ping_ms = -1, connected_ms = -1;
};

Resume time_resume(ScaleLab& lab, const Sleeper& s, std::uintmax_t log_at_resume, long resumed_at,
                   Clock::time_point t0) {
  const LabTopology& t = lab.topology();
  Resume r;
  const auto deadline = t0 + 120s;
  while (Clock::now() < deadline && (r.handshake_ms < 0 || r.ping_ms < 0 || r.connected_ms < 0)) {
    if (r.handshake_ms < 0 && lab.lab().latest_handshake(s.interface, t.controller_keys.public_key) >= resumed_at)
      r.handshake_ms = ms_since(t0);
    if (r.ping_ms < 0 &&
        lab.lab().run(t.client_ns, {"ping", "-c", "1", "-W", "1", t.controller_overlay_ip}).status == 0)
      r.ping_ms = ms_since(t0);
    // "connected" and alive, and the runtime has found the tunnel healthy
    // since the resume.
    if (r.connected_ms < 0 && lab.status("sleeper") == "connected" && ::kill(s.runtime, 0) == 0) {
      const std::string since = log_after(s.log, log_at_resume);
      if (since.find("Connection handshake in range") != std::string::npos ||
          since.find("Controller is up via") != std::string::npos)
        r.connected_ms = ms_since(t0);
    }
    std::this_thread::sleep_for(10ms);
  }
  return r;
}

void long_sleep(ScaleLab& lab, int seconds) {
  const LabTopology& t = lab.topology();
  const HostState before = lab.host_state();
  const Sleeper s = settled_sleeper(lab);
  const auto log_size = [&] { return fs::exists(s.log) ? fs::file_size(s.log) : 0; };

  // Asleep: both stopped, the underlay gone.
  ::kill(s.runtime, SIGSTOP);
  ::kill(s.wireguard, SIGSTOP);
  lab.lab().set_forwarding(t.router_ns[0], false);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  lab.lab().set_forwarding(t.router_ns[0], true);
  const auto log_at_resume = log_size();
  const long resumed_at = static_cast<long>(std::time(nullptr));
  const auto t0 = Clock::now();
  ::kill(s.wireguard, SIGCONT);
  ::kill(s.runtime, SIGCONT);
  const Resume r = time_resume(lab, s, log_at_resume, resumed_at, t0);

  // Settled: still connected one monitor interval later, without a reset?
  std::this_thread::sleep_for(35s);
  const bool reset = log_after(s.log, log_at_resume).find("Reset wireguard connection") != std::string::npos;
  const std::string settled = lab.status("sleeper");
  RunResult stopped = lab.kestrel({"stop", "-n", "sleeper"});
  const HostState after = lab.host_state();

  std::printf("a sleep of %d s (runtime and wireguard-go stopped, underlay dropped), from the resume:\n", seconds);
  std::printf("  %-50s %8.0f ms\n", "floor: WireGuard's first fresh handshake", r.handshake_ms);
  std::printf("  %-50s %8.0f ms\n", "traffic through the tunnel (ping)", r.ping_ms);
  std::printf("  %-50s %8.0f ms\n", "runtime found it healthy, record connected", r.connected_ms);
  std::printf("  %-50s %s; %s\n", "35 s later", settled.c_str(), reset ? "the runtime reset the interface"
                                                                        : "no reset");
  std::printf("  %-50s %s\n", "host after stop", stopped.status == 0 && after == before ? "byte-identical"
                                                                                        : "CHANGED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: kestrel_scale_bench KESTREL [--tunnels N] [--sleep SECONDS] [--only many|sleep]\n";
    return 2;
  }
  const std::string kestrel_bin = fs::absolute(argv[1]).string();
  int tunnels = 25, sleep_seconds = 150;
  std::string only;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--tunnels") tunnels = std::stoi(argv[i + 1]);
    if (opt == "--sleep") sleep_seconds = std::stoi(argv[i + 1]);
    if (opt == "--only") only = argv[i + 1];
  }
  if (auto why = netlab_unavailable_reason({"wg-quick", "nsenter", "ping"}); !why.empty()) {
    std::cout << "scale benchmarks skipped: " << why << "\n";
    return 0;
  }
  try {
    if (only.empty() || only == "many") {
      ScaleLab lab(kestrel_bin);
      many_tunnels(lab, tunnels);
    }
    if (only.empty() || only == "sleep") {
      ScaleLab lab(kestrel_bin);
      long_sleep(lab, sleep_seconds);
    }
  } catch (const std::exception& e) {
    std::cerr << "scale benchmark failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
