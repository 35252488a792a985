#include "files/state_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "files/exception.h"
#include "files/folder.h"
#include "files/locked_file.h"
#include "files/text.h"

namespace kestrel::files {

const char* const PERMISSION_ERR_TEMPL =
    "Invalid permissions for %s. If initially run as admin/root or a different user, the state "
    "file permissions won't allow access.";

std::string permission_error(const std::string& path) {
  return text::format(PERMISSION_ERR_TEMPL, {path});
}

namespace {

#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

// A read-only file system is not a refusal for lack of permission: it
// keeps its own message.
bool is_permission_errno(int err) { return err == EACCES || err == EPERM; }

// Runs f with the state-file errors turned into the user-facing ones.
template <class F>
auto guarded(const std::string& path, F&& f) {
  try {
    return f();
  } catch (const FileRefused& e) {
    switch (e.code().value()) {
      case ELOOP:
        throw ClientException(text::format(
            "%s is a symbolic link or lies beyond one (%s). Connection data files are never opened through a link.",
            {path, e.what()}));
      case EFBIG:
        throw ClientException(
            text::format("%s is larger than %s bytes, more than any connection record: it is not read.",
                         {path, std::to_string(MAX_DATA_FILE_BYTES)}));
      case EINVAL:
        throw ClientException(text::format("%s is not a regular file.", {path}));
      default:
        throw ClientException(e.what());
    }
  } catch (const std::system_error& e) {
    if (e.code().category() == std::generic_category() && is_permission_errno(e.code().value())) {
      throw ClientException(permission_error(path));
    }
    throw;
  }
}

LockOptions reading() {
  LockOptions options;
  options.no_follow = true;
  options.max_size = MAX_DATA_FILE_BYTES;
  return options;
}

LockOptions writing(bool create) {
  LockOptions options = reading();
  options.write = true;
  options.create = create;
  options.mode = 0644;
  return options;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_view(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// CR, LF and NUL written as \r, \n and \0 so that a message stays one line.
std::string visible(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

}  // namespace

Record lines_to_dict(const std::string& text) {
  // A later line replaces the value in the key's first place. A record has
  // a dozen keys: they are looked up by a scan, and through an index only
  // once there are many, so that a file of many keys stays linear.
  constexpr size_t kScanLimit = 32;
  Record map = Record::object();
  auto& object = static_cast<Record::object_t::Container&>(map.get_ref<Record::object_t&>());
  // Keys are const in the map, so a growing map would copy them: room for
  // one per line is made first.
  object.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::unordered_map<std::string, size_t> index;
  std::string key, value;
  std::string_view rest_of_text(text);
  while (true) {
    size_t nl = rest_of_text.find('\n');
    std::string_view line = trim_view(rest_of_text.substr(0, nl));
    // Pieces between ":" are trimmed and rejoined with ":".
    size_t colon = line.find(':');
    std::string_view key_text = trim_view(line.substr(0, colon));
    if (!key_text.empty()) {
      key.assign(key_text);
      for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      value.clear();
      bool first = true;
      while (colon != std::string_view::npos) {
        std::string_view after = line.substr(colon + 1);
        size_t next = after.find(':');
        if (!first) value += ':';
        first = false;
        value += trim_view(after.substr(0, next));
        colon = next == std::string_view::npos ? next : colon + 1 + next;
      }
      size_t found = object.size();
      if (object.size() <= kScanLimit) {
        for (size_t i = 0; i < object.size(); ++i) {
          if (object[i].first == key) {
            found = i;
            break;
          }
        }
      } else {
        if (index.empty()) {
          for (size_t i = 0; i < object.size(); ++i) index.emplace(object[i].first, i);
        }
        if (auto it = index.find(key); it != index.end()) found = it->second;
      }
      if (found < object.size()) {
        object[found].second = Record(value);
      } else {
        if (!index.empty()) index.emplace(key, object.size());
        object.emplace_back(key, Record(value));
      }
    }
    if (nl == std::string_view::npos) break;
    rest_of_text.remove_prefix(nl + 1);
  }
  return map;
}

std::string dict_to_lines(const Record& map) {
  std::string out;
  bool first = true;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!first) out += kLineEnd;
    first = false;
    out += it.key() + ":" + value_text(it.value());
  }
  return out;
}

void check_single_line_entries(const std::string& path, const Record& map) {
  if (!map.is_object()) return;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (text::is_single_line(it.key()) && text::is_single_line(value_text(it.value()))) continue;
    throw ClientException(text::format(
        "Cannot write %s: the entry '%s' holds a line break or NUL character, which a data file cannot hold.",
        {path, visible(it.key())}));
  }
}

namespace {

// A data file given by path, in its folder; a missing folder is a missing
// file.
std::optional<FileAt> data_file_at(const std::string& path) {
  try {
    return locate(path);
  } catch (const FileRefused&) {
    throw;
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT || e.code().value() == ENOTDIR) return std::nullopt;
    throw;
  }
}

// Writes the whole text: replaced through the folder (old or new text
// after a crash), or in place and synced where no file can be made in the
// folder (a user's record in a folder of root's).
void write_locked(LockedFile& file, const std::string& text) {
  try {
    file.replace_all(text);
    return;
  } catch (const FileRefused&) {
    throw;
  } catch (const std::system_error& e) {
    if (e.code().value() != EACCES && e.code().value() != EPERM) throw;
  }
  file.open_for_writing();
  file.write_all(text);
  file.sync();
}

}  // namespace

