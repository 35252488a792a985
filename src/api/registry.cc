#include "api/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>

#include "api/launcher.h"
#include "api/status.h"
#include "files/atomic_file.h"
#include "files/exception.h"
#include "files/state_file.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "os_utils/clock.h"
#include "os_utils/process.h"
#include "wireguard/wireguard.h"

namespace kestrel::api {

namespace fs = std::filesystem;

namespace {

const char* const kConnectionPrefix = "connection.";

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

// office.vpn.conf -> office.vpn
std::string name_without_last_extension(const std::string& path) { return fs::path(path).stem().string(); }

// office.vpn.conf -> office
std::string up_to_first_dot(const std::string& text) { return text.substr(0, text.find('.')); }

std::string local_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, config::LibConfig::DATETIME_FORMAT, &tm);
  return buf;
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  bool same = fs::equivalent(a, b, ec);
  if (!ec) return same;
  return fs::absolute(a, ec).lexically_normal() == fs::absolute(b, ec).lexically_normal();
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string read_clientpack(const std::string& path) {
  try {
    return files::read_whole_file(path);
  } catch (const std::system_error& e) {
    if (e.code().value() == EACCES || e.code().value() == EPERM) {
      throw ClientException(text::format("Cannot read clientpack file %s. Invalid permissions.", {path}));
    }
    throw;
  }
}

// The text after "<key> = " made of the allowed characters, cut at `stop`.
std::optional<std::string> extract(const std::string& text, const std::regex& pattern, char stop) {
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return std::nullopt;
  std::string run = m[1].str();
  return run.substr(0, run.find(stop));
}

void remove_if_exists(const Record& record, const std::string& key) {
  auto path = get_text(record, key);
  if (path && !path->empty()) files::remove_file(*path);
}

}  // namespace

std::string wg_conf_path(EnvConfig& env, const std::string& interface) {
  return config::join_path(env.get_text("WG_DIR"), up_to_first_dot(interface) + ".conf");
}

std::vector<std::string> read_interfaces(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(up_to_first_dot(it->path().filename().string()));
  }
  return names;
}

std::string get_next_interface(const std::optional<std::string>& directory,
                               const std::optional<std::vector<std::string>>& in_use) {
  std::vector<std::string> names;
  if (in_use) names = *in_use;
  else if (directory) names = read_interfaces(*directory);
  std::vector<long long> numbers;
  for (const auto& name : names) {
    if (!wireguard::is_standard_interface_name(name)) continue;
    std::string digits = text::replace_all(name, "wg", "");
    if (!text::is_digits(digits) || digits.size() > 18) continue;
    numbers.push_back(std::stoll(digits));
  }
  for (long long n = 0;; ++n) {
    if (std::find(numbers.begin(), numbers.end(), n) == numbers.end()) return "wg" + std::to_string(n);
  }
}

std::string determine_clientpack_path(EnvConfig& env, const std::string& clientpack) {
  std::error_code ec;
  if (fs::is_regular_file(clientpack, ec)) return fs::absolute(clientpack, ec).lexically_normal().string();
  if (text::starts_with(clientpack, ".") || text::starts_with(clientpack, "/")) {
    throw ClientException(text::format("Client conf %s does not exist.", {clientpack}));
  }
  const std::string wg_dir = env.get_text("WG_DIR");
  const std::string interface = up_to_first_dot(file_name(clientpack));
  const std::string found = wg_conf_path(env, interface);
  if (!fs::is_regular_file(found, ec)) {
    throw ClientException(text::format("Client conf %s does not exist. Searched for conf in . and WG_DIR (%s)",
                                       {clientpack, wg_dir}));
  }
  if (!wireguard::is_standard_interface_name(interface) && !env.get_bool("ALLOW_CUSTOM_INTERFACE")) {
    throw ClientException(text::format(
        "Invalid interface. Clientpack found in %s but not a valid wg interface. Please set "
        "KESTREL_ALLOW_CUSTOM_INTERFACE=True.",
        {wg_dir}));
  }
  return found;
}

std::string determine_interface_for_new(EnvConfig& env, const std::string& clientpack_path,
                                        const std::optional<std::string>& candidate) {
  const std::string name = candidate ? *candidate : up_to_first_dot(file_name(clientpack_path));
  const std::vector<std::string> in_use = read_interfaces(env.get_text("WG_DIR"));
  const bool taken = std::find(in_use.begin(), in_use.end(), name) != in_use.end();
  if (!taken) {
    if (wireguard::is_standard_interface_name(name) || env.get_bool("ALLOW_CUSTOM_INTERFACE")) return name;
  } else if (same_file(clientpack_path, wg_conf_path(env, name))) {
    return name;
  }
  if (env.get_bool("AUTO_DISCOVER_INTERFACE")) return get_next_interface(std::nullopt, in_use);
  throw ClientException(text::format(
      "Invalid interface %s. Please give the clientpack a valid, available interface name. e.g. wg0.conf. You "
      "can use env configuration AUTO_DISCOVER_INTERFACE=True or ALLOW_CUSTOM_INTERFACE=True to calculate next "
      "available interface or use anyclientpack name as interface, respectively.",
      {name}));
}

