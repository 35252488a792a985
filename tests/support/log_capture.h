#pragma once

// A debug-level logger that keeps what it writes in memory, one line per
// message in the given pattern ("%l %v": "<level> <message>" by default).

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "logutil/logging.h"

namespace kestrel::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& pattern = "%l %v");

  // Everything written so far, read under the writers' lock: other
  // threads may be logging meanwhile.
  std::string text() const;
  std::vector<std::string> lines() const;
  // With the default pattern: the messages logged at one level ("debug",
  // "info", "warning", "error").
  std::vector<std::string> at(const std::string& level) const;
  bool has(const std::string& line) const;

  logutil::Logger logger;
  std::ostringstream out;

 private:
  std::string separator_;
  std::function<std::string()> snapshot_;
};

}  // namespace kestrel::testing