Record parse_data_file(const Folder& folder, const std::string& name) {
  return guarded(folder.path_of(name), [&]() -> Record {
    auto file = LockedFile::open(folder, name, reading());
    if (!file) return nullptr;
    return lines_to_dict(file->read_all());
  });
}

Record parse_data_file(const std::string& path) {
  return guarded(path, [&]() -> Record {
    auto at = data_file_at(path);
    return at ? parse_data_file(at->folder, at->name) : Record(nullptr);
  });
}

bool put_data_file(const Folder& folder, const std::string& name, const Record& map) {
  const std::string path = folder.path_of(name);
  check_single_line_entries(path, map);
  const std::string text = dict_to_lines(map);
  return guarded(path, [&] {
    // An existing file is replaced under its lock; a new one is made whole.
    if (auto file = LockedFile::open(folder, name, writing(false))) {
      write_locked(*file, text);
    } else {
      folder.replace(name, text, 0644);
    }
    return true;
  });
}

bool put_data_file(const std::string& path, const Record& map) {
  return guarded(path, [&] {
    FileAt at = locate(path);
    return put_data_file(at.folder, at.name, map);
  });
}

Record modify_data_file(const Folder& folder, const std::string& name, const std::function<bool(Record&)>& change) {
  const std::string path = folder.path_of(name);
  return guarded(path, [&]() -> Record {
    // Opened for reading under the exclusive lock: a file that did not
    // change is never written, so one its reader may not write still reads.
    LockOptions options = reading();
    options.exclusive = true;
    auto file = LockedFile::open(folder, name, options);
    if (!file) return nullptr;
    const std::string before = file->read_all();
    Record map = lines_to_dict(before);
    if (!change(map)) return map;
    check_single_line_entries(path, map);
    const std::string after = dict_to_lines(map);
    // The same bytes are not written again.
    if (after != before) write_locked(*file, after);
    return map;
  });
}

Record modify_data_file(const std::string& path, const std::function<bool(Record&)>& change) {
  return guarded(path, [&]() -> Record {
    auto at = data_file_at(path);
    return at ? modify_data_file(at->folder, at->name, change) : Record(nullptr);
  });
}

Record update_data_file(const std::string& path, const Record& updates,
                        const std::vector<std::string>& remove) {
  Record map = modify_data_file(path, [&](Record& m) {
    for (const auto& key : remove) m.erase(text::lower(key));
    if (updates.is_object()) {
      for (auto it = updates.begin(); it != updates.end(); ++it) m[text::lower(it.key())] = it.value();
    }
    return true;
  });
  if (map.is_null()) throw std::system_error(ENOENT, std::generic_category(), "cannot open " + path);
  return map;
}

Record put_key_value(const std::string& path, const std::string& key, const Record& value) {
  Record updates = Record::object();
  updates[key] = value;
  return update_data_file(path, updates);
}

Record remove_key(const std::string& path, const std::string& key) {
  return update_data_file(path, Record::object(), {key});
}

bool remove_file(const Folder& folder, const std::string& name) {
  const std::string path = folder.path_of(name);
  return guarded(path, [&] { return folder.remove(name); });
}

bool remove_file(const std::string& path) {
  return guarded(path, [&] {
    auto at = data_file_at(path);
    return at ? at->folder.remove(at->name) : false;
  });
}

}  // namespace kestrel::files
