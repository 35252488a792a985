#include "net/dns_linux.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "client/clientpack.h"
#include "client/run_command.h"
#include "files/locked_file.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/dns.h"
#include "net/dns_resolv_conf.h"
#include "net/resolv_conf_file.h"
#include "os_utils/value_rules.h"

namespace kestrel::net {

namespace {

const StepTexts kTexts = {
    "Tunnel %s already tracked, skipping snapshot",
    nullptr,
    "Tunnel(s) %s already active — reusing existing snapshot",
    "Tunnel(s) %s still active — leaving DNS in place",
};

// resolv.conf is a small text file; a larger one is not edited.
constexpr size_t kMaxResolvConf = 1 << 20;

using Args = std::vector<std::string>;

client::RuntimeResult run(const config::EnvConfig& env, const Args& args) {
  return client::run_command(env, os_utils::Command(args), logutil::logger_for(env));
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

// The words after the first ':' of every line (all words of a line
// without one): "Link 2 (eth0): 192.168.1.1 fd00::1" gives both addresses.
Args words_after_label(const std::string& output) {
  Args out;
  for (const std::string& line : text::split(output, "\n")) {
    size_t colon = line.find(':');
    for (const std::string& word : words(colon == std::string::npos ? line : line.substr(colon + 1))) {
      out.push_back(word);
    }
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

// A search or routing domain of resolvectl: "~." and "." or a domain
// name, either with a leading "~".
bool is_dns_domain(const std::string& word) {
  std::string_view name = word;
  if (!name.empty() && name.front() == '~') name.remove_prefix(1);
  return name == "." || (os_utils::is_host_name(name) && name.front() != '-');
}

void set_default_route(const config::EnvConfig& env, const std::string& name, const char* value) {
  run(env, {"resolvectl", "default-route", name, value});
}

// The interfaces that are up, except "lo" and the tunnel's, as far as
// their names may go into a command.
Args other_interfaces(const config::EnvConfig& env, const std::string& iface) {
  logutil::Logger logger = logutil::logger_for(env);
  Args out;
  for (const std::string& name : get_active_interfaces(env, {"lo", iface})) {
    if (checked_name(logger, name)) out.push_back(name);
  }
  return out;
}

Record take_snapshot(const config::EnvConfig& env) {
  logutil::Logger logger = logutil::logger_for(env);
  Record snapshot = Record::object();
  snapshot["interfaces"] = Record::object();
  snapshot["domains"] = Record::object();
  snapshot["default_routes"] = Record::object();
  bool using_resolvectl = linux_uses_resolvectl(env);
  snapshot["using_resolvectl"] = using_resolvectl;
  if (using_resolvectl) {
    for (const std::string& name : linux_get_all_interfaces(env)) {
      if (!checked_name(logger, name)) continue;
      snapshot["interfaces"][name] = words_after_label(run(env, {"resolvectl", "dns", name}).first);
      snapshot["domains"][name] = text::join(words_after_label(run(env, {"resolvectl", "domain", name}).first), " ");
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

void restore_resolvectl(const config::EnvConfig& env, const Record& snapshot) {
  logutil::Logger logger = logutil::logger_for(env);
  auto section = [&](const char* key) {
    auto it = snapshot.find(key);
    return it != snapshot.end() && it->is_object() ? *it : Record::object();
  };
  const Record servers_of = section("interfaces");
  for (const auto& [name, value] : servers_of.items()) {
    Args servers;
    bool valid = checked_name(logger, name) && value.is_array();
    for (const Record& server : valid ? value : Record::array()) {
      valid = valid && server.is_string() && os_utils::is_ip_address(server.get<std::string>());
      if (valid) servers.push_back(server.get<std::string>());
    }
    if (!valid) {
      logutil::info(logger, "Skipping DNS servers of " + name + " in the snapshot: not IP addresses");
      continue;
    }
    Args args = {"resolvectl", "dns", name};
    if (servers.empty()) servers.push_back("");
    args.insert(args.end(), servers.begin(), servers.end());
    run(env, args);
    logutil::info(logger, "Restored DNS servers on " + name);
  }
  const Record domains_of = section("domains");
  for (const auto& [name, value] : domains_of.items()) {
    Args domains = value.is_string() ? words(value.get<std::string>()) : Args{};
    bool valid = checked_name(logger, name) && value.is_string() &&
                 std::all_of(domains.begin(), domains.end(), is_dns_domain);
    if (!valid) {
      logutil::info(logger, "Skipping domains of " + name + " in the snapshot: not domain names");
      continue;
    }
    Args args = {"resolvectl", "domain", name};
    if (domains.empty()) domains.push_back("");
    args.insert(args.end(), domains.begin(), domains.end());
    run(env, args);
    logutil::info(logger, "Restored domains on " + name);
  }
  const Record routes_of = section("default_routes");
  for (const auto& [name, value] : routes_of.items()) {
    std::string flag = text::lower(value.is_string() ? value.get<std::string>() : value_text(value));
    if (!checked_name(logger, name) || (flag != "true" && flag != "false")) {
      logutil::info(logger, "Skipping default-route of " + name + " in the snapshot: not true or false");
      continue;
    }
    run(env, {"resolvectl", "default-route", name, flag});
    logutil::info(logger, "Restored default-route on " + name + " to " + flag);
  }
  run(env, {"resolvectl", "flush-caches"});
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

void linux_snapshot_dns(config::EnvConfig& env, client::Props& props, DnsRegistry& registry) {
  register_tunnel(
      registry, props.text("ActiveInterface"), kTexts,
      [&](const std::vector<std::string>& names) { return linux_gone_interfaces(env, names); },
      [&] {
        registry.set_snapshot(take_snapshot(env));
        logutil::debug(registry.logger(), "Linux DNS snapshot saved");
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
    logutil::info(logger, "Setting DNS strict mode on " + iface);
    for (const std::string& other : other_interfaces(env, iface)) set_default_route(env, other, "false");
  } else {
    for (const std::string& other : other_interfaces(env, iface)) set_default_route(env, other, "true");
  }
  run(env, {"resolvectl", "flush-caches"});
}

void cleanup_dns_linux(config::EnvConfig& env, client::Props& props) {
  logutil::Logger logger = logutil::logger_for(env);
  std::string iface = linux_dns_interface(props);
  if (!iface.empty() && checked_name(logger, iface)) {
    logutil::info(logger, "Reverting resolvectl DNS settings for interface '" + iface + "'...");
    run(env, {"resolvectl", "revert", iface});
    set_default_route(env, iface, "false");
  }
  if (client::strict_dns_mode(props)) {
    for (const std::string& other : other_interfaces(env, iface)) {
      logutil::debug(logger, "Re-enabling default-route on interface: " + other);
      set_default_route(env, other, "true");
    }
  }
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
  bool using_resolvectl = unreadable || !snapshot || snapshot_uses_resolvectl(env, snapshot);
  if (using_resolvectl) cleanup_dns_linux(env, props);
  if (unreadable) std::rethrow_exception(unreadable);
  if (!snapshot) {
    logutil::warning(logger, "No Linux DNS snapshot found — cannot restore");
    return;
  }
  if (using_resolvectl) {
    restore_resolvectl(env, *snapshot);
  } else {
    leave_resolv_conf(env, props, linux_dns_interface(props), snapshot_resolv_conf(snapshot), {});
  }
  registry.remove_snapshot();
  logutil::debug(logger, "Linux DNS state restored from snapshot");
}

}  // namespace kestrel::net
