/*
 * Decides which files and which interface a connection record may stand for, so that code acting
 * on a record uses derived paths and not whatever the record says. record_path is the centre: it
 * takes a recorded path as a sign that the file is wanted, has check_record_identity compare the
 * record with its data file and with the other records of the data folder, then returns the
 * derived path. check_record_files adds a look at what stands on disk. Comparing interfaces means
 * reading the other records, and a RecordSnapshot alive on the same thread lets many checks share
 * one reading. Refusals are thrown as ClientException, while a merely differing path is logged and
 * replaced.
 */
#include "api/record_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "api/connection_paths.h"
#include "files/exception.h"
#include "files/folder.h"
#include "files/state_file.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "wireguard/wireguard.h"

namespace kestrel::api {

namespace fs = std::filesystem;

namespace {

const std::string kDataPrefix = "connection.";

// Works on the text alone: "/a/./b/../c" becomes "/a/c", but symbolic links are not resolved and
// the path need not exist.
std::string normal(const std::string& path) { return fs::path(path).lexically_normal().string(); }

// "/etc/wg0.conf" gives "wg0" and "a.b.conf" gives "a"; a name without a dot is returned whole,
// because find then yields npos.
std::string base_up_to_first_dot(const std::string& path) {
  std::string base = fs::path(path).filename().string();
  return base.substr(0, base.find('.'));
}

[[noreturn]] void refuse_record(const Record& record, const std::string& reason) {
  const std::string path = text_or_empty(record, "state_file");
  throw ClientException(text::format("Refusing to use connection record %s: %s.",
                                     {path.empty() ? text_or_empty(record, "name") : path, reason}));
}

// lstat looks at the entry itself, so a symbolic link is judged by its own owner. A path that
// cannot be examined counts as not ours.
bool owned_by_us(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// The records of DATA_DIR with the interface each stands for: whose
// interface is whose.
std::vector<OtherRecord> read_records(EnvConfig& env) {
  std::vector<OtherRecord> records;
  std::optional<files::Folder> data;
  std::vector<files::Folder::Entry> entries;
  try {
    data.emplace(env.data_folder());
    entries = data->list();
  } catch (const std::system_error&) {
    return records;
  }
  for (const auto& entry : entries) {
    const std::string& file = entry.name;
    if (!text::starts_with(file, kDataPrefix) || !entry.regular_file) continue;
    const std::string path = config::join_path(env.data_dir(), file);
    Record other;
    try {
      other = files::parse_data_file(*data, file);
    } catch (const std::exception&) {
      continue;  // a record we may not read names nothing we act on
    }
    if (other.is_null()) continue;
    other["state_file"] = path;
    std::string interface = record_interface(env, other);
    // A record that stands for no interface cannot clash with another over one, so it is left out.
    if (interface.empty()) continue;
    // The path is normalised because check_record_identity compares it as text with the normalised
    // path of the record being checked.
    records.push_back({normal(path), file.substr(kDataPrefix.size()), std::move(interface), owned_by_us(path)});
  }
  return records;
}

// Innermost snapshot of this thread, head of a chain linked through previous_. Being thread_local,
// it needs no lock, but a snapshot made in one thread is not seen by another.
thread_local RecordSnapshot* current_snapshot = nullptr;

// Says once per process that a record's path is not the connection's own
// and is left alone.
void warn_foreign(EnvConfig& env, const Record& record, const std::string& key, const std::string& path,
                  const std::string& used) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    // The lock covers only the set of warnings already given and is released before logging.
    std::lock_guard<std::mutex> lock(mutex);
    if (!warned.insert(text_or_empty(record, "state_file") + "\n" + key + "\n" + path).second) return;
  }
  logutil::warning(logutil::logger_for(env),
                   text::format("Connection %s: ignoring its %s %s, which is not the connection's own; using %s",
                                {text_or_empty(record, "name"), key, path, used}));
}

// What stands at one of the record's paths, checked as check_record_files
// says; false when nothing stands there.
bool check_record_file(const Record& record, const std::string& key, const std::string& path, bool files_only) {
  try {
    auto st = files::locate(path).folder.stat(fs::path(path).filename().string());
    // A folder is refused whatever files_only says; the three tests below apply only with it.
    if (st && S_ISDIR(st->st_mode)) refuse_path(record, key, path, "it is a folder");
    if (st && files_only && S_ISLNK(st->st_mode)) refuse_path(record, key, path, "it is a symbolic link");
    if (st && files_only && !S_ISREG(st->st_mode)) refuse_path(record, key, path, "it is not a regular file");
    // A link count above one means that the same file also goes by another name, so a change to
    // its content would show there too.
    if (st && files_only && st->st_nlink > 1) refuse_path(record, key, path, "it has other hard links");
  } catch (const files::FileRefused& e) {
    refuse_path(record, key, path, refusal_reason(e));
  } catch (const std::system_error& e) {
    // Among the system errors thrown here only ENOENT counts as absence; a denied access, for
    // example, refuses the path.
    if (e.code().value() != ENOENT) refuse_path(record, key, path, e.what());
    return false;
  }
  return true;
}

}  // namespace