Record parse_connection_data_file(const std::string& path, bool read_sub_files) {
  Record record = files::parse_data_file(path);
  if (record.is_null()) return record;
  if (!record.contains("type")) record["type"] = config::ConnectionTypes::DEFAULT;
  record["state_file"] = path;
  if (!read_sub_files) return record;
  auto routes_file = get_text(record, "routes_file");
  if (!routes_file || !file_exists(*routes_file)) return record;
  std::ifstream in(*routes_file, std::ios::binary);
  if (!in) return record;
  Record routes = Record::array();
  std::string line;
  while (std::getline(in, line)) routes.push_back(in.eof() ? line : line + "\n");
  record["routes"] = routes;
  return record;
}

Record put_connection_data_file(EnvConfig& env, const std::string& data_file, const std::string& name,
                                const PutOptions& options) {
  const Record stored = files::parse_data_file(data_file);
  const bool create = stored.is_null();

  // Everything that can fail on bad input is decided before anything is
  // written or removed.
  std::optional<std::string> interface, conf, content;
  if (options.clientpack) {
    wireguard::validate_conf_path(*options.clientpack);
    interface = options.interface;
    if (!interface && !create) interface = get_text(stored, "interface");
    if (!interface) interface = up_to_first_dot(file_name(*options.clientpack));
    conf = wg_conf_path(env, *interface);
    wireguard::validate_conf_path(*conf);
    content = read_clientpack(*options.clientpack);
  }

  Record record = Record::object();
  if (!create) {
    auto old_conf = get_text(stored, "conf");
    if (options.clientpack && old_conf && !old_conf->empty() && file_exists(*old_conf) &&
        !same_file(*options.clientpack, *old_conf)) {
      files::remove_file(*old_conf);
    }
    record = stored;
    for (const auto& key : options.remove_keys) record.erase(key);
  } else {
    record["name"] = name;
    record["log_file"] = env.conn_log_file(name);
    record["routes_file"] = env.conn_routes_file(name);
    record["created"] = local_now();
    record["state_file"] = data_file;
    record["status"] = "disconnected";
  }

  if (options.clientpack) {
    record["interface"] = *interface;
    record["conf"] = *conf;
    if (!same_file(*options.clientpack, *conf)) {
      logutil::debug(logutil::logger_for(env),
                     text::format("Copying clientpack to WG_DIR (%s)", {env.get_text("WG_DIR")}));
      // The copy holds the private key: owner read and write only.
      files::replace_file(*conf, *content, 0600);
    }
    static const std::regex address(R"(Address\s*=\s*([0-9./]*))");
    static const std::regex endpoint(R"(Endpoint\s*=\s*([A-Za-z0-9\-./:]*))");
    if (auto ip = extract(*content, address, '/')) record["overlay_ip"] = *ip;
    if (auto host = extract(*content, endpoint, ':')) record["endpoint"] = *host;
  }

  if (options.pid) {
    if (*options.pid != 0) record["pid"] = std::to_string(*options.pid);
    else record.erase("pid");
  }
  if (options.fields.is_object()) {
    for (auto it = options.fields.begin(); it != options.fields.end(); ++it) {
      record[text::lower(it.key())] = value_text(it.value());
    }
  }

  files::put_data_file(data_file, record);
  record["operation"] = create ? "create" : "update";
  return record;
}

