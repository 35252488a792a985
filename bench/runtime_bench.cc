// Benchmarks of a running connection runtime, on the network-namespace lab
// of the tests (root, /dev/net/tun, wireguard-go and wg-quick needed):
//
//   - start-to-connected: from `kestrel start` until the data file says
//     "connected", beside its floor measured in the same lab: `wg-quick up`
//     of the same configuration, the wait for one handshake and one
//     controller call (curl), timed inside the client namespace; the CPU
//     time of each as well, child processes included (the start command's
//     and the runtime's own and waited-for children's, until "connected";
//     the floor script's). Once as the lab is, once with the uplink dropping
//     the VIP's network silently (a blackhole route on the router): only
//     the tunnel reaches the VIP then;
//   - failover: a connection with two controller endpoints is up through the
//     first; its stand-in controller is stopped (the WireGuard side stays),
//     or made silent (it holds every request); the time until the data file
//     says "connecting" (the handshake has aged past the timeout and the
//     controller did not answer) and until "connected" through the second,
//     beside the bound HandshakeTimeout + CONN_MONITOR_INTERVAL + 2 s;
//   - stop: the `kestrel stop` command, beside one goodbye call and
//     `wg-quick down` of the floor;
//   - memory: peak (VmHWM) and idle resident size (median VmRSS) of the
//     runtime process over a window of an up connection;
//   - CPU time of the runtime and of the processes it started and waited
//     for over that window, beside the floor kestrel_idle_floor measured in
//     the same window (the route and WireGuard reads an idle runtime needs,
//     in-process);
//   - `kestrel list` with the connection up, beside `kestrel list` of the
//     same record with none up (hyperfine in the client namespace).
//
//   kestrel_runtime_bench KESTREL [--seconds N] [--rounds N]

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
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

constexpr const char* kToken = "bench-api-token";
// The failover connection's settings (the handshake timeout is the least a
// clientpack may set).
constexpr int kFailoverHandshakeTimeout = 10;
constexpr int kFailoverApiTimeout = 2;
constexpr int kFailoverMonitorInterval = 2;
constexpr int kFailoverRetryInterval = 1;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A "Name:   value kB" line of /proc/<pid>/<file>, in KiB (-1 when gone).
long status_kib(long pid, const std::string& name, const std::string& file = "status") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      std::istringstream fields(line.substr(name.size() + 1));
      long kib = -1;
      fields >> kib;
      return kib;
    }
  }
  return -1;
}

