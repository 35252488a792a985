#include "net/resolv_conf_file.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include "files/locked_file.h"
#include "logutil/logging.h"
#include "net/dns_linux.h"
#include "net/dns_registry.h"
#include "net/host_journal.h"

namespace kestrel::net {

namespace {

// resolv.conf is a small text file; a larger one is not edited.
constexpr size_t kMaxResolvConf = 1 << 20;

files::LockedFile open_resolv_conf(const std::string& path, bool create) {
  files::LockOptions options;
  options.exclusive = true;
  options.max_size = kMaxResolvConf;
  options.create = create;
  auto file = files::LockedFile::open(path, options);
  if (!file) throw std::system_error(ENOENT, std::generic_category(), "No such file or directory");
  return std::move(*file);
}

KeepBlock registered_only(const std::vector<std::string>& registered) {
  return [registered](const std::string& iface) {
    return std::find(registered.begin(), registered.end(), iface) != registered.end();
  };
}

}  // namespace

std::string resolv_conf_path(const config::EnvConfig& env) {
  return path_setting(env, RESOLV_CONF_FILE_SETTING, RESOLV_CONF_FILE);
}

void apply_resolv_conf(const config::EnvConfig& env, const client::Props& props, const ResolvConfDns& dns,
                       const std::optional<std::string>& original, const std::vector<std::string>& registered) {
  logutil::Logger logger = logutil::logger_for(env);
  try {
    files::LockedFile file = open_resolv_conf(resolv_conf_path(env), false);
    std::string current = file.read_all();
    std::string next = set_resolv_conf_block(current, original, dns, registered_only(registered));
    Record undo = Record::object();
    undo["original"] = original ? Record(*original) : Record(nullptr);
    undo["servers"] = dns.servers;
    undo["strict"] = dns.strict;
    journal_change(env, props, JOURNAL_RESOLV_CONF, undo);
    if (next == current) return;
    file.open_for_writing();
    file.write_all(next);
    logutil::info(logger, "Set DNS servers of " + dns.iface + " in /etc/resolv.conf");
  } catch (const std::exception& e) {
    logutil::warning(logger, std::string("Could not write /etc/resolv.conf: ") + e.what());
  }
}

bool leave_resolv_conf(const config::EnvConfig& env, const client::Props& props, const std::string& iface,
                       const std::optional<std::string>& original, const std::vector<std::string>& registered) {
  logutil::Logger logger = logutil::logger_for(env);
  const std::string path = resolv_conf_path(env);
  const bool last = registered.empty();
  try {
    std::optional<files::LockedFile> file;
    std::string current;
    try {
      file.emplace(open_resolv_conf(path, false));
      current = file->read_all();
    } catch (const std::exception& e) {
      logutil::warning(logger, std::string("Could not read /etc/resolv.conf: ") + e.what());
      if (!last || !original) return false;
      // Unreadable now: the snapshot is written back as it is.
      file.reset();
      file.emplace(open_resolv_conf(path, true));
      file->open_for_writing();
      file->write_all(*original);
      logutil::info(logger, "Restored /etc/resolv.conf from snapshot");
      journal_undone(env, props, JOURNAL_RESOLV_CONF);
      return true;
    }
    ResolvConfUndo undo = remove_resolv_conf_block(current, original, iface, registered_only(registered));
    bool others_left = !resolv_conf_blocks(undo.content).empty();
    if (undo.changed_by_others && !others_left) {
      logutil::warning(logger,
                       "/etc/resolv.conf was changed by someone else while the tunnel was up — "
                       "removing only kestrel's lines and keeping the rest");
    }
    if (undo.content != current) {
      file->open_for_writing();
      file->write_all(undo.content);
      if (others_left) {
        logutil::info(logger, "Removed the DNS servers of " + iface + " from /etc/resolv.conf");
      } else {
        logutil::info(logger, undo.changed_by_others ? "Removed kestrel's lines from /etc/resolv.conf"
                                                     : "Restored /etc/resolv.conf from snapshot");
      }
    }
    journal_undone(env, props, JOURNAL_RESOLV_CONF);
    return true;
  } catch (const std::exception& e) {
    logutil::warning(logger, std::string("Could not write /etc/resolv.conf: ") + e.what());
    return false;
  }
}

}  // namespace kestrel::net
