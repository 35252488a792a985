// Disk faults on demand (support/fault_calls.h) under the host changes a
// runtime makes: the tunnel's resolv.conf block and the login's hosts
// entry coming in and going, and the recovery after a power cut; with
// files that can be replaced and with bind-mounted ones (as `ip netns exec`
// makes), which are written in place. Every create, write, sync, rename,
// removal, truncation and hand-over fails in turn with ENOSPC, EIO and
// EROFS, and the machine stops at every change in turn with what was not
// synced dropped. Whatever happens:
//  - resolv.conf and the hosts file hold the text before, the text
//    intended, or (written in place) a write cut short;
//  - a fault that keeps the host from the intended text is reported, in
//    the error the call throws or in the log;
//  - once the runtime is gone and the machine rebooted, the recovery gives
//    back the host as it was before the tunnel, byte for byte, and leaves
//    nothing in the journal and no temporary file beside the host's files.
// Each run is a child process: it may make the files mount points of its
// own, and the journal entries it writes name a process that is gone.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "files/text.h"
#include "net/host_file_write.h"
#include "net/host_recovery.h"
#include "net/journal_machine.h"
#include "support/fault_calls.h"

namespace kestrel::net {
namespace {

using journaltest::kHosts;
using journaltest::kResolvConf;
using journaltest::Machine;
using testing::FaultCalls;
using testing::FileOp;

// The machine loses power: the interface and /tmp are gone, and the
// entries were written in a boot that is over.
void reboot(Machine& m) {
  m.host.drop_interface("wg0");
  std::filesystem::remove(m.host.registry);
  std::filesystem::remove(m.host.snapshot);
  for (const std::string& name : m.entries()) {
    if (name[0] == '.' || !text::ends_with(name, ".json")) continue;
    try {
      m.rewrite_entry(name, [](Record& entry) { entry["boot_id"] = "0a1b2c3d-boot-before-the-power-cut"; });
    } catch (const std::exception&) {
      // A damaged entry: the recovery sets it aside, and the test says so.
    }
  }
}

struct Scenario {
  const char* name;
  // The host as it is before the command (made without faults).
  std::function<void(Machine&, client::Props&)> prepare;
  std::function<void(Machine&, client::Props&)> command;
  bool strict = false;
};

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"split DNS comes in", nullptr, [](Machine& m, client::Props& p) { add_clientpack_dns(m.host.env(), p); }},
      {"strict DNS comes in", nullptr, [](Machine& m, client::Props& p) { add_clientpack_dns(m.host.env(), p); },
       true},
      {"split DNS goes", [](Machine& m, client::Props& p) { add_clientpack_dns(m.host.env(), p); },
       [](Machine& m, client::Props& p) { remove_clientpack_dns(m.host.env(), p); }},
      {"strict DNS goes", [](Machine& m, client::Props& p) { add_clientpack_dns(m.host.env(), p); },
       [](Machine& m, client::Props& p) { remove_clientpack_dns(m.host.env(), p); }, true},
      {"the login entry comes in", nullptr,
       [](Machine& m, client::Props& p) { add_endpoint_to_host_file(m.host.env(), p); }},
      {"the login entry goes", [](Machine& m, client::Props& p) { add_endpoint_to_host_file(m.host.env(), p); },
       [](Machine& m, client::Props& p) { remove_endpoint_from_host_file(m.host.env(), p); }},
      {"the recovery after a power cut",
       [](Machine& m, client::Props& p) {
         m.connect(p);
         reboot(m);
       },
       [](Machine& m, client::Props&) { recover_host_changes(m.host.env()); }, true},
  };
  return all;
}

// What a run left: right after the command, before any recovery.
struct Outcome {
  bool skipped = false;
  std::string failure;  // what the command threw
  std::string log;
  bool injected = false;
  std::map<FileOp, int> counts;
  int changes = 0;
  std::string resolv_conf, hosts;
};

// Makes both host files mount points of their own, in a mount namespace
// of this process alone.
bool bind_in_place(const Machine& m) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const std::string& path : {m.host.resolv_conf, m.hosts_file}) {
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  return true;
}

Record run_command(Machine& m, client::Props& props, const Scenario& s, bool in_place,
                   const std::function<void(FaultCalls&)>& faults, bool cut) {
  Record out = Record::object();
  if (in_place && !bind_in_place(m)) {
    out["skipped"] = true;
    return out;
  }
  FaultCalls calls;
  if (faults) faults(calls);
  try {
    s.command(m, props);
  } catch (const std::exception& e) {
    out["failure"] = e.what();
  }
  if (cut) calls.drop_unsynced();
  out["injected"] = calls.injected();
  out["changes"] = calls.changes();
  for (FileOp op : testing::all_file_ops()) out["counts"][testing::op_name(op)] = calls.count(op);
  return out;
}

