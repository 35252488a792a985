// Runs DNS manager steps as a runtime would, with the real paths: the
// namespace tests start it with "ip netns exec <ns>", where /etc/resolv.conf
// is the namespace's bind-mounted file.
//
//   kestrel_dns_driver [--private-tmp] STEP...
//   STEP: add IFACE DNS strict|split | remove IFACE DNS strict|split |
//         append TEXT (adds a line to /etc/resolv.conf, as an administrator
//         would) | show (prints /etc/resolv.conf between marker lines)
//
// --private-tmp first moves the driver into a mount namespace of its own
// and mounts an empty tmpfs on /tmp there, so the registry and snapshot
// files of the run are its own and vanish with it.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "client/props.h"
#include "config/env_config.h"
#include "logutil/logging.h"
#include "net/dns.h"

namespace {

using kestrel::Record;

// Gives the driver a mount namespace of its own whose changes reach no
// other (even when started outside "ip netns exec"), then an empty /tmp in
// it.
bool private_tmp() {
  if (::unshare(CLONE_NEWNS) != 0) {
    std::cerr << "unshare: " << std::strerror(errno) << "\n";
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    std::cerr << "mount --make-rslave /: " << std::strerror(errno) << "\n";
    return false;
  }
  if (::mount("kestrel-dns", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    std::cerr << "mount /tmp: " << std::strerror(errno) << "\n";
    return false;
  }
  return true;
}

kestrel::client::Props props_of(const std::string& iface, const std::string& dns, const std::string& mode) {
  Record r = Record::object();
  r["ActiveInterface"] = iface;
  r["interface"] = iface;
  r["DNS"] = dns;
  r["StrictDNS"] = mode == "strict" ? "yes" : "no";
  r["type"] = "wg-tarnwick";
  return kestrel::client::Props(r);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  if (i < argc && std::string(argv[i]) == "--private-tmp") {
    if (!private_tmp()) return 2;
    ++i;
  }
  try {
    kestrel::logutil::setup_root_logging_stdout("DEBUG");
    kestrel::config::EnvConfig env(kestrel::config::Overrides{{"PLATFORM", "linux"}, {"DATA_DIR", "/tmp/kestrel-dns-driver"}});
    while (i < argc) {
      std::string step = argv[i++];
      if ((step == "add" || step == "remove") && i + 3 <= argc) {
        kestrel::client::Props props = props_of(argv[i], argv[i + 1], argv[i + 2]);
        i += 3;
        if (step == "add") {
          kestrel::net::add_clientpack_dns(env, props);
        } else {
          kestrel::net::remove_clientpack_dns(env, props);
        }
      } else if (step == "append" && i < argc) {
        std::ofstream("/etc/resolv.conf", std::ios::app) << argv[i++] << "\n";
      } else if (step == "show") {
        std::cout << "----- resolv.conf -----\n" << read_all("/etc/resolv.conf") << "----- end -----\n";
      } else {
        std::cerr << "bad step: " << step << "\n";
        return 2;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
