#pragma once

// ResolvedLab: a real systemd-resolved of its own inside a namespace of a
// NetLab, for tests of the DNS manager against the daemon rather than
// recorded commands. Never the host's resolver:
//
// - the systemd-resolved package of the installed systemd's version is
//   downloaded (apt-get download) and unpacked (dpkg -x) into a cache
//   folder by tests/support/resolved_lab.sh; it is never installed;
// - the daemon runs in a network namespace of the lab, in a mount namespace
//   of its own with a tmpfs on /run (its own /run/dbus with a dbus-daemon of
//   its own, its own /run/systemd), a private /etc/passwd and /etc/group
//   that add the systemd-resolve user, and the namespace's own
//   /etc/resolv.conf;
// - commands run through runner() enter that mount and network namespace,
//   with the package's resolvectl first on PATH.
//
// Tests start with
//   ResolvedLab resolved(lab, script, cache);
//   if (!resolved.unavailable().empty()) GTEST_SKIP() << resolved.unavailable();

#include <sys/types.h>

#include <string>
#include <vector>

#include "os_utils/command.h"
#include "support/netlab.h"

namespace kestrel::testing {

class ResolvedLab {
 public:
  // Fetches the package into `cache` (when not there yet), makes a
  // namespace and starts the daemon in it. When the package cannot be had
  // or the daemon does not come up, unavailable() says why.
  // With `networkd`, the installed systemd-networkd runs beside it, reading
  // its .network files from network_dir() (empty at the start).
  ResolvedLab(NetLab& lab, const std::string& script, const std::string& cache, bool networkd = false);
  ResolvedLab(const ResolvedLab&) = delete;
  ResolvedLab& operator=(const ResolvedLab&) = delete;

  const std::string& unavailable() const { return unavailable_; }
  const std::string& ns() const { return ns_; }
  // The process holding the daemon's mount namespace.
  pid_t holder() const { return holder_; }
  // The namespace's /sys/class/net as the test process sees it.
  std::string sys_class_net() const;
  // The daemon's log (debug level), and systemd-networkd's.
  std::string log() const;
  std::string networkd_log() const;
  // The folder systemd-networkd reads as /etc/systemd/network.
  std::string network_dir() const { return work_ + "/network"; }
  // systemd-networkd's link state folder as the test process sees it.
  std::string netif_links() const;

  // Runs an argument list inside the daemon's namespaces.
  RunResult run(const std::vector<std::string>& argv) const;
  // The output of "resolvectl <args...>" (standard output only).
  std::string resolvectl(const std::vector<std::string>& args) const;

  // A command runner that runs every argument list inside the daemon's
  // namespaces; install it with os_utils::ScopedCommandRunner.
  class Runner : public os_utils::CommandRunner {
   public:
    explicit Runner(const ResolvedLab& lab) : lab_(lab) {}
    os_utils::ProcessResult run(const os_utils::Invocation& invocation) override;

   private:
    const ResolvedLab& lab_;
  };

 private:
  std::vector<std::string> enter(const std::vector<std::string>& argv) const;

  NetLab& lab_;
  std::string root_;
  std::string work_;
  std::string ns_;
  pid_t holder_ = -1;
  std::string unavailable_;
};

}  // namespace kestrel::testing
