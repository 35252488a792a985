#include "api/record_props.h"

#include <spdlog/spdlog.h>
#include <filesystem>
#include <memory>
#include <vector>

#include "api/record_rules.h"
#include "client/clientpack.h"
#include "files/exception.h"
#include "files/text.h"
#include "runtime/login.h"

namespace kestrel::api {

namespace fs = std::filesystem;

namespace {

std::string base_up_to_first_dot(const std::string& path) {
  std::string base = fs::path(path).filename().string();
  return base.substr(0, base.find('.'));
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

}  // namespace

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