// User plus system CPU time of the process, in seconds; with `children`,
// that of the children it waited for as well.
double cpu_seconds(long pid, bool children = false) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  // Fields after the command: state(3) ... utime(14) stime(15).
  if (f.size() < 15) return -1;
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  if (children) ticks += std::stod(f[13]) + std::stod(f[14]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time of the children this program has waited for, in seconds.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A program built beside kestrel (its folder, then `name`).
std::string beside(const std::string& kestrel_bin, const std::string& name) {
  return (fs::path(kestrel_bin).parent_path() / name).string();
}

class Bench {
 public:
  Bench(std::string kestrel_bin) : kestrel_bin_(std::move(kestrel_bin)) {
    LabTopologyOptions options;
    options.start_controllers = true;
    options.controllers = 2;
    t_ = build_lab_topology(lab_, options);
    for (auto& site : t_.controllers) login_by_token(*site.controller);
    place_ = lab_.add_private_tmp(t_.client_ns);
    fs::create_directories(lab_.tmp_path(place_, "bench/data"));
    fs::create_directories(lab_.tmp_path(place_, "bench/floor"));
    // Run from inside the place, whose /tmp hides the host's: a copy.
    fs::create_directories(lab_.tmp_path(place_, "bench/bin"));
    fs::copy_file(kestrel_bin_, lab_.tmp_path(place_, "bench/bin/kestrel"));
    fs::copy_file(fs::path(kestrel_bin_).parent_path() / "libkestrel-http.so",
                  lab_.tmp_path(place_, "bench/bin/libkestrel-http.so"));
    fs::copy_file(beside(kestrel_bin_, "bench/kestrel_idle_floor"), lab_.tmp_path(place_, "bench/bin/idle_floor"));
    interface_ = lab_.unique_name("kb");
    const std::string pack = t_.client_config(
        0, {"#ControllerVIP = " + t_.controller_overlay_ip, std::string("#Secret = ") + kToken, "#APItimeout = 3s"});
    std::ofstream(lab_.tmp_path(place_, "bench/" + interface_ + ".conf")) << pack;
    // The floor brings up a plain copy (wg-quick reads the same lines).
    std::ofstream(lab_.tmp_path(place_, "bench/floor/" + interface_ + ".conf")) << pack;
    // The failover connection: both endpoints, the shortest handshake
    // timeout.
    failover_interface_ = lab_.unique_name("kf");
    std::ofstream(lab_.tmp_path(place_, "bench/" + failover_interface_ + ".conf"))
        << t_.client_config(0, {"#ControllerVIP = " + t_.controller_overlay_ip, std::string("#Secret = ") + kToken,
                                "#APItimeout = " + std::to_string(kFailoverApiTimeout) + "s",
                                "#HandshakeTimeout = " + std::to_string(kFailoverHandshakeTimeout) + "s"},
                            {"#SecondaryEndpoints = " + t_.controllers[1].endpoint_ip});
  }

  ~Bench() {
    kestrel({"stop", "-n", "bench"}, {});
    kestrel({"stop", "-n", "failover"}, {});
    lab_.cleanup();
  }

  static void login_by_token(LabController& controller) {
    controller.call({{"cmd", "login"}, {"mode", "token"}, {"api_token", kToken}});
  }

  RunResult kestrel(const std::vector<std::string>& args, const NetLab::Env& extra) {
    NetLab::Env env = {{"HOME", "/tmp/bench"},
                       {"KESTREL_DATA_DIR", "/tmp/bench/data"},
                       {"KESTREL_STATE_DIR", "/tmp/bench/state"},
                       {"KESTREL_WG_DIR", "local"},
                       {"KESTREL_ALLOW_CUSTOM_INTERFACE", "True"},
                       {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}};
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> argv = {"/tmp/bench/bin/kestrel"};
    argv.insert(argv.end(), args.begin(), args.end());
    return lab_.run(place_, argv, env, 60s);
  }

  Record record(const std::string& name = "bench") {
    return files::parse_data_file(lab_.tmp_path(place_, "bench/data/connection." + name));
  }

  bool wait_for_status(const std::string& name, const std::string& status, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          Record r = record(name);
          return r.is_object() && r.value("status", "") == status;
        },
        limit, 5ms);
  }

  struct Start {
    double ms = -1;      // from `kestrel start` to "connected"; -1 when it never connected within 60 s
    double cpu_ms = -1;  // CPU time until then, child processes included
  };
  // One start of the "bench" connection (stopped by the caller).
  Start start_to_connected(const NetLab::Env& extra) {
    Start s;
    const double children0 = children_cpu_seconds();
    auto t0 = Clock::now();
    RunResult started = kestrel({"start", "-cp", "/tmp/bench/" + interface_ + ".conf", "-n", "bench", "-p",
                                 "verify_up=false"},
                                extra);
    const double start_command = children_cpu_seconds() - children0;
    if (started.status != 0) throw std::runtime_error("start failed: " + started.out + started.err);
    bool up = wait_for_status("bench", "connected", 60s);
    if (!up) return s;
    s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const long pid = std::stol(record().value("pid", "0"));
    s.cpu_ms = (start_command + cpu_seconds(pid, true)) * 1000;
    return s;
  }

  // The uplink (router 1) drops the VIP's network silently, or not.
  void drop_vip_network(bool drop) {
    lab_.ip(t_.router_ns[0], {"route", drop ? "add" : "del", "blackhole", t_.overlay_network});
  }

  // Milliseconds of the `kestrel stop` command.
  double stop(const std::string& name = "bench") {
    auto t0 = Clock::now();
    RunResult r = kestrel({"stop", "-n", name}, {});
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (r.status != 0) throw std::runtime_error("stop failed: " + r.out + r.err);
    if (record(name).value("status", "") != "disconnected") throw std::runtime_error("stop left " + record(name).dump());
    return ms;
  }

  struct Failover {
    double handshake_age_s = 0;  // when the controller stopped
    double to_reset_ms = -1;      // until the runtime found it failed and began its reset
    double to_connected_ms = -1;  // until it was connected through controller 2
  };
  // The connection log of `name` from byte `from` on.
  std::string log_from(const std::string& name, std::uintmax_t from) {
    std::ifstream in(lab_.tmp_path(place_, "bench/data/logs/connection." + name + ".log"));
    in.seekg(static_cast<std::streamoff>(from));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::uintmax_t log_size(const std::string& name) {
    std::error_code ec;
    auto size = fs::file_size(lab_.tmp_path(place_, "bench/data/logs/connection." + name + ".log"), ec);
    return ec ? 0 : size;
  }
  // One failover: up through controller 1, its stand-in controller stopped
  // (or, `silent`, holding every request), up again through controller 2.
  // The moments come from the connection's log (info lines, written as
  // they happen): the reset's first line, and the controller's acceptance.
  // Controller 1 is started again (answers again) afterwards.
  Failover failover(bool silent) {
    const NetLab::Env intervals = {{"KESTREL_CONN_MONITOR_INTERVAL", std::to_string(kFailoverMonitorInterval)},
                                   {"KESTREL_LOGIN_RETRY_INTERVAL", std::to_string(kFailoverRetryInterval)}};
    RunResult started = kestrel({"start", "-cp", "/tmp/bench/" + failover_interface_ + ".conf", "-n", "failover"},
                                intervals);
    if (started.status != 0) throw std::runtime_error("start failed: " + started.out + started.err);
    if (!wait_for_status("failover", "connected", 60s)) throw std::runtime_error("failover connection never up");
    if (endpoint_host(failover_interface_) != t_.controllers[0].endpoint_ip)
      throw std::runtime_error("not up through controller 1");

    Failover f;
    const long handshake = lab_.latest_handshake(failover_interface_, t_.controller_keys.public_key);
    const std::uintmax_t mark = log_size("failover");
    const auto t0 = Clock::now();
    f.handshake_age_s = handshake > 0 ? static_cast<double>(std::time(nullptr) - handshake) : -1;
    LabSite& first = t_.controllers[0];
    if (silent) {
      first.controller->call({{"cmd", "stop_answering"}, {"mode", "hang"}});
    } else {
      first.controller->stop();
    }
    const auto deadline = t0 + 120s;
    while (Clock::now() < deadline && f.to_connected_ms < 0) {
      const std::string log = log_from("failover", mark);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (f.to_reset_ms < 0 && (log.find("No connectivity to controller, reset") != std::string::npos ||
                                log.find("Could not validate controller connection") != std::string::npos))
        f.to_reset_ms = ms;
      if (f.to_reset_ms >= 0 && log.find("Connection is up on") != std::string::npos) f.to_connected_ms = ms;
      std::this_thread::sleep_for(5ms);
    }
    const std::string now_at = endpoint_host(failover_interface_);
    stop("failover");
    if (silent) {
      first.controller->call({{"cmd", "resume"}});
    } else {
      first.controller = &lab_.start_controller(first.ns, t_.controller_overlay_ip, 8000);
      login_by_token(*first.controller);
    }
    if (f.to_reset_ms < 0 || f.to_connected_ms < 0) throw std::runtime_error("no failover");
    if (now_at != t_.controllers[1].endpoint_ip) throw std::runtime_error("up again through " + now_at);
    return f;
  }

  // Median milliseconds of `kestrel list` (hyperfine in the client
  // namespace, 20 runs).
  double list_ms() {
    RunResult r = kestrel_tool({"hyperfine", "-N", "--warmup", "3", "--runs", "20", "--export-json",
                                "/tmp/bench/list.json", "/tmp/bench/bin/kestrel list"});
    if (r.status != 0) throw std::runtime_error("hyperfine failed: " + r.err);
    std::ifstream in(lab_.tmp_path(place_, "bench/list.json"));
    Record results = Record::parse(in);
    return results["results"][0]["median"].get<double>() * 1000;
  }

  // A program run in the place with kestrel's settings.
  RunResult kestrel_tool(const std::vector<std::string>& argv) {
    NetLab::Env env = {{"HOME", "/tmp/bench"},
                       {"KESTREL_DATA_DIR", "/tmp/bench/data"},
                       {"KESTREL_WG_DIR", "local"},
                       {"KESTREL_ALLOW_CUSTOM_INTERFACE", "True"}};
    return lab_.run(place_, argv, env, 120s);
  }

  // The endpoint host of the interface's peer ("" when none).
  std::string endpoint_host(const std::string& interface) {
    RunResult r = lab_.run("", {"wg", "show", interface, "endpoints"});
    auto fields = text::split(text::trim(r.out), "\t");
    if (fields.size() != 2) return "";
    return fields[1].substr(0, fields[1].rfind(':'));
  }

  struct Floor {
    double up_ms = 0;      // wg-quick up, one handshake, one controller call
    double up_cpu_ms = 0;  // its CPU time, child processes included
    double down_ms = 0;    // wg-quick down
  };
  // Milliseconds, timed in the client namespace by the shell.
  Floor floor() {
    const std::string conf = "/tmp/bench/floor/" + interface_ + ".conf";
    const std::string up =
        "t0=$(date +%s%N); wg-quick up " + conf +
        " >/dev/null 2>&1 || exit 3; "
        "while [ \"$(wg show " + interface_ + " latest-handshakes | cut -f2)\" = 0 ]; do sleep 0.002; done; "
        "curl -sk -m 5 -o /dev/null -H 'api-token: " + kToken + "' https://" + t_.controller_overlay_ip +
        ":8000/api/wg-connection/100_64_0_2 || exit 4; t1=$(date +%s%N); echo $(( (t1 - t0) / 1000 ))";
    // The stop's floor: one goodbye call (as the runtime's stop sequence
    // makes it) and wg-quick down.
    const std::string down =
        std::string("t1=$(date +%s%N); curl -sk -m 5 -o /dev/null -X PUT -H 'Content-Length: 0' -H 'api-token: ") +
        kToken +
        "' https://" + t_.controller_overlay_ip + ":8000/api/wg-connection/100_64_0_2; wg-quick down " + conf +
        " >/dev/null 2>&1 || exit 5; t2=$(date +%s%N); echo $(( (t2 - t1) / 1000 ))";
    const NetLab::Env env = {{"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}};
    Floor f;
    const double cpu0 = children_cpu_seconds();
    RunResult r = lab_.run(place_, {"sh", "-c", up}, env, 60s);
    f.up_cpu_ms = (children_cpu_seconds() - cpu0) * 1000;
    if (r.status != 0) throw std::runtime_error("floor failed (" + std::to_string(r.status) + "): " + r.err);
    RunResult d = lab_.run(place_, {"sh", "-c", down}, env, 60s);
    if (d.status != 0) throw std::runtime_error("floor failed (" + std::to_string(d.status) + "): " + d.err);
    std::istringstream up_time(r.out), down_time(d.out);
    up_time >> f.up_ms;
    down_time >> f.down_ms;
    if (!up_time || !down_time) throw std::runtime_error("floor printed " + r.out + d.out);
    f.up_ms /= 1000.0;
    f.down_ms /= 1000.0;
    return f;
  }

  struct Usage {
    long peak_kib = -1;
    double idle_kib = -1;
    long anon_kib = -1;  // at the end: private memory
    long file_kib = -1;  // at the end: mapped program and library pages
    long pss_kib = -1;   // at the end: shared pages counted in part
    double cpu_ms = -1;        // own and children's
    double floor_cpu_ms = -1;  // kestrel_idle_floor over the same window
    double window_s = 0;
  };
  // The runtime's largest resident mappings, "<KiB> <file or [kind]>",
  // summed per file.
  std::vector<std::pair<long, std::string>> largest_mappings(size_t n) {
    long pid = std::stol(record().value("pid", "0"));
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> by_name;
    std::string current;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
        std::istringstream f(line);
        std::string range, perms, offset, dev, inode, path;
        f >> range >> perms >> offset >> dev >> inode;
        std::getline(f, path);
        path = text::trim(path);
        current = path.empty() ? "[anonymous]" : path;
      } else if (line.rfind("Rss:", 0) == 0) {
        std::istringstream f(line.substr(4));
        long kib = 0;
        f >> kib;
        by_name[current] += kib;
      }
    }
    std::vector<std::pair<long, std::string>> out;
    for (const auto& [name, kib] : by_name) out.emplace_back(kib, name);
    std::sort(out.rbegin(), out.rend());
    if (out.size() > n) out.resize(n);
    return out;
  }

  // Samples the connected runtime over the window.
  Usage usage(int seconds) {
    Record r = record();
    long pid = std::stol(r.value("pid", "0"));
    if (pid <= 0) throw std::runtime_error("no runtime pid: " + r.dump());
    std::vector<double> rss;
    double cpu0 = cpu_seconds(pid, true);
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::seconds(seconds);
    // The floor's reads in the same namespace over the same window.
    RunResult floor;
    std::thread floor_thread([&] {
      floor = lab_.run(place_, {"/tmp/bench/bin/idle_floor", interface_, std::to_string(seconds)}, {},
                       std::chrono::seconds(seconds + 60));
    });
    while (Clock::now() < end) {
      long kib = status_kib(pid, "VmRSS");
      if (kib < 0) break;
      rss.push_back(static_cast<double>(kib));
      std::this_thread::sleep_for(500ms);
    }
    Usage u;
    u.cpu_ms = (cpu_seconds(pid, true) - cpu0) * 1000;
    floor_thread.join();
    if (status_kib(pid, "VmRSS") < 0) throw std::runtime_error("the runtime ended during the window");
    if (floor.status != 0) throw std::runtime_error("idle floor failed: " + floor.out + floor.err);
    u.floor_cpu_ms = std::stod(floor.out);
    u.window_s = std::chrono::duration<double>(Clock::now() - t0).count();
    u.peak_kib = status_kib(pid, "VmHWM");
    u.anon_kib = status_kib(pid, "RssAnon");
    u.file_kib = status_kib(pid, "RssFile");
    u.pss_kib = status_kib(pid, "Pss", "smaps_rollup");
    u.idle_kib = median(rss);
    if (record().value("status", "") != "connected") throw std::runtime_error("the connection dropped");
    return u;
  }

 private:
  std::string kestrel_bin_;
  NetLab lab_;
  LabTopology t_;
  NetLab::PrivateTmp place_;
  std::string interface_;
  std::string failover_interface_;
};

