/*
 * Turns the messages of client::validate_clientpack into the single text a refused start reports.
 * clientpack_failure builds throwaway props from the file, validates them and hands the result to
 * validation_failure, which picks the messages that count for the connection's type and has
 * message_list render them. plain_wireguard_note stands apart and looks only at which keys the
 * file carries.
 */
#include "runtime/clientpack_check.h"

#include <spdlog/logger.h>

#include <memory>
#include <vector>

#include "client/clientpack.h"
#include "client/timeouts.h"
#include "config/lib_config.h"
#include "files/text.h"

namespace kestrel::runtime {

namespace {

std::vector<std::string> messages_of(const Record& result, const char* type) {
  std::vector<std::string> out;
  auto it = result.find(type);
  // A missing type and an entry that is not an array both read as no messages.
  if (it == result.end() || !it->is_array()) return out;
  for (const Record& m : *it) out.push_back(value_text(m));
  return out;
}

}  // namespace

std::string message_list(const std::vector<std::string>& messages) {
  std::string out = "[";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ", ";
    // The messages a b and can't give ['a b', "can't"]. Quotes inside a message are not escaped,
    // so the result is for reading, not for parsing back.
    const char quote = messages[i].find('\'') != std::string::npos ? '"' : '\'';
    out += quote + messages[i] + quote;
  }
  return out + "]";
}

std::optional<std::string> validation_failure(const Record& problems, const client::Props& props) {
  const std::vector<std::string> native = messages_of(problems, config::ConnectionTypes::WIREGUARD_NATIVE);
  std::vector<std::string> all = native;
  for (auto& m : messages_of(problems, config::ConnectionTypes::WIREGUARD_TARNWICK)) all.push_back(m);
  // Native messages also refuse a wg-tarnwick start and come first in its list; other types ignore
  // the wg-tarnwick ones.
  if (props.text("type") == config::ConnectionTypes::WIREGUARD_TARNWICK) {
    if (!all.empty()) return text::format(TARNWICK_PROBLEMS, {message_list(all)});
  } else if (!native.empty()) {
    return text::format(NATIVE_PROBLEMS, {message_list(native)});
  }
  return std::nullopt;
}

std::optional<std::string> clientpack_failure(const std::string& clientpack, const std::string& type) {
  client::Props props = client::build_client_props(clientpack, Record{{"name", "check"}, {"type", type}});
  // A logger without outputs: the check's notes are the runtime's to log.
  auto quiet = std::make_shared<spdlog::logger>("clientpack-check");
  // Taken before the validation and put back after it, because the timeout is shared by the whole
  // process.
  const int timeout = client::controller_timeout();
  const Record problems = client::validate_clientpack(props, quiet);
  client::set_controller_timeout(timeout);
  return validation_failure(problems, props);
}

std::optional<std::string> plain_wireguard_note(const std::string& clientpack) {
  const Record props = client::parse_clientpack(clientpack);
  for (const auto& key : CONTROLLER_PROPERTIES) {
    // Presence alone decides, whatever the value.
    if (props.contains(key)) return std::nullopt;
  }
  return text::format(
      "%s carries none of the controller properties (#ControllerVIP, #Secret, #SecondaryEndpoints, ...): it is a "
      "plain WireGuard configuration. As a controller connection (wg-tarnwick) its runtime keeps trying to reach a "
      "controller; for a plain tunnel save it with -t wg-native.",
      {clientpack});
}

}  // namespace kestrel::runtime
