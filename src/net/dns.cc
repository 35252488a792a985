/*
 * Puts a connection's DNS servers in force on the host and takes them out again, handing the work
 * to the Linux, macOS or Windows functions. When adding, the DNS value is split, checked and
 * sorted by address family, the interface name is checked, and a snapshot is taken before the
 * servers are applied. Removal goes through the same checks and then restores from the registry.
 * The two cleanup functions first work out which other tunnels are still live and pass them on.
 * The state kept in memory here is the replaceable IPv6 probe, guarded by a mutex.
 */
#include "net/dns.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "files/text.h"
#include "logutil/logging.h"
#include "net/dns_linux.h"
#include "net/dns_macos.h"
#include "net/dns_registry.h"
#include "net/dns_windows.h"
#include "os_utils/value_rules.h"

namespace kestrel::net {

namespace {

bool probe_ipv6_socket() {
  // Creating the socket sends nothing; it only shows whether the system offers IPv6 sockets. Any
  // failure counts as no support. SOCK_CLOEXEC keeps the descriptor out of programs started by
  // other threads meanwhile.
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Guards the stored probe only, not the running of it.
std::mutex probe_mu;
Ipv6Probe installed_probe;  // REQUIRES: probe_mu held

bool blank(const std::string& value) { return text::trim(value).empty(); }

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The servers left after checking and probing: ipv6 is empty when the host has no IPv6 support,
// even if the DNS value named such servers.
struct Servers {
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};

// Builds, classifies and probes the servers of the DNS value.
Servers servers_of(const config::EnvConfig& env, const std::string& dns, const char* v6_warning) {
  auto [ipv4, ipv6] = classify_dns_servers(dns_server_list(env, dns));
  // The probe runs only when there is an IPv6 server to judge. The warning must be written before
  // the list is cleared, since it names the skipped servers.
  if (!ipv6.empty() && !is_ipv6_supported()) {
    logutil::warning(logutil::logger_for(env), std::string(v6_warning) + bracket_list(ipv6));
    ipv6.clear();
  }
  return {ipv4, ipv6};
}

// The interface name goes into commands and the registry: it must be a
// plain name that cannot read as an option. An empty name is accepted only
// where `allow_empty` says so (the unregister step, where no command uses
// it).
bool acceptable_interface(const logutil::Logger& logger, const std::string& iface, bool allow_empty) {
  if (iface.empty() && allow_empty) return true;
  if (os_utils::is_interface_name(iface)) return true;
  logutil::warning(logger, "Refused interface name for DNS: '" + iface + "'");
  return false;
}

}  // namespace

std::vector<std::string> dns_server_list(const config::EnvConfig& env, const std::string& dns) {
  std::vector<std::string> out;
  for (const std::string& piece : text::split(dns, ",")) {
    std::string entry = text::trim(piece);
    if (entry.empty()) continue;
    if (!os_utils::is_ip_address(entry)) {
      logutil::info(logutil::logger_for(env), "Ignoring DNS entry '" + entry + "': not an IP address");
      continue;
    }
    out.push_back(entry);
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> classify_dns_servers(
    const std::vector<std::string>& servers) {
  // An IPv6 address always contains a colon and a dotted IPv4 address never does, so the colon is
  // enough for checked addresses. Unchecked text such as "host:53" would land among the IPv6
  // servers.
  std::vector<std::string> ipv4, ipv6;
  for (const std::string& server : servers) {
    (server.find(':') != std::string::npos ? ipv6 : ipv4).push_back(server);
  }
  return {ipv4, ipv6};
}

bool is_ipv6_supported() {
  // The probe is copied under the lock and called after its release, so a slow probe holds nobody
  // up and one that calls set_ipv6_probe does not deadlock.
  Ipv6Probe probe;
  {
    std::lock_guard<std::mutex> lock(probe_mu);
    probe = installed_probe;
  }
  return probe ? probe() : probe_ipv6_socket();
}

Ipv6Probe set_ipv6_probe(Ipv6Probe probe) {
  std::lock_guard<std::mutex> lock(probe_mu);
  // After the swap the parameter holds the previous probe, which the caller can install again
  // later. Installing an empty one brings back the socket test.
  std::swap(installed_probe, probe);
  return probe;
}

void add_clientpack_dns(config::EnvConfig& env, client::Props& props) {
  std::string dns = props.text("DNS");
  if (blank(dns)) return;
  logutil::Logger logger = logutil::logger_for(env);
  logutil::debug(logger, "Adding clientpackDNS servers: " + dns);
  Servers servers =
      servers_of(env, dns, "IPv6 DNS servers specified but IPv6 is not supported on this host — skipping: ");
  logutil::info(logger, "DNS servers — IPv4: " + bracket_list(servers.ipv4) + ", IPv6: " + bracket_list(servers.ipv6));
  std::string iface = props.text("ActiveInterface");
  // Checked before the registry is opened, so a refused name leaves neither a snapshot nor a
  // changed setting behind.
  if (!acceptable_interface(logger, iface, false)) return;
  if (env.is_linux()) {
    DnsRegistry registry(linux_dns_files(env), logger);
    // The snapshot must precede the apply step; taken afterwards, it would see this connection's
    // servers in place of the host's earlier settings.
    linux_snapshot_dns(env, props, registry);
    apply_dns_linux(env, iface, servers.ipv4, servers.ipv6, props, registry);
  } else if (env.is_macos()) {
    DnsRegistry registry(macos_dns_files(env), logger);
    macos_snapshot_dns(env, props, registry);
    apply_dns_macos(env, iface, servers.ipv4, servers.ipv6, props);
  } else {
    // Every platform that is neither Linux nor macOS takes this branch.
    DnsRegistry registry(windows_dns_files(env), logger);
    windows_snapshot_dns(env, props, registry);
    std::vector<std::string> others = registry.tunnels();
    // The connection's own name is taken out so that the list passed on holds other tunnels only.
    std::erase(others, iface);
    apply_dns_windows(env, iface, servers.ipv4, servers.ipv6, props, others);
  }
}

void remove_clientpack_dns(config::EnvConfig& env, client::Props& props) {
  std::string dns = props.text("DNS");
  if (blank(dns)) return;
  logutil::Logger logger = logutil::logger_for(env);
  logutil::debug(logger, "Removing clientpack DNS servers: " + dns);
  // These lists serve the log lines only; the restore functions below work from props and the
  // registry.
  Servers servers = servers_of(
      env, dns, "IPv6 DNS servers specified but IPv6 is not supported on this host — skipping removal: ");
  logutil::info(logger,
                "Removing DNS servers — IPv4: " + bracket_list(servers.ipv4) + ", IPv6: " + bracket_list(servers.ipv6));
  if (env.is_linux()) {
    // Linux asks linux_dns_interface for the name, where the other platforms read ActiveInterface
    // directly.
    if (!acceptable_interface(logger, linux_dns_interface(props), true)) return;
    DnsRegistry registry(linux_dns_files(env), logger);
    linux_restore_dns(env, props, registry);
  } else if (env.is_macos()) {
    if (!acceptable_interface(logger, props.text("ActiveInterface"), true)) return;
    DnsRegistry registry(macos_dns_files(env), logger);
    macos_restore_dns(env, props, registry);
  } else {
    if (!acceptable_interface(logger, props.text("ActiveInterface"), true)) return;
    DnsRegistry registry(windows_dns_files(env), logger);
    windows_restore_dns(env, props, registry);
  }
}

// The registered tunnels other than this connection's whose interfaces are
// still there: their DNS settings are not orphans.
std::vector<std::string> live_tunnels(DnsRegistry& registry, const std::string& own, const GoneCheck& gone) {
  std::vector<std::string> others;
  for (const std::string& name : registry.tunnels()) {
    // Names from the registry are checked because the gone check is handed them next. With own
    // "wg0", the entries wg0, wg1, wg1, wg2 leave wg1 and wg2; if wg2 is then reported gone, the
    // result is wg1 alone.
    if (name != own && os_utils::is_interface_name(name) && !contains(others, name)) others.push_back(name);
  }
  // With no candidates the gone check is not called at all.
  if (others.empty()) return others;
  std::vector<std::string> dropped = gone(others);
  std::erase_if(others, [&](const std::string& name) { return contains(dropped, name); });
  return others;
}

void cleanup_orphaned_dns_macos(config::EnvConfig& env, client::Props& props) {
  DnsRegistry registry(macos_dns_files(env), logutil::logger_for(env));
  // The connection's own interface is never listed as live, so its settings get no protection from
  // this list.
  std::vector<std::string> live = live_tunnels(registry, props.text("ActiveInterface"),
                                               [&](const std::vector<std::string>& names) {
                                                 return macos_gone_interfaces(env, names);
                                               });
  remove_orphaned_dns_macos(env, props, live);
}

void cleanup_dns_windows(config::EnvConfig& env, client::Props& props) {
  DnsRegistry registry(windows_dns_files(env), logutil::logger_for(env));
  // Follows the same steps as the macOS cleanup, with the Windows registry files and the Windows
  // check for gone interfaces.
  std::vector<std::string> live = live_tunnels(registry, props.text("ActiveInterface"),
                                               [&](const std::vector<std::string>& names) {
                                                 return windows_gone_interfaces(env, names);
                                               });
  remove_dns_overrides_windows(env, props, live);
}

}  // namespace kestrel::net
