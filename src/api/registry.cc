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

#include "api/connection_paths.h"
#include "api/record_rules.h"
#include "files/atomic_file.h"
#include "files/exception.h"
#include "files/locked_file.h"
#include "files/folder.h"
#include "config/accounts.h"
#include "files/state_file.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "runtime/clientpack_check.h"
#include "wireguard/wireguard.h"

namespace kestrel::api {

namespace fs = std::filesystem;

namespace {

const std::string kConnectionPrefix = "connection.";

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

void remove_connection_file(const std::optional<std::string>& path) {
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

namespace {

// The copy of a clientpack in WG_DIR that a put makes, decided (and its
// source read) before anything is written.
struct ClientpackCopy {
  std::string interface;
  std::string conf;     // the copy's path
  std::string content;  // the clientpack's text
  std::optional<std::string> old_conf;  // the record's previous copy, removed once the record names the new one
  std::optional<files::Folder> wg;
  bool needed = false;  // false when the clientpack is the copy itself
};

files::Folder open_wg_folder(EnvConfig& env) {
  const std::string wg_dir = env.get_text("WG_DIR");
  try {
    return env.wg_folder();
  } catch (const files::FileRefused& e) {
    throw ClientException(text::format("WG_DIR %s cannot be used: %s.", {wg_dir, refusal_reason(e)}));
  } catch (const std::system_error&) {
    throw ClientException(text::format("WG_DIR %s does not exist or is not a folder.", {wg_dir}));
  }
}

// Everything about the copy that can fail on bad input.
ClientpackCopy prepare_copy(EnvConfig& env, const Record& stored, const std::string& clientpack,
                            const std::optional<std::string>& given_interface) {
  const bool create = stored.is_null();
  wireguard::validate_conf_path(clientpack);
  ClientpackCopy copy;
  std::optional<std::string> interface = given_interface;
  if (!interface && !create) interface = get_text(stored, "interface");
  copy.interface = interface ? *interface : up_to_first_dot(file_name(clientpack));
  // wg-quick could never bring such an interface up, and the name goes
  // into command lines.
  wireguard::validate_interface_name(copy.interface);
  copy.conf = wg_conf_path(env, copy.interface);
  wireguard::validate_conf_path(copy.conf);
  copy.wg.emplace(open_wg_folder(env));
  copy.content = read_clientpack(env, clientpack);
  copy.needed = !same_file(clientpack, copy.conf);
  if (!create) {
    copy.old_conf = record_path(env, stored, "conf");
    if (copy.old_conf && (!files::exists(*copy.old_conf) || same_file(clientpack, *copy.old_conf) ||
                          same_file(*copy.old_conf, copy.conf))) {
      copy.old_conf.reset();
    }
  }
  return copy;
}

// The record a put writes: the stored one (less `remove_keys`) or a new
// one, with what the options and the clientpack say.
Record next_record(EnvConfig& env, const Record& stored, const std::string& data_file, const std::string& name,
                   const PutOptions& options, const ClientpackCopy* copy) {
  Record record = Record::object();
  if (!stored.is_null()) {
    record = stored;
    for (const auto& key : options.remove_keys) record.erase(key);
  } else {
    const ConnectionPaths paths = connection_paths(env, name);
    record["name"] = name;
    record["log_file"] = paths.log_file;
    record["routes_file"] = paths.routes_file;
    record["created"] = local_now();
    record["state_file"] = data_file;
    record["status"] = "disconnected";
  }
  if (copy) {
    record["interface"] = copy->interface;
    record["conf"] = copy->conf;
    if (auto ip = value_after_key(copy->content, "Address", address_char, '/')) record["overlay_ip"] = *ip;
    if (auto host = value_after_key(copy->content, "Endpoint", endpoint_char, ':')) record["endpoint"] = *host;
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
  return record;
}

// What stood at the copy's place before it was written.
struct Replaced {
  bool existed = false;
  std::optional<std::string> content;  // nullopt when it could not be read
};

Replaced write_copy(EnvConfig& env, ClientpackCopy& copy) {
  logutil::debug(logutil::logger_for(env), text::format("Copying clientpack to WG_DIR (%s)", {env.get_text("WG_DIR")}));
  const std::string conf_name = file_name(copy.conf);
  Replaced replaced;
  replaced.existed = copy.wg->stat(conf_name).has_value();
  if (replaced.existed) {
    try {
      replaced.content = copy.wg->read(conf_name);
    } catch (const std::system_error&) {
      // Not readable here: it cannot be put back, but it stays named.
    }
  }
  // The copy holds the private key: owner read and write only.
  try {
    copy.wg->replace(conf_name, copy.content, 0600);
  } catch (const files::FileRefused& e) {
    throw ClientException(text::format("Cannot write the copy %s: %s.", {copy.conf, refusal_reason(e)}));
  }
  return replaced;
}

// Takes a copy back after its record could not be written.
void undo_copy(EnvConfig& env, ClientpackCopy& copy, const Replaced& replaced) {
  const std::string conf_name = file_name(copy.conf);
  try {
    if (replaced.content) copy.wg->replace(conf_name, *replaced.content);
    else if (!replaced.existed) copy.wg->remove(conf_name);
  } catch (const std::exception& e) {
    logutil::warning(logutil::logger_for(env), text::format("Could not undo the copy %s: %s", {copy.conf, e.what()}));
  }
}

// The copy first, then the record; a failed record write takes the copy
// back, so that no private key is left behind under a name no record
// gives. The old copy goes only once the record names the new one.
void write_copy_and_record(EnvConfig& env, const std::string& data_file, const Record& record,
                           std::optional<ClientpackCopy>& copy) {
  const bool copying = copy && copy->needed;
  Replaced replaced;
  if (copying) replaced = write_copy(env, *copy);
  try {
    files::put_data_file(data_file, record);
  } catch (...) {
    if (copying) undo_copy(env, *copy, replaced);
    throw;
  }
  if (!copy) return;
  try {
    remove_connection_file(copy->old_conf);
  } catch (const std::exception& e) {
    logutil::warning(logutil::logger_for(env),
                     text::format("Could not remove the old copy %s: %s", {*copy->old_conf, e.what()}));
  }
}

}  // namespace

Record put_connection_data_file(EnvConfig& env, const std::string& data_file, const std::string& name,
                                const PutOptions& options) {
  const Record stored = files::parse_data_file(data_file);
  // Everything that can fail on bad input is decided before anything is
  // written or removed.
  std::optional<ClientpackCopy> copy;
  if (options.clientpack) copy = prepare_copy(env, stored, *options.clientpack, options.interface);
  Record record = next_record(env, stored, data_file, name, options, copy ? &*copy : nullptr);
  files::check_single_line_entries(data_file, record);
  write_copy_and_record(env, data_file, record, copy);
  record["operation"] = stored.is_null() ? "create" : "update";
  return record;
}

namespace {

// What a save works out before it writes: the connection's name, type and
// interface, and the record as it stood.
struct SavePlan {
  std::optional<std::string> name;
  std::optional<std::string> type;
  bool is_new = true;
  Record existing;
  std::optional<std::string> clientpack_path;
  std::optional<std::string> interface;
};

// The stored record of a named save; a new connection needs a clientpack
// and a running one may not change.
void read_existing(EnvConfig& env, SavePlan& plan, bool has_clientpack) {
  const std::string& name = *plan.name;
  plan.existing = parse_connection_data_file(connection_paths(env, name).data_file);
  plan.is_new = plan.existing.is_null();
  if (plan.is_new && !plan.type) plan.type = config::ConnectionTypes::DEFAULT;
  if (plan.is_new && !has_clientpack) {
    throw ClientException(text::format("%s does not exist. A clientpack is required for new connections.", {name}));
  }
  if (!plan.is_new && plan.existing.contains("pid")) {
    throw ClientException(text::format(
        "%s connection is running [status=%s] [pid=%s]. Cannot update connection state while running. Please "
        "stop before updating.",
        {name, value_text(plan.existing.value("status", Record())), value_text(plan.existing["pid"])}));
  }
}

// A named save may not take another connection's clientpack; an unnamed
// one takes the clientpack's file name, which must be free.
void check_clientpack_owner(EnvConfig& env, SavePlan& plan, bool named) {
  const std::string& clientpack_path = *plan.clientpack_path;
  if (named) {
    for (const auto& other : list_records(env, std::nullopt, false)) {
      if (text_or_empty(other, "name") == *plan.name) continue;
      if (get_text(other, "conf") == clientpack_path) {
        throw ClientException(text::format("Client with conf %s already exists with name %s.",
                                           {clientpack_path, text_or_empty(other, "name")}));
      }
    }
    return;
  }
  const std::string name = name_without_last_extension(clientpack_path);
  plan.name = name;
  check_name_cleans_to_files(name);
  if (!plan.type) plan.type = config::ConnectionTypes::DEFAULT;
  if (files::exists(connection_paths(env, name).data_file)) {
    throw ClientException(text::format(
        "Connection with name %s already exists. Please provide a name or rename the clientpack file. To "
        "start the connection %s, pass the name only (via --name).You can overwrite %s's clientpack by "
        "passing the name explicitly via --name along with the clientpack (--clientpack).",
        {name, name, name}));
  }
}

// The clientpack's path and the interface it will be brought up as.
void choose_clientpack(EnvConfig& env, SavePlan& plan, const std::string& clientpack, bool named) {
  plan.clientpack_path = determine_clientpack_path(env, clientpack);
  check_clientpack_owner(env, plan, named);
  if (plan.is_new) {
    plan.interface = determine_interface_for_new(env, *plan.clientpack_path);
  } else if (env.is_macos() && get_text(plan.existing, "conf")) {
    plan.interface = up_to_first_dot(file_name(*get_text(plan.existing, "conf")));
  } else {
    plan.interface = get_text(plan.existing, "interface");
  }
}

// A clientpack the runtime would refuse is refused now, before anything
// is written (one that cannot be read is reported by the copy). A plain
// WireGuard configuration saved as a controller connection without a word
// about the type is saved all the same (scripts go on): the note returned
// says so.
std::optional<std::string> check_clientpack(const SavePlan& plan, const std::optional<std::string>& conn_type) {
  if (!plan.clientpack_path || !files::exists(*plan.clientpack_path)) return std::nullopt;
  const std::string check_type =
      plan.type ? *plan.type : get_text(plan.existing, "type").value_or(config::ConnectionTypes::DEFAULT);
  std::optional<std::string> failure, warning;
  try {
    failure = runtime::clientpack_failure(*plan.clientpack_path, check_type);
    if (!conn_type && check_type == config::ConnectionTypes::WIREGUARD_TARNWICK) {
      warning = runtime::plain_wireguard_note(*plan.clientpack_path);
    }
  } catch (const std::system_error&) {
  }
  if (failure) throw ClientException(*failure);
  return warning;
}

// The saved files go to the user who runs kestrel, where the system lets
// them.
void hand_to_running_user(EnvConfig& env, const Record& record) {
  const std::string user = env.is_windows() ? "" : env.username();
  if (env.is_windows() || user == "root") return;
  auto logger = logutil::logger_for(env);
  logutil::debug(logger, text::format("Updating state files owner to %s if possible", {user}));
  try {
    set_file_permissions(env, record, user);
  } catch (const std::exception& e) {
    logutil::debug(logger, e.what());
  }
}

// The extra fields a save stores: `interface` is never taken from them.
Record stored_fields(const Record& extra) {
  Record fields = Record::object();
  if (!extra.is_object()) return fields;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (text::lower(it.key()) != "interface") fields[it.key()] = it.value();
  }
  return fields;
}

}  // namespace

Record save_connection(EnvConfig& env, const std::optional<std::string>& name_arg,
                       const std::optional<std::string>& clientpack, const std::optional<std::string>& conn_type,
                       const Record& extra) {
  check_save_arguments(name_arg, clientpack, conn_type);
  // One save at a time: the existence check, the interface choice and the
  // writes below are one step for every other save.
  auto lock = save_lock(env);

  SavePlan plan;
  plan.name = name_arg;
  plan.type = conn_type;
  if (plan.name) read_existing(env, plan, clientpack.has_value());
  if (clientpack) choose_clientpack(env, plan, *clientpack, name_arg.has_value());
  const std::optional<std::string> warning = check_clientpack(plan, conn_type);

  const std::string& name = *plan.name;
  PutOptions options;
  options.clientpack = plan.clientpack_path;
  options.interface = plan.interface;
  options.fields = stored_fields(extra);
  if (plan.type) options.fields["type"] = *plan.type;
  Record record = put_connection_data_file(env, connection_paths(env, name).data_file, name, options);
  // Another spelling of a saved connection's name reaches that connection.
  const std::string stored = text_or_empty(plan.existing, "name");
  if (!plan.is_new && !stored.empty() && stored != name) {
    record["message"] = text::format("%s is the connection saved as %s (both are %s in its file names): %s was updated.",
                                     {name, stored, config::clean_connection_name(name), stored});
  }
  hand_to_running_user(env, record);
  if (warning) record["warning"] = *warning;
  return record;
}

std::vector<std::string> record_names(const files::Folder& data, const std::optional<std::vector<std::string>>& names) {
  std::vector<std::string> out;
  for (const auto& entry : data.list()) {
    const std::string& file = entry.name;
    if (!text::starts_with(file, kConnectionPrefix)) continue;
    // Only regular files are records: a FIFO would block the reader, and
    // a link could lead anywhere.
    if (!entry.regular_file) continue;
    const std::string listed = file.substr(std::string(kConnectionPrefix).size());
    if (names && std::find(names->begin(), names->end(), listed) == names->end()) continue;
    out.push_back(listed);
  }
  return out;
}

Record read_listed_record(EnvConfig& env, const files::Folder& data, const std::string& listed, bool read_sub_files) {
  const std::string file = kConnectionPrefix + listed;
  return parse_listed(data, file, config::join_path(env.data_dir(), file), read_sub_files);
}

Record list_records(EnvConfig& env, const std::optional<std::vector<std::string>>& names, bool name_only) {
  Record out = Record::array();
  const files::Folder data = env.data_folder();
  for (const std::string& listed : record_names(data, names)) {
    if (name_only) {
      out.push_back(listed);
      continue;
    }
    Record record = read_listed_record(env, data, listed, false);
    if (!record.is_null()) out.push_back(std::move(record));
  }
  return out;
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
  const auto paths = check_record_files(env, record, {"state_file", "log_file", "conf", "routes_file"}, true);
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
