#pragma once

// A data directory, a WireGuard configuration directory and a folder for
// clientpacks, with a recording runner so that no real command runs.

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/controller_api.h"
#include "config/env_config.h"
#include "files/record.h"
#include "support/fake_reads.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "support/unanswered_controller.h"
#include "support/log_capture.h"

namespace kestrel::api::test {

using config::EnvConfig;
using config::Overrides;
using testing::RecordingRunner;
using testing::TempDir;

inline const char* const kClientpack =
    "[Interface]\n"
    "PrivateKey = aGlkZGVuaGlkZGVuaGlkZGVuaGlkZGVuaGlkZGVuaGk=\n"
    "Address = 100.64.0.2/32\n"
    "DNS = 100.64.0.1\n"
    "\n"
    "[Peer]\n"
    "PublicKey = cHVibGljcHVibGljcHVibGljcHVibGljcHVibGljcHU=\n"
    "Endpoint = 203.0.113.9:51820\n"
    "AllowedIPs = 100.64.0.0/16\n";

// A controller that never answers; the hosts it was asked to say goodbye
// to are recorded (a stop sequence run by the status check or the stopper
// never reaches a real host from a test).
class SilentController : public testing::UnansweredControllerApi {
 public:
  client::ControllerResponse disconnect(const std::string& host, const std::string&, const std::string&,
                                        const client::CallOptions&) override {
    goodbyes.push_back(host);
    return {};
  }
  std::vector<std::string> goodbyes;
};

class ApiFixture {
 public:
  // The DNS registry and snapshot live in the fixture's own folder, never
  // in the host's /tmp.
  EnvConfig env(const std::string& platform = "linux", Overrides extra = {}) const {
    extra["PLATFORM"] = platform;
    extra["DATA_DIR"] = data.path();
    extra["WG_DIR"] = wg.path();
    EnvConfig env(extra);
    for (const char* key : {"LINUX_ACTIVE_TUNNELS_FILE", "LINUX_SNAPSHOT_FILE", "ACTIVE_TUNNELS_FILE",
                            "WINDOWS_ACTIVE_TUNNELS_FILE", "WINDOWS_SNAPSHOT_FILE"}) {
      env.set(key, dns.file(key));
    }
    return env;
  }

  // A clientpack outside WG_DIR.
  std::string clientpack(const std::string& name, const std::string& content = kClientpack,
                         int mode = 0644) const {
    return src.write(name, content, mode);
  }

  std::vector<std::string> wg_entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(wg.path())) out.push_back(e.path().filename());
    return out;
  }

  std::string data_file(const std::string& cleaned) const { return data.file("connection." + cleaned); }

  TempDir data, wg, src, dns;
  RecordingRunner runner;
  // What Linux reads in-process (and macOS and Windows ask `wg show`
  // about): no interface at first; default routes via 192.168.1.1 and
  // fe80::1 on eth0. Both follow the commands run.
  testing::FakeDeviceReader devices;
  testing::FakeRouteReader routes;
  SilentController controller;
  client::ScopedControllerApi controller_scope{&controller};

  ApiFixture() {
    runner.answer_from = testing::answer_show_commands(devices);
    runner.on_run = testing::follow_host_commands(devices, routes);
  }
};

// The identifier of a process that has ended.
inline std::string dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return std::to_string(pid);
}

using testing::as_nobody;

}  // namespace kestrel::api::test
