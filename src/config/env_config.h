#pragma once

// EnvConfig: the settings object handed to nearly every operation as `env`.
// It merges built-in defaults, caller overrides, KESTREL_<KEY> environment
// variables and installation facts, and answers platform and user questions.
//
// The platform is the host's unless the override "PLATFORM" (or the variable
// KESTREL_PLATFORM) names "linux", "darwin" or "windows"; the whole client
// then behaves and builds commands as on that platform.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/installation.h"
#include "config/lib_config.h"
#include "files/folder.h"
#include "files/record.h"

namespace spdlog {
class logger;
}

namespace kestrel::config {

using Overrides = std::map<std::string, Record>;

class EnvConfig {
 public:
  // Builds the settings (creates the data directories). Throws when an
  // integer setting is not a whole number or a directory cannot be made.
  explicit EnvConfig(const Overrides& overrides = {},
                     const Installation& installation = Installation::current());

  // The stored value of NAME (any case); when that is absent or falsy, the
  // bare process environment variable NAME (no KESTREL_ prefix) as text;
  // else null.
  Record get(const std::string& name) const;
  // get() as text: "" for null; non-text values in their text form.
  std::string get_text(const std::string& name) const;
  // get() as integer; fallback when null or not a number.
  long long get_int(const std::string& name, long long fallback = 0) const;
  // get() as a flag: falsy values are false.
  bool get_bool(const std::string& name) const;
  // Stores under the upper-cased name; returns the settings map.
  Record& set(const std::string& name, const Record& value);
  const Record& settings() const { return settings_; }

  std::string conn_data_file(const std::string& name) const;
  std::string conn_routes_file(const std::string& name) const;
  std::string conn_log_file(const std::string& name) const;

  const std::string& platform() const { return platform_; }
  bool is_linux() const { return platform_ == "linux"; }
  bool is_macos() const { return platform_ == "darwin"; }
  bool is_windows() const { return platform_ == "windows"; }
  bool is_posix() const { return !is_windows(); }
  bool is_admin() const { return is_admin_; }
  const std::string& data_dir() const { return data_dir_; }
  // DATA_DIR and WG_DIR opened for an operation (files/folder.h): every
  // file below them is reached through these.
  files::Folder data_folder() const;
  files::Folder wg_folder() const;
  const Installation& installation() const { return installation_; }

  // Determined on first use, then remembered.
  const std::string& user_home();
  const std::string& username();

  // Set by a running runtime.
  std::shared_ptr<spdlog::logger> logger;
  std::optional<std::string> state_file;

 private:
  void apply_installation();

  Record settings_ = Record::object();
  std::string platform_;
  bool is_admin_ = false;
  std::string data_dir_;
  Installation installation_;
  std::optional<std::string> user_home_;
  std::optional<std::string> username_;
};

// read_env(overrides): a fresh settings object.
EnvConfig read_env(const Overrides& overrides = {});

// Host platform name: "linux", "darwin" or "windows".
std::string host_platform();

// Reads a BUNDLE/BUILDNUMBER description file: "key:value" lines, key and
// value lower-cased; missing file gives an empty record.
Record read_description_file(const std::string& path);

}  // namespace kestrel::config
