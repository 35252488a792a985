#pragma once

// The registry of named connections: data files, the clientpack copy in
// WG_DIR, interface names.

#include <optional>
#include <string>
#include <vector>

#include "config/env_config.h"
#include "files/record.h"

namespace kestrel::api {

using config::EnvConfig;

// `extra` holds additional fields (keys lower-cased when stored; an
// `interface` among them is dropped). A clientpack path containing quote
// characters, backquotes, "$" or other shell metacharacters is refused
// before anything is read or written.
Record save_connection(EnvConfig& env, const std::optional<std::string>& name,
                       const std::optional<std::string>& clientpack,
                       const std::optional<std::string>& conn_type = std::nullopt,
                       const Record& extra = Record::object());

Record get_connection_data(EnvConfig& env, const std::optional<std::string>& name, bool verify_state = true);

// A JSON array of records (or of names with name_only).
Record list_connections(EnvConfig& env, const std::optional<std::vector<std::string>>& names = std::nullopt,
                        bool name_only = false, bool verify_state = true);

// The record as it was before removal, or null.
Record delete_connection(EnvConfig& env, const std::optional<std::string>& name);

// `target` is a connection name (text) or a record; `user` a name or id.
void set_file_permissions(EnvConfig& env, const Record& target, const Record& user);

// The record, or null when the file does not exist.
Record parse_connection_data_file(const std::string& path, bool read_sub_files = false);

struct PutOptions {
  std::optional<std::string> clientpack;
  // Default: the stored interface, else the clientpack's file name up to its
  // first ".".
  std::optional<std::string> interface;
  std::optional<long long> pid;  // 0 removes `pid`
  std::vector<std::string> remove_keys;
  Record fields = Record::object();
};
// Writes the data file; `name` is used only when the file is created. With a
// clientpack, the clientpack is read before anything changes (a refusal is
// "Cannot read clientpack file %s. Invalid permissions."); the copy in
// WG_DIR is created anew with mode 0600 whatever the source's mode. Stored
// values are texts. The result carries `operation` "create" or "update".
Record put_connection_data_file(EnvConfig& env, const std::string& data_file, const std::string& name,
                                const PutOptions& options);

// An existing file is returned as an absolute path; otherwise the file of
// that interface name in WG_DIR.
std::string determine_clientpack_path(EnvConfig& env, const std::string& clientpack);
std::string determine_interface_for_new(EnvConfig& env, const std::string& clientpack_path,
                                        const std::optional<std::string>& candidate = std::nullopt);
std::string get_next_interface(const std::optional<std::string>& directory,
                               const std::optional<std::vector<std::string>>& in_use = std::nullopt);
std::vector<std::string> read_interfaces(const std::string& directory);
std::string wg_conf_path(EnvConfig& env, const std::string& interface);

}  // namespace kestrel::api
