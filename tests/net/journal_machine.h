#pragma once

// A machine for the journal tests: a host without resolvectl whose runtime
// of the connection "office" on wg0 puts its DNS servers into resolv.conf
// and a login entry into the hosts file.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "net/dns.h"
#include "net/dns_fixture.h"
#include "net/host_journal_store.h"
#include "net/hosts_file.h"

namespace kestrel::net::journaltest {

using dnstest::answer;
using dnstest::DnsHost;
using dnstest::read_file;

inline const std::string kResolvConf = "# from DHCP\nnameserver 192.168.1.1\nsearch lan\noptions edns0";
inline const std::string kHosts = "127.0.0.1 localhost\n100.64.0.1 ctrl.corp.example\n";
inline const std::string kEntryLine = "100.64.0.1  login.example\n";

// A host without resolvectl whose runtime of the connection "office" on
// wg0 puts its DNS servers into resolv.conf and a login entry into the
// hosts file. The DNS registry and snapshot stand for /tmp, the rest for
// persistent storage.
class Machine {
 public:
  Machine() {
    host.add_interface("eth0");
    host.add_interface("wg0");
    host.runner.always("which resolvectl", answer("", 1));
    host.dir().write("resolv.conf", kResolvConf);
    hosts_file = host.dir().write("hosts", kHosts);
    host.env().set(HOSTS_FILE_SETTING, hosts_file);
    journal = journal_folder(host.env());
  }

  client::Props office(bool strict) {
    client::Props props = dnstest::dns_props("wg0", "10.0.0.2", strict);
    props.set("name", "office");
    props.set("ControllerVIP", "100.64.0.1");
    props.set("OpenIdCallbackHost", "login.example");
    return props;
  }

  // The runtime brings its changes in.
  void connect(client::Props& props) {
    add_clientpack_dns(host.env(), props);
    add_endpoint_to_host_file(host.env(), props);
  }

  // The runtime takes its changes out again.
  void disconnect(client::Props& props) {
    remove_clientpack_dns(host.env(), props);
    remove_endpoint_from_host_file(host.env(), props);
  }

  // The machine loses power: the runtime and the interface are gone, /tmp
  // is empty, and the entries were written in a boot that is over.
  void power_cut() {
    host.drop_interface("wg0");
    std::filesystem::remove(host.registry);
    std::filesystem::remove(host.snapshot);
    for (const std::string& name : entries()) {
      rewrite_entry(name, [](Record& entry) { entry["boot_id"] = "0a1b2c3d-boot-before-the-power-cut"; });
    }
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(journal)) return names;
    for (const auto& item : std::filesystem::directory_iterator(journal)) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  void rewrite_entry(const std::string& name, const std::function<void(Record&)>& change) {
    Record entry = Record::parse(read_file(journal + "/" + name));
    change(entry);
    std::ofstream(journal + "/" + name, std::ios::trunc) << entry.dump(2);
  }

  std::string resolv_conf() const { return read_file(host.resolv_conf); }
  std::string hosts() const { return read_file(hosts_file); }

  DnsHost host;
  std::string hosts_file;
  std::string journal;
};

}  // namespace kestrel::net::journaltest
