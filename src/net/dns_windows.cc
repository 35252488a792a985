/*
 * Changes and restores Windows DNS settings by filling script templates and passing them to
 * PowerShell. Calls follow a tunnel's life: windows_snapshot_dns registers it and may record the
 * state, apply_dns_windows sets servers, metric and policy, and windows_restore_dns unregisters it
 * and undoes the changes after the last one. The registry carries the snapshot between these
 * calls, and the journal tells a later tunnel that a strict one left a rule and values behind.
 * Many templates swallow their errors, so a failed setting does not stop the steps after it.
 */
#include "net/dns_windows.h"

#include <algorithm>

#include "client/clientpack.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/host_journal_store.h"
#include "os_utils/run_command.h"
#include "os_utils/value_rules.h"

namespace kestrel::net {

namespace {

const StepTexts kTexts = {
    "Tunnel %s already tracked, skipping snapshot",
    nullptr,
    "Tunnel(s) %s already active — reusing existing snapshot",
    "Tunnel(s) %s still active — leaving DNS/NRPT in place",
};

// Adapters whose description contains one of these words are left out, so the snapshot covers the
// host's own connections and not a TAP or TUN adapter. -notmatch ignores case.
const char* const kPhysicalAdapters =
    "(Get-NetAdapter | Where-Object { $_.Status -eq 'Up' -and $_.InterfaceDescription -notmatch "
    "'Hyper-V|Virtual|WSL|Docker|TAP|TUN' }).Name";
// A missing adapter yields $null instead of an error, so the script prints True or False;
// adapter_state reads that word.
const char* const kAdapterExists = "(Get-NetAdapter -InterfaceAlias '%s' -ErrorAction SilentlyContinue) -ne $null";
const char* const kAdapterServers = "(Get-DnsClientServerAddress -InterfaceAlias '%s' -AddressFamily IPv4).ServerAddresses";
const char* const kAdapterMetric = "(Get-NetIPInterface -InterfaceAlias '%s' -AddressFamily IPv4).InterfaceMetric";
const char* const kRootRules = "Get-DnsClientNrptRule | Where-Object { $_.Namespace -eq '.' } | ConvertTo-Json -Compress";
// The error is caught and the script exits with 0, so a change that Windows refuses does not show
// in the status.
const char* const kSetServers =
    "try {   Set-DnsClientServerAddress -InterfaceAlias '%s' -ServerAddresses @(%s) -ErrorAction Stop } catch {} ; "
    "exit 0";
const char* const kSetMetric = "Set-NetIPInterface -InterfaceAlias '%s' -InterfaceMetric %s";
// A rule with the tag is updated and otherwise one is added, so applying again does not pile up
// tagged rules. The server list stands in both branches, hence the two %s.
const char* const kStrictRule =
    "try {   $rule = Get-DnsClientNrptRule -ErrorAction SilentlyContinue | Where-Object { $_.Comment -eq "
    "'TarnwickVPN' };   if ($rule) {     Set-DnsClientNrptRule -Name $rule.Name -NameServers @(%s) -ErrorAction "
    "Stop   } else {     Add-DnsClientNrptRule -Namespace '.' -NameServers @(%s) -Comment 'TarnwickVPN' "
    "-ErrorAction Stop   } } catch {} ; exit 0";
const char* const kStrictValues =
    "try {   $p1 = 'HKLM:\\Software\\Policies\\Microsoft\\Windows NT\\DNSClient';   if (-not (Test-Path $p1)) { "
    "New-Item -Path $p1 -Force | Out-Null };   Set-ItemProperty -Path $p1 -Name 'DisableSmartNameResolution' "
    "-Value 1 -Type DWord -Force -ErrorAction SilentlyContinue;   $p2 = "
    "'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters';   if (-not (Test-Path $p2)) { New-Item "
    "-Path $p2 -Force | Out-Null };   Set-ItemProperty -Path $p2 -Name 'DisableParallelQueries' -Value 1 -Type "
    "DWord -Force -ErrorAction SilentlyContinue } catch {} ; exit 0";
// Takes back what kStrictRule and kStrictValues set, in one script. Rules are picked by their
// comment, so root rules without the tag stay.
const char* const kSplitPolicy =
    "try {   Get-DnsClientNrptRule -ErrorAction SilentlyContinue |   Where-Object { $_.Comment -eq 'TarnwickVPN' } "
    "|   Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue;   $p1 = "
    "'HKLM:\\Software\\Policies\\Microsoft\\Windows NT\\DNSClient';   if (Test-Path $p1) { Remove-ItemProperty "
    "-Path $p1 -Name 'DisableSmartNameResolution' -Force -ErrorAction SilentlyContinue };   $p2 = "
    "'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters';   if (Test-Path $p2) { "
    "Remove-ItemProperty -Path $p2 -Name 'DisableParallelQueries' -Force -ErrorAction SilentlyContinue } } catch "
    "{} ; exit 0";
const char* const kFlush = "try { Clear-DnsClientCache } catch {} ; exit 0";
const char* const kRemoveRule =
    "try {   Get-DnsClientNrptRule -ErrorAction SilentlyContinue |   Where-Object { $_.Comment -eq 'TarnwickVPN' } "
    "|   Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue } catch {} ; exit 0";
const char* const kRemoveValues =
    "try {   $p1 = 'HKLM:\\Software\\Policies\\Microsoft\\Windows NT\\DNSClient';   if (Test-Path $p1) {     if "
    "(Get-ItemProperty -Path $p1 -Name 'DisableSmartNameResolution' -ErrorAction SilentlyContinue) {       "
    "Remove-ItemProperty -Path $p1 -Name 'DisableSmartNameResolution' -Force -ErrorAction SilentlyContinue     } "
    "  };   $p2 = 'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters';   if (Test-Path $p2) {     "
    "if (Get-ItemProperty -Path $p2 -Name 'DisableParallelQueries' -ErrorAction SilentlyContinue) {       "
    "Remove-ItemProperty -Path $p2 -Name 'DisableParallelQueries' -Force -ErrorAction SilentlyContinue     }   } "
    "} catch {} ; exit 0";
const char* const kAddRule =
    "try {   Add-DnsClientNrptRule -Namespace '.' -NameServers @(%s) -ErrorAction Stop } catch {} ; exit 0";
const char* const kRestoreServers =
    "try { Set-DnsClientServerAddress -InterfaceAlias '%s' -ServerAddresses @(%s) -ErrorAction Stop } catch {} ; "
    "exit 0";
const char* const kResetServers =
    "try { Set-DnsClientServerAddress -InterfaceAlias '%s' -ResetServerAddresses -ErrorAction Stop } catch {} ; "
    "exit 0";
const char* const kRestoreMetric =
    "try { Set-NetIPInterface -InterfaceAlias '%s' -InterfaceMetric %s -ErrorAction Stop } catch {} ; exit 0";

os_utils::StatusResult powershell(const config::EnvConfig& env, const std::string& script) {
  return os_utils::run_failing_on_status(env, os_utils::Command{"powershell", "-NoProfile", "-Command", script},
                                         logutil::logger_for(env));
}

// Blank lines are dropped, so an adapter that prints no servers gives an empty list, which
// restore_snapshot answers with a reset.
std::vector<std::string> output_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : text::split(out, "\n")) {
    std::string trimmed = text::trim(line);
    if (!trimmed.empty()) lines.push_back(trimmed);
  }
  return lines;
}

