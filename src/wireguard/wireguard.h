#pragma once

// The WireGuard tool adapter: the one place that knows the command lines of
// `wg`, `wg-quick` and, on Windows, `wireguard.exe`, and how their output and
// failures look. Every command runs through os_utils::run_command.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "config/env_config.h"
#include "files/record.h"
#include "logutil/logging.h"

namespace kestrel::wireguard {

// A name is a standard interface name when it begins with "wg" and a digit.
inline constexpr const char* CONF_REGEX = "wg[0-9]+";
inline constexpr int CONF_FILE_CHMOD = 0600;
namespace WGErrors {
inline constexpr const char* INVALID_WG_PATH = "Invalid wireguard path";
}

// True when the name matches CONF_REGEX at its start.
bool is_standard_interface_name(const std::string& name);
// CIDR_CHECK_REGEX: one IPv4 address, optional /0-32, no leading zeros.
bool cidr_check(const std::string& text);

struct VerifyResult {
  bool valid = false;
  std::optional<std::string> version;
  // "wg" and/or "wg-quick" -> error text.
  std::map<std::string, std::string> errors;
};

using Details = Record;  // interface entries plus "peers": {public key: peer}
using TextPair = std::pair<std::optional<std::string>, std::optional<std::string>>;

VerifyResult verify_wg(config::EnvConfig& env);
// (version, none) or (none, error).
TextPair get_version(config::EnvConfig& env, const std::string& wg_path);
// none when the tool answers with its usage, else an error text.
std::optional<std::string> wg_quick_test(config::EnvConfig& env, const std::string& wg_quick_path);

// (details, none) or (none, "%s [interface=%s] [wg=%s]").
std::pair<std::optional<Details>, std::optional<std::string>> get_interface_details(
    config::EnvConfig& env, const std::string& wg_path, const std::string& interface, int retries = 0,
    double pause_seconds = 1.0);
Details parse_show_output(const std::string& output);
std::string parse_show_error(const std::string& error);

bool is_interface_down(config::EnvConfig& env, const std::string& interface);
bool is_interface_up(config::EnvConfig& env, const std::string& interface);

// (stdout, error text); (none, none) when nothing had to be done.
TextPair wg_quick_up(config::EnvConfig& env, const std::optional<std::string>& interface,
                     const std::optional<std::string>& conf_path);
// (stdout, none); (none, none) when nothing had to be done; throws
// ClientException when the tool reports an error.
TextPair wg_quick_down(config::EnvConfig& env, const std::optional<std::string>& interface,
                       const std::optional<std::string>& conf_path);
TextPair handle_wg_quick_output(const std::string& output, const std::string& error,
                                const logutil::Logger& logger);
std::string build_quick_env(config::EnvConfig& env);

// Throw ClientException for values that must not reach a command line.
void validate_interface_name(const std::string& interface);
void validate_conf_path(const std::string& path);

}  // namespace kestrel::wireguard
