#include "api/record_props.h"

#include <memory>

#include <spdlog/spdlog.h>

#include "api/registry.h"
#include "client/clientpack.h"
#include "files/text.h"
#include "runtime/login.h"

namespace kestrel::api {

namespace {

// Validation's messages belong in the connection's log, as a runtime's do:
// a stop or a status check prints only its own lines and its result. A
// record without a log file, or whose log file cannot be opened (the
// caller has already said so), drops them.
logutil::Logger validation_logger(config::EnvConfig& env, const Record& record) {
  std::string level = get_text(record, "log_level").value_or(env.get_text("LOG_LEVEL"));
  try {
    if (logutil::Logger logger = logutil::configure_client_logger(
            text_or_empty(record, "name"), text::upper(level), record_path(env, record, "log_file").value_or(""),
            env.get_text("LOG_FORMAT"))) {
      return logger;
    }
  } catch (const std::exception&) {
  }
  return std::make_shared<spdlog::logger>("kestrel-record-validation");
}

}  // namespace

client::Props props_from_record(config::EnvConfig& env, const Record& record) {
  client::Props props = client::build_client_props(record_path(env, record, "conf").value_or(""), record);
  // Normalises props; the result is not used here.
  client::validate_clientpack(props, validation_logger(env, record));
  auto interface = get_text(record, "interface");
  props.set("ActiveInterface", interface && !interface->empty() ? Record(*interface) : Record());
  // The callback host of a login comes from the controller: a runtime that
  // died left its hosts entry under the host it recorded.
  auto callback_host = get_text(record, runtime::CALLBACK_HOST_KEY);
  if (callback_host && !callback_host->empty()) props.set("OpenIdCallbackHost", *callback_host);
  return props;
}

logutil::Logger logger_from_record(config::EnvConfig& env, const Record& record) {
  std::string level = get_text(record, "log_level").value_or(env.get_text("LOG_LEVEL"));
  return logutil::client_logger_or_package(text_or_empty(record, "name"), text::upper(level),
                                           record_path(env, record, "log_file").value_or(""),
                                           env.get_text("LOG_FORMAT"));
}

}  // namespace kestrel::api
