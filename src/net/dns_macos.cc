/*
 * Points the macOS resolver at a tunnel's DNS servers by writing keys into the system's dynamic
 * store through scutil, and takes them out again. macos_snapshot_dns only registers the tunnel;
 * apply_dns_macos then writes service keys named by macos_dns_tag, and in strict mode the global
 * DNS key as well. macos_restore_dns unregisters the tunnel, and the last one out removes its own
 * keys and then sweeps up other tagged ones. The tag is built from the "interface" property, so
 * cleanup_dns_macos finds what was applied only while that property keeps its value.
 */
#include "net/dns_macos.h"

#include <algorithm>
#include <cctype>

#include "client/clientpack.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/dns_shared.h"
#include "os_utils/run_command.h"
#include "os_utils/value_rules.h"

namespace kestrel::net {

namespace {

const StepTexts kTexts = {
    "Tunnel %s already tracked, skipping state update",
    "First tunnel bringing up dynamic scutil DNS override.",
    "Tunnel(s) %s already active — sharing dynamic DNS state.",
    "Tunnel(s) %s still active — leaving scutil DNS in place",
};

constexpr const char* kIndent = "        ";

using Lines = std::vector<std::string>;

// Started without arguments, scutil reads its commands from standard input, which is where the
// script goes. The result is dropped: callers go on to flush the caches even when scutil reports a
// failure.
void run_scutil(const config::EnvConfig& env, const std::string& script) {
  os_utils::run_failing_on_status(env, os_utils::Command{"scutil"}, logutil::logger_for(env), false, script);
}

// Runs after the store has changed, so that answers obtained through the previous servers are not
// reused. mDNSResponder keeps a cache of its own, which it drops on HUP.
void flush_caches(const config::EnvConfig& env) {
  logutil::Logger logger = logutil::logger_for(env);
  os_utils::run_failing_on_status(env, os_utils::Command{"dscacheutil", "-flushcache"}, logger);
  os_utils::run_failing_on_status(env, os_utils::Command{"killall", "-HUP", "mDNSResponder"}, logger);
}

// The clean-up scripts: the lines, each command indented, then a last line
// of eight blanks.
std::string indented_script(const Lines& commands) {
  // Only "open" is supplied here; the caller's list has to end with "close". {"show K", "close"}
  // becomes the line "open", the two commands indented by eight blanks, and the closing blanks.
  std::string script = "open\n";
  for (const std::string& command : commands) script += kIndent + command + "\n";
  return script + kIndent;
}

// A dynamic-store key read back from scutil: letters, digits and the
// punctuation of key paths and interface names only.
bool is_store_key(const std::string& key) {
  // Accepted keys are pasted into "show" and "remove" lines, where a blank or line break would
  // alter the command. The unsigned char parameter matters: std::isalnum is undefined for negative
  // values, which bytes above 127 can be as plain char.
  return !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("_=+.-:/").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The clientpack's interface name, which the tag carries into scripts.
bool checked_tag_name(const logutil::Logger& logger, const std::string& name) {
  if (os_utils::is_interface_name(name)) return true;
  logutil::warning(logger, "Refused interface name for the scutil tag: '" + name + "'");
  return false;
}

}  // namespace

std::string macos_dns_tag(const client::Props& props) { return std::string(RULE_TAG) + "_" + props.text("interface"); }

std::vector<std::string> macos_gone_interfaces(const config::EnvConfig& env, const std::vector<std::string>& names) {
  auto [out, err] = os_utils::run_failing_on_status(env, os_utils::Command{"ifconfig", "-u"}, logutil::logger_for(env));
  // A failed or empty listing reports nothing as gone; otherwise one failing ifconfig would make
  // every registered tunnel look dead. With lo0 and utun4 up, the names utun3 and utun4 give just
  // utun3. An interface that exists but is down counts as gone too.
  if (err) return {};
  std::vector<std::string> up = parse_ifconfig_names(out);
  if (up.empty()) return {};
  std::vector<std::string> gone;
  for (const std::string& name : names) {
    if (std::find(up.begin(), up.end(), name) == up.end()) gone.push_back(name);
  }
  return gone;
}

// The null callback stands where Linux takes its snapshot: no host settings are saved here, and
// teardown consists of removing keys rather than writing old values back.
void macos_snapshot_dns(config::EnvConfig& env, client::Props& props, DnsRegistry& registry) {
  register_tunnel(
      registry, props.text("ActiveInterface"), kTexts,
      [&](const std::vector<std::string>& names) { return macos_gone_interfaces(env, names); }, nullptr);
}

void apply_dns_macos(config::EnvConfig& env, const std::string& iface, const std::vector<std::string>& ipv4_servers,
                     const std::vector<std::string>& ipv6_servers, client::Props& props) {
  std::optional<std::vector<std::string>> to_apply = servers_to_apply(env, iface, ipv4_servers, ipv6_servers);
  if (!to_apply) return;
  const std::vector<std::string>& servers = *to_apply;
  logutil::Logger logger = logutil::logger_for(env);
  if (!checked_tag_name(logger, props.text("interface"))) return;
  std::string tag = macos_dns_tag(props);
  logutil::info(logger, "Applying dynamic DNS on " + iface + " via scutil (" + tag + "): " + text::join(servers, ", "));
  std::string list = text::join(servers, " ");
  Lines lines;
  if (client::strict_dns_mode(props)) {
    logutil::info(logger, "StrictDNS detected — applying full-tunnel DNS override");
    // "set" stores the current dictionary under its key and "d.init" starts an empty one, so the
    // second "d.init" keeps SearchDomains and DomainName out of the service key. InterfaceName is
    // what remove_orphaned_dns_macos later reads back to learn which tunnel owns the key.
    lines = {"open",
             "d.init",
             "d.add ServerAddresses * " + list,
             "d.add SearchDomains * .",
             "d.add DomainName .",
             "set State:/Network/Global/DNS",
             "",
             "d.init",
             "d.add ServerAddresses * " + list,
             "d.add SupplementalMatchDomains * \"\"",
             "d.add InterfaceName " + iface,
             "set State:/Network/Service/" + tag + "/DNS",
             "close"};
  } else {
    // Split mode removes the global key and stores the same dictionary twice, under State: and
    // under Setup:.
    lines = {"open",
             "remove State:/Network/Global/DNS",
             "",
             "d.init",
             "d.add ServerAddresses * " + list,
             "d.add SupplementalMatchDomains * \"\"",
             "d.add InterfaceName " + iface,
             "set State:/Network/Service/" + tag + "/DNS",
             "",
             "d.init",
             "d.add ServerAddresses * " + list,
             "d.add SupplementalMatchDomains * \"\"",
             "d.add InterfaceName " + iface,
             "set Setup:/Network/Service/" + tag + "/DNS",
             "close"};
  }
  run_scutil(env, text::join(lines, "\n") + "\n");
  flush_caches(env);
}

void cleanup_dns_macos(config::EnvConfig& env, client::Props& props) {
  logutil::Logger logger = logutil::logger_for(env);
  std::string name = props.text("interface");
  if (!checked_tag_name(logger, name)) return;
  std::string tag = macos_dns_tag(props);
  logutil::info(logger, "Cleaning up DNS configurations for " + name + " (" + tag + ") via scutil...");
  // Both service keys are removed whichever mode was applied, so this needs no knowledge of
  // whether the tunnel was strict.
  run_scutil(env, indented_script({"remove State:/Network/Global/DNS", "remove State:/Network/Service/" + tag + "/DNS",
                                   "remove Setup:/Network/Service/" + tag + "/DNS", "close"}));
  flush_caches(env);
}

std::vector<std::string> parse_scutil_keys(const std::string& output) {
  std::vector<std::string> keys;
  for (const std::string& line : text::split(output, "\n")) {
    // A listing line such as "subKey [0] = State:/Network/Service/NAME/DNS" yields the part after
    // the first '=', so a key that itself contains '=' stays whole. Keys without the tag and
    // repeats are dropped.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = text::trim(line.substr(eq + 1));
    if (text::contains(key, RULE_TAG) && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  return keys;
}

// "InterfaceName : utun3" gives "utun3". An empty result means no owner was found, and the sweep
// then treats the key as orphaned.
std::string parse_scutil_interface_name(const std::string& output) {
  for (const std::string& line : text::split(output, "\n")) {
    std::string trimmed = text::trim(line);
    if (!text::starts_with(trimmed, "InterfaceName")) continue;
    size_t colon = trimmed.find(':');
    if (colon == std::string::npos) continue;
    return text::trim(trimmed.substr(colon + 1));
  }
  return "";
}

// `live` names the interfaces whose keys must survive. When it is empty no owner is looked up, and
// every tagged key that passes is_store_key is removed.
void remove_orphaned_dns_macos(config::EnvConfig& env, client::Props& props, const std::vector<std::string>& live) {
  logutil::Logger logger = logutil::logger_for(env);
  logutil::info(logger, "Scanning scutil for orphaned TarnwickVPN DNS entries...");
  auto [out, err] =
      os_utils::run_failing_on_status(env, os_utils::Command{"scutil"}, logger, false,
                                      indented_script({"list State:/Network/Service/TarnwickVPN.*",
                                                       "list Setup:/Network/Service/TarnwickVPN.*", "close"}));
  // The slashes on both sides make the match exact: a tag ending in utun1 does not match a key
  // whose tag ends in utun10. The connection's own keys are removed even if its interface is in
  // `live`.
  const std::string own_prefix = "/" + macos_dns_tag(props) + "/";
  std::vector<std::string> keys, spared;
  for (const std::string& key : parse_scutil_keys(out)) {
    if (!is_store_key(key)) {
      logutil::warning(logger, "Refused scutil key: '" + key + "'");
      continue;
    }
    // A key of another connection whose interface is still up stays.
    if (!live.empty() && !text::contains(key, own_prefix)) {
      std::string owner =
          parse_scutil_interface_name(os_utils::run_failing_on_status(env, os_utils::Command{"scutil"}, logger, false,
                                                                      indented_script({"show " + key, "close"}))
                                          .first);
      if (!owner.empty() && std::find(live.begin(), live.end(), owner) != live.end()) {
        spared.push_back(key);
        continue;
      }
    }
    keys.push_back(key);
  }
  if (!spared.empty()) {
    logutil::info(logger, "Keeping scutil entrie(s) of tunnel(s) still up: " + bracket_list(spared));
  }
  // Returning here also leaves the global key and the caches alone.
  if (keys.empty()) {
    logutil::info(logger, "No orphaned TarnwickVPN DNS entries found.");
    return;
  }
  std::sort(keys.begin(), keys.end());
  logutil::info(logger, "Removing " + std::to_string(keys.size()) + " orphaned scutil entrie(s): " + bracket_list(keys));
  Lines commands;
  for (const std::string& key : keys) commands.push_back("remove " + key);
  // The global key belongs to a strict tunnel; it stays while another
  // tunnel is up.
  if (spared.empty()) commands.push_back("remove State:/Network/Global/DNS");
  commands.push_back("close");
  run_scutil(env, indented_script(commands));
  flush_caches(env);
}

void macos_restore_dns(config::EnvConfig& env, client::Props& props, DnsRegistry& registry) {
  logutil::Logger logger = logutil::logger_for(env);
  std::string iface = props.text("ActiveInterface");
  bool last = unregister_tunnel(registry, iface, kTexts, [&](const std::vector<std::string>& names) {
    return macos_gone_interfaces(env, names);
  });
  // A tunnel that leaves while others remain keeps its keys in the store; the last tunnel's sweep
  // collects them.
  if (!last) return;
  logutil::info(logger, "Last WireGuard tunnel disconnected — removing scutil DNS override...");
  // Without a clientpack name the tag would end in a bare "_", so the active interface's name
  // stands in. This changes the caller's props.
  if (props.text("interface").empty() && !iface.empty()) props.set("interface", iface);
  cleanup_dns_macos(env, props);
  // The empty list is right only because no registered tunnel is left: it makes the sweep spare
  // nothing. The registry file goes after both removals.
  remove_orphaned_dns_macos(env, props, {});
  registry.remove_tunnels_file();
  logutil::debug(logger, "Dynamic scutil DNS successfully cleaned up on teardown");
}

}  // namespace kestrel::net
