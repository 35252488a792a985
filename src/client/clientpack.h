#pragma once

// The clientpack (a WireGuard configuration file whose "#Key = Value"
// comment lines carry controller properties) and the client-properties
// record `props` built from it for one run.

#include <optional>
#include <string>
#include <vector>

#include "client/props.h"
#include "files/record.h"
#include "logutil/logging.h"

namespace kestrel::client {

// Keys that name the runtime's own files and identity; clientpack lines
// cannot set them.
inline const std::vector<std::string> RESERVED_KEYS = {"wg_cp_file", "wg_conf_file", "interface", "name",
                                                       "state_file", "routes_file",  "type"};

// Reads the clientpack file. Sets `wg_cp_file` to the path and `interface`
// to the file's base name up to its first ".". Throws std::system_error when
// the file cannot be read.
Record parse_clientpack(const std::string& path);
// Parses clientpack lines; sets neither `wg_cp_file` nor `interface`.
Record parse_clientpack_lines(const std::vector<std::string>& lines);

// props for a run: the parsed clientpack plus `name` (required),
// `wg_conf_file`, `state_file` and `routes_file` (null when absent) and
// `type` ("wg-tarnwick" when absent or empty) from conn_data.
Props build_client_props(const std::string& clientpack_file, const Record& conn_data);

// Validates and normalises props in place (defaults, conversions, derived
// keys) and sets the process-wide controller call timeout from APItimeout.
// Returns {connection type: [messages]}, a key only for a non-empty list;
// an empty object means valid. Logs to the given logger, else to the
// package logger. Never throws for bad values.
Record validate_clientpack(Props& props, const logutil::Logger& logger = nullptr);

// true/false for a boolean or the texts "true"/"false" in any letter case;
// nullopt for "" and anything else.
std::optional<bool> string_to_boolean(const Record& value);

// Whole seconds of a time string: digits, optionally followed by "s", "m"
// or "h" (anything after the unit letter is ignored); digits alone use
// default_unit. A number gives its whole part. nullopt when invalid.
std::optional<long long> calc_string_seconds(const Record& value, const std::string& default_unit = "s");

// Accessors.
bool no_vip_included(const Props& props);
bool tunnel_all_traffic(const Props& props);
bool strict_dns_mode(const Props& props);
bool do_route_polling(const Props& props, const logutil::Logger& logger = nullptr);
// Sets OpenIdCallbackHost to host when it is absent or empty.
void update_openid_callback_host(Props& props, const std::string& host);

}  // namespace kestrel::client