// Aliases stand between single quotes in the scripts, so a text that breaks the alias rule must be
// stopped before it is formatted in. A refusal is logged and the caller leaves that adapter alone.
bool checked_alias(const logutil::Logger& logger, const std::string& alias) {
  if (os_utils::is_adapter_alias(alias)) return true;
  logutil::info(logger, "Refused adapter alias: '" + alias + "'");
  return false;
}

// The texts of a JSON list (or a single text) when every one is an IP
// address literal; nullopt otherwise.
std::optional<std::vector<std::string>> checked_servers(const Record& value) {
  std::vector<std::string> servers;
  if (value.is_string()) {
    servers.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const Record& item : value) {
      if (!item.is_string()) return std::nullopt;
      servers.push_back(item.get<std::string>());
    }
  } else if (!value.is_null()) {
    return std::nullopt;
  }
  for (const std::string& server : servers) {
    if (!os_utils::is_ip_address(server)) return std::nullopt;
  }
  return servers;
}

// The adapter's existence; nullopt when the query failed.
std::optional<bool> adapter_state(const config::EnvConfig& env, const std::string& alias) {
  auto [out, err] = powershell(env, text::format(kAdapterExists, {alias}));
  if (err) {
    // An error without text is not logged but still counts as a failed query, so it must not be
    // read as a missing adapter.
    if (!err->empty()) {
      logutil::debug(logutil::logger_for(env), "windows_interface_exists error for '" + alias + "': " + *err);
    }
    return std::nullopt;
  }
  // PowerShell prints "True" with a line break, hence the trim and the lower case; other output,
  // even none, reads as a missing adapter.
  return text::lower(text::trim(out)) == "true";
}