void check_save_arguments(const std::optional<std::string>& name, const std::optional<std::string>& clientpack,
                          const std::optional<std::string>& conn_type) {
  if (!name && !clientpack) {
    throw ClientException("save connection requires 'name' and/or 'clientpack' file path.");
  }
  const auto& types = config::ConnectionTypes::ALL;
  if (conn_type && std::find(types.begin(), types.end(), *conn_type) == types.end()) {
    throw ClientException(text::format("Invalid connection type. Valid types are %s. Default: %s",
                                       {bracket_list(types), config::ConnectionTypes::DEFAULT}));
  }
  if (clientpack) wireguard::validate_conf_path(*clientpack);
  if (name && !text::is_single_line(*name)) {
    throw ClientException("Invalid connection name: a name cannot hold a line break or NUL character.");
  }
  if (name) check_name_cleans_to_files(*name);
}

// Tests the cleaned name, not the given one, so a name that turns into "all" only by cleaning is
// caught as well.
void check_name_cleans_to_files(const std::string& name) {
  const std::string cleaned = config::clean_connection_name(name);
  if (cleaned.empty()) {
    throw ClientException(text::format(
        "Invalid connection name '%s': a connection's files are named after the ASCII letters, digits and \"_\" "
        "of its name, and it has none.",
        {name}));
  }
  if (cleaned == "all") {
    throw ClientException(text::format(
        "Invalid connection name '%s': it would be the connection \"all\", which start and stop read as every "
        "connection.",
        {name}));
  }
}

// previous_ takes the old head before the body replaces it. Snapshots must therefore end in the
// reverse order of their making, on the thread that made them, as scoped objects do.
RecordSnapshot::RecordSnapshot(EnvConfig& env) : env_(env), data_dir_(env.data_dir()), previous_(current_snapshot) {
  current_snapshot = this;
}

RecordSnapshot::~RecordSnapshot() { current_snapshot = previous_; }

// Searches from the innermost snapshot outwards for one of the same data folder and reads the
// records on first use only; records changed later are not noticed. The pointer is valid while
// that snapshot lives, and null tells the caller to read for itself.
const std::vector<OtherRecord>* RecordSnapshot::current_for(const std::string& data_dir) {
  for (RecordSnapshot* s = current_snapshot; s; s = s->previous_) {
    if (s->data_dir_ != data_dir) continue;
    if (!s->records_) s->records_ = read_records(s->env_);
    return &*s->records_;
  }
  return nullptr;
}

// The data file's name wins over the recorded name: a state_file ending in "connection.home" gives
// "home" whatever `name` says. check_record_identity relies on this to find the two disagreeing.
std::string record_connection_name(const Record& record) {
  auto state_file = get_text(record, "state_file");
  if (state_file && !state_file->empty()) {
    const std::string file = fs::path(*state_file).filename().string();
    if (text::starts_with(file, kDataPrefix)) return file.substr(kDataPrefix.size());
  }
  return config::clean_connection_name(text_or_empty(record, "name"));
}

// With conf "/x/wg0.conf" and interface "utun4" the result is "wg0" on macOS and "utun4"
// elsewhere. Empty means that the record names neither.
std::string record_interface(EnvConfig& env, const Record& record) {
  auto conf = get_text(record, "conf");
  auto interface = get_text(record, "interface");
  if (env.is_macos() && conf && !conf->empty()) return base_up_to_first_dot(*conf);
  if (interface && !interface->empty()) return *interface;
  if (conf && !conf->empty()) return base_up_to_first_dot(*conf);
  return "";
}

