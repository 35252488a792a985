// Benchmarks of a running connection runtime, on the network-namespace lab
// of the tests (root, /dev/net/tun, wireguard-go and wg-quick needed):
//
//   - start-to-connected: from `kestrel start` until the data file says
//     "connected", beside its floor measured in the same lab: `wg-quick up`
//     of the same configuration, the wait for one handshake and one
//     controller call (curl), timed inside the client namespace;
//   - memory: peak (VmHWM) and idle resident size (median VmRSS) of the
//     runtime process over a window of an up connection;
//   - CPU time of the runtime over that window.
//
//   kestrel_runtime_bench KESTREL [--seconds N] [--rounds N]

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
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

// User plus system CPU time of the process, in seconds.
double cpu_seconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  // Fields after the command: state(3) ... utime(14) stime(15).
  if (f.size() < 13) return -1;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class Bench {
 public:
  Bench(std::string kestrel_bin) : kestrel_bin_(std::move(kestrel_bin)) {
    LabTopologyOptions options;
    options.start_controllers = true;
    t_ = build_lab_topology(lab_, options);
    t_.controllers[0].controller->call({{"cmd", "login"}, {"mode", "token"}, {"api_token", kToken}});
    place_ = lab_.add_private_tmp(t_.client_ns);
    fs::create_directories(lab_.tmp_path(place_, "bench/data"));
    fs::create_directories(lab_.tmp_path(place_, "bench/floor"));
    // Run from inside the place, whose /tmp hides the host's: a copy.
    fs::create_directories(lab_.tmp_path(place_, "bench/bin"));
    fs::copy_file(kestrel_bin_, lab_.tmp_path(place_, "bench/bin/kestrel"));
    interface_ = lab_.unique_name("kb");
    const std::string pack = t_.client_config(
        0, {"#ControllerVIP = " + t_.controller_overlay_ip, std::string("#Secret = ") + kToken, "#APItimeout = 3s"});
    std::ofstream(lab_.tmp_path(place_, "bench/" + interface_ + ".conf")) << pack;
    // The floor brings up a plain copy (wg-quick reads the same lines).
    std::ofstream(lab_.tmp_path(place_, "bench/floor/" + interface_ + ".conf")) << pack;
  }

  ~Bench() {
    kestrel({"stop", "-n", "bench"}, {});
    lab_.cleanup();
  }

  RunResult kestrel(const std::vector<std::string>& args, const NetLab::Env& extra) {
    NetLab::Env env = {{"HOME", "/tmp/bench"},
                       {"KESTREL_DATA_DIR", "/tmp/bench/data"},
                       {"KESTREL_WG_DIR", "local"},
                       {"KESTREL_ALLOW_CUSTOM_INTERFACE", "True"},
                       {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}};
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> argv = {"/tmp/bench/bin/kestrel"};
    argv.insert(argv.end(), args.begin(), args.end());
    return lab_.run(place_, argv, env, 60s);
  }

  Record record() { return files::parse_data_file(lab_.tmp_path(place_, "bench/data/connection.bench")); }

  // Milliseconds from `kestrel start` to "connected" (-1 when it never
  // connected within 60 s). The connection is stopped afterwards.
  double start_to_connected(const NetLab::Env& extra) {
    auto t0 = Clock::now();
    RunResult started = kestrel({"start", "-cp", "/tmp/bench/" + interface_ + ".conf", "-n", "bench", "-p",
                                 "verify_up=false"},
                                extra);
    if (started.status != 0) throw std::runtime_error("start failed: " + started.out + started.err);
    bool up = wait_until(
        [&] {
          Record r = record();
          return r.is_object() && r.value("status", "") == "connected";
        },
        60s, 5ms);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return up ? ms : -1;
  }

  void stop() { kestrel({"stop", "-n", "bench"}, {}); }

  // wg-quick up, one handshake, one controller call: milliseconds, timed in
  // the client namespace by the shell.
  double floor() {
    const std::string conf = "/tmp/bench/floor/" + interface_ + ".conf";
    const std::string script =
        "t0=$(date +%s%N); wg-quick up " + conf +
        " >/dev/null 2>&1 || exit 3; "
        "while [ \"$(wg show " + interface_ + " latest-handshakes | cut -f2)\" = 0 ]; do sleep 0.002; done; "
        "curl -sk -m 5 -o /dev/null -H 'api-token: " + kToken + "' https://" + t_.controller_overlay_ip +
        ":8000/api/wg-connection/100_64_0_2 || exit 4; "
        "t1=$(date +%s%N); wg-quick down " + conf + " >/dev/null 2>&1; echo $(( (t1 - t0) / 1000 ))";
    RunResult r = lab_.run(place_, {"sh", "-c", script}, {{"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}}, 60s);
    if (r.status != 0) throw std::runtime_error("floor failed (" + std::to_string(r.status) + "): " + r.err);
    return std::stod(text::trim(r.out)) / 1000.0;
  }

  struct Usage {
    long peak_kib = -1;
    double idle_kib = -1;
    long anon_kib = -1;  // at the end: private memory
    long file_kib = -1;  // at the end: mapped program and library pages
    long pss_kib = -1;   // at the end: shared pages counted in part
    double cpu_ms = -1;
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
    double cpu0 = cpu_seconds(pid);
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      long kib = status_kib(pid, "VmRSS");
      if (kib < 0) throw std::runtime_error("the runtime ended during the window");
      rss.push_back(static_cast<double>(kib));
      std::this_thread::sleep_for(500ms);
    }
    Usage u;
    u.cpu_ms = (cpu_seconds(pid) - cpu0) * 1000;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: kestrel_runtime_bench KESTREL [--seconds N] [--rounds N]\n";
    return 2;
  }
  const std::string kestrel_bin = fs::absolute(argv[1]).string();
  int seconds = 60, rounds = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--seconds") seconds = std::stoi(argv[i + 1]);
    if (opt == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  if (auto why = netlab_unavailable_reason({"wg-quick", "curl", "nsenter"}); !why.empty()) {
    std::cout << "runtime benchmarks skipped: " << why << "\n";
    return 0;
  }
  try {
    Bench bench(kestrel_bin);
    std::vector<double> floors, defaults, short_retry;
    for (int i = 0; i < rounds; ++i) {
      floors.push_back(bench.floor());
      double d = bench.start_to_connected({});
      bench.stop();
      double s = bench.start_to_connected({{"KESTREL_LOGIN_RETRY_INTERVAL", "1"}});
      bench.stop();
      if (d < 0 || s < 0) throw std::runtime_error("a start never reached connected");
      defaults.push_back(d);
      short_retry.push_back(s);
    }
    line("floor: wg-quick up + 1 handshake + 1 controller call", ms_text(floors));
    line("kestrel start -> connected (default settings)", ms_text(defaults));
    line("kestrel start -> connected (LOGIN_RETRY_INTERVAL=1)", ms_text(short_retry));

    if (bench.start_to_connected({}) < 0) throw std::runtime_error("no connection for the memory window");
    Bench::Usage u = bench.usage(seconds);
    char buf[160];
    std::snprintf(buf, sizeof buf, "%.0f s window, peak %ld KiB (%.2f MB), idle %.0f KiB (%.2f MB)", u.window_s,
                  u.peak_kib, u.peak_kib / 1024.0, u.idle_kib, u.idle_kib / 1024.0);
    line("runtime resident memory", buf);
    std::snprintf(buf, sizeof buf, "anonymous %ld KiB, file-backed %ld KiB; proportional %ld KiB", u.anon_kib,
                  u.file_kib, u.pss_kib);
    line("runtime resident memory at the end, of which", buf);
    std::snprintf(buf, sizeof buf, "%.0f ms over %.0f s (%.3f%% of one core)", u.cpu_ms, u.window_s,
                  u.cpu_ms / (u.window_s * 10));
    line("runtime CPU time while idle", buf);
    for (const auto& [kib, name] : bench.largest_mappings(8)) {
      std::snprintf(buf, sizeof buf, "%6ld KiB  %s", kib, name.c_str());
      line("  resident in", buf);
    }
    bench.stop();
  } catch (const std::exception& e) {
    std::cerr << "runtime benchmark failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
