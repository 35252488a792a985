#pragma once

// A logger without outputs: the code under test logs as it would, and
// nothing is written.

#include <spdlog/logger.h>

#include <memory>

#include "logutil/logging.h"

namespace kestrel::fuzz {

inline logutil::Logger quiet_logger() {
  static logutil::Logger logger = std::make_shared<spdlog::logger>("fuzz");
  return logger;
}

}  // namespace kestrel::fuzz
