#include "net/hosts_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "files/atomic_file.h"
#include "files/exception.h"
#include "files/locked_file.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/host_file_write.h"
#include "net/host_journal_store.h"
#include "os_utils/ip_network.h"
#include "os_utils/value_rules.h"

namespace kestrel::net {

namespace {

const char* const kNoHostsFile =
    "Could not find hosts file, this is needed for OIDC authentication. Please contact support.";

// The hosts file under an exclusive lock, opened for reading only: a
// read-only or immutable hosts file still allows every edit that changes
// nothing.
files::LockedFile lock_hosts_file(const std::string& path) {
  files::LockOptions options;
  options.exclusive = true;
  auto file = files::LockedFile::open(path, options);
  if (!file) throw std::system_error(ENOENT, std::generic_category(), "cannot open '" + path + "'");
  return std::move(*file);
}

// A line without its line break (and a CR before it).
std::string bare(const std::string& line) {
  std::string out = line;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

// The line kestrel writes, with its line break.
std::string entry_line(const std::string& ip, const std::string& hostname) { return ip + "  " + hostname + "\n"; }

bool holds_line(const std::string& content, const std::string& line) {
  for (const std::string& present : text::lines_with_breaks(content)) {
    if (bare(present) == bare(line)) return true;
  }
  return false;
}

// `content` with the line added at its end: after a line break of its own
// when the last line has none, and then without one, so that taking it out
// again gives `content` back byte for byte.
std::string with_line(const std::string& content, const std::string& line) {
  if (content.empty() || content.back() == '\n') return content + bare(line) + "\n";
  return content + "\n" + bare(line);
}

// `content` without copies of the line (only the first with `first_only`).
// A copy that is the last line and has no line break goes with the line
// break before it.
std::string without_line(const std::string& content, const std::string& line, bool first_only) {
  std::vector<std::string> lines = text::lines_with_breaks(content);
  std::string kept;
  bool dropped = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if ((first_only && dropped) || bare(lines[i]) != bare(line)) {
      kept += lines[i];
      continue;
    }
    dropped = true;
    const bool last_unbroken = i + 1 == lines.size() && lines[i].back() != '\n';
    if (last_unbroken && !kept.empty() && kept.back() == '\n') kept.pop_back();
  }
  return kept;
}

// Whether the pair may be written; logs the reason when not.
bool acceptable(const config::EnvConfig& env, const std::string& ip, const std::string& hostname) {
  if (ip.empty() || hostname.empty()) return false;
  auto logger = logutil::logger_for(env);
  if (!os_utils::parse_ip_address(ip)) {
    logutil::warning(logger, "Hosts file not changed: address '" + ip + "' is not an IP address");
    return false;
  }
  if (!os_utils::is_host(hostname)) {
    logutil::warning(logger, "Hosts file not changed: host name '" + hostname +
                                 "' is not a valid DNS name or IP address");
    return false;
  }
  return true;
}

// One read-change-write of the hosts file: `change` gets the content (a
// write cut short put back first) and returns the new one.
void edit_hosts_file(const config::EnvConfig& env, const std::function<std::string(const std::string&)>& change) {
  files::LockedFile file = lock_hosts_file(find_hosts_file(env));
  const std::string content = recover_host_file_writes(env, file, JOURNAL_HOSTS);
  const std::string next = change(content);
  if (next != content) write_host_file(env, file, JOURNAL_HOSTS, content, next);
}

}  // namespace

std::string find_hosts_file(const config::EnvConfig& env) {
  const Record& settings = env.settings();
  if (auto it = settings.find(HOSTS_FILE_SETTING); it != settings.end() && it->is_string() &&
                                                   !it->get<std::string>().empty()) {
    std::string path = it->get<std::string>();
    if (files::exists(path)) return path;
    throw ClientException(kNoHostsFile);
  }
  if (env.is_linux() || env.is_macos()) {
    if (files::exists("/etc/hosts")) return "/etc/hosts";
  } else if (env.is_windows()) {
    const char* drive_env = std::getenv("SYSTEMDRIVE");
    std::string drive = drive_env ? drive_env : "";
    for (const char* rest :
         {"\\windows\\system32\\drivers\\etc\\hosts", "\\winnt\\system32\\drivers\\etc\\hosts", "\\windows\\hosts"}) {
      std::string candidate = drive + rest;
      if (files::exists(candidate)) return candidate;
    }
  }
  throw ClientException(kNoHostsFile);
}

void add_hosts_entry(const config::EnvConfig& env, const std::string& ip, const std::string& hostname) {
  if (!acceptable(env, ip, hostname)) return;
  const std::string line = entry_line(ip, hostname);
  edit_hosts_file(env, [&](const std::string& content) {
    return holds_line(content, line) ? content : with_line(content, line);
  });
}

void remove_hosts_entry(const config::EnvConfig& env, const std::string& ip, const std::string& hostname) {
  if (!acceptable(env, ip, hostname)) return;
  const std::string line = entry_line(ip, hostname);
  edit_hosts_file(env, [&](const std::string& content) {
    std::string kept = without_line(content, line, false);
    return kept.empty() ? content : kept;
  });
}

bool remove_hosts_line(const config::EnvConfig& env, const std::string& line) {
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) return true;
  edit_hosts_file(env, [&](const std::string& content) { return without_line(content, line, true); });
  return true;
}

void add_endpoint_to_host_file(const config::EnvConfig& env, const client::Props& props) {
  if (!props.contains("ControllerVIP") || !props.contains("OpenIdCallbackHost")) return;
  const std::string ip = props.text("ControllerVIP");
  const std::string hostname = props.text("OpenIdCallbackHost");
  if (!acceptable(env, ip, hostname)) return;
  const std::string line = entry_line(ip, hostname);
  try {
    edit_hosts_file(env, [&](const std::string& content) {
      // A line that is there already is not kestrel's: neither added again
      // nor journalled, so never removed.
      if (holds_line(content, line)) return content;
      Record undo = Record::object();
      undo["line"] = line;
      if (!journal_change(env, props, JOURNAL_HOSTS, undo)) return content;
      return with_line(content, line);
    });
  } catch (const JournalError& e) {
    report_journal_problem(env, JOURNAL_HOSTS, e.what());
  }
}

void remove_endpoint_from_host_file(const config::EnvConfig& env, const client::Props& props) {
  std::optional<Record> entry = journal_entry(env, props, JOURNAL_HOSTS);
  if (!entry) return;
  const std::optional<std::string> line = entry->contains("undo") && (*entry)["undo"].is_object()
                                              ? get_text((*entry)["undo"], "line")
                                              : std::optional<std::string>();
  if (line && remove_hosts_line(env, *line)) journal_undone(env, props, JOURNAL_HOSTS);
}

void settle_hosts_file_writes(const config::EnvConfig& env) {
  files::LockedFile file = lock_hosts_file(find_hosts_file(env));
  recover_host_file_writes(env, file, JOURNAL_HOSTS);
}

}  // namespace kestrel::net