// The root rules as the system printed them: an array as it is, a single
// object as an array of one, anything else (or no JSON) as no rule.
Record parse_rules(const std::string& out) {
  if (out.empty()) return Record::array();
  // With exceptions switched off, text that is no JSON gives a discarded value, which is neither
  // array nor object and so ends as no rule.
  Record parsed = Record::parse(out, nullptr, false);
  if (parsed.is_array()) return parsed;
  if (parsed.is_object()) return Record::array({parsed});
  return Record::array();
}

Record take_snapshot(const config::EnvConfig& env) {
  logutil::Logger logger = logutil::logger_for(env);
  Record interfaces = Record::object();
  Record metrics = Record::object();
  for (const std::string& alias : windows_get_all_interfaces(env)) {
    if (!checked_alias(logger, alias)) continue;
    interfaces[alias] = output_lines(powershell(env, text::format(kAdapterServers, {alias})).first);
    metrics[alias] = text::trim(powershell(env, text::format(kAdapterMetric, {alias})).first);
  }
  Record snapshot = Record::object();
  snapshot["interfaces"] = interfaces;
  snapshot["nrpt_rules"] = parse_rules(powershell(env, kRootRules).first);
  snapshot["metrics"] = metrics;
  return snapshot;
}

// Writes back the root rules, then the adapters' servers, then their metrics. Values are checked
// again before they go into a script, and an entry that fails its check is skipped while the rest
// go on.
void restore_snapshot(const config::EnvConfig& env, const Record& snapshot) {
  logutil::Logger logger = logutil::logger_for(env);
  // A section that is missing or of the wrong type is treated as empty, so the loops below need no
  // checks of their own for it.
  auto section = [&](const char* key, bool array) {
    auto it = snapshot.find(key);
    if (it != snapshot.end() && (array ? it->is_array() : it->is_object())) return *it;
    return array ? Record::array() : Record::object();
  };
  for (const Record& rule : section("nrpt_rules", true)) {
    // The snapshot is const, and indexing a const object needs the key to exist, so contains has
    // to be asked first.
    if (!rule.is_object() || !rule.contains("NameServers")) continue;
    std::optional<std::vector<std::string>> servers = checked_servers(rule["NameServers"]);
    if (!servers) {
      logutil::info(logger, "Skipping a policy rule of the snapshot: its servers are not IP addresses");
      continue;
    }
    if (servers->empty()) continue;
    powershell(env, text::format(kAddRule, {windows_server_list(*servers)}));
  }
  // items() refers to the object it is called on, so the section is kept in a local that outlives
  // the loop; called on the temporary it would dangle.
  const Record interfaces = section("interfaces", false);
  for (const auto& [alias, value] : interfaces.items()) {
    if (!checked_alias(logger, alias)) continue;
    std::optional<std::vector<std::string>> servers = checked_servers(value);
    if (!servers) {
      logutil::info(logger, "Skipping DNS servers of " + alias + " in the snapshot: not IP addresses");
      continue;
    }
    // An adapter may have been removed since the snapshot, and a failed query skips it as well.
    if (!windows_interface_exists(env, alias)) continue;
    // An empty list means no servers were listed at snapshot time. The reset hands the choice back
    // to Windows, which usually takes them from DHCP.
    if (servers->empty()) {
      powershell(env, text::format(kResetServers, {alias}));
    } else {
      powershell(env, text::format(kRestoreServers, {alias, windows_server_list(*servers)}));
    }
  }
  const Record metrics = section("metrics", false);
  for (const auto& [alias, value] : metrics.items()) {
    // The metric stands unquoted in the script, so nothing but digits may be put there.
    if (!value.is_string() || !text::is_digits(value.get<std::string>())) continue;
    if (!checked_alias(logger, alias) || !windows_interface_exists(env, alias)) continue;
    powershell(env, text::format(kRestoreMetric, {alias, value.get<std::string>()}));
  }
}

}  // namespace