void line(const std::string& what, const std::string& value) {
  std::printf("%-52s %s\n", what.c_str(), value.c_str());
}

std::string ms_text(const std::vector<double>& v) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "median %8.0f ms  (%zu runs, min %.0f, max %.0f)", median(v), v.size(),
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  return buf;
}

std::string ratio_text(const std::vector<double>& ours, const std::vector<double>& floor) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "ratio %.2f (medians)", median(ours) / median(floor));
  return buf;
}

// Start to "connected" beside its floor, as the lab is and with the uplink
// dropping the VIP's network; the stop beside its floor.
void start_benchmarks(Bench& bench, int rounds) {
  std::vector<double> floors, floor_cpu, floor_downs, defaults, default_cpu, short_retry, dropped, dropped_cpu, stops;
  for (int i = 0; i < rounds; ++i) {
    Bench::Floor f = bench.floor();
    floors.push_back(f.up_ms);
    floor_cpu.push_back(f.up_cpu_ms);
    floor_downs.push_back(f.down_ms);
    Bench::Start d = bench.start_to_connected({});
    stops.push_back(bench.stop());
    Bench::Start s = bench.start_to_connected({{"KESTREL_LOGIN_RETRY_INTERVAL", "1"}});
    stops.push_back(bench.stop());
    bench.drop_vip_network(true);
    Bench::Start v = bench.start_to_connected({});
    stops.push_back(bench.stop());
    bench.drop_vip_network(false);
    if (d.ms < 0 || s.ms < 0 || v.ms < 0) throw std::runtime_error("a start never reached connected");
    defaults.push_back(d.ms);
    default_cpu.push_back(d.cpu_ms);
    short_retry.push_back(s.ms);
    dropped.push_back(v.ms);
    dropped_cpu.push_back(v.cpu_ms);
  }
  line("floor: wg-quick up + 1 handshake + 1 controller call", ms_text(floors));
  line("  its CPU time, children included", ms_text(floor_cpu));
  line("kestrel start -> connected (default settings)", ms_text(defaults) + ", " + ratio_text(defaults, floors));
  line("  its CPU time, children included", ms_text(default_cpu) + ", " + ratio_text(default_cpu, floor_cpu));
  line("kestrel start -> connected (LOGIN_RETRY_INTERVAL=1)",
       ms_text(short_retry) + ", " + ratio_text(short_retry, floors));
  line("kestrel start -> connected, VIP's network dropped", ms_text(dropped) + ", " + ratio_text(dropped, floors));
  line("  its CPU time, children included", ms_text(dropped_cpu) + ", " + ratio_text(dropped_cpu, floor_cpu));
  line("floor: one goodbye call + wg-quick down", ms_text(floor_downs));
  line("kestrel stop (runtime ended, host restored)", ms_text(stops) + ", " + ratio_text(stops, floor_downs));
}

