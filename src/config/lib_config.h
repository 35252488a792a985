#pragma once

// Fixed constants of the client, connection types and the data-directory
// layout.

#include <string>
#include <vector>

namespace kestrel::config {

class EnvConfig;

inline constexpr const char* VERSION = "1.3.0";

namespace LibConfig {
inline constexpr const char* DEFAULT_USER_DATA_HOME_PATH = ".tarnwick";
inline const std::vector<std::string> DEFAULT_WIN_USER_DATA_HOME_PATH = {"AppData", "Local", "Tarnwick"};
inline constexpr const char* CONN_DATA_FILE_PREFIX = "connection";
inline constexpr const char* CONN_ROUTES_FILE_PREFIX = "routes";
inline constexpr const char* SUBPROCESS = "subprocess";
inline constexpr const char* THREAD = "thread";
inline constexpr const char* DATETIME_FORMAT = "%Y-%m-%d %H:%M:%S";
inline constexpr int DEFAULT_CONNECT_TIMEOUT = 30;
inline constexpr int MIN_POLLING_INTERVAL = 30;
inline constexpr int MIN_HANDSHAKE_TIMEOUT = 10;

namespace Defaults {
inline constexpr int POLLING_INTERVAL = 30;
inline constexpr int HANDSHAKE_TIMEOUT = 180;
inline constexpr bool ROUTE_POLLING = false;
inline constexpr bool TUNNEL_ALL_TRAFFIC = false;
}  // namespace Defaults

std::string default_data_dir(EnvConfig& env);
std::string logs_dir(const std::string& data_dir);
std::string wg_confs_dir(const std::string& data_dir);
std::string to_connection_data_file(const std::string& data_dir, const std::string& name);
std::string to_connection_routes_file(const std::string& data_dir, const std::string& name);
std::string to_connection_log_file(const std::string& data_dir, const std::string& name);
// Creates data_dir, data_dir/logs and data_dir/confs/wg with parents
// (files::Folder::open with creation): each is made with the identity of
// the owner of the folder it is made in. Throws std::system_error.
void ensure_dirs(const std::string& data_dir);
}  // namespace LibConfig

namespace ConnectionTypes {
inline constexpr const char* WIREGUARD_NATIVE = "wg-native";
inline constexpr const char* WIREGUARD_TARNWICK = "wg-tarnwick";
inline constexpr const char* DEFAULT = "wg-tarnwick";
inline const std::vector<std::string> ALL = {"wg-native", "wg-tarnwick"};
}  // namespace ConnectionTypes

// Every run of characters other than ASCII letters, digits and "_" becomes
// one "_"; "_" is then stripped from both ends.
std::string clean_connection_name(const std::string& name);

// Joins path pieces with "/".
std::string join_path(const std::string& a, const std::string& b);

}  // namespace kestrel::config
