#include "api/record_props.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "api/registry.h"
#include "client/clientpack.h"
#include "files/exception.h"
#include "files/folder.h"
#include "files/state_file.h"
#include "files/text.h"
#include "runtime/login.h"

namespace kestrel::api {

namespace fs = std::filesystem;

namespace {

const std::string kDataPrefix = "connection.";

std::string normal(const std::string& path) { return fs::path(path).lexically_normal().string(); }

std::string base_up_to_first_dot(const std::string& path) {
  std::string base = fs::path(path).filename().string();
  return base.substr(0, base.find('.'));
}

[[noreturn]] void refuse_record(const Record& record, const std::string& reason) {
  const std::string path = text_or_empty(record, "state_file");
  throw ClientException(text::format("Refusing to use connection record %s: %s.",
                                     {path.empty() ? text_or_empty(record, "name") : path, reason}));
}

bool owned_by_us(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// Validation's messages belong in the connection's log, as a runtime's do:
// a stop or a status check prints only its own lines and its result. A
// record without a log file, or whose log file cannot be opened (the
// caller has already said so), drops them.
logutil::Logger validation_logger(config::EnvConfig& env, const Record& record) {
  std::string level = get_text(record, "log_level").value_or(env.get_text("LOG_LEVEL"));
  const std::string log_file = record_path(env, record, "log_file").value_or("");
  try {
    // Opened through its folder, as the folder's owner.
    if (logutil::Logger logger = logutil::configure_client_logger(text_or_empty(record, "name"), text::upper(level),
                                                                  log_file, env.get_text("LOG_FORMAT"))) {
      return logger;
    }
  } catch (const std::exception&) {
  }
  return std::make_shared<spdlog::logger>("kestrel-record-validation");
}

// The records of DATA_DIR with the interface each stands for: whose
// interface is whose.
std::vector<OtherRecord> read_records(EnvConfig& env) {
  std::vector<OtherRecord> records;
  std::optional<files::Folder> data;
  std::vector<files::Folder::Entry> entries;
  try {
    data.emplace(env.data_folder());
    entries = data->list();
  } catch (const std::system_error&) {
    return records;
  }
  for (const auto& entry : entries) {
    const std::string& file = entry.name;
    if (!text::starts_with(file, kDataPrefix) || !entry.regular_file) continue;
    const std::string path = config::join_path(env.data_dir(), file);
    Record other;
    try {
      other = files::parse_data_file(*data, file);
    } catch (const std::exception&) {
      continue;  // a record we may not read names nothing we act on
    }
    if (other.is_null()) continue;
    other["state_file"] = path;
    std::string interface = record_interface(env, other);
    if (interface.empty()) continue;
    records.push_back({normal(path), file.substr(kDataPrefix.size()), std::move(interface), owned_by_us(path)});
  }
  return records;
}

// Props from the record without a clientpack: its name, files, type and
// interface.
client::Props props_without_clientpack(const std::string& conf, const Record& record) {
  Record props = client::parse_clientpack_lines({});
  props["name"] = record.value("name", Record(""));
  props["wg_cp_file"] = conf;
  props["wg_conf_file"] = conf;
  props["interface"] = base_up_to_first_dot(conf);
  for (const char* key : {"state_file", "routes_file"}) props[key] = record.value(key, Record());
  const std::string type = text_or_empty(record, "type");
  props["type"] = type.empty() ? config::ConnectionTypes::DEFAULT : type;
  return client::Props(std::move(props));
}

thread_local RecordSnapshot* current_snapshot = nullptr;

}  // namespace

RecordSnapshot::RecordSnapshot(EnvConfig& env) : env_(env), data_dir_(env.data_dir()), previous_(current_snapshot) {
  current_snapshot = this;
}

RecordSnapshot::~RecordSnapshot() { current_snapshot = previous_; }

const std::vector<OtherRecord>* RecordSnapshot::current_for(const std::string& data_dir) {
  for (RecordSnapshot* s = current_snapshot; s; s = s->previous_) {
    if (s->data_dir_ != data_dir) continue;
    if (!s->records_) s->records_ = read_records(s->env_);
    return &*s->records_;
  }
  return nullptr;
}

std::string record_connection_name(const Record& record) {
  auto state_file = get_text(record, "state_file");
  if (state_file && !state_file->empty()) {
    const std::string file = fs::path(*state_file).filename().string();
    if (text::starts_with(file, kDataPrefix)) return file.substr(kDataPrefix.size());
  }
  return config::clean_connection_name(text_or_empty(record, "name"));
}

std::string record_interface(EnvConfig& env, const Record& record) {
  auto conf = get_text(record, "conf");
  auto interface = get_text(record, "interface");
  if (env.is_macos() && conf && !conf->empty()) return base_up_to_first_dot(*conf);
  if (interface && !interface->empty()) return *interface;
  if (conf && !conf->empty()) return base_up_to_first_dot(*conf);
  return "";
}

std::optional<std::string> derived_record_path(EnvConfig& env, const Record& record, const std::string& key) {
  const std::string name = record_connection_name(record);
  if (key == "state_file") return env.conn_data_file(name);
  if (key == "routes_file") return env.conn_routes_file(name);
  if (key == "log_file") return env.conn_log_file(name);
  if (key == "conf" || key == "interface_file") {
    const std::string interface = record_interface(env, record);
    if (interface.empty()) return std::nullopt;
    return wg_conf_path(env, interface);
  }
  return std::nullopt;
}

void check_record_identity(EnvConfig& env, const Record& record) {
  const std::string name = record_connection_name(record);
  auto state_file = get_text(record, "state_file");
  if (state_file && !state_file->empty() && normal(*state_file) != normal(env.conn_data_file(name))) {
    refuse_record(record, "it is not a connection data file of DATA_DIR (" + env.data_dir() + ")");
  }
  if (record.contains("name") && config::clean_connection_name(text_or_empty(record, "name")) != name) {
    refuse_record(record, "its name " + text_or_empty(record, "name") + " is not the name of its data file (" +
                              name + ")");
  }
  const std::string interface = record_interface(env, record);
  if (interface.empty()) return;
  const std::string own_file = normal(env.conn_data_file(name));
  const bool ours = !state_file || owned_by_us(*state_file);
  std::vector<OtherRecord> read_now;
  const std::vector<OtherRecord>* others = RecordSnapshot::current_for(env.data_dir());
  if (!others) {
    read_now = read_records(env);
    others = &read_now;
  }
  for (const OtherRecord& other : *others) {
    if (other.path == own_file || other.interface != interface) continue;
    if (ours && !other.ours) continue;
    refuse_record(record, "its interface " + interface + " is the interface of connection " + other.name + " too");
  }
}

client::Props props_from_record(config::EnvConfig& env, const Record& record) {
  const std::string conf = record_path(env, record, "conf").value_or("");
  std::optional<client::Props> built;
  try {
    built.emplace(client::build_client_props(conf, record));
  } catch (const files::FileRefused& e) {
    throw ClientException(text::format("Refusing to use conf %s of connection %s: %s.",
                                       {conf, text_or_empty(record, "name"), e.what()}));
  } catch (const std::system_error& e) {
    // The copy is gone (a delete cut short, say): what is undone comes
    // from the record alone, so that the connection can still be stopped
    // and deleted.
    if (e.code().value() != ENOENT && e.code().value() != ENOTDIR) throw;
    built.emplace(props_without_clientpack(conf, record));
    logutil::warning(logutil::logger_for(env),
                     text::format("The clientpack copy %s of connection %s is gone: going on with its record alone",
                                  {conf, text_or_empty(record, "name")}));
  }
  client::Props& props = *built;
  // Normalises props; the result is not used here.
  // The connection logger the caller made the settings' logger, else one
  // of its own; never the package logger (standard output).
  logutil::Logger logger = env.logger;
  if (!logger) logger = validation_logger(env, record);
  if (logger == logutil::package_logger()) logger = std::make_shared<spdlog::logger>("kestrel-record-validation");
  client::validate_clientpack(props, logger);
  auto interface = get_text(record, "interface");
  props.set("ActiveInterface", interface && !interface->empty() ? Record(*interface) : Record());
  // The callback host of a login comes from the controller: a runtime that
  // died left its hosts entry under the host it recorded.
  auto callback_host = get_text(record, runtime::CALLBACK_HOST_KEY);
  if (callback_host && !callback_host->empty()) props.set("OpenIdCallbackHost", *callback_host);
  return props;
}

client::Props props_from_record_alone(config::EnvConfig& env, const Record& record) {
  Record data = Record::object();
  data["name"] = text_or_empty(record, "name");
  data["type"] = get_text(record, "type").value_or(config::ConnectionTypes::DEFAULT);
  data["state_file"] = record_path(env, record, "state_file").value_or("");
  if (auto routes_file = record_path(env, record, "routes_file")) data["routes_file"] = *routes_file;
  auto interface = get_text(record, "interface");
  data["interface"] = interface.value_or("");
  data["ActiveInterface"] = interface && !interface->empty() ? Record(*interface) : Record();
  // The recorded host with a port of none, as the clientpack's Endpoint
  // line would give it.
  if (auto endpoint = get_text(record, "endpoint"); endpoint && !endpoint->empty()) data["Endpoint"] = *endpoint + ":0";
  if (auto callback = get_text(record, runtime::CALLBACK_HOST_KEY); callback && !callback->empty()) {
    data["OpenIdCallbackHost"] = *callback;
  }
  return client::Props(std::move(data));
}

logutil::Logger logger_from_record(config::EnvConfig& env, const Record& record) {
  std::string level = get_text(record, "log_level").value_or(env.get_text("LOG_LEVEL"));
  const std::string log_file = record_path(env, record, "log_file").value_or("");
  // A log file that cannot be opened (a link, a folder, a file its
  // folder's owner may not write) leaves the operation without it.
  return logutil::client_logger_or_package(text_or_empty(record, "name"), text::upper(level), log_file,
                                           env.get_text("LOG_FORMAT"));
}

}  // namespace kestrel::api