Outcome in_child(Machine& m, client::Props& props, const Scenario& s, bool in_place,
                 const std::function<void(FaultCalls&)>& faults, bool cut) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    try {
      Record out = run_command(m, props, s, in_place, faults, cut);
      out["log"] = m.host.log().text();
      report = out.dump(-1, ' ', false, Record::error_handler_t::replace);
    } catch (const std::exception& e) {
      report = Record{{"failure", std::string("the run itself failed: ") + e.what()}}.dump();
    }
    for (size_t done = 0; done < report.size();) {
      const ssize_t n = ::write(pipe_fds[1], report.data() + done, report.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[8192];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the run's process failed");
  const Record r = Record::parse(report);
  Outcome o;
  o.skipped = r.value("skipped", false);
  o.failure = r.value("failure", "");
  o.log = r.value("log", "");
  o.injected = r.value("injected", false);
  o.changes = r.value("changes", 0);
  for (FileOp op : testing::all_file_ops()) {
    if (r.contains("counts")) o.counts[op] = r["counts"].value(testing::op_name(op), 0);
  }
  o.resolv_conf = m.resolv_conf();
  o.hosts = m.hosts();
  return o;
}

// The journal and the folder of the host's files after the recovery: what
// is left of a write (entries, notes, temporary files).
std::vector<std::string> leftovers(const Machine& m) {
  std::vector<std::string> left = m.entries();
  for (const auto& item : std::filesystem::directory_iterator(m.host.dir().path())) {
    const std::string name = item.path().filename();
    if (text::starts_with(name, ".resolv.conf") || text::starts_with(name, ".hosts")) left.push_back(name);
  }
  return left;
}

struct Case {
  Scenario scenario;
  bool in_place;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.scenario.name << (c.in_place ? ", written in place" : ", replaced");
}

class HostDiskFaults : public ::testing::TestWithParam<Case> {
 protected:
  struct Result {
    Outcome outcome;
    std::string before_resolv_conf, before_hosts;
  };

  // A fresh machine, prepared, the command run under `faults`, then the
  // reboot and the recovery, whose result is checked here.
  Result run(const std::function<void(FaultCalls&)>& faults, bool cut) {
    Machine m;
    client::Props props = m.office(GetParam().scenario.strict);
    if (GetParam().scenario.prepare) GetParam().scenario.prepare(m, props);
    Result r{{}, m.resolv_conf(), m.hosts()};
    r.outcome = in_child(m, props, GetParam().scenario, GetParam().in_place, faults, cut);
    if (r.outcome.skipped) return r;
    reboot(m);
    recover_host_changes(m.host.env());
    EXPECT_EQ(m.resolv_conf(), kResolvConf) << "the recovery gives resolv.conf back\n" << m.host.log().text();
    EXPECT_EQ(m.hosts(), kHosts) << "the recovery gives the hosts file back\n" << m.host.log().text();
    EXPECT_EQ(leftovers(m), std::vector<std::string>{}) << m.host.log().text();
    return r;
  }
};

// A file is the text before, the intended one, or (in place) a write of
// the intended one cut short.
::testing::AssertionResult whole_or_torn(const std::string& now, const std::string& before,
                                         const std::string& intended, bool in_place) {
  if (now == before || now == intended || (in_place && torn_between(now, before, intended))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "neither before nor intended: \"" << now << "\"";
}

TEST_P(HostDiskFaults, TheHostIsWholeAndTheRecoveryGivesItBack) {
  const Result clean = run(nullptr, false);
  if (clean.outcome.skipped) GTEST_SKIP() << "mount namespaces are not available";
  ASSERT_EQ(clean.outcome.failure, "") << clean.outcome.log;
  ASSERT_TRUE(clean.outcome.resolv_conf != clean.before_resolv_conf || clean.outcome.hosts != clean.before_hosts)
      << "the command changes the host";
  const bool in_place = GetParam().in_place;
  auto expect_whole = [&](const Result& r) {
    EXPECT_TRUE(whole_or_torn(r.outcome.resolv_conf, clean.before_resolv_conf, clean.outcome.resolv_conf, in_place));
    EXPECT_TRUE(whole_or_torn(r.outcome.hosts, clean.before_hosts, clean.outcome.hosts, in_place));
  };

  for (FileOp op : testing::all_file_ops()) {
    for (int nth = 1; nth <= clean.outcome.counts.at(op); ++nth) {
      for (int error : {ENOSPC, EIO, EROFS}) {
        SCOPED_TRACE(std::string(testing::op_name(op)) + " #" + std::to_string(nth) + " " + std::strerror(error));
        const Result r = run([&](FaultCalls& calls) { calls.fail_nth(op, nth, error); }, false);
        EXPECT_TRUE(r.outcome.injected);
        expect_whole(r);
        if (r.outcome.resolv_conf != clean.outcome.resolv_conf || r.outcome.hosts != clean.outcome.hosts) {
          const std::string said = r.outcome.failure + "\n" + r.outcome.log;
          EXPECT_NE(said.find(std::strerror(error)), std::string::npos) << "the fault is reported:\n" << said;
        }
        if (!r.outcome.failure.empty()) {
          EXPECT_NE(r.outcome.failure.find(std::strerror(error)), std::string::npos) << r.outcome.failure;
        }
      }
    }
  }
  for (int change = 1; change <= clean.outcome.changes; ++change) {
    SCOPED_TRACE("power cut at change " + std::to_string(change));
    expect_whole(run([&](FaultCalls& calls) { calls.stop_at_change(change); }, true));
  }
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Scenario& s : scenarios()) {
    for (bool in_place : {false, true}) all.push_back({s, in_place});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(HostChanges, HostDiskFaults, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char c : std::string(info.param.scenario.name)) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name + (info.param.in_place ? "_in_place" : "_replaced");
                         });

}  // namespace
}  // namespace kestrel::net
