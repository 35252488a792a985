#pragma once

// Settings of one platform for the route command tests, with their log
// lines collected.

#include <string>

#include "config/env_config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestrel::net::routetest {

// Settings for one platform whose log lines are collected ("<level> <msg>").
class Host {
 public:
  explicit Host(const std::string& platform) : env_({{"PLATFORM", platform}, {"DATA_DIR", dir_.path()}}) {
    env_.logger = log_.logger;
  }
  config::EnvConfig& env() { return env_; }
  std::string log() const { return log_.text(); }

 private:
  testing::TempDir dir_;
  testing::LogCapture log_;
  config::EnvConfig env_;
};

}  // namespace kestrel::net::routetest