std::optional<std::string> derived_record_path(EnvConfig& env, const Record& record, const std::string& key) {
  const ConnectionPaths paths = connection_paths(env, record_connection_name(record));
  if (key == "state_file") return paths.data_file;
  if (key == "routes_file") return paths.routes_file;
  if (key == "log_file") return paths.log_file;
  if (key == "conf" || key == "interface_file") {
    const std::string interface = record_interface(env, record);
    if (interface.empty()) return std::nullopt;
    // Only the interface name is taken from the record, never the folder: a conf of
    // "/tmp/wg1.conf" without a recorded interface leads to the configuration path for "wg1".
    return wg_conf_path(env, interface);
  }
  return std::nullopt;
}

void check_record_identity(EnvConfig& env, const Record& record) {
  const std::string name = record_connection_name(record);
  const std::string own_file = normal(connection_paths(env, name).data_file);
  auto state_file = get_text(record, "state_file");
  // The name alone does not suffice: "/tmp/connection.home" also yields "home", but differs from
  // the path derived for it unless that is the data folder.
  if (state_file && !state_file->empty() && normal(*state_file) != own_file) {
    refuse_record(record, "it is not a connection data file of DATA_DIR (" + env.data_dir() + ")");
  }
  if (record.contains("name") && config::clean_connection_name(text_or_empty(record, "name")) != name) {
    refuse_record(record, "its name " + text_or_empty(record, "name") + " is not the name of its data file (" +
                              name + ")");
  }
  const std::string interface = record_interface(env, record);
  if (interface.empty()) return;
  const bool ours = !state_file || owned_by_us(*state_file);
  std::vector<OtherRecord> read_now;
  const std::vector<OtherRecord>* others = RecordSnapshot::current_for(env.data_dir());
  if (!others) {
    // Without a snapshot the folder is read again on each call; read_now is declared outside this
    // block so that the pointer stays valid through the loop.
    read_now = read_records(env);
    others = &read_now;
  }
  for (const OtherRecord& other : *others) {
    // The record's own data file is in the list too and would otherwise clash with itself.
    if (other.path == own_file || other.interface != interface) continue;
    // A record owned by another user cannot block one of ours by claiming its interface. If the
    // record itself is not ours, every other claim on the interface counts.
    if (ours && !other.ours) continue;
    refuse_record(record, "its interface " + interface + " is the interface of connection " + other.name + " too");
  }
}

std::optional<std::string> record_path(EnvConfig& env, const Record& record, const std::string& key) {
  auto path = get_text(record, key);
  // A key that is missing or empty ends here, before the identity check, so a record without that
  // path is not refused on its account.
  if (!path || path->empty()) return std::nullopt;
  check_record_identity(env, record);
  auto expected = derived_record_path(env, record, key);
  if (!expected) {
    warn_foreign(env, record, key, *path, "none");
    return std::nullopt;
  }
  if (fs::path(*path).lexically_normal() != fs::path(*expected).lexically_normal()) {
    warn_foreign(env, record, key, *path, *expected);
  }
  return expected;
}

std::vector<std::pair<std::string, std::string>> check_record_files(EnvConfig& env, const Record& record,
                                                                    const std::vector<std::string>& keys,
                                                                    bool files_only) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& key : keys) {
    auto path = record_path(env, record, key);
    if (!path) continue;
    // `conf` and `interface_file` derive the same path, so asking for both yields one entry, under
    // the key that came first.
    if (std::any_of(out.begin(), out.end(), [&](const auto& seen) { return seen.second == *path; })) continue;
    if (check_record_file(record, key, *path, files_only)) out.emplace_back(key, *path);
  }
  return out;
}

void refuse_path(const Record& record, const std::string& key, const std::string& path, const std::string& reason) {
  throw ClientException(text::format("Refusing to use %s %s of connection %s: %s.",
                                     {key, path, text_or_empty(record, "name"), reason}));
}

std::string refusal_reason(const files::FileRefused& e) {
  std::string what = e.what();
  // A system error's text usually ends in its code's message; cutting "x is refused: Permission
  // denied" to "x is refused" keeps that ending out of the sentence refuse_path builds.
  const std::string suffix = ": " + e.code().message();
  if (text::ends_with(what, suffix)) what.resize(what.size() - suffix.size());
  return what;
}

}  // namespace kestrel::api
