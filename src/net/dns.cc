// Placeholder until the DNS manager lands: it owns this file and replaces
// it whole.
#include "net/dns.h"

namespace kestrel::net {

void add_clientpack_dns(config::EnvConfig&, client::Props&) {}
void remove_clientpack_dns(config::EnvConfig&, client::Props&) {}
void cleanup_orphaned_dns_macos(config::EnvConfig&, client::Props&) {}
void cleanup_dns_windows(config::EnvConfig&, client::Props&) {}

}  // namespace kestrel::net