std::string windows_server_list(const std::vector<std::string>& servers) {
  std::vector<std::string> quoted;
  for (const std::string& server : servers) quoted.push_back("\"" + server + "\"");
  return text::join(quoted, ",");
}

std::vector<std::string> windows_get_all_interfaces(const config::EnvConfig& env) {
  auto [out, err] = powershell(env, kPhysicalAdapters);
  // The error is logged but the output is still used, so adapters that were printed before a
  // failure are returned.
  if (err && !err->empty()) logutil::debug(logutil::logger_for(env), "windows_get_all_interfaces error: " + *err);
  return output_lines(out);
}

bool windows_interface_exists(const config::EnvConfig& env, const std::string& alias) {
  if (!checked_alias(logutil::logger_for(env), alias)) return false;
  // A failed query becomes false here, while windows_gone_interfaces treats it as present. Use
  // that function when deciding whether a tunnel can be forgotten.
  return adapter_state(env, alias).value_or(false);
}

std::vector<std::string> windows_gone_interfaces(const config::EnvConfig& env, const std::vector<std::string>& names) {
  std::vector<std::string> gone;
  for (const std::string& name : names) {
    // The state is compared with false instead of negated: an empty optional does not equal false,
    // so a failed query keeps the name out of the list. A refused alias is left out too, without a
    // query.
    if (os_utils::is_adapter_alias(name) && adapter_state(env, name) == false) gone.push_back(name);
  }
  return gone;
}

// Must run before apply_dns_windows. The snapshot holds root rules whatever their comment, so one
// taken after a strict apply would contain the tunnel's own rule and the restore would add it
// back.
void windows_snapshot_dns(config::EnvConfig& env, client::Props& props, DnsRegistry& registry) {
  register_tunnel(
      registry, props.text("ActiveInterface"), kTexts,
      [&](const std::vector<std::string>& names) { return windows_gone_interfaces(env, names); },
      [&] {
        Record snapshot = take_snapshot(env);
        registry.set_snapshot(snapshot);
        logutil::debug(registry.logger(), "Windows DNS/metric snapshot saved: " + logutil::json_stringify(snapshot));
      });
}

