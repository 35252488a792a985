#pragma once

// A host for the DNS manager tests: the registry, snapshot, lock and
// resolver files and the folder of network interfaces live in a temporary
// folder named through the settings, commands are recorded and answered
// from a script, and the log is captured.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "client/props.h"
#include "config/env_config.h"
#include "net/dns.h"
#include "net/dns_linux.h"
#include "net/dns_registry.h"
#include "net/resolv_conf_file.h"
#include "support/log_capture.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace kestrel::net::dnstest {

using kestrel::testing::read_file;

// Installs an IPv6 answer for its life.
class ScopedIpv6 {
 public:
  explicit ScopedIpv6(bool supported) : previous_(set_ipv6_probe([supported] { return supported; })) {}
  ~ScopedIpv6() { set_ipv6_probe(previous_); }

 private:
  Ipv6Probe previous_;
};

inline os_utils::ProcessResult answer(const std::string& out, int code = 0, const std::string& err = "") {
  return {code, out, err};
}

// "ip -o link show up" output for the names (lo first).
inline std::string ip_link_output(const std::vector<std::string>& names) {
  std::string out = "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN\n";
  int index = 2;
  for (const std::string& name : names) {
    out += std::to_string(index++) + ": " + name + ": <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP\n";
  }
  return out;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The interfaces of the fake host: the entries of its interfaces folder,
// each up, in name order.
inline std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Records every command. The host's interface queries ("ip -o link show
// up", "ifconfig -u", the Windows adapter query) are answered from the
// interfaces folder, and scutil "list" scripts with `scutil_listing`,
// while `live` is set; everything else from the script.
class HostRunner : public testing::RecordingRunner {
 public:
  os_utils::ProcessResult run(const os_utils::Invocation& invocation) override {
    os_utils::ProcessResult scripted = RecordingRunner::run(invocation);
    if (!live) return scripted;
    const std::vector<std::string>& args = invocation.command.args;
    std::string text = testing::command_text(invocation.command);
    if (text == "ip -o link show up") return {0, ip_link_output(folder_names(net_dir)), ""};
    if (text == "ifconfig -u") {
      std::string out = "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n\tinet 127.0.0.1 netmask 0xff000000\n";
      for (const std::string& name : folder_names(net_dir)) {
        out += name + ": flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1420\n\tinet 10.9.0.2 --> 10.9.0.2\n";
      }
      return {0, out, ""};
    }
    if (text == "scutil" && invocation.input && invocation.input->find("\n        list ") != std::string::npos) {
      return {0, scutil_listing, ""};
    }
    if (text == "scutil" && invocation.input) {
      for (const auto& [key, shown] : scutil_shows) {
        if (invocation.input->find("\n        show " + key + "\n") != std::string::npos) return {0, shown, ""};
      }
    }
    const std::string query = "(Get-NetAdapter -InterfaceAlias '";
    if (args.size() == 4 && args[3].rfind(query, 0) == 0 && text.find("-ne $null") != std::string::npos) {
      std::string alias = args[3].substr(query.size(), args[3].find('\'', query.size()) - query.size());
      return {0, exists(net_dir + "/" + alias) ? "True" : "False", ""};
    }
    return scripted;
  }

  std::string net_dir;
  bool live = true;
  // The answer to scutil "list" scripts.
  std::string scutil_listing;
  // The answers to scutil "show <key>" scripts, by key.
  std::map<std::string, std::string> scutil_shows;
};

class DnsHost {
 public:
  explicit DnsHost(const std::string& platform = "linux")
      : env_({{"PLATFORM", platform}, {"DATA_DIR", dir_.file("data")}, {"STATE_DIR", dir_.file("state")}}) {
    env_.logger = log_.logger;
    registry = dir_.file("active_tunnels.json");
    snapshot = dir_.file("dns_snapshot.json");
    resolv_conf = dir_.file("resolv.conf");
    net_dir = dir_.file("net");
    std::filesystem::create_directories(net_dir);
    runner.net_dir = net_dir;
    if (platform == "linux") {
      env_.set(LINUX_ACTIVE_TUNNELS_FILE_SETTING, registry);
      env_.set(LINUX_SNAPSHOT_FILE_SETTING, snapshot);
    } else if (platform == "darwin") {
      env_.set(ACTIVE_TUNNELS_FILE_SETTING, registry);
    } else {
      env_.set(WINDOWS_ACTIVE_TUNNELS_FILE_SETTING, registry);
      env_.set(WINDOWS_SNAPSHOT_FILE_SETTING, snapshot);
    }
    env_.set(RESOLV_CONF_FILE_SETTING, resolv_conf);
    env_.set(SYS_CLASS_NET_SETTING, net_dir);
  }

  config::EnvConfig& env() { return env_; }
  const testing::TempDir& dir() const { return dir_; }
  testing::LogCapture& log() { return log_; }

  // An interface the host has (an entry of the interfaces folder).
  void add_interface(const std::string& name) { std::ofstream(net_dir + "/" + name) << ""; }
  void drop_interface(const std::string& name) { std::filesystem::remove(net_dir + "/" + name); }

  std::string registry_content() const { return exists(registry) ? read_file(registry) : "<none>"; }
  bool has_snapshot() const { return exists(snapshot); }

  // Commands recorded since the last call.
  std::vector<std::string> take_commands() {
    std::vector<std::string> all = runner.commands();
    std::vector<std::string> fresh(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  std::vector<os_utils::Invocation> take_invocations() {
    std::vector<os_utils::Invocation> all = runner.invocations();
    std::vector<os_utils::Invocation> fresh(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  std::string registry;
  std::string snapshot;
  std::string resolv_conf;
  std::string net_dir;
  HostRunner runner;

 private:
  testing::TempDir dir_;
  testing::LogCapture log_;
  config::EnvConfig env_;
  size_t seen_ = 0;
};

// The props of a connection.
inline client::Props dns_props(const std::string& active, const std::string& dns, bool strict = false,
                               const std::string& interface = "") {
  Record r = Record::object();
  r["ActiveInterface"] = active;
  r["interface"] = interface.empty() ? active : interface;
  r["DNS"] = dns;
  r["StrictDNS"] = strict ? "yes" : "no";
  r["type"] = "wg-tarnwick";
  return client::Props(r);
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace kestrel::net::dnstest