// Failover beside its bound, with a stopped and with a silent controller.
void failover_benchmarks(Bench& bench, int rounds) {
  const double bound_ms = (kFailoverHandshakeTimeout + kFailoverMonitorInterval + 2) * 1000.0;
  for (bool silent : {false, true}) {
    std::vector<double> ages, to_reset, to_connected, beyond_timeout;
    int within = 0;
    for (int i = 0; i < rounds; ++i) {
      Bench::Failover f = bench.failover(silent);
      ages.push_back(f.handshake_age_s);
      to_reset.push_back(f.to_reset_ms);
      to_connected.push_back(f.to_connected_ms);
      within += f.to_connected_ms <= bound_ms;
      // The part that is not waiting for the handshake to age out.
      beyond_timeout.push_back(f.to_connected_ms - std::max(0.0, kFailoverHandshakeTimeout - f.handshake_age_s) * 1000);
    }
    std::printf("failover, controller 1 %s (HandshakeTimeout %ds, APItimeout %ds, CONN_MONITOR_INTERVAL %d, "
                "LOGIN_RETRY_INTERVAL %d; handshake age at the stop: median %.0f s):\n",
                silent ? "silent (holds every request)" : "stopped", kFailoverHandshakeTimeout, kFailoverApiTimeout,
                kFailoverMonitorInterval, kFailoverRetryInterval, median(ages));
    line("  controller 1 failed -> reset begins", ms_text(to_reset));
    line("  controller 1 failed -> connected through 2", ms_text(to_connected));
    char bound[96];
    std::snprintf(bound, sizeof bound, "%.0f ms: %d of %d rounds within", bound_ms, within, rounds);
    line("  bound: HandshakeTimeout + monitor interval + 2 s", bound);
    line("  of which after the handshake timed out", ms_text(beyond_timeout));
  }
}

}  // namespace

