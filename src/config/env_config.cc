/*
 * Builds the settings map in layers and answers lookups on it. The constructor fixes the platform,
 * lays overrides or KESTREL_ variables over the defaults, applies the installation's paths, then
 * settles the data and WireGuard directories. The order matters, as the installation step branches
 * on the platform and the WireGuard directory may derive from the data directory. Later reads go
 * through get(), which falls back to the plain environment, while the home directory and user name
 * are worked out on first request and kept.
 */
#include "config/env_config.h"


#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "config/accounts.h"
#include "files/text.h"

namespace kestrel::config {

namespace fs = std::filesystem;

namespace {

// Text given for these keys is parsed while the settings are built, so a malformed number makes
// the constructor throw.
const char* const kIntegerKeys[] = {"POLLING_INTERVAL", "HANDSHAKE_TIMEOUT", "CONN_MONITOR_INTERVAL",
                                    "LOGIN_RETRY_INTERVAL"};
const char* const kBooleanKeys[] = {"AUTO_DISCOVER_INTERFACE", "ALLOW_CUSTOM_INTERFACE"};

// The constructor's merge loop walks just these keys, so a setting must be listed here, even as
// null, for an override or KESTREL_ variable to reach it.
Record defaults() {
  Record d = Record::object();
  d["WG_AUTH"] = "oidc";
  d["POLLING_INTERVAL"] = 30;
  d["HANDSHAKE_TIMEOUT"] = 180;
  d["DATA_DIR"] = nullptr;
  d["WG_DIR"] = nullptr;
  d["CLI_PATH"] = nullptr;  // filled from the installation below
  d["CLI_PROXY_ARGS"] = nullptr;
  d["CONN_MONITOR_INTERVAL"] = 30;
  d["LOGIN_RETRY_INTERVAL"] = 5;
  d["AUTO_DISCOVER_INTERFACE"] = true;
  d["ALLOW_CUSTOM_INTERFACE"] = false;
  d["LOG_LEVEL"] = "INFO";
  d["WG_PATH"] = nullptr;
  d["WG_QUICK_PATH"] = nullptr;
  d["LOG_FORMAT"] = "[%(asctime)s] [level=%(levelname)s] %(message)s";
  d["OVERLAY_API_KEY"] = "routewatch";
  d["OVERLAY_API_SECRET"] = "x";
  // Optional CA bundle for controller certificates; none means the
  // controller's certificate is not verified.
  d["CONTROLLER_CA_FILE"] = nullptr;
  // Root's own state (the journal of host changes); only root writes there.
  d["STATE_DIR"] = "/var/lib/kestrel";
  // Where userspace WireGuard implementations put their control sockets
  // (none: /var/run/wireguard).
  d["WG_RUN_DIR"] = nullptr;
  return d;
}

bool contains_key(const char* const* begin, const char* const* end, const std::string& key) {
  for (auto it = begin; it != end; ++it)
    if (key == *it) return true;
  return false;
}

// Keeps an unset variable (nullopt) apart from an empty one; the callers that choose between
// sources test for empty themselves.
std::optional<std::string> getenv_text(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Accepts surrounding blanks and one sign: " -5 " gives -5, while "", "+" and "1.5" throw
// invalid_argument. Digits too large for long long make stoll throw out_of_range.
long long parse_whole_number(const std::string& key, const std::string& raw) {
  std::string s = text::trim(raw);
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i >= s.size() || !text::is_digits(s.substr(i))) {
    throw std::invalid_argument("invalid literal for int() with base 10: '" + raw + "' (setting " + key + ")");
  }
  return std::stoll(s);
}

// Values that are not text pass through unchanged. For boolean keys just "false" and "0", in any
// letter case, mean false; other text, "no" included, means true.
Record convert(const std::string& key, const Record& value) {
  if (!value.is_string()) return value;
  const std::string s = value.get<std::string>();
  if (contains_key(std::begin(kIntegerKeys), std::end(kIntegerKeys), key)) return parse_whole_number(key, s);
  if (contains_key(std::begin(kBooleanKeys), std::end(kBooleanKeys), key)) {
    std::string l = text::lower(s);
    return !(l == "false" || l == "0");
  }
  if (key == "CLI_PROXY_ARGS") {
    std::vector<std::string> words;
    // Splits on whitespace with no regard for quotes: --a "b c" becomes the three words --a, "b
    // and c".
    std::istringstream in(s);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }
  return value;
}

// PowerShell needs the call operator & to run a quoted path; without it the quoted path is just a
// string.
std::string call_prefix(const std::string& path) { return "& \"" + path + "\""; }

}  // namespace

std::string host_platform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  struct utsname u;
  // Lower-casing turns "Linux" and "Darwin" into the spellings that is_linux() and is_macos()
  // compare with.
  if (uname(&u) == 0) return text::lower(u.sysname);
  return "linux";
#endif
}

