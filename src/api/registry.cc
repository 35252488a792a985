#include "api/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "api/interface_probe.h"
#include "api/launcher.h"
#include "api/status.h"
#include "files/atomic_file.h"
#include "files/exception.h"
#include "files/locked_file.h"
#include "files/folder.h"
#include "api/record_props.h"
#include "config/accounts.h"
#include "files/state_file.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/host_journal.h"
#include "os_utils/clock.h"
#include "os_utils/process.h"
#include "runtime/clientpack_check.h"
#include "wireguard/wireguard.h"

namespace kestrel::api {

namespace fs = std::filesystem;

namespace {

const char* const kConnectionPrefix = "connection.";

// The reason of a refusal without the system's own text appended.
std::string refusal_reason(const files::FileRefused& e) {
  std::string what = e.what();
  const std::string suffix = ": " + e.code().message();
  if (text::ends_with(what, suffix)) what.resize(what.size() - suffix.size());
  return what;
}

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

// The clientpack's text, read through one descriptor together with the
// owner of the file it came from. The copy made of it belongs to whoever
// runs kestrel: hook lines of another user's clientpack are refused here,
// before they could reach wg-quick as root.
std::string read_clientpack(const config::EnvConfig& env, const std::string& path) {
  files::UniqueFd fd;
  try {
    // As the owner of its folder, through no link another user made.
    fd = files::open_path(path);
  } catch (const files::FileRefused& e) {
    throw ClientException(text::format("Cannot read clientpack file %s: %s.", {path, refusal_reason(e)}));
  } catch (const std::system_error& e) {
    const int error = e.code().value();
    if (error == EACCES || error == EPERM) {
      throw ClientException(text::format("Cannot read clientpack file %s. Invalid permissions.", {path}));
    }
    throw;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), path);
  std::string content = files::read_fully(fd.get(), path);
  wireguard::check_conf_content_hooks(env, path, st, content);
  return content;
}

// At the first place where `key` is followed by blanks, "=" and blanks:
// the longest run of `allowed` characters after it, cut before `stop`.
// Linear in the text (no backtracking).
std::optional<std::string> value_after_key(std::string_view text, std::string_view key, bool (*allowed)(char),
                                           char stop) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    size_t i = at + key.size();
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && blank(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && allowed(text[end])) ++end;
    std::string_view run = text.substr(i, end - i);
    return std::string(run.substr(0, run.find(stop)));
  }
  return std::nullopt;
}

bool address_char(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '/'; }
bool endpoint_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '/' || c == ':';
}

// Removes the file at the path through its folder (the entry itself,
// never what a link leads to); a missing folder is a missing file.
void remove_if_present(const std::optional<std::string>& path) {
  if (!path || path->empty()) return;
  std::optional<files::FileAt> at;
  try {
    at = files::locate(*path);
  } catch (const files::FileRefused&) {
    throw;
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return;
    throw;
  }
  at->folder.remove(at->name);
}

// A user given by name or numeric id (number or digits text).
uid_t user_id(const Record& user) {
  if (user.is_number_integer() || user.is_number_unsigned() ||
      (user.is_string() && text::is_digits(user.get<std::string>()))) {
    const uid_t id = static_cast<uid_t>(user.is_string() ? std::stoul(user.get<std::string>())
                                                         : user.get<unsigned long>());
    if (!config::account_by_id(id)) throw std::runtime_error("getpwuid(): uid not found: " + std::to_string(id));
    return id;
  }
  auto account = config::account_by_name(value_text(user));
  if (!account) throw std::runtime_error("no such user: " + value_text(user));
  return account->uid;
}

// A name whose cleaned form names no files of its own is refused: one
// that cleans to nothing ("connection." would be every such name's file)
// or to "all" (which the command line reads as every connection).
void check_name_cleans_to_files(const std::string& name) {
  const std::string cleaned = config::clean_connection_name(name);
  if (cleaned.empty()) {
    throw ClientException(text::format(
        "Invalid connection name '%s': a connection's files are named after the ASCII letters, digits and \"_\" "
        "of its name, and it has none.",
        {name}));
  }
  if (cleaned == "all") {
    throw ClientException(text::format(
        "Invalid connection name '%s': it would be the connection \"all\", which start and stop read as every "
        "connection.",
        {name}));
  }
}

