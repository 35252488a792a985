/*
 * Runs the host's interface listing command, turns its text into names, and checks that a tunnel's
 * interface is among them before its DNS servers are handed on. The command and its parser are
 * chosen together by platform, since the layouts of ip and ifconfig differ. servers_to_apply joins
 * the two server lists first, so a call without servers ends before a command is run.
 */
#include "net/dns_shared.h"

#include <algorithm>

#include "files/text.h"
#include "logutil/logging.h"
#include "os_utils/run_command.h"

namespace kestrel::net {

std::vector<std::string> parse_ip_link_names(const std::string& output) {
  std::vector<std::string> names;
  for (const std::string& line : text::split(output, "\n")) {
    std::vector<std::string> fields = text::split(line, ":");
    if (fields.size() < 2) continue;
    std::string name = text::trim(fields[1]);
    // "3: wg0@eth0: <UP>" gives "wg0@eth0" and then "wg0"; without an '@', find returns npos and
    // substr keeps the whole name.
    name = name.substr(0, name.find('@'));
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

std::vector<std::string> parse_ifconfig_names(const std::string& output) {
  std::vector<std::string> names;
  for (const std::string& line : text::split(output, "\n")) {
    // The blank test comes first because line[0] is read after it. Tab-indented lines hold an
    // interface's details and can contain colons too.
    if (text::trim(line).empty() || line[0] == '\t') continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = text::trim(line.substr(0, colon));
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

std::vector<std::string> get_active_interfaces(const config::EnvConfig& env, const std::vector<std::string>& exclude) {
  logutil::Logger logger = logutil::logger_for(env);
  os_utils::Command command =
      env.is_macos() ? os_utils::Command{"ifconfig", "-u"} : os_utils::Command{"ip", "-o", "link", "show", "up"};
  auto [out, err] = os_utils::run_failing_on_status(env, command, logger);
  if (err && !err->empty()) {
    logutil::error(logger, "Failed to query network interfaces: " + *err);
    return {};
  }
  std::vector<std::string> names;
  for (const std::string& name : env.is_macos() ? parse_ifconfig_names(out) : parse_ip_link_names(out)) {
    if (std::find(exclude.begin(), exclude.end(), name) == exclude.end()) names.push_back(name);
  }
  return names;
}

std::optional<std::vector<std::string>> servers_to_apply(const config::EnvConfig& env, const std::string& iface,
                                                         const std::vector<std::string>& ipv4_servers,
                                                         const std::vector<std::string>& ipv6_servers) {
  std::vector<std::string> servers = ipv4_servers;
  servers.insert(servers.end(), ipv6_servers.begin(), ipv6_servers.end());
  if (servers.empty()) return std::nullopt;
  // The empty list replaces the default exclusion, so lo and lo0 can be found here as well.
  std::vector<std::string> active = get_active_interfaces(env, {});
  if (std::find(active.begin(), active.end(), iface) == active.end()) {
    logutil::error(logutil::logger_for(env), "Interface '" + iface + "' not active. Aborting.");
    return std::nullopt;
  }
  return servers;
}

}  // namespace kestrel::net
