#include "net/hosts_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <vector>

#include "files/exception.h"
#include "logutil/logging.h"
#include "os_utils/ip_network.h"
#include "net/value_checks.h"

namespace kestrel::net {

namespace {

const char* const kNoHostsFile =
    "Could not find hosts file, this is needed for OIDC authentication. Please contact support.";

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " '" + path + "'");
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The hosts file opened for reading and writing with an exclusive flock
// held until destruction. When the path was replaced by another file while
// we waited for the lock, the new file is opened and locked instead.
class LockedFile {
 public:
  explicit LockedFile(std::string path) : path_(std::move(path)) {
    for (;;) {
      fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
      if (fd_ < 0) fail("cannot open", path_);
      while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) fail("cannot lock", path_);
      }
      struct stat held, now;
      if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
          held.st_ino == now.st_ino) {
        return;
      }
      ::close(fd_);
    }
  }
  ~LockedFile() { ::close(fd_); }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  std::string read_all() {
    std::string content;
    char buf[8192];
    for (off_t offset = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot read", path_);
      if (n == 0) return content;
      content.append(buf, static_cast<size_t>(n));
      offset += n;
    }
  }

  void write_at(off_t offset, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot write", path_);
      done += static_cast<size_t>(n);
    }
  }

  void truncate(off_t size) {
    if (::ftruncate(fd_, size) != 0) fail("cannot truncate", path_);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The lines of a text, each with its line break.
std::vector<std::string> lines_of(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    end = end == std::string::npos ? content.size() : end + 1;
    lines.push_back(content.substr(start, end - start));
    start = end;
  }
  return lines;
}

bool matches_address(const std::string& line, const std::string& ip) {
  std::istringstream in(line);
  std::string first;
  return (in >> first) && first == ip;
}

// Whether the pair may be written; logs the reason when not.
bool acceptable(const config::EnvConfig& env, const std::string& ip, const std::string& hostname) {
  if (ip.empty() || hostname.empty()) return false;
  auto logger = logutil::logger_for(env);
  if (!os_utils::parse_ip_address(ip)) {
    logutil::warning(logger, "Hosts file not changed: address '" + ip + "' is not an IP address");
    return false;
  }
  if (!is_valid_host_name(hostname)) {
    logutil::warning(logger, "Hosts file not changed: host name '" + hostname +
                                 "' is not a valid DNS name or IP address");
    return false;
  }
  return true;
}

}  // namespace

std::string find_hosts_file(const config::EnvConfig& env) {
  const Record& settings = env.settings();
  if (auto it = settings.find(HOSTS_FILE_SETTING); it != settings.end() && it->is_string() &&
                                                   !it->get<std::string>().empty()) {
    std::string path = it->get<std::string>();
    if (exists(path)) return path;
    throw ClientException(kNoHostsFile);
  }
  if (env.is_linux() || env.is_macos()) {
    if (exists("/etc/hosts")) return "/etc/hosts";
  } else if (env.is_windows()) {
    const char* drive_env = std::getenv("SYSTEMDRIVE");
    std::string drive = drive_env ? drive_env : "";
    for (const char* rest :
         {"\\windows\\system32\\drivers\\etc\\hosts", "\\winnt\\system32\\drivers\\etc\\hosts", "\\windows\\hosts"}) {
      std::string candidate = drive + rest;
      if (exists(candidate)) return candidate;
    }
  }
  throw ClientException(kNoHostsFile);
}

void add_hosts_entry(const config::EnvConfig& env, const std::string& ip, const std::string& hostname) {
  if (!acceptable(env, ip, hostname)) return;
  LockedFile file(find_hosts_file(env));
  std::string content = file.read_all();
  for (const std::string& line : lines_of(content)) {
    if (matches_address(line, ip)) return;
  }
  std::string addition = ip + "  " + hostname + "\n";
  if (!content.empty() && content.back() != '\n') addition = "\n" + addition;
  file.write_at(static_cast<off_t>(content.size()), addition);
}

void remove_hosts_entry(const config::EnvConfig& env, const std::string& ip, const std::string& hostname) {
  if (!acceptable(env, ip, hostname)) return;
  LockedFile file(find_hosts_file(env));
  std::string content = file.read_all();
  std::string kept;
  bool dropped = false;
  for (const std::string& line : lines_of(content)) {
    if (matches_address(line, ip)) {
      dropped = true;
    } else {
      kept += line;
    }
  }
  if (!dropped || kept.empty()) return;
  file.write_at(0, kept);
  file.truncate(static_cast<off_t>(kept.size()));
}

void add_endpoint_to_host_file(const config::EnvConfig& env, const client::Props& props) {
  if (props.contains("ControllerVIP") && props.contains("OpenIdCallbackHost")) {
    add_hosts_entry(env, props.text("ControllerVIP"), props.text("OpenIdCallbackHost"));
  }
}

void remove_endpoint_from_host_file(const config::EnvConfig& env, const client::Props& props) {
  if (props.contains("ControllerVIP") && props.contains("OpenIdCallbackHost")) {
    remove_hosts_entry(env, props.text("ControllerVIP"), props.text("OpenIdCallbackHost"));
  }
}

}  // namespace kestrel::net
