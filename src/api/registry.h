#pragma once

// The record store of named connections: data files, the clientpack copy
// in WG_DIR, interface names. The rules a record must pass are in
// record_rules.h; the checks of a connection's real state in status.h.

#include <optional>
#include <string>
#include <vector>

#include "config/env_config.h"
#include "files/folder.h"
#include "files/record.h"

namespace kestrel::api {

using config::EnvConfig;

// Saves hold an exclusive lock on this file in DATA_DIR for their whole
// run, so that two saves never interleave.
inline constexpr const char* SAVE_LOCK_FILE = ".save.lock";

// `extra` holds additional fields (keys lower-cased when stored; an
// `interface` among them is dropped). A clientpack path containing quote
// characters, backquotes, "$" or other shell metacharacters, a name,
// key or value holding a line break or NUL, and an interface name that is
// not a plain interface name (os_utils::is_interface_name) are refused
// before anything is read or written, and so is a name (given, or taken
// from the clientpack's file name) that cleans to nothing or to "all". A
// name that cleans to the name of a connection saved under another
// spelling updates that connection, and the result's `message` says so.
// A failure after the clientpack was copied takes the copy back. A
// clientpack without any controller property saved as wg-tarnwick without
// a type given is saved, and the result carries `warning`
// (runtime::plain_wireguard_note; not stored).
Record save_connection(EnvConfig& env, const std::optional<std::string>& name,
                       const std::optional<std::string>& clientpack,
                       const std::optional<std::string>& conn_type = std::nullopt,
                       const Record& extra = Record::object());

// The records of DATA_DIR as read, without any check of their state: a
// JSON array of records (or of names with name_only). Only regular files
// named connection.* are records; with `names`, only those listed.
Record list_records(EnvConfig& env, const std::optional<std::vector<std::string>>& names = std::nullopt,
                    bool name_only = false);

// The names (after "connection.") of the records in the data folder, in
// folder order; with `names`, only those listed.
std::vector<std::string> record_names(const files::Folder& data,
                                      const std::optional<std::vector<std::string>>& names = std::nullopt);

// The record of that name in the data folder (parse_connection_data_file),
// or null.
Record read_listed_record(EnvConfig& env, const files::Folder& data, const std::string& listed, bool read_sub_files);

// Removes a connection's file through its folder (the entry itself, never
// what a link leads to); a missing file or folder is nothing to do.
void remove_connection_file(const std::optional<std::string>& path);

// `target` is a connection name (text) or a record; `user` a name or id.
// The connection's own files (record_path) change owner through
// files::Folder::hand_over: opened for writing as their folder's owner, so
// only what she may already write is handed over.
void set_file_permissions(EnvConfig& env, const Record& target, const Record& user);

// The record, or null when the file does not exist. With sub-files, the
// routes file of the data file's name in its folder is read (whatever
// routes_file the record names); one that cannot be read, is a link or no
// regular file leaves out `routes`.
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

}  // namespace kestrel::api
