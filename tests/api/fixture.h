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

#include "config/env_config.h"
#include "files/record.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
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

class ApiFixture {
 public:
  ApiFixture() = default;

  EnvConfig env(const std::string& platform = "linux", Overrides extra = {}) const {
    extra["PLATFORM"] = platform;
    extra["DATA_DIR"] = data.path();
    extra["WG_DIR"] = wg.path();
    return EnvConfig(extra);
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

  TempDir data, wg, src;
  RecordingRunner runner;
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
