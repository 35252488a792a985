#pragma once

// The rules a connection record must pass before kestrel acts on it, and
// the checks of what a save is given.
//
// A record may be writable by its user while root acts on it: only the
// files kestrel derives for that connection are used (record_path), each
// reached through its folder as the folder's owner, and a record that
// claims another connection's name, data file or interface is refused.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/env_config.h"
#include "files/file_refused.h"
#include "files/record.h"

namespace kestrel::api {

using config::EnvConfig;

// Refuses (ClientException) what a save may not be given, before anything
// is read or written: neither name nor clientpack, an unknown type, a
// clientpack path holding shell metacharacters (wireguard::
// validate_conf_path), a name holding a line break or NUL, and a name
// check_name_cleans_to_files refuses.
void check_save_arguments(const std::optional<std::string>& name, const std::optional<std::string>& clientpack,
                          const std::optional<std::string>& conn_type);

// A name whose cleaned form names no files of its own is refused: one
// that cleans to nothing ("connection." would be every such name's file)
// or to "all" (which the command line reads as every connection).
void check_name_cleans_to_files(const std::string& name);

// The cleaned name a record belongs to: the name of its data file after
// "connection." (a data file names its connection, whatever the record's
// own `name` says), else the record's `name` cleaned.
std::string record_connection_name(const Record& record);

// The path kestrel derives for the record's connection under `key`:
// DATA_DIR/connection.<cleaned> (state_file), DATA_DIR/routes.<cleaned>
// (routes_file), DATA_DIR/logs/connection.<cleaned>.log (log_file), and
// WG_DIR/<interface>.conf (conf; interface_file, which kestrel never
// writes, may name that file only). nullopt for any other key.
std::optional<std::string> derived_record_path(EnvConfig& env, const Record& record, const std::string& key);

// The WireGuard interface a record stands for: the base name of its `conf`
// on macOS (where `interface` is the utun of a running tunnel), else its
// `interface`, else the base name of its `conf`; "" when it has neither.
std::string record_interface(EnvConfig& env, const Record& record);

// Refuses (ClientException "Refusing to use connection record <path>: ...")
// a record whose data file is not DATA_DIR/connection.<cleaned name>, whose
// `name` cleans to another connection's name, or whose interface another
// record in DATA_DIR uses too. Of two records sharing an interface, one of
// our own keeps it against one of another user; otherwise both are
// refused.
void check_record_identity(EnvConfig& env, const Record& record);

// The path of the connection's own file under `key` (conf, log_file,
// routes_file, state_file, interface_file), or nullopt when the record
// names none. A record that fails check_record_identity is refused
// (ClientException), and the path used is always the one kestrel derives
// for that connection (derived_record_path). A record that names another
// path (an old record: a conf outside today's WG_DIR, an interface_file
// other than the copy) is not refused: that path is left alone with a
// warning, and the derived one is used. Whatever stands there is then
// reached through its folder (files/folder.h), as its owner.
std::optional<std::string> record_path(EnvConfig& env, const Record& record, const std::string& key);

// The paths of a record under `keys` that exist, as (key, path), each
// checked before any is acted on: a folder in place of a file (or, with
// `files_only`, anything but a regular file of one link) refuses the whole
// operation ("Refusing to use <key> <path> of connection <name>: ...").
std::vector<std::pair<std::string, std::string>> check_record_files(EnvConfig& env, const Record& record,
                                                                    const std::vector<std::string>& keys,
                                                                    bool files_only = false);

// Refuses (ClientException "Refusing to use <key> <path> of connection
// <name>: <reason>.") one of the record's files.
[[noreturn]] void refuse_path(const Record& record, const std::string& key, const std::string& path,
                              const std::string& reason);

// The reason of a refusal without the system's own text appended.
std::string refusal_reason(const files::FileRefused& e);

// A record of DATA_DIR as check_record_identity() compares it.
struct OtherRecord {
  std::string path;       // its data file, lexically normal
  std::string name;       // after "connection."
  std::string interface;  // record_interface(); never ""
  bool ours = false;      // the data file is the running user's
};

// While one lives (in this thread), check_record_identity() compares with
// the records of DATA_DIR as they were read on its first call, instead of
// reading them all again on every call: a listing that checks each of n
// records reads the folder once rather than n times.
class RecordSnapshot {
 public:
  explicit RecordSnapshot(EnvConfig& env);
  ~RecordSnapshot();
  RecordSnapshot(const RecordSnapshot&) = delete;
  RecordSnapshot& operator=(const RecordSnapshot&) = delete;

  // The records of the innermost live snapshot of this data folder in
  // this thread (read now when not yet read), or null.
  static const std::vector<OtherRecord>* current_for(const std::string& data_dir);

 private:
  EnvConfig& env_;
  std::string data_dir_;
  std::optional<std::vector<OtherRecord>> records_;
  RecordSnapshot* previous_;
};

}  // namespace kestrel::api