// The resident memory of kestrel_memory_floor (built beside this program).
std::string memory_floor(const char* argv0) {
  const std::string program = (fs::absolute(argv0).parent_path() / "kestrel_memory_floor").string();
  FILE* out = ::popen(program.c_str(), "r");
  if (!out) return "not measured";
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, out)) text += buf;
  if (::pclose(out) != 0 || text.empty()) return "not measured";
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return text;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: kestrel_runtime_bench KESTREL [--seconds N] [--rounds N]\n";
    return 2;
  }
  const std::string kestrel_bin = fs::absolute(argv[1]).string();
  int seconds = 60, rounds = 3;
  std::string only;  // "start", "failover" or "memory"; all when empty
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--seconds") seconds = std::stoi(argv[i + 1]);
    if (opt == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (opt == "--only") only = argv[i + 1];
  }
  if (auto why = netlab_unavailable_reason({"wg-quick", "curl", "nsenter"}); !why.empty()) {
    std::cout << "runtime benchmarks skipped: " << why << "\n";
    return 0;
  }
  try {
    Bench bench(kestrel_bin);
    if (only.empty() || only == "start") start_benchmarks(bench, rounds);
    if (only.empty() || only == "failover") failover_benchmarks(bench, rounds);
    if (!only.empty() && only != "memory") return 0;
    if (bench.start_to_connected({}).ms < 0) throw std::runtime_error("no connection for the memory window");
    Bench::Usage u = bench.usage(seconds);
    char buf[160];
    std::snprintf(buf, sizeof buf, "%.0f s window, peak %ld KiB (%.2f MB), idle %.0f KiB (%.2f MB)", u.window_s,
                  u.peak_kib, u.peak_kib / 1024.0, u.idle_kib, u.idle_kib / 1024.0);
    line("runtime resident memory", buf);
    std::snprintf(buf, sizeof buf, "anonymous %ld KiB, file-backed %ld KiB; proportional %ld KiB", u.anon_kib,
                  u.file_kib, u.pss_kib);
    line("runtime resident memory at the end, of which", buf);
    line("floor: libcurl and OpenSSL loaded and initialised", memory_floor(argv[0]));
    std::snprintf(buf, sizeof buf, "%.0f ms over %.0f s (%.3f%% of one core), %.2f s per hour", u.cpu_ms, u.window_s,
                  u.cpu_ms / (u.window_s * 10), u.cpu_ms / u.window_s * 3.6);
    line("runtime CPU time while idle, own + children", buf);
    std::snprintf(buf, sizeof buf, "%.1f ms over the same window, %.3f s per hour; ratio %.1f", u.floor_cpu_ms,
                  u.floor_cpu_ms / u.window_s * 3.6, u.cpu_ms / std::max(u.floor_cpu_ms, 0.001));
    line("floor: the reads an idle runtime needs, in-process", buf);
    for (const auto& [kib, name] : bench.largest_mappings(8)) {
      std::snprintf(buf, sizeof buf, "%6ld KiB  %s", kib, name.c_str());
      line("  resident in", buf);
    }
    // `list` with the one connection up, then with it stopped.
    const double list_up = bench.list_ms();
    bench.stop();
    const double list_none = bench.list_ms();
    std::snprintf(buf, sizeof buf, "median %.1f ms, with none up %.1f ms, ratio %.2f", list_up, list_none,
                  list_up / list_none);
    line("kestrel list, one tunnel up", buf);
  } catch (const std::exception& e) {
    std::cerr << "runtime benchmark failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