Record read_description_file(const std::string& path) {
  Record entries = Record::object();
  std::ifstream in(path);
  if (!in) return entries;
  for (std::string line; std::getline(in, line);) {
    auto pieces = text::split(text::trim(line), ":");
    if (pieces.size() < 2) continue;
    std::string key = text::lower(pieces[0]);
    std::vector<std::string> rest(pieces.begin() + 1, pieces.end());
    // Joining the remaining pieces keeps colons in the value, so "wg:a:b" gives key "wg" and value
    // "a:b". Blanks next to the first colon stay, and a repeated key takes its last value.
    entries[key] = text::lower(text::join(rest, ":"));
  }
  return entries;
}

EnvConfig read_env(const Overrides& overrides) { return EnvConfig(overrides); }

EnvConfig::EnvConfig(const Overrides& overrides, const Installation& installation, bool make_data_dirs)
    : installation_(installation) {
  // 1. Platform.
  platform_ = host_platform();
  // An override that is not text is passed over, and the variable is tried next.
  if (auto it = overrides.find("PLATFORM"); it != overrides.end() && it->second.is_string()) {
    platform_ = text::lower(it->second.get<std::string>());
  } else if (auto env_platform = getenv_text("KESTREL_PLATFORM"); env_platform && !env_platform->empty()) {
    platform_ = text::lower(*env_platform);
  }

  // 2. Defaults. 3. Overrides, then KESTREL_ variables.
  settings_ = defaults();
  // Set before the merge loop so that an override or KESTREL_CLI_PATH can still replace it.
  settings_["CLI_PATH"] = join_path(join_path(installation_.lib_dir, "bin"), "kestrel");
  for (auto it = settings_.begin(); it != settings_.end(); ++it) {
    const std::string key = it.key();
    Record value = nullptr;
    // A falsy override counts as not given, so the variable is consulted and, failing that, the
    // default stays.
    if (auto o = overrides.find(key); o != overrides.end() && !is_falsy(o->second)) {
      value = o->second;
    } else if (auto e = getenv_text("KESTREL_" + key); e && !e->empty()) {
      value = *e;
    }
    if (value.is_null()) continue;
    // Assigns to the existing entry and adds no key, which keeps the iteration valid.
    it.value() = convert(key, value);
  }

  // 4. Installation facts.
  apply_installation();

  // 5. Data directory.
  if (is_falsy(get("DATA_DIR"))) settings_["DATA_DIR"] = LibConfig::default_data_dir(*this);
  // Fixed from here on: a later set("DATA_DIR") changes the map but not this copy, which
  // data_folder() and the connection file names use. The value may come from a plain DATA_DIR
  // variable through get().
  data_dir_ = get_text("DATA_DIR");
  // 6. WireGuard configuration directory.
  Record wg_dir = get("WG_DIR");
  // The word "local" has the same effect as no value: the directory is derived from the data
  // directory.
  if (is_falsy(wg_dir) || (wg_dir.is_string() && wg_dir.get<std::string>() == "local")) {
    settings_["WG_DIR"] = LibConfig::wg_confs_dir(data_dir_);
  }
  // 7. Directories, admin.
  if (make_data_dirs) LibConfig::ensure_dirs(data_dir_);
#ifdef _WIN32
  is_admin_ = IsUserAnAdmin() != 0;
#else
  // This is the real user id, so a set-uid start by an ordinary user does not count as admin.
  is_admin_ = getuid() == 0;
#endif
  // 8. Log level.
  std::string level = text::upper(get_text("LOG_LEVEL"));
  // The upper-cased copy serves the comparison alone: "debug" passes and stays as written, while
  // "trace" is replaced by "INFO".
  if (level != "DEBUG" && level != "INFO" && level != "WARNING" && level != "ERROR") {
    settings_["LOG_LEVEL"] = "INFO";
  }
}

