// kestrel-recover: run once at boot by kestrel-recover.service, before the
// network comes up. It undoes the host changes that connection runtimes
// made and did not live to undo (the machine lost power): their lines in
// resolv.conf and the hosts file, written down beforehand in root's
// journal. It changes nothing else: no connection record, no data folder.
// Exit status 0 when nothing is left to undo, 1 otherwise (the log says
// why).

#include <unistd.h>

#include <exception>
#include <iostream>

#include "config/env_config.h"
#include "files/record.h"
#include "logutil/logging.h"
#include "net/host_recovery.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::cerr << "usage: " << argv[0] << "\n"
              << "Undoes the host changes of kestrel connections whose runtimes are gone.\n";
    return 2;
  }
  if (::geteuid() != 0) {
    std::cerr << "kestrel-recover: the journal of host changes is root's: run this as root\n";
    return 1;
  }
  try {
    kestrel::config::EnvConfig env({}, kestrel::config::Installation::current(), false);
    kestrel::logutil::Logger logger = kestrel::logutil::setup_root_logging_stdout();
    kestrel::net::RecoveryReport report = kestrel::net::recover_host_changes_with_report(env);
    if (!report.undone.empty()) {
      kestrel::logutil::info(logger, "Undone: " + kestrel::bracket_list(report.undone));
    }
    if (!report.kept.empty()) {
      kestrel::logutil::error(logger, "Not undone, kept for the next command: " + kestrel::bracket_list(report.kept));
    }
    return report.kept.empty() && !report.journal_refused ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "kestrel-recover: " << e.what() << "\n";
    return 1;
  }
}