void apply_dns_windows(config::EnvConfig& env, const std::string& iface, const std::vector<std::string>& ipv4_servers,
                       const std::vector<std::string>& ipv6_servers, client::Props& props,
                       const std::vector<std::string>& other_tunnels) {
  std::vector<std::string> servers = ipv4_servers;
  servers.insert(servers.end(), ipv6_servers.begin(), ipv6_servers.end());
  if (servers.empty()) return;
  logutil::Logger logger = logutil::logger_for(env);
  // The same quoted list serves the adapter and, in strict mode, both branches of the rule script.
  std::string list = windows_server_list(servers);
  powershell(env, text::format(kSetServers, {iface, list}));
  set_interface_metric(env, iface, 1);
  if (client::strict_dns_mode(props)) {
    logutil::debug(logger, "Configuring Strict DNS tagged NRPT root override for full-tunnel DNS...");
    // No rule or value without the entry that undoes it (the error and the
    // connection's problem are recorded).
    if (journal_change(env, props, JOURNAL_WINDOWS_DNS, Record{{"strict", true}})) {
      powershell(env, text::format(kStrictRule, {list, list}));
      logutil::debug(logger, "Disabling Windows Smart Multi-Homed DNS to prevent leaks");
      powershell(env, kStrictValues);
    }
  } else if (other_tunnels.empty()) {
    logutil::debug(logger, "Split-tunnel active: clearing NRPT rules and restoring multi-homed DNS policies");
    powershell(env, kSplitPolicy);
  } else {
    // A strict tunnel among them keeps its rule and values.
    logutil::debug(logger, "Split-tunnel active: tunnel(s) " + bracket_list(other_tunnels) +
                               " still active — leaving NRPT rules and multi-homed DNS policies in place");
  }
  // Answers cached before the change came from the former servers and would otherwise be used
  // until they expire.
  powershell(env, kFlush);
}

// Windows prefers the interface with the lower metric, so 1 puts the tunnel ahead of adapters with
// a higher one. A refused alias leaves the metric as it is.
void set_interface_metric(config::EnvConfig& env, const std::string& iface, int metric) {
  if (!checked_alias(logutil::logger_for(env), iface)) return;
  powershell(env, text::format(kSetMetric, {iface, std::to_string(metric)}));
}

// The journal is asked as well as the mode, because the last tunnel may not be the strict one. If
// strict wg0 leaves while split wg1 is up, wg0's entry remains, and wg1 on its way out still
// removes the rule and values.
void remove_dns_overrides_windows(config::EnvConfig& env, client::Props& props,
                                  const std::vector<std::string>& live) {
  if (!live.empty()) {
    logutil::info(logutil::logger_for(env),
                  "Tunnel(s) " + bracket_list(live) + " still active — leaving DNS/NRPT in place");
  } else if (client::strict_dns_mode(props) || !journal_entry_names(env, JOURNAL_WINDOWS_DNS).empty()) {
    // This tunnel or one before it (its journal entry says so) set them.
    powershell(env, kRemoveRule);
    powershell(env, kRemoveValues);
  }
  powershell(env, kFlush);
}

bool windows_restore_dns(config::EnvConfig& env, client::Props& props, DnsRegistry& registry) {
  logutil::Logger logger = logutil::logger_for(env);
  bool last = unregister_tunnel(registry, props.text("ActiveInterface"), kTexts,
                                [&](const std::vector<std::string>& names) { return windows_gone_interfaces(env, names); });
  // A strict tunnel's rule and values stay while other tunnels are up, and
  // so does its journal entry: the last tunnel out removes them.
  if (!last) return false;
  logutil::info(logger, "Cleaning up VPN DNS overrides...");
  remove_dns_overrides_windows(env, props);
  // Comes after the removal, which reads these entries to decide whether there is anything to
  // remove. An interruption in between leaves the entries in place, so the removal can be
  // repeated.
  journal_undone_all(env, JOURNAL_WINDOWS_DNS);
  std::optional<Record> snapshot = registry.snapshot();
  if (!snapshot) {
    logutil::warning(logger, "No Windows DNS snapshot found — cannot restore previous system state");
    // The result tells that this was the last tunnel, not that the former settings came back.
    return true;
  }
  logutil::info(logger, "Restoring original system DNS settings from snapshot...");
  restore_snapshot(env, *snapshot);
  powershell(env, kFlush);
  // Dropped last, so an interruption during the restore leaves the snapshot for another attempt.
  registry.remove_snapshot();
  logutil::debug(logger, "Windows DNS/NRPT/metric state restored from snapshot");
  return true;
}

}  // namespace kestrel::net