// Runs after the merge, so what it assigns outright wins over overrides and variables. A packaged
// installation takes its paths from the package; otherwise the build file is read. WireGuard tools
// the package did not supply are then filled in where still unset.
void EnvConfig::apply_installation() {
  bool tools_from_package = false;
  std::error_code ec;
  if (installation_.packaged) {
    settings_["INTERPRETER_PATH"] = nullptr;
    settings_["CLI_PATH"] = installation_.executable;
    Record bundle = read_description_file(join_path(installation_.proj_dir, "BUNDLE"));
    if (!bundle.empty()) {
      settings_["BUNDLED"] = true;
      settings_["RUNTIME_VERSION"] = VERSION;
      // The reader has lower-cased the value, so "False" in the file matches too.
      if (bundle.contains("wg") && bundle["wg"].get<std::string>() != "false") {
        std::string bin = join_path(join_path(installation_.proj_dir, "wireguard"), "bin");
        tools_from_package = true;
        if (is_windows()) {
          settings_["WG_PATH"] = call_prefix(join_path(bin, "wg.exe"));
          settings_["WG_QUICK_PATH"] = call_prefix(join_path(bin, "wireguard.exe"));
        } else if (is_macos()) {
          settings_["WG_PATH"] = join_path(bin, "wg");
          settings_["WG_QUICK_PATH"] = join_path(bin, "wg-quick.darwin.bash");
          settings_["WG_IMPL_BINARY"] = join_path(bin, "wireguard-go");
        } else {
          settings_["WG_PATH"] = join_path(bin, "wg");
          settings_["WG_QUICK_PATH"] = join_path(bin, "wg-quick");
        }
      }
      if (bundle.contains("build")) settings_["BUILD"] = text::trim(bundle["build"].get<std::string>());
    }
  } else {
    // A native program has no interpreter in front of it.
    settings_["INTERPRETER_PATH"] = nullptr;
    Record build = read_description_file(join_path(installation_.lib_dir, "BUILDNUMBER"));
    // Every key in the file becomes a setting and replaces one of the same name. Values stay text,
    // which get_int() parses when asked.
    for (auto it = build.begin(); it != build.end(); ++it) settings_[text::upper(it.key())] = it.value();
    // The launcher must always find a program to start: when the default
    // location holds none, the running program stands in. A location the
    // user chose is kept as given.
    const std::string default_cli = join_path(join_path(installation_.lib_dir, "bin"), "kestrel");
    if (get_text("CLI_PATH") == default_cli && !fs::exists(default_cli, ec)) {
      settings_["CLI_PATH"] = installation_.executable;
    }
  }

  // Package tools are already in place, so the search for installed ones must not run.
  if (tools_from_package) return;
  if (is_windows()) {
    Record interp = get("INTERPRETER_PATH");
    if (!is_falsy(interp)) settings_["INTERPRETER_PATH"] = call_prefix(value_text(interp));
    for (const char* dir : {"C:\\Program Files\\WireGuard", "C:\\Program Files (x86)\\WireGuard"}) {
      // The error_code overload reports a failed check as false instead of throwing. The first
      // directory that exists ends the search.
      if (!fs::exists(dir, ec)) continue;
      if (is_falsy(get("WG_PATH"))) settings_["WG_PATH"] = "& '" + std::string(dir) + "\\wg.exe'";
      if (is_falsy(get("WG_QUICK_PATH")))
        settings_["WG_QUICK_PATH"] = "& '" + std::string(dir) + "\\wireguard.exe'";
      break;
    }
    return;
  }
  // get() also sees a plain WG_PATH variable, so the bare command name is stored when no source
  // named a tool.
  if (is_falsy(get("WG_PATH"))) settings_["WG_PATH"] = "wg";
  if (is_falsy(get("WG_QUICK_PATH"))) settings_["WG_QUICK_PATH"] = "wg-quick";
}

