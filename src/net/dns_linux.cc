#include "net/dns_linux.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "client/clientpack.h"
#include "files/locked_file.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/dns_shared.h"
#include "net/resolv_conf_file.h"
#include "net/resolv_conf_text.h"
#include "os_utils/run_command.h"
#include "os_utils/value_rules.h"

namespace kestrel::net {

namespace {

// The snapshot field listing the links strict mode turned off as default
// routes for DNS.
constexpr const char* kTurnedOff = "default_routes_off";

const StepTexts kTexts = {
    "Tunnel %s already tracked, skipping snapshot",
    nullptr,
    "Tunnel(s) %s already active — reusing existing snapshot",
    "Tunnel(s) %s still active — leaving DNS in place",
};

// resolv.conf is a small text file; a larger one is not edited.
constexpr size_t kMaxResolvConf = 1 << 20;

using Args = std::vector<std::string>;

os_utils::StatusResult run(const config::EnvConfig& env, const Args& args) {
  return os_utils::run_failing_on_status(env, os_utils::Command(args), logutil::logger_for(env));
}

std::string sys_class_net(const config::EnvConfig& env) {
  return path_setting(env, SYS_CLASS_NET_SETTING, SYS_CLASS_NET_DIR);
}

Args words(const std::string& textual) {
  Args out;
  for (const std::string& word : text::split(text::replace_all(textual, "\t", " "), " ")) {
    std::string w = text::trim(word);
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

// The values resolvectl prints for one link ("resolvectl dns <link>",
// "resolvectl domain <link>"), wrapped or not: a line that begins with a
// label ("Link 2 (eth0):", "Global:") gives the words after it; a line that
// begins with blanks continues the list above it and gives all its words;
// a line without any ':' gives all its words. "Link 2 (eth0): 192.168.1.1"
// and "        2606:4700:4700::1111" give both addresses whole.
Args resolvectl_values(const std::string& output) {
  Args out;
  for (const std::string& line : text::split(output, "\n")) {
    std::string rest = line;
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
      size_t label = line.find("):");
      if (label != std::string::npos) {
        rest = line.substr(label + 2);
      } else if (size_t colon = line.find(':'); colon != std::string::npos) {
        rest = line.substr(colon + 1);
      }
    }
    for (const std::string& word : words(rest)) out.push_back(word);
  }
  return out;
}

// A name the host reported, checked before it goes into a command (where
// a leading "-" would read as an option).
bool checked_name(const logutil::Logger& logger, const std::string& name) {
  if (os_utils::is_interface_name(name)) return true;
  logutil::info(logger, "Refused interface name: '" + name + "'");
  return false;
}

void set_default_route(const config::EnvConfig& env, const std::string& name, const char* value) {
  run(env, {"resolvectl", "default-route", name, value});
}

bool contains(const Args& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The interfaces that are up, except "lo", the tunnel's and those of the
// other registered tunnels, as far as their names may go into a command.
Args other_interfaces(const config::EnvConfig& env, const std::string& iface, const Args& tunnels) {
  logutil::Logger logger = logutil::logger_for(env);
  Args out;
  for (const std::string& name : get_active_interfaces(env, {"lo", iface})) {
    if (!contains(tunnels, name) && checked_name(logger, name)) out.push_back(name);
  }
  return out;
}

bool link_exists(const config::EnvConfig& env, const std::string& name) {
  return linux_gone_interfaces(env, {name}).empty();
}

// A small text file of the system, or "" when it cannot be read.
std::string read_system_file(const std::string& path) {
  try {
    files::LockOptions options;
    options.max_size = 1 << 16;
    auto file = files::LockedFile::open(path, options);
    return file ? file->read_all() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// The links the client turned off as default routes for DNS (strict mode),
// as the snapshot records them.
Args turned_off(const Record& snapshot) {
  Args out;
  auto it = snapshot.find(kTurnedOff);
  if (it == snapshot.end() || !it->is_array()) return out;
  for (const Record& name : *it) {
    if (name.is_string() && !contains(out, name.get<std::string>())) out.push_back(name.get<std::string>());
  }
  return out;
}

// The default-route flag the snapshot holds for a link: "true", "false" or
// "" when it holds none.
std::string snapshot_flag(const Record& snapshot, const std::string& name) {
  auto section = snapshot.find("default_routes");
  if (section == snapshot.end() || !section->is_object()) return "";
  auto it = section->find(name);
  if (it == section->end() || !it->is_string()) return "";
  return text::lower(it->get<std::string>());
}

bool snapshot_has_servers(const Record& snapshot, const std::string& name) {
  auto section = snapshot.find("interfaces");
  if (section == snapshot.end() || !section->is_object()) return false;
  auto it = section->find(name);
  return it != section->end() && it->is_array() && !it->empty();
}

Record empty_snapshot(bool using_resolvectl) {
  Record snapshot = Record::object();
  snapshot["interfaces"] = Record::object();
  snapshot["domains"] = Record::object();
  snapshot["default_routes"] = Record::object();
  snapshot["using_resolvectl"] = using_resolvectl;
  return snapshot;
}

// Gives the links the client turned off their default route back: a link
// systemd-networkd manages is reverted, so that its own configuration
// applies again (and keeps applying after a reload); any other link is a
// default route again. Links that are gone are skipped.
void restore_default_routes(const config::EnvConfig& env, const Record& snapshot) {
  logutil::Logger logger = logutil::logger_for(env);
  for (const std::string& name : turned_off(snapshot)) {
    if (!checked_name(logger, name) || !link_exists(env, name)) continue;
    if (linux_networkd_manages(env, name)) {
      logutil::info(logger, "Reverting DNS settings of " + name + " to its network configuration");
      run(env, {"resolvectl", "revert", name});
    } else {
      logutil::debug(logger, "Re-enabling default-route on interface: " + name);
      set_default_route(env, name, "true");
    }
  }
}

// The host's DNS state before the first tunnel: every link except the
// tunnels' own.
Record take_snapshot(const config::EnvConfig& env, const Args& tunnels) {
  logutil::Logger logger = logutil::logger_for(env);
  bool using_resolvectl = linux_uses_resolvectl(env);
  Record snapshot = empty_snapshot(using_resolvectl);
  if (using_resolvectl) {
    for (const std::string& name : linux_get_all_interfaces(env)) {
      if (contains(tunnels, name) || !checked_name(logger, name)) continue;
      snapshot["interfaces"][name] = resolvectl_values(run(env, {"resolvectl", "dns", name}).first);
      snapshot["domains"][name] = text::join(resolvectl_values(run(env, {"resolvectl", "domain", name}).first), " ");
      bool default_route = text::contains(run(env, {"resolvectl", "status", name}).first, "+DefaultRoute");
      snapshot["default_routes"][name] = default_route ? "true" : "false";
    }
    return snapshot;
  }
  std::string content;
  try {
    files::LockOptions options;
    options.max_size = kMaxResolvConf;
    auto file = files::LockedFile::open(resolv_conf_path(env), options);
    if (!file) throw std::system_error(ENOENT, std::generic_category(), "No such file");
    // Lines a tunnel that went down without its clean-up left behind are no
    // part of the host's own configuration.
    content = undo_resolv_conf(file->read_all(), std::nullopt).content;
  } catch (const std::exception& e) {
    logutil::warning(logger, std::string("Could not read /etc/resolv.conf: ") + e.what());
    content.clear();
  }
  snapshot["resolv_conf"] = content;
  return snapshot;
}

// Whether the host's resolver is driven by resolvectl: as the snapshot
// found it, or asked anew when there is none.
bool snapshot_uses_resolvectl(const config::EnvConfig& env, const std::optional<Record>& snapshot) {
  if (snapshot) {
    auto it = snapshot->find("using_resolvectl");
    if (it != snapshot->end() && it->is_boolean()) return it->get<bool>();
  }
  return linux_uses_resolvectl(env);
}

std::optional<std::string> snapshot_resolv_conf(const std::optional<Record>& snapshot) {
  if (!snapshot) return std::nullopt;
  std::optional<std::string> content = get_text(*snapshot, "resolv_conf");
  if (content && content->empty()) return std::nullopt;  // it could not be read
  return content;
}

}  // namespace

std::string linux_dns_interface(const client::Props& props) {
  std::string iface = props.text("ActiveInterface");
  return iface.empty() ? props.text("interface") : iface;
}

bool linux_uses_resolvectl(const config::EnvConfig& env) { return !run(env, {"which", "resolvectl"}).first.empty(); }

std::vector<std::string> linux_get_all_interfaces(const config::EnvConfig& env) {
  auto [out, err] = run(env, {"ls", sys_class_net(env)});
  if (err && !err->empty()) logutil::debug(logutil::logger_for(env), "linux_get_all_interfaces error: " + *err);
  std::vector<std::string> names;
  for (const std::string& name : words(text::replace_all(out, "\n", " "))) {
    if (name != "lo") names.push_back(name);
  }
  return names;
}

std::vector<std::string> linux_gone_interfaces(const config::EnvConfig& env, const std::vector<std::string>& names) {
  std::string folder = sys_class_net(env);
  std::vector<std::string> gone;
  for (const std::string& name : names) {
    struct stat st;
    if (::lstat((folder + "/" + name).c_str(), &st) != 0 && errno == ENOENT) gone.push_back(name);
  }
  return gone;
}

bool linux_networkd_manages(const config::EnvConfig& env, const std::string& name) {
  std::string index = text::trim(read_system_file(sys_class_net(env) + "/" + name + "/ifindex"));
  if (index.empty() || !text::is_digits(index)) return false;
  std::string folder = path_setting(env, NETIF_LINKS_DIR_SETTING, NETIF_LINKS_DIR);
  for (const std::string& line : text::split(read_system_file(folder + "/" + index), "\n")) {
    if (!text::starts_with(line, "ADMIN_STATE=")) continue;
    std::string state = text::trim(line.substr(12));
    return !state.empty() && state != "pending" && state != "initialized" && state != "unmanaged";
  }
  return false;
}

void linux_snapshot_dns(config::EnvConfig& env, client::Props& props, DnsRegistry& registry) {
  std::string iface = props.text("ActiveInterface");
  register_tunnel(
      registry, iface, kTexts,
      [&](const std::vector<std::string>& names) { return linux_gone_interfaces(env, names); },
      [&] {
        Args tunnels = registry.tunnels();
        tunnels.push_back(iface);
        registry.set_snapshot(take_snapshot(env, tunnels));
        logutil::debug(registry.logger(), "Linux DNS snapshot saved");
      },
      [&] {
        std::optional<Record> stale;
        try {
          stale = registry.snapshot();
        } catch (const std::exception& e) {
          logutil::warning(registry.logger(), std::string("Dropping an unreadable DNS snapshot: ") + e.what());
        }
        if (!stale) return;
        if (snapshot_uses_resolvectl(env, stale)) {
          restore_default_routes(env, *stale);
        } else {
          // Every tunnel of that snapshot is gone: so are their blocks.
          leave_resolv_conf(env, client::Props(), "", snapshot_resolv_conf(stale), {});
        }
      });
}

void apply_dns_linux(config::EnvConfig& env, const std::string& iface, const std::vector<std::string>& ipv4_servers,
                     const std::vector<std::string>& ipv6_servers, client::Props& props, DnsRegistry& registry) {
  std::optional<std::vector<std::string>> to_apply = servers_to_apply(env, iface, ipv4_servers, ipv6_servers);
  if (!to_apply) return;
  const std::vector<std::string>& servers = *to_apply;
  logutil::Logger logger = logutil::logger_for(env);
  logutil::info(logger, "Setting DNS on " + iface + ": " + text::join(servers, ", "));
  bool strict = client::strict_dns_mode(props);
  std::optional<Record> snapshot = registry.snapshot();
  if (!snapshot_uses_resolvectl(env, snapshot)) {
    // Without resolvectl its commands would all fail: the servers go into
    // resolv.conf instead.
    apply_resolv_conf(env, props, {iface, servers, strict}, snapshot_resolv_conf(snapshot), registry.tunnels());
    return;
  }
  Args dns = {"resolvectl", "dns", iface};
  dns.insert(dns.end(), servers.begin(), servers.end());
  run(env, dns);
  run(env, {"resolvectl", "domain", iface, "~."});
  set_default_route(env, iface, "true");
  if (strict) {
    // Every other link that is a default route for DNS stops being one.
    // The links whose flag this changes are recorded in the snapshot, so
    // that the last tunnel gives back exactly those; the others are left
    // untouched, so nothing is pinned on them. A link that had no servers
    // when the snapshot was taken (no DNS scope, hence no default route) or
    // came up since is asked again at every apply: once it has become a
    // default route, it is turned off too.
    logutil::info(logger, "Setting DNS strict mode on " + iface);
    Record record = snapshot ? *snapshot : empty_snapshot(true);
    Args off = turned_off(record);
    bool recorded = false;
    for (const std::string& other : other_interfaces(env, iface, registry.tunnels())) {
      if (!contains(off, other)) {
        bool default_route = snapshot_has_servers(record, other)
                                 ? snapshot_flag(record, other) == "true"
                                 : text::contains(run(env, {"resolvectl", "status", other}).first, "+DefaultRoute");
        if (!default_route) continue;
        off.push_back(other);
        recorded = true;
      }
      set_default_route(env, other, "false");
    }
    if (recorded) {
      record[kTurnedOff] = off;
      registry.set_snapshot(record);
    }
  }
  // Split mode leaves the other links as they are: their own servers keep
  // answering beside the tunnel's, and a strict tunnel that is still up
  // keeps its setting.
  run(env, {"resolvectl", "flush-caches"});
}

void cleanup_dns_linux(config::EnvConfig& env, client::Props& props, const std::optional<Record>& snapshot) {
  logutil::Logger logger = logutil::logger_for(env);
  std::string iface = linux_dns_interface(props);
  if (!iface.empty() && checked_name(logger, iface)) {
    if (link_exists(env, iface)) {
      logutil::info(logger, "Reverting resolvectl DNS settings for interface '" + iface + "'...");
      run(env, {"resolvectl", "revert", iface});
      set_default_route(env, iface, "false");
    } else {
      // Its settings went with the link.
      logutil::debug(logger, "Interface '" + iface + "' does not exist — no resolvectl settings to revert");
    }
  }
  if (snapshot) restore_default_routes(env, *snapshot);
  run(env, {"resolvectl", "flush-caches"});
}

void linux_restore_dns(config::EnvConfig& env, client::Props& props, DnsRegistry& registry) {
  logutil::Logger logger = logutil::logger_for(env);
  bool last = unregister_tunnel(registry, linux_dns_interface(props), kTexts,
                                [&](const std::vector<std::string>& names) { return linux_gone_interfaces(env, names); });
  if (!last) {
    // Without resolvectl every tunnel has a block of its own in
    // resolv.conf: this one's goes now, the others' stay.
    // A snapshot that cannot be read is the last tunnel's error to report.
    std::optional<Record> snapshot;
    try {
      snapshot = registry.snapshot();
    } catch (const std::exception& e) {
      logutil::warning(logger, std::string("Leaving resolv.conf as it is: ") + e.what());
      return;
    }
    if (!snapshot_uses_resolvectl(env, snapshot)) {
      leave_resolv_conf(env, props, linux_dns_interface(props), snapshot_resolv_conf(snapshot), registry.tunnels());
    }
    return;
  }
  logutil::info(logger, "Last Linux tunnel disconnected — running DNS cleanup and restoring snapshot...");
  std::optional<Record> snapshot;
  std::exception_ptr unreadable;
  try {
    snapshot = registry.snapshot();
  } catch (const std::exception&) {
    unreadable = std::current_exception();
  }
  // A host without resolvectl has no resolvectl settings to revert.
  bool using_resolvectl = unreadable || snapshot_uses_resolvectl(env, snapshot);
  if (using_resolvectl) cleanup_dns_linux(env, props, snapshot);
  if (unreadable) std::rethrow_exception(unreadable);
  if (!snapshot) {
    logutil::warning(logger, "No Linux DNS snapshot found — cannot restore");
    return;
  }
  // With resolvectl, the cleanup gave back everything the client changed on
  // other links (the default-route flags of strict mode); their servers and
  // domains were never touched, and are not written back: that would pin
  // them as runtime settings over what the links' own managers set.
  if (!using_resolvectl) leave_resolv_conf(env, props, linux_dns_interface(props), snapshot_resolv_conf(snapshot), {});
  registry.remove_snapshot();
  logutil::debug(logger, "Linux DNS state restored from snapshot");
}

}  // namespace kestrel::net