// Held for the whole of a save: two saves (of one connection, or two new
// connections choosing interface names) never interleave. A lock file
// that cannot be opened (a data folder the user may not write) leaves the
// save unserialised; its own writes then fail with their own messages.
std::optional<files::LockedFile> save_lock(EnvConfig& env) {
  files::LockOptions options;
  options.create = true;
  options.exclusive = true;
  options.no_follow = true;
  options.mode = 0644;
  try {
    return files::LockedFile::open(env.data_folder(), SAVE_LOCK_FILE, options);
  } catch (const std::system_error& e) {
    logutil::debug(logutil::logger_for(env), std::string("Saving without the save lock: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace

std::string wg_conf_path(EnvConfig& env, const std::string& interface) {
  return config::join_path(env.get_text("WG_DIR"), up_to_first_dot(interface) + ".conf");
}

std::vector<std::string> read_interfaces(const std::string& directory) {
  std::vector<std::string> names;
  try {
    for (const auto& entry : files::Folder::open(directory).list()) names.push_back(up_to_first_dot(entry.name));
  } catch (const std::system_error&) {
    // A folder that cannot be read names no interface.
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

namespace {

[[noreturn]] void refuse_path(const Record& record, const std::string& key, const std::string& path,
                              const std::string& reason) {
  throw ClientException(text::format("Refusing to use %s %s of connection %s: %s.",
                                     {key, path, text_or_empty(record, "name"), reason}));
}

}  // namespace

namespace {


// Says once per process that a record's path is not the connection's own
// and is left alone.
void warn_foreign(EnvConfig& env, const Record& record, const std::string& key, const std::string& path,
                  const std::string& used) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!warned.insert(text_or_empty(record, "state_file") + "\n" + key + "\n" + path).second) return;
  }
  logutil::warning(logutil::logger_for(env),
                   text::format("Connection %s: ignoring its %s %s, which is not the connection's own; using %s",
                                {text_or_empty(record, "name"), key, path, used}));
}

}  // namespace

std::optional<std::string> record_path(EnvConfig& env, const Record& record, const std::string& key) {
  auto path = get_text(record, key);
  if (!path || path->empty()) return std::nullopt;
  check_record_identity(env, record);
  auto expected = derived_record_path(env, record, key);
  if (!expected) {
    warn_foreign(env, record, key, *path, "none");
    return std::nullopt;
  }
  if (fs::path(*path).lexically_normal() != fs::path(*expected).lexically_normal()) {
    warn_foreign(env, record, key, *path, *expected);
  }
  return expected;
}

namespace {

// A record as read: `type` filled in, `state_file` set, and with sub-files
// its routes (the routes file of the data file's name in the same folder;
// another one named in the record is not read).
Record finish_record(Record record, const files::Folder& folder, const std::string& path, bool read_sub_files) {
  if (record.is_null()) return record;
  if (!record.contains("type")) record["type"] = config::ConnectionTypes::DEFAULT;
  record["state_file"] = path;
  if (!read_sub_files) return record;
  auto routes_file = get_text(record, "routes_file");
  if (!routes_file || routes_file->empty()) return record;
  std::string content;
  try {
    files::LockOptions options;
    options.max_size = files::MAX_DATA_FILE_BYTES;
    auto file = files::LockedFile::open(folder, std::string(config::LibConfig::CONN_ROUTES_FILE_PREFIX) + "." +
                                                    record_connection_name(record),
                                        options);
    if (!file) return record;
    content = file->read_all();
  } catch (const std::system_error&) {
    return record;  // refused, or no regular file: no routes
  }
  Record routes = Record::array();
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string::npos ? content.size() : nl + 1;
    routes.push_back(content.substr(start, end - start));
    start = end;
  }
  record["routes"] = routes;
  return record;
}

// A record of the data folder by its file name.
Record parse_listed(const files::Folder& folder, const std::string& file, const std::string& path,
                    bool read_sub_files) {
  return finish_record(files::parse_data_file(folder, file), folder, path, read_sub_files);
}

}  // namespace

Record parse_connection_data_file(const std::string& path, bool read_sub_files) {
  Record record = files::parse_data_file(path);
  if (record.is_null()) return record;
  return finish_record(std::move(record), files::locate(path).folder, path, read_sub_files);
}

Record put_connection_data_file(EnvConfig& env, const std::string& data_file, const std::string& name,
                                const PutOptions& options) {
  const Record stored = files::parse_data_file(data_file);
  const bool create = stored.is_null();

  // Everything that can fail on bad input is decided before anything is
  // written or removed.
  std::optional<std::string> interface, conf, content, old_conf;
  std::optional<files::Folder> wg;
  if (options.clientpack) {
    wireguard::validate_conf_path(*options.clientpack);
    interface = options.interface;
    if (!interface && !create) interface = get_text(stored, "interface");
    if (!interface) interface = up_to_first_dot(file_name(*options.clientpack));
    // wg-quick could never bring such an interface up, and the name goes
    // into command lines.
    wireguard::validate_interface_name(*interface);
    conf = wg_conf_path(env, *interface);
    wireguard::validate_conf_path(*conf);
    const std::string wg_dir = env.get_text("WG_DIR");
    try {
      wg.emplace(env.wg_folder());
    } catch (const files::FileRefused& e) {
      throw ClientException(text::format("WG_DIR %s cannot be used: %s.", {wg_dir, refusal_reason(e)}));
    } catch (const std::system_error&) {
      throw ClientException(text::format("WG_DIR %s does not exist or is not a folder.", {wg_dir}));
    }
    content = read_clientpack(env, *options.clientpack);
    if (!create) {
      old_conf = record_path(env, stored, "conf");
      if (old_conf && (!files::exists(*old_conf) || same_file(*options.clientpack, *old_conf) ||
                       same_file(*old_conf, *conf))) {
        old_conf.reset();
      }
    }
  }

  Record record = Record::object();
  if (!create) {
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

  bool copy = false;
  if (options.clientpack) {
    record["interface"] = *interface;
    record["conf"] = *conf;
    copy = !same_file(*options.clientpack, *conf);
    if (auto ip = value_after_key(*content, "Address", address_char, '/')) record["overlay_ip"] = *ip;
    if (auto host = value_after_key(*content, "Endpoint", endpoint_char, ':')) record["endpoint"] = *host;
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
  files::check_single_line_entries(data_file, record);

  // The copy first, then the record; a failed record write takes the copy
  // back, so that no private key is left behind under a name no record
  // gives. The old copy goes only once the record names the new one.
  bool replaced_existing = false;
  std::optional<std::string> replaced;
  const std::string conf_name = conf ? file_name(*conf) : "";
  if (copy) {
    logutil::debug(logutil::logger_for(env),
                   text::format("Copying clientpack to WG_DIR (%s)", {env.get_text("WG_DIR")}));
    replaced_existing = wg->stat(conf_name).has_value();
    if (replaced_existing) {
      try {
        replaced = wg->read(conf_name);
      } catch (const std::system_error&) {
        // Not readable here: it cannot be put back, but it stays named.
      }
    }
    // The copy holds the private key: owner read and write only.
    try {
      wg->replace(conf_name, *content, 0600);
    } catch (const files::FileRefused& e) {
      throw ClientException(text::format("Cannot write the copy %s: %s.", {*conf, refusal_reason(e)}));
    }
  }
  try {
    files::put_data_file(data_file, record);
  } catch (...) {
    try {
      if (copy && replaced) wg->replace(conf_name, *replaced);
      else if (copy && !replaced_existing) wg->remove(conf_name);
    } catch (const std::exception& e) {
      logutil::warning(logutil::logger_for(env), text::format("Could not undo the copy %s: %s", {*conf, e.what()}));
    }
    throw;
  }
  try {
    remove_if_present(old_conf);
  } catch (const std::exception& e) {
    logutil::warning(logutil::logger_for(env),
                     text::format("Could not remove the old copy %s: %s", {*old_conf, e.what()}));
  }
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
  if (name_arg && !text::is_single_line(*name_arg)) {
    throw ClientException("Invalid connection name: a name cannot hold a line break or NUL character.");
  }
  if (name_arg) check_name_cleans_to_files(*name_arg);

  // One save at a time: the existence check, the interface choice and the
  // writes below are one step for every other save.
  auto lock = save_lock(env);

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
      check_name_cleans_to_files(*name);
      if (!type) type = config::ConnectionTypes::DEFAULT;
      if (files::exists(env.conn_data_file(*name))) {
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

  // A clientpack the runtime would refuse is refused now, before anything
  // is written.
  // (A clientpack that cannot be read is reported by the copy below.)
  std::optional<std::string> warning;
  if (clientpack_path && files::exists(*clientpack_path)) {
    const std::string check_type = type ? *type : get_text(existing, "type").value_or(config::ConnectionTypes::DEFAULT);
    std::optional<std::string> failure;
    try {
      failure = runtime::clientpack_failure(*clientpack_path, check_type);
      // A plain WireGuard configuration saved as a controller connection
      // without a word about the type: saved all the same (scripts go on),
      // with a warning in the result.
      if (!conn_type && check_type == config::ConnectionTypes::WIREGUARD_TARNWICK) {
        warning = runtime::plain_wireguard_note(*clientpack_path);
      }
    } catch (const std::system_error&) {
    }
    if (failure) throw ClientException(*failure);
  }

  PutOptions options;
  options.clientpack = clientpack_path;
  options.interface = interface;
  options.fields = fields;
  if (type) options.fields["type"] = *type;
  Record record = put_connection_data_file(env, env.conn_data_file(*name), *name, options);
  // Another spelling of a saved connection's name reaches that connection.
  const std::string stored = text_or_empty(existing, "name");
  if (!is_new && !stored.empty() && stored != *name) {
    record["message"] = text::format("%s is the connection saved as %s (both are %s in its file names): %s was updated.",
                                     {*name, stored, config::clean_connection_name(*name), stored});
  }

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
  if (warning) record["warning"] = *warning;
  return record;
}

Record get_connection_data(EnvConfig& env, const std::optional<std::string>& name, bool verify_state) {
  if (!name || name->empty()) throw ClientException("name is required");
  Record record = parse_connection_data_file(env.conn_data_file(*name), true);
  if (record.is_null()) throw ClientException(text::format("Connection %s does not exist", {*name}));
  if (!verify_state) return record;
  net::recover_host_changes(env);
  return check_connection_state(env, record);
}

namespace {

// A record whose status could not be checked, listed as read with the
// reason; a data file that cannot be read at all still fails the listing.
void list_unchecked(const std::string& path, const std::string& reason, Record& out) {
  Record record = parse_connection_data_file(path);
  if (record.is_null()) return;
  record["message"] = reason;
  out.push_back(std::move(record));
}

}  // namespace

Record list_connections(EnvConfig& env, const std::optional<std::vector<std::string>>& names, bool name_only,
                        bool verify_state) {
  Record out = Record::array();
  // Host changes left by a power cut are undone, and which interfaces
  // exist is asked, once for the whole listing.
  if (verify_state && !name_only) net::recover_host_changes(env);
  InterfaceProbe probe;
  // The records are compared with each other once for the whole listing.
  RecordSnapshot snapshot(env);
  const files::Folder data = env.data_folder();
  for (const auto& entry : data.list()) {
    const std::string& file = entry.name;
    if (!text::starts_with(file, kConnectionPrefix)) continue;
    // Only regular files are records: a FIFO would block the reader, and
    // a link could lead anywhere.
    if (!entry.regular_file) continue;
    const std::string listed = file.substr(std::string(kConnectionPrefix).size());
    if (names && std::find(names->begin(), names->end(), listed) == names->end()) continue;
    if (name_only) {
      out.push_back(listed);
      continue;
    }
    const std::string path = config::join_path(env.data_dir(), file);
    if (!verify_state) {
      Record record = parse_listed(data, file, path, false);
      if (!record.is_null()) out.push_back(std::move(record));
      continue;
    }
    // One record that cannot be checked does not hide the others: it is
    // listed as read, with the reason. A file that cannot be read at all
    // still fails the listing.
    try {
      Record record = parse_listed(data, file, path, true);
      if (!record.is_null()) out.push_back(check_connection_state(env, record, &probe));
    } catch (const ClientException& e) {
      list_unchecked(path, e.what(), out);
    } catch (const std::system_error& e) {
      // A file the check needs (its clientpack, say) is gone or refused.
      list_unchecked(path, e.what(), out);
    }
  }
  return out;
}

namespace {

// The paths of a record under `keys` that exist, each checked before any
// is acted on: a folder in place of a file (or, with `files_only`,
// anything but a regular file of one link) refuses the whole operation.
std::vector<std::pair<std::string, std::string>> checked_paths(EnvConfig& env, const Record& record,
                                                               const std::vector<std::string>& keys,
                                                               bool files_only = false) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& key : keys) {
    auto path = record_path(env, record, key);
    if (!path) continue;
    if (std::any_of(out.begin(), out.end(), [&](const auto& seen) { return seen.second == *path; })) continue;
    try {
      auto st = files::locate(*path).folder.stat(file_name(*path));
      if (st && S_ISDIR(st->st_mode)) refuse_path(record, key, *path, "it is a folder");
      if (st && files_only && S_ISLNK(st->st_mode)) refuse_path(record, key, *path, "it is a symbolic link");
      if (st && files_only && !S_ISREG(st->st_mode)) refuse_path(record, key, *path, "it is not a regular file");
      if (st && files_only && st->st_nlink > 1) refuse_path(record, key, *path, "it has other hard links");
    } catch (const files::FileRefused& e) {
      refuse_path(record, key, *path, refusal_reason(e));
    } catch (const std::system_error& e) {
      if (e.code().value() != ENOENT) refuse_path(record, key, *path, e.what());
      continue;
    }
    out.emplace_back(key, *path);
  }
  return out;
}

}  // namespace

Record delete_connection(EnvConfig& env, const std::optional<std::string>& name) {
  if (!name || name->empty()) throw ClientException("name required for delete connection");
  Record stopped = stop_connection(env, name);
  if (stopped.is_object() && stopped.value("action", "") == "stopped") os_utils::sleep_seconds(2);
  Record record = parse_connection_data_file(env.conn_data_file(*name));
  if (record.is_null()) return record;
  // Every path is checked before anything is removed; each file goes
  // through its folder, as the folder's owner.
  const auto paths = checked_paths(env, record, {"log_file", "conf", "interface_file", "routes_file", "state_file"});
  for (const auto& [key, path] : paths) {
    if (key == "log_file") logutil::close_log_file(path);
  }
  for (const auto& [key, path] : paths) {
    try {
      remove_if_present(path);
    } catch (const files::FileRefused& e) {
      refuse_path(record, key, path, refusal_reason(e));
    } catch (const std::system_error& e) {
      throw ClientException(text::format("Cannot remove %s of connection %s: %s", {path, *name, e.what()}));
    }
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
  const auto paths = checked_paths(env, record, {"state_file", "log_file", "conf", "routes_file"}, true);
  // Each file is opened for writing as its folder's owner and changes owner
  // through that descriptor: only what she may already write is handed
  // over, never a link or what it leads to. A refusal by the system is
  // skipped.
  const uid_t uid = user_id(user);
  for (const auto& [key, path] : paths) {
    try {
      files::FileAt at = files::locate(path);
      at.folder.hand_over(at.name, uid, static_cast<gid_t>(-1));
    } catch (const files::FileRefused& e) {
      throw ClientException(text::format("Refusing to hand %s to uid %s: %s.", {path, std::to_string(uid), e.what()}));
    } catch (const std::system_error& e) {
      if (e.code().value() != EPERM && e.code().value() != EACCES) throw;
    }
  }
}

}  // namespace kestrel::api
