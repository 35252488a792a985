#include "net/host_recovery.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "config/lib_config.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/dns_linux.h"
#include "net/dns_registry.h"
#include "net/dns_windows.h"
#include "net/host_file_write.h"
#include "net/host_io.h"
#include "net/hosts_file.h"
#include "net/resolv_conf_file.h"
#include "os_utils/value_rules.h"
#include "wireguard/wireguard.h"

namespace kestrel::net {

namespace {

const char* const kSuffix = ".json";
const char* const kDamaged = ".damaged";

const StepTexts kRecoveryTexts = {
    "Tunnel %s already tracked, skipping snapshot",
    nullptr,
    "Tunnel(s) %s already active — reusing existing snapshot",
    "Tunnel(s) %s still active — leaving DNS in place",
};

using Fd = files::UniqueFd;

// What a recovery needs of an entry, checked; throws std::runtime_error
// naming what is wrong.
struct Entry {
  std::string kind;
  std::string connection;
  std::string iface;
  Record undo;
};

// How an undo ended: done (the entry goes), still in use by other tunnels
// (the entry stays, nothing to report), or failed (kept for later).
enum class Undo { done, in_use, failed };

std::string required_text(const Record& record, const char* key) {
  auto value = get_text(record, key);
  if (!value) throw std::runtime_error(std::string("no text \"") + key + "\"");
  return *value;
}

Entry parse_entry(const Record& record) {
  if (!record.is_object()) throw std::runtime_error("not a JSON object");
  Entry entry;
  entry.kind = required_text(record, "kind");
  entry.connection = required_text(record, "connection");
  entry.iface = required_text(record, "interface");
  if (!entry.iface.empty() && !os_utils::is_interface_name(entry.iface)) {
    throw std::runtime_error("no interface name: " + entry.iface);
  }
  if (!record.contains("pid") || !record["pid"].is_number_integer()) throw std::runtime_error("no \"pid\"");
  required_text(record, "boot_id");
  required_text(record, "start_time");
  if (!record.contains("undo") || !record["undo"].is_object()) throw std::runtime_error("no \"undo\" object");
  entry.undo = record["undo"];
  if (entry.kind == JOURNAL_RESOLV_CONF) {
    const Record& original = entry.undo.contains("original") ? entry.undo["original"] : Record();
    if (!original.is_null() && !original.is_string()) throw std::runtime_error("\"original\" is no text");
  } else if (entry.kind == JOURNAL_HOSTS) {
    required_text(entry.undo, "line");
  } else if (entry.kind == JOURNAL_WINDOWS_DNS) {
    if (entry.iface.empty()) throw std::runtime_error("no interface");
  } else {
    throw std::runtime_error("unknown kind: " + entry.kind);
  }
  return entry;
}

Record parse_record(const std::string& content) {
  try {
    return Record::parse(content);
  } catch (const Record::parse_error& e) {
    throw std::runtime_error(std::string("not JSON: ") + e.what());
  }
}

bool interface_gone(config::EnvConfig& env, const std::string& iface) {
  if (iface.empty()) return true;
  if (env.is_linux()) return !linux_gone_interfaces(env, {iface}).empty();
  if (env.is_windows()) return !windows_gone_interfaces(env, {iface}).empty();
  return wireguard::is_interface_down(env, iface);
}

// Props that name the connection and its interface, for the undo steps.
client::Props entry_props(const Entry& entry) {
  client::Props props;
  props.set("name", entry.connection);
  props.set("interface", entry.iface);
  props.set("ActiveInterface", entry.iface);
  return props;
}

// Takes the tunnel's block out of resolv.conf, with the DNS registry held
// so that no runtime changes the file meanwhile; the tunnel leaves the
// registry too.
Undo undo_resolv_conf_entry(config::EnvConfig& env, const Entry& entry) {
  client::Props props = entry_props(entry);
  DnsRegistry registry(linux_dns_files(env), logutil::logger_for(env));
  auto gone = [&](const std::vector<std::string>& names) { return linux_gone_interfaces(env, names); };
  std::vector<std::string> tunnels = registry.tunnels();
  std::vector<std::string> registered;
  bool last = false;
  if (std::find(tunnels.begin(), tunnels.end(), entry.iface) != tunnels.end()) {
    last = unregister_tunnel(registry, entry.iface, kRecoveryTexts, gone);
    if (!last) registered = registry.tunnels();
  } else {
    // Not registered (after a reboot the registry is gone): the live
    // tunnels are the registered ones whose interfaces are still there.
    std::vector<std::string> dead = tunnels.empty() ? std::vector<std::string>{} : gone(tunnels);
    for (const std::string& name : tunnels) {
      if (std::find(dead.begin(), dead.end(), name) == dead.end()) registered.push_back(name);
    }
    last = registered.empty();
  }
  std::optional<std::string> original;
  if (entry.undo.contains("original") && entry.undo["original"].is_string()) {
    original = entry.undo["original"].get<std::string>();
  }
  bool done = leave_resolv_conf(env, props, entry.iface, original, registered);
  if (done && last && registry.tunnels().empty()) registry.remove_snapshot();
  return done ? Undo::done : Undo::failed;
}

// The strict-mode settings go when the last tunnel leaves; while other
// tunnels are registered the entry stays.
Undo undo_windows_dns_entry(config::EnvConfig& env, const Entry& entry) {
  client::Props props = entry_props(entry);
  props.set("StrictDNS", "yes");
  DnsRegistry registry(windows_dns_files(env), logutil::logger_for(env));
  return windows_restore_dns(env, props, registry) ? Undo::done : Undo::in_use;
}

Undo undo_hosts_entry(config::EnvConfig& env, const Entry& entry) {
  return remove_hosts_line(env, entry.undo["line"].get<std::string>()) ? Undo::done : Undo::failed;
}

void set_aside(int dir, const std::string& name, const std::string& why, const logutil::Logger& logger) {
  logutil::warning(logger, "Setting aside damaged journal entry " + name + ": " + why);
  try {
    hostio::rename(dir, name, dir, name + kDamaged);
    hostio::sync(dir, "the journal folder");
  } catch (const std::exception& e) {
    logutil::warning(logger, "Could not set aside journal entry " + name + ": " + e.what());
  }
}

Undo undo_entry(config::EnvConfig& env, const Entry& entry) {
  if (entry.kind == JOURNAL_HOSTS) return undo_hosts_entry(env, entry);
  if (entry.kind == JOURNAL_RESOLV_CONF) return undo_resolv_conf_entry(env, entry);
  return undo_windows_dns_entry(env, entry);
}

void recover_entry(config::EnvConfig& env, int dir, const std::string& name, RecoveryReport& report) {
  logutil::Logger logger = logutil::logger_for(env);
  std::string content;
  Entry entry;
  Record record;
  try {
    std::optional<std::string> read = read_journal_file(dir, name);
    if (!read) return;
    content = *read;
    record = parse_record(content);
    entry = parse_entry(record);
  } catch (const std::exception& e) {
    set_aside(dir, name, e.what(), logger);
    return;
  }
  if (journal_runtime_alive(env, record)) return;
  const bool hosts = entry.kind == JOURNAL_HOSTS;
  if (!hosts && !interface_gone(env, entry.iface)) return;
  const char* what = hosts                               ? "hosts-file entry"
                     : entry.kind == JOURNAL_RESOLV_CONF ? "resolv.conf servers"
                                                         : "DNS settings";
  // Debug level: the console log shares standard output with the
  // command's result.
  logutil::debug(logger, "Undoing the " + std::string(what) + " of connection " + entry.connection +
                             " left by a runtime that is gone");
  switch (undo_entry(env, entry)) {
    case Undo::in_use:
      logutil::debug(logger, "Journal entry " + name + " kept: other tunnels still use its settings");
      return;
    case Undo::failed:
      logutil::warning(logger, "Journal entry " + name + " kept: its change could not be undone now");
      report.kept.push_back(name);
      return;
    case Undo::done:
      break;
  }
  report.undone.push_back(name);
  // The undo removed the entry through its own step when it could; an
  // entry still there (and still this one) goes now.
  std::optional<std::string> now = read_journal_file(dir, name);
  if (now && *now == content) remove_journal_file(dir, name);
}

// ".<entry>.tmp<pid>": an entry being written when its process ended.
void remove_stale_temporaries(config::EnvConfig& env, int dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const size_t tmp = name.rfind(".tmp");
    if (name[0] != '.' || tmp == std::string::npos) continue;
    const std::string pid = name.substr(tmp + 4);
    if (!text::is_digits(pid) || pid.size() > 9 || process_alive(env, std::stol(pid))) continue;
    try {
      hostio::unlink(dir, name);
      logutil::debug(logutil::logger_for(env), "Removed the journal's temporary file " + name);
    } catch (const std::exception& e) {
      logutil::warning(logutil::logger_for(env), std::string("Could not remove a temporary file: ") + e.what());
    }
  }
}

bool any_named(const std::vector<std::string>& names, const std::string& prefix, const std::string& suffix) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return text::starts_with(name, prefix) && text::ends_with(name, suffix);
  });
}