Record save_connection(EnvConfig& env, const std::optional<std::string>& name_arg,
                       const std::optional<std::string>& clientpack, const std::optional<std::string>& conn_type,
                       const Record& extra) {
  if (!name_arg && !clientpack) {
    throw ClientException("save connection requires 'name' and/or 'clientpack' file path.");
  }
  const auto& types = config::ConnectionTypes::ALL;
  if (conn_type && std::find(types.begin(), types.end(), *conn_type) == types.end()) {
    throw ClientException(text::format("Invalid connection type. Valid types are %s. Default: %s",
                                       {bracket_list(types), config::ConnectionTypes::DEFAULT}));
  }
  if (clientpack) wireguard::validate_conf_path(*clientpack);

  Record fields = Record::object();
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (text::lower(it.key()) != "interface") fields[it.key()] = it.value();
    }
  }

  std::optional<std::string> name = name_arg;
  std::optional<std::string> type = conn_type;
  bool is_new = true;
  Record existing;
  if (name) {
    existing = parse_connection_data_file(env.conn_data_file(*name));
    is_new = existing.is_null();
    if (is_new && !type) type = config::ConnectionTypes::DEFAULT;
    if (is_new && !clientpack) {
      throw ClientException(
          text::format("%s does not exist. A clientpack is required for new connections.", {*name}));
    }
    if (!is_new && existing.contains("pid")) {
      throw ClientException(text::format(
          "%s connection is running [status=%s] [pid=%s]. Cannot update connection state while running. Please "
          "stop before updating.",
          {*name, value_text(existing.value("status", Record())), value_text(existing["pid"])}));
    }
  }

  std::optional<std::string> clientpack_path, interface;
  if (clientpack) {
    clientpack_path = determine_clientpack_path(env, *clientpack);
    if (name) {
      for (const auto& other : list_connections(env, std::nullopt, false, false)) {
        if (text_or_empty(other, "name") == *name) continue;
        if (get_text(other, "conf") == clientpack_path) {
          throw ClientException(text::format("Client with conf %s already exists with name %s.",
                                             {*clientpack_path, text_or_empty(other, "name")}));
        }
      }
    } else {
      name = name_without_last_extension(*clientpack_path);
      if (!type) type = config::ConnectionTypes::DEFAULT;
      if (file_exists(env.conn_data_file(*name))) {
        throw ClientException(text::format(
            "Connection with name %s already exists. Please provide a name or rename the clientpack file. To "
            "start the connection %s, pass the name only (via --name).You can overwrite %s's clientpack by "
            "passing the name explicitly via --name along with the clientpack (--clientpack).",
            {*name, *name, *name}));
      }
    }
    if (is_new) {
      interface = determine_interface_for_new(env, *clientpack_path);
    } else if (env.is_macos() && get_text(existing, "conf")) {
      interface = up_to_first_dot(file_name(*get_text(existing, "conf")));
    } else {
      interface = get_text(existing, "interface");
    }
  }

  PutOptions options;
  options.clientpack = clientpack_path;
  options.interface = interface;
  options.fields = fields;
  if (type) options.fields["type"] = *type;
  Record record = put_connection_data_file(env, env.conn_data_file(*name), *name, options);

  const std::string user = env.is_windows() ? "" : env.username();
  if (!env.is_windows() && user != "root") {
    auto logger = logutil::logger_for(env);
    logutil::debug(logger, text::format("Updating state files owner to %s if possible", {user}));
    try {
      set_file_permissions(env, record, user);
    } catch (const std::exception& e) {
      logutil::debug(logger, e.what());
    }
  }
  return record;
}

Record get_connection_data(EnvConfig& env, const std::optional<std::string>& name, bool verify_state) {
  if (!name || name->empty()) throw ClientException("name is required");
  Record record = parse_connection_data_file(env.conn_data_file(*name), true);
  if (record.is_null()) throw ClientException(text::format("Connection %s does not exist", {*name}));
  if (!verify_state) return record;
  return check_connection_state(env, record);
}

Record list_connections(EnvConfig& env, const std::optional<std::vector<std::string>>& names, bool name_only,
                        bool verify_state) {
  Record out = Record::array();
  std::error_code ec;
  for (fs::directory_iterator it(env.data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!text::starts_with(file, kConnectionPrefix)) continue;
    const std::string listed = file.substr(std::string(kConnectionPrefix).size());
    if (names && std::find(names->begin(), names->end(), listed) == names->end()) continue;
    if (name_only) {
      out.push_back(listed);
    } else if (verify_state) {
      out.push_back(get_connection_data(env, listed, true));
    } else {
      Record record = parse_connection_data_file(it->path().string());
      if (!record.is_null()) out.push_back(record);
    }
  }
  return out;
}

Record delete_connection(EnvConfig& env, const std::optional<std::string>& name) {
  if (!name || name->empty()) throw ClientException("name required for delete connection");
  Record stopped = stop_connection(env, name);
  if (stopped.is_object() && stopped.value("action", "") == "stopped") os_utils::sleep_seconds(2);
  Record record = parse_connection_data_file(env.conn_data_file(*name));
  if (record.is_null()) return record;
  logutil::close_all();
  for (const char* key : {"log_file", "conf", "interface_file", "routes_file", "state_file"}) {
    remove_if_exists(record, key);
  }
  return record;
}

void set_file_permissions(EnvConfig& env, const Record& target, const Record& user) {
  if (is_falsy(target) || (target.is_string() && target.get<std::string>().empty())) {
    throw ClientException("name is required");
  }
  Record record = target;
  if (target.is_string()) {
    const std::string name = target.get<std::string>();
    record = parse_connection_data_file(env.conn_data_file(name));
    if (record.is_null()) throw ClientException(text::format("Connection %s does not exist", {name}));
  }
  if (env.is_windows()) throw ClientException("Permission setting not supported for platform");
  for (const char* key : {"state_file", "log_file", "conf", "routes_file"}) {
    auto path = get_text(record, key);
    if (path && !path->empty()) os_utils::ensure_owner_posix(*path, user, std::nullopt, true);
  }
}

}  // namespace kestrel::api
