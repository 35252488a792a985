#pragma once

// The fixture of the end-to-end runs: the lab topology of
// tests/support/netlab.h with the stand-in controllers started, and
// build/kestrel run as a user runs it inside the client namespace.
//
// Every kestrel command of a test runs in one private /tmp inside the
// client namespace (NetLab::add_private_tmp): the runtimes that `start`
// spawns inherit it, so the DNS registry and snapshot of a test are its
// own. The data directory and the clientpacks live there too, and vanish
// with the lab. A test that needs another layout (two routers, several
// controllers) overrides topology().

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "files/record.h"
#include "files/state_file.h"
#include "files/text.h"
#include "support/build_tree.h"
#include "support/netlab.h"

namespace kestrel::testing {

using namespace std::chrono_literals;

inline constexpr const char* kE2eToken = "e2e-api-token";

// What a test looks at before and after: the client's links, routes, rules
// and /etc files.
struct HostState {
  std::string links;
  std::string routes;
  std::string rules;
  std::string hosts;
  std::string resolv_conf;
};

class KestrelEndToEnd : public ::testing::Test {
 protected:
  virtual LabTopologyOptions topology() const {
    LabTopologyOptions options;
    options.start_controllers = true;
    return options;
  }

  void SetUp() override {
    if (auto why = netlab_unavailable_reason({"ping", "wg-quick", "nsenter"}); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<NetLab>();
    t_ = build_lab_topology(*lab_, topology());
    place_ = lab_->add_private_tmp(t_.client_ns);
    std::filesystem::create_directories(lab_->tmp_path(place_, "kestrel/data"));
    // The program is run from inside the place, whose /tmp hides the
    // host's (where a build may live): a copy of it is put there, with its
    // HTTP library beside it.
    std::filesystem::create_directories(lab_->tmp_path(place_, "kestrel/bin"));
    std::filesystem::copy_file(kestrel_program(), lab_->tmp_path(place_, "kestrel/bin/kestrel"));
    std::filesystem::copy_file(build_dir() + "/libkestrel-http.so",
                               lab_->tmp_path(place_, "kestrel/bin/libkestrel-http.so"));
    // Userspace WireGuard interfaces are reached through global sockets:
    // the name is unique to this test program.
    interface_ = lab_->unique_name("kc");
    env_ = {
        {"HOME", "/tmp/kestrel"},
        {"KESTREL_DATA_DIR", "/tmp/kestrel/data"},
        {"KESTREL_WG_DIR", "local"},
        {"KESTREL_ALLOW_CUSTOM_INTERFACE", "True"},
        {"KESTREL_LOG_LEVEL", "DEBUG"},
        {"KESTREL_CONN_MONITOR_INTERVAL", "2"},
        {"KESTREL_LOGIN_RETRY_INTERVAL", "1"},
        // wg-quick starts wireguard-go where no kernel module is.
        {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"},
    };
  }

  void TearDown() override {
    if (!lab_) return;
    // A runtime still recorded is stopped the way a user would, so that its
    // stop sequence runs before the lab removes what is left.
    for (const auto& name : started_) {
      Record record = data(name);
      if (record.is_object() && record.contains("pid")) kestrel({"stop", "-n", name});
    }
    if (HasFailure()) {
      for (const auto& name : started_) {
        std::ifstream log(lab_->tmp_path(place_, "kestrel/data/logs/connection." + name + ".log"));
        std::string line;
        int n = 0;
        std::cerr << "--- log of " << name << "\n";
        while (std::getline(log, line) && n++ < 400) std::cerr << line << "\n";
      }
    }
    lab_->cleanup();
    EXPECT_TRUE(lab_->cleanup_problems().empty());
  }

  void set_env(const std::string& key, const std::string& value) {
    for (auto& [k, v] : env_) {
      if (k == key) {
        v = value;
        return;
      }
    }
    env_.emplace_back(key, value);
  }

  // build/kestrel in the client's place, with the test's settings. The
  // runtime logs at debug level into its log file; the command's own
  // console log (on standard output, with the JSON) only shows errors.
  RunResult kestrel(const std::vector<std::string>& args, std::chrono::milliseconds limit = 60s) {
    std::vector<std::string> argv = {"/tmp/kestrel/bin/kestrel", "--log-level", "ERROR"};
    argv.insert(argv.end(), args.begin(), args.end());
    return lab_->run(place_, argv, env_, limit);
  }

  static Record json(const RunResult& r) {
    try {
      return Record::parse(r.out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "not JSON (status " << r.status << "): " << r.out << r.err;
      return Record();
    }
  }

  // The connection's data file, read from outside the place (null when
  // there is none).
  Record data(const std::string& name) {
    return files::parse_data_file(lab_->tmp_path(place_, "kestrel/data/connection." + name));
  }

  // A file of the place's /tmp ("" when there is none).
  std::string place_file(const std::string& name) {
    std::ifstream in(lab_->tmp_path(place_, name));
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool place_file_exists(const std::string& name) { return std::filesystem::exists(lab_->tmp_path(place_, name)); }

  std::string connection_log(const std::string& name) {
    return place_file("kestrel/data/logs/connection." + name + ".log");
  }

  bool wait_for_status(const std::string& name, const std::string& status, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          Record r = data(name);
          return r.is_object() && r.value("status", "") == status;
        },
        limit, 100ms);
  }

  // Writes the clientpack <interface>.conf into the place; its path there.
  std::string write_clientpack(const std::string& content, const std::string& interface = "") {
    const std::string name = (interface.empty() ? interface_ : interface) + ".conf";
    std::ofstream(lab_->tmp_path(place_, "kestrel/" + name)) << content;
    return "/tmp/kestrel/" + name;
  }

  // Writes an executable script into the place; its path there.
  std::string write_script(const std::string& name, const std::string& body) {
    const std::string path = lab_->tmp_path(place_, "kestrel/" + name);
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return "/tmp/kestrel/" + name;
  }

  HostState host_state() {
    HostState s;
    for (const auto& link : lab_->links(t_.client_ns)) s.links += link + "\n";
    // Every IPv4 table, and the main IPv6 table (the local one gains the
    // link-local addresses by itself once they are verified).
    s.routes = lab_->ip_output(t_.client_ns, {"-4", "route", "show", "table", "all"}) +
               lab_->ip_output(t_.client_ns, {"-6", "route", "show", "table", "main"});
    s.rules = lab_->ip_output(t_.client_ns, {"rule", "show"});
    s.hosts = lab_->read_etc_file(t_.client_ns, "hosts");
    s.resolv_conf = lab_->read_etc_file(t_.client_ns, "resolv.conf");
    return s;
  }

  void expect_host_state(const HostState& expected, const std::string& when) {
    HostState now = host_state();
    EXPECT_EQ(now.links, expected.links) << "links " << when;
    EXPECT_EQ(now.routes, expected.routes) << "routes " << when;
    EXPECT_EQ(now.rules, expected.rules) << "rules " << when;
    EXPECT_EQ(now.hosts, expected.hosts) << "hosts file " << when;
    EXPECT_EQ(now.resolv_conf, expected.resolv_conf) << "resolv.conf " << when;
  }

  std::string routes() { return lab_->ip_output(t_.client_ns, {"-4", "route", "show", "table", "all"}); }
  std::string route_to(const std::string& address) {
    return lab_->ip_output(t_.client_ns, {"route", "get", address});
  }

  bool interface_exists(const std::string& interface = "") {
    auto links = lab_->links(t_.client_ns);
    return std::find(links.begin(), links.end(), interface.empty() ? interface_ : interface) != links.end();
  }

  // `wg show <interface> <what>` as the host's tool prints it.
  std::string wg_show(const std::string& interface, const std::string& what) {
    return lab_->run(t_.client_ns, {"wg", "show", interface, what}).out;
  }

  bool ping(const std::string& address) {
    return lab_->run(t_.client_ns, {"ping", "-c", "1", "-W", "1", address}).status == 0;
  }

  // The processes of the client namespace other than the place's holder.
  std::vector<pid_t> client_processes() {
    std::vector<pid_t> out;
    for (pid_t pid : lab_->processes_in_namespace(t_.client_ns))
      if (pid != place_.holder) out.push_back(pid);
    std::sort(out.begin(), out.end());
    return out;
  }

  static bool zombie(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
  }
  static bool process_gone(const std::string& pid) {
    return !std::filesystem::exists("/proc/" + pid) || zombie(pid);
  }

  // start: "connecting" with the runtime's pid, which then records itself
  // and reaches "connected".
  Record start(const std::vector<std::string>& args, const std::string& name,
               std::chrono::milliseconds limit = 60s) {
    started_.push_back(name);
    RunResult r = kestrel(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Record started = json(r);
    EXPECT_EQ(started.value("status", ""), "connecting") << r.out;
    EXPECT_EQ(started.value("name", ""), name);
    EXPECT_TRUE(started.contains("pid") && started["pid"].is_number_integer()) << r.out;
    EXPECT_TRUE(wait_for_status(name, "connected", limit)) << "never connected: " << data(name).dump();
    Record record = data(name);
    EXPECT_EQ(record.value("runtime", ""), "subprocess");
    if (started.contains("pid")) {
      EXPECT_EQ(record.value("pid", ""), std::to_string(started["pid"].get<long>())) << "the runtime records itself";
    }
    return started;
  }

  // show: the record with the interface's details and a handshake.
  void expect_shown_up(const std::string& name, const std::string& interface = "", size_t controller = 0) {
    const std::string iface = interface.empty() ? interface_ : interface;
    RunResult r = kestrel({"show", name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Record shown = json(r);
    EXPECT_EQ(shown["status"], "connected");
    EXPECT_EQ(shown["interface"], iface);
    EXPECT_FALSE(shown.contains("message")) << r.out;
    ASSERT_TRUE(shown.contains("interface_details")) << r.out;
    const Record& details = shown["interface_details"];
    EXPECT_EQ(details.value("interface", ""), iface) << r.out;
    ASSERT_TRUE(details.contains("peers") && details["peers"].contains(t_.controller_keys.public_key)) << r.out;
    const Record& peer = details["peers"][t_.controller_keys.public_key];
    EXPECT_EQ(peer.value("endpoint", ""), t_.controllers[controller].endpoint_ip);
    EXPECT_TRUE(peer.contains("latest_handshake")) << r.out;
  }

  // Traffic to the controller's overlay address goes through the tunnel.
  void expect_traffic_through_tunnel(size_t controller = 0) {
    EXPECT_TRUE(wait_until([&] { return ping(t_.controller_overlay_ip); }, 10s, 200ms));
    EXPECT_THAT(route_to(t_.controller_overlay_ip), ::testing::HasSubstr("dev " + interface_));
    EXPECT_GT(lab_->latest_handshake(t_.controllers[controller].wg.name, t_.client_keys.public_key), 0)
        << "the controller saw the client's handshake";
  }

  // stop: the runtime is gone and the host is as it was.
  void expect_stopped(const std::string& name, const HostState& before, const std::string& interface = "") {
    const std::string iface = interface.empty() ? interface_ : interface;
    const std::string pid = data(name).value("pid", "");
    RunResult r = kestrel({"stop", "-n", name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Record stopped = json(r);
    EXPECT_EQ(stopped["action"], "stopped");
    EXPECT_EQ(stopped["status"], "disconnected");
    EXPECT_FALSE(stopped.contains("pid"));
    EXPECT_FALSE(interface_exists(iface)) << "interface " << iface << " left";
    HostState after = host_state();
    EXPECT_EQ(after.routes, before.routes) << "routes left";
    EXPECT_EQ(after.rules, before.rules);
    EXPECT_EQ(after.hosts, before.hosts) << "hosts entry left";
    EXPECT_EQ(after.resolv_conf, before.resolv_conf);
    Record record = data(name);
    EXPECT_EQ(record.value("status", ""), "disconnected");
    EXPECT_TRUE(record.contains("last_disconnect"));
    EXPECT_FALSE(record.contains("pid"));
    EXPECT_FALSE(record.contains("runtime"));
    if (!pid.empty()) {
      EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 5s)) << "runtime " << pid << " still runs";
    }
    EXPECT_FALSE(ping(t_.controller_overlay_ip));
  }

  void expect_listed(const std::vector<std::string>& names) {
    RunResult r = kestrel({"list"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (names.empty()) {
      EXPECT_EQ(r.out, "") << "an empty list prints nothing";
      return;
    }
    Record listed = json(r);
    ASSERT_TRUE(listed.is_array()) << r.out;
    std::vector<std::string> got;
    for (const auto& rec : listed) got.push_back(rec.value("name", ""));
    EXPECT_EQ(got, names);
  }

  void expect_deleted(const std::string& name, const std::string& interface = "") {
    const std::string iface = interface.empty() ? interface_ : interface;
    RunResult r = kestrel({"delete", "-n", name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(json(r).value("name", ""), name);
    EXPECT_TRUE(data(name).is_null());
    EXPECT_FALSE(std::filesystem::exists(lab_->tmp_path(place_, "kestrel/data/confs/wg/" + iface + ".conf")));
  }

  // The recorded requests of a controller for one method and path.
  static std::vector<Record> requests_to(const LabController& controller, const std::string& method,
                                         const std::string& path) {
    std::vector<Record> out;
    for (const auto& request : controller.requests())
      if (request["method"] == method && request["path"] == path) out.push_back(request);
    return out;
  }

  std::unique_ptr<NetLab> lab_;
  LabTopology t_;
  NetLab::PrivateTmp place_;
  std::string interface_;
  NetLab::Env env_;
  std::vector<std::string> started_;
};

}  // namespace kestrel::testing
