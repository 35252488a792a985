#include "files/state_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "files/exception.h"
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

bool is_permission_errno(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Runs f with the state-file errors turned into the user-facing ones.
template <class F>
auto guarded(const std::string& path, F&& f) {
  try {
    return f();
  } catch (const std::system_error& e) {
    if (e.code().category() == std::generic_category() && is_permission_errno(e.code().value())) {
      throw ClientException(permission_error(path));
    }
    throw;
  }
}

}  // namespace

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_view(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

Record lines_to_dict(const std::string& text) {
  Record map = Record::object();
  std::string_view rest_of_text(text);
  while (true) {
    size_t nl = rest_of_text.find('\n');
    std::string_view line = trim_view(rest_of_text.substr(0, nl));
    // Pieces between ":" are trimmed and rejoined with ":".
    size_t colon = line.find(':');
    std::string key = text::lower(trim_view(line.substr(0, colon)));
    if (!key.empty()) {
      std::string value;
      bool first = true;
      while (colon != std::string_view::npos) {
        std::string_view after = line.substr(colon + 1);
        size_t next = after.find(':');
        if (!first) value += ':';
        first = false;
        value += trim_view(after.substr(0, next));
        colon = next == std::string_view::npos ? next : colon + 1 + next;
      }
      map[key] = std::move(value);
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

Record parse_data_file(const std::string& path) {
  return guarded(path, [&]() -> Record {
    auto file = LockedFile::open(path);
    if (!file) return nullptr;
    return lines_to_dict(file->read_all());
  });
}

bool put_data_file(const std::string& path, const Record& map) {
  const std::string text = dict_to_lines(map);
  return guarded(path, [&] {
    LockOptions options;
    options.write = true;
    options.create = true;
    LockedFile::open(path, options)->write_all(text);
    return true;
  });
}

Record update_data_file(const std::string& path, const Record& updates,
                        const std::vector<std::string>& remove) {
  return guarded(path, [&] {
    LockOptions options;
    options.write = true;
    auto file = LockedFile::open(path, options);
    if (!file) throw std::system_error(ENOENT, std::generic_category(), "cannot open " + path);
    Record map = lines_to_dict(file->read_all());
    for (const auto& key : remove) map.erase(key);
    if (updates.is_object()) {
      for (auto it = updates.begin(); it != updates.end(); ++it) map[it.key()] = it.value();
    }
    file->write_all(dict_to_lines(map));
    return map;
  });
}

Record put_key_value(const std::string& path, const std::string& key, const Record& value) {
  Record updates = Record::object();
  updates[key] = value;
  return update_data_file(path, updates);
}

Record remove_key(const std::string& path, const std::string& key) {
  return update_data_file(path, Record::object(), {key});
}

bool remove_file(const std::string& path) {
  if (unlink(path.c_str()) == 0) return true;
  int err = errno;
  if (err == ENOENT || err == ENOTDIR) return false;
  if (is_permission_errno(err)) throw ClientException(permission_error(path));
  throw std::system_error(err, std::generic_category(), "cannot remove " + path);
}

}  // namespace kestrel::files
