#include "files/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "files/exception.h"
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

[[noreturn]] void fail(const std::string& path, int err, const char* what) {
  if (is_permission_errno(err)) throw ClientException(permission_error(path));
  throw std::system_error(err, std::generic_category(), std::string(what) + " " + path);
}

// An open, locked file descriptor; unlocks and closes on destruction.
class LockedFile {
 public:
  LockedFile(int fd) : fd_(fd) {}
  // Closing the only descriptor of the open file releases its lock.
  ~LockedFile() {
    if (fd_ >= 0) close(fd_);
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int lock_retrying(int fd, int op) {
  int rc;
  do {
    rc = flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Reads a freshly opened state file from its start to its end. State files
// are regular files, for which a short read means the end was reached, so a
// small file takes a single read.
std::string read_all(int fd, const std::string& path) {
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, errno, "cannot read");
    }
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  return out;
}

void write_all_at_start(int fd, const std::string& path, const std::string& text) {
  if (lseek(fd, 0, SEEK_SET) < 0) fail(path, errno, "cannot seek");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, errno, "cannot write");
    }
    done += static_cast<size_t>(n);
  }
  if (ftruncate(fd, static_cast<off_t>(text.size())) != 0) fail(path, errno, "cannot truncate");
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
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;
    fail(path, errno, "cannot open");
  }
  LockedFile file(fd);
  if (lock_retrying(fd, LOCK_SH) != 0) fail(path, errno, "cannot lock");
  return lines_to_dict(read_all(fd, path));
}

bool put_data_file(const std::string& path, const Record& map) {
  const std::string text = dict_to_lines(map);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fail(path, errno, "cannot open");
  LockedFile file(fd);
  if (lock_retrying(fd, LOCK_EX) != 0) fail(path, errno, "cannot lock");
  write_all_at_start(fd, path, text);
  return true;
}

Record update_data_file(const std::string& path, const Record& updates,
                        const std::vector<std::string>& remove) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fail(path, errno, "cannot open");
  LockedFile file(fd);
  if (lock_retrying(fd, LOCK_EX) != 0) fail(path, errno, "cannot lock");
  Record map = lines_to_dict(read_all(fd, path));
  for (const auto& key : remove) map.erase(key);
  if (updates.is_object()) {
    for (auto it = updates.begin(); it != updates.end(); ++it) map[it.key()] = it.value();
  }
  write_all_at_start(fd, path, dict_to_lines(map));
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

bool remove_file(const std::string& path) {
  if (unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  fail(path, errno, "cannot remove");
}

}  // namespace kestrel::files
