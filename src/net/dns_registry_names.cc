/*
 * Opens a platform's registry for the length of one call, so that a read or a replacement happens
 * under the locks of DnsRegistry. A read followed by a write takes the locks twice, and another
 * runtime may change the list in between; a change that depends on the old list needs one
 * DnsRegistry held throughout. Code that already holds one must not call these functions, because
 * the process mutex is not recursive.
 */
#include "net/dns_registry_names.h"

#include "logutil/logging.h"
#include "net/dns_registry.h"

namespace kestrel::net {

namespace {

std::vector<std::string> read_tunnels(const config::EnvConfig& env, DnsFiles files) {
  // Even a read takes the lock file and clears foreign entries from the paths.
  DnsRegistry registry(std::move(files), logutil::logger_for(env));
  return registry.tunnels();
}

void write_tunnels(const config::EnvConfig& env, DnsFiles files, const std::vector<std::string>& tunnels) {
  DnsRegistry registry(std::move(files), logutil::logger_for(env));
  registry.set_tunnels(tunnels);
}

}  // namespace

std::vector<std::string> linux_active_tunnels(const config::EnvConfig& env) {
  return read_tunnels(env, linux_dns_files(env));
}
std::vector<std::string> macos_active_tunnels(const config::EnvConfig& env) {
  return read_tunnels(env, macos_dns_files(env));
}
std::vector<std::string> windows_active_tunnels(const config::EnvConfig& env) {
  return read_tunnels(env, windows_dns_files(env));
}

void linux_set_active_tunnels(const config::EnvConfig& env, const std::vector<std::string>& tunnels) {
  write_tunnels(env, linux_dns_files(env), tunnels);
}
void macos_set_active_tunnels(const config::EnvConfig& env, const std::vector<std::string>& tunnels) {
  write_tunnels(env, macos_dns_files(env), tunnels);
}
void windows_set_active_tunnels(const config::EnvConfig& env, const std::vector<std::string>& tunnels) {
  write_tunnels(env, windows_dns_files(env), tunnels);
}

std::vector<std::string> active_tunnels(const config::EnvConfig& env) {
  if (env.is_linux()) return linux_active_tunnels(env);
  if (env.is_macos()) return macos_active_tunnels(env);
  return windows_active_tunnels(env);
}

}  // namespace kestrel::net
