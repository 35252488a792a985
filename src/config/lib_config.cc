/*
 * Builds the paths of the data directory as strings and creates its folders through files::Folder.
 * The file names of a connection go through clean_connection_name first, so a "/" in a name cannot
 * add a path component.
 */
#include "config/lib_config.h"


#include "config/env_config.h"
#include "files/folder.h"

namespace kestrel::config {

std::string join_path(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// Underscores already in the name are kept as they are, so "a__b" stays unchanged, while " home/
// office " first becomes "_home_office_" and then "home_office". Different names can meet in one
// result: "a b" and "a/b" both give "a_b" and so share their files.
std::string clean_connection_name(const std::string& name) {
  std::string out;
  bool in_run = false;
  for (unsigned char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (keep) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of('_');
  // An empty name, or one such as "--", leaves no other character and gives an empty result.
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

namespace LibConfig {

std::string default_data_dir(EnvConfig& env) {
  std::string home = env.user_home();
  if (env.is_windows()) {
    for (const auto& piece : DEFAULT_WIN_USER_DATA_HOME_PATH) home = join_path(home, piece);
    return home;
  }
  return join_path(home, DEFAULT_USER_DATA_HOME_PATH);
}

std::string logs_dir(const std::string& data_dir) { return join_path(data_dir, "logs"); }

std::string wg_confs_dir(const std::string& data_dir) {
  return join_path(join_path(data_dir, "confs"), "wg");
}

std::string to_connection_data_file(const std::string& data_dir, const std::string& name) {
  return join_path(data_dir, std::string(CONN_DATA_FILE_PREFIX) + "." + clean_connection_name(name));
}

std::string to_connection_routes_file(const std::string& data_dir, const std::string& name) {
  return join_path(data_dir, std::string(CONN_ROUTES_FILE_PREFIX) + "." + clean_connection_name(name));
}

std::string to_connection_log_file(const std::string& data_dir, const std::string& name) {
  return join_path(logs_dir(data_dir),
                   std::string(CONN_DATA_FILE_PREFIX) + "." + clean_connection_name(name) + ".log");
}

void ensure_dirs(const std::string& data_dir) {
  // Each folder made by the owner of the folder it is made in, none
  // reached through a link a user made.
  files::Folder data = files::Folder::open(data_dir, true);
  data.sub("logs", true);
  // Makes confs on the way; the literal has to match what wg_confs_dir joins.
  data.sub("confs/wg", true);
}

}  // namespace LibConfig
}  // namespace kestrel::config