Record EnvConfig::get(const std::string& name) const {
  const std::string key = text::upper(name);
  auto it = settings_.find(key);
  // A stored false counts as absent here, so the caller receives the variable's text or null, not
  // false.
  if (it != settings_.end() && !is_falsy(*it)) return *it;
  if (auto e = getenv_text(key); e && !e->empty()) return *e;
  return nullptr;
}

std::string EnvConfig::get_text(const std::string& name) const {
  Record v = get(name);
  if (v.is_null()) return "";
  return value_text(v);
}

// Text from a plain variable is parsed here: " 45 " gives 45, while "abc", an overflowing number,
// a boolean or a fraction gives the fallback.
long long EnvConfig::get_int(const std::string& name, long long fallback) const {
  Record v = get(name);
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_string()) {
    try {
      return parse_whole_number(name, v.get<std::string>());
    } catch (const std::exception&) {
      return fallback;
    }
  }
  return fallback;
}

bool EnvConfig::get_bool(const std::string& name) const { return !is_falsy(get(name)); }

Record& EnvConfig::set(const std::string& name, const Record& value) {
  // Stores the value as given, without the conversion the constructor applies, so "5" remains
  // text.
  settings_[text::upper(name)] = value;
  return settings_;
}

files::Folder EnvConfig::data_folder() const { return files::Folder::open(data_dir_); }

// WG_DIR is read on each call, so a later set("WG_DIR") takes effect here, unlike DATA_DIR in
// data_folder().
files::Folder EnvConfig::wg_folder() const { return files::Folder::open(get_text("WG_DIR")); }

std::string EnvConfig::conn_data_file(const std::string& name) const {
  return LibConfig::to_connection_data_file(data_dir_, name);
}
std::string EnvConfig::conn_routes_file(const std::string& name) const {
  return LibConfig::to_connection_routes_file(data_dir_, name);
}
std::string EnvConfig::conn_log_file(const std::string& name) const {
  return LibConfig::to_connection_log_file(data_dir_, name);
}

// The branch follows the configured platform, not the host. An empty result is remembered as well,
// so the sources are consulted once per object.
const std::string& EnvConfig::user_home() {
  if (user_home_) return *user_home_;
  std::string home;
  if (is_windows()) {
    if (auto p = getenv_text("USERPROFILE"); p && !p->empty()) {
      home = *p;
    } else {
      // The two parts join without a separator: "C:" and "\Users\x" give "C:\Users\x".
      home = getenv_text("HOMEDRIVE").value_or("") + getenv_text("HOMEPATH").value_or("");
    }
  } else if (auto h = getenv_text("HOME"); h && !h->empty()) {
    home = *h;
  } else if (auto account = account_by_id(getuid())) {
    home = account->home;
  }
  user_home_ = home;
  return *user_home_;
}

const std::string& EnvConfig::username() {
  if (username_) return *username_;
  std::string name;
  // The login name at the controlling terminal: under sudo this is the
  // invoking user.
  char buf[256];
  // Fails for a process without a controlling terminal, such as a daemon; the variables are then
  // tried in order, and the account of the real user id comes last.
  if (getlogin_r(buf, sizeof buf) == 0 && buf[0]) name = buf;
  if (name.empty()) {
    for (const char* var : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
      if (auto v = getenv_text(var); v && !v->empty()) {
        name = *v;
        break;
      }
    }
  }
  if (name.empty()) {
    if (auto account = account_by_id(getuid())) name = account->name;
  }
  username_ = name;
  return *username_;
}

}  // namespace kestrel::config
