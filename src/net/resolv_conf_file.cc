/*
 * Adds a tunnel's block to the resolver file, takes it out again, and settles a write that was cut
 * short. Each edit follows one path: lock the file, put back any unfinished write, compute the new
 * text in memory, then write it whole under the same lock. Applying journals the undo data before
 * it writes, and leaving clears that entry only after the file is right, so an interruption
 * between the steps still leaves a record to recover from.
 */
#include "net/resolv_conf_file.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include "files/locked_file.h"
#include "logutil/logging.h"
#include "net/dns_registry.h"
#include "net/host_file_write.h"
#include "net/host_journal_store.h"

namespace kestrel::net {

namespace {

// resolv.conf is a small text file; a larger one is not edited.
constexpr size_t kMaxResolvConf = 1 << 20;

// With `create` false a missing file becomes an ENOENT exception, so callers handle it in the same
// catch as other open errors.
files::LockedFile open_resolv_conf(const std::string& path, bool create) {
  files::LockOptions options;
  options.exclusive = true;
  options.max_size = kMaxResolvConf;
  options.create = create;
  auto file = files::LockedFile::open(path, options);
  if (!file) throw std::system_error(ENOENT, std::generic_category(), "No such file or directory");
  return std::move(*file);
}

// The lambda holds its own copy of the list, so the predicate stays valid after the caller's
// vector is gone.
KeepBlock registered_only(const std::vector<std::string>& registered) {
  return [registered](const std::string& iface) {
    return std::find(registered.begin(), registered.end(), iface) != registered.end();
  };
}

// In split mode the resolver may not reach every tunnel's servers: says
// which it does not.
void log_beyond_reach(const logutil::Logger& logger, const std::string& content) {
  ResolvConfParts parts = parse_resolv_conf(content);
  std::vector<std::string> beyond = resolv_conf_beyond_reach(parts.host, parts.blocks);
  if (beyond.empty()) return;
  logutil::warning(logger, "The resolver reads only the first three nameserver lines of /etc/resolv.conf: the "
                           "servers of " + bracket_list(beyond) + " come after them");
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
    std::string current = recover_host_file_writes(env, file, JOURNAL_RESOLV_CONF);
    std::string next = set_resolv_conf_block(current, original, dns, registered_only(registered));
    Record undo = Record::object();
    // Null records that the text before the first tunnel is unknown, which differs from a known
    // but empty file.
    undo["original"] = original ? Record(*original) : Record(nullptr);
    undo["servers"] = dns.servers;
    undo["strict"] = dns.strict;
    // No change without the entry that undoes it.
    if (!journal_change(env, props, JOURNAL_RESOLV_CONF, undo)) return;
    // Tested only after journalling, so a block that is already in place still gets an entry for
    // its undo.
    if (next == current) return;
    write_host_file(env, file, JOURNAL_RESOLV_CONF, current, next);
    logutil::info(logger, "Set DNS servers of " + dns.iface + " in /etc/resolv.conf");
    log_beyond_reach(logger, next);
  } catch (const JournalError& e) {
    report_journal_problem(env, JOURNAL_RESOLV_CONF, e.what());
  } catch (const std::exception& e) {
    logutil::warning(logger, std::string("Could not write /etc/resolv.conf: ") + e.what());
  }
}

// A false result leaves the journal entry in place, so the undo can be tried again later.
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
      current = recover_host_file_writes(env, *file, JOURNAL_RESOLV_CONF);
    } catch (const std::exception& e) {
      logutil::warning(logger, std::string("Could not read /etc/resolv.conf: ") + e.what());
      // The snapshot predates all tunnels, so writing it while another is registered would wipe
      // that tunnel's block.
      if (!last || !original) return false;
      // Unreadable now: the snapshot is written back as it is.
      file.reset();
      // The first handle is dropped before this open because its exclusive lock could block a
      // second one on the same file, even within one process.
      file.emplace(open_resolv_conf(path, true));
      write_host_file(env, *file, JOURNAL_RESOLV_CONF, "", *original);
      logutil::info(logger, "Restored /etc/resolv.conf from snapshot");
      journal_undone(env, props, JOURNAL_RESOLV_CONF);
      return true;
    }
    // With blocks for tun0, tun1 and tun2 and only tun1 registered, leaving tun0 removes tun0 and
    // the stale tun2; tun1 stays, so `others_left` is true.
    ResolvConfUndo undo = remove_resolv_conf_block(current, original, iface, registered_only(registered));
    bool others_left = !resolv_conf_blocks(undo.content).empty();
    if (undo.changed_by_others && !others_left) {
      logutil::warning(logger,
                       "/etc/resolv.conf was changed by someone else while the tunnel was up — "
                       "removing only kestrel's lines and keeping the rest");
    }
    if (undo.content != current) {
      write_host_file(env, *file, JOURNAL_RESOLV_CONF, current, undo.content);
      if (others_left) {
        logutil::info(logger, "Removed the DNS servers of " + iface + " from /etc/resolv.conf");
      } else {
        logutil::info(logger, undo.changed_by_others ? "Removed kestrel's lines from /etc/resolv.conf"
                                                     : "Restored /etc/resolv.conf from snapshot");
      }
    }
    // Also reached when the text needed no change, as the block is gone either way; a failed write
    // throws past this line and keeps the entry.
    journal_undone(env, props, JOURNAL_RESOLV_CONF);
    return true;
  } catch (const std::exception& e) {
    logutil::warning(logger, std::string("Could not write /etc/resolv.conf: ") + e.what());
    return false;
  }
}

void settle_resolv_conf_writes(const config::EnvConfig& env) {
  // Declared before the file so that the registry is taken first and, by reverse destruction,
  // released last.
  DnsRegistry registry(linux_dns_files(env), logutil::logger_for(env));
  files::LockedFile file = open_resolv_conf(resolv_conf_path(env), false);
  recover_host_file_writes(env, file, JOURNAL_RESOLV_CONF);
}

}  // namespace kestrel::net