// Writes of resolv.conf and the hosts file that were cut short are put back
// before any entry is undone, and their temporary files go. A file is
// written only while the journal holds an entry of it: with an empty
// journal there is nothing to look for.
void settle_host_files(config::EnvConfig& env, const std::vector<std::string>& names) {
  if (!any_named(names, "", kSuffix) && !any_named(names, "", ".write")) return;
  logutil::Logger logger = logutil::logger_for(env);
  try {
    if (any_named(names, std::string(JOURNAL_RESOLV_CONF) + ".", ".write")) settle_resolv_conf_writes(env);
    remove_stale_host_temporaries(env, resolv_conf_path(env));
  } catch (const std::exception& e) {
    logutil::warning(logger, std::string("Could not settle /etc/resolv.conf: ") + e.what());
  }
  try {
    if (any_named(names, std::string(JOURNAL_HOSTS) + ".", ".write")) settle_hosts_file_writes(env);
    remove_stale_host_temporaries(env, find_hosts_file(env));
  } catch (const std::exception& e) {
    logutil::warning(logger, std::string("Could not settle the hosts file: ") + e.what());
  }
}

}  // namespace

RecoveryReport recover_host_changes_with_report(config::EnvConfig& env) {
  RecoveryReport report;
  logutil::Logger logger = logutil::logger_for(env);
  // A user's commands never read or touch root's journal.
  if (::geteuid() != 0) return report;
  try {
    Fd dir;
    try {
      dir = open_journal(env, false);
    } catch (const JournalError& e) {
      logutil::warning(logger, std::string("Host-change journal refused: ") + e.what());
      report.journal_refused = true;
      return report;
    }
    if (!dir) return report;
    std::vector<std::string> names = journal_listing(dir.get());
    remove_stale_temporaries(env, dir.get(), names);
    settle_host_files(env, names);
    for (const std::string& name : names) {
      if (name[0] == '.' || !text::ends_with(name, kSuffix)) continue;
      try {
        recover_entry(env, dir.get(), name, report);
      } catch (const std::exception& e) {
        logutil::warning(logger, "Could not undo the change of journal entry " + name + ": " + e.what());
        report.kept.push_back(name);
      }
    }
  } catch (const std::exception& e) {
    logutil::warning(logger, std::string("Could not read the host-change journal: ") + e.what());
    report.journal_refused = true;
  }
  return report;
}

void recover_host_changes(config::EnvConfig& env) { recover_host_changes_with_report(env); }

}  // namespace kestrel::net
