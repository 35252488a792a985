#include "net/host_recovery.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "files/state_file.h"
#include "support/build_tree.h"

#include "net/dns.h"
#include "net/dns_fixture.h"
#include "net/hosts_file.h"
#include "net/journal_machine.h"

namespace kestrel::net {
namespace {

using dnstest::answer;
using dnstest::DnsHost;
using dnstest::read_file;

using journaltest::kEntryLine;
using journaltest::kHosts;
using journaltest::kResolvConf;
using journaltest::Machine;

const std::vector<std::string> kBothEntries = {"office.hosts.json", "office.resolv_conf.json"};

// A process id that names no process: a child that has ended and been
// collected.
long ended_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(HostJournal, ChangesAreJournalledBeforeAndTheEntriesGoWhenUndone) {
  Machine m;
  client::Props props = m.office(false);
  m.connect(props);
  ASSERT_EQ(m.entries(), kBothEntries);
  Record dns = Record::parse(read_file(m.journal + "/office.resolv_conf.json"));
  EXPECT_EQ(dns["kind"], "resolv_conf");
  EXPECT_EQ(dns["connection"], "office");
  EXPECT_EQ(dns["interface"], "wg0");
  EXPECT_EQ(dns["pid"], static_cast<long>(::getpid()));
  EXPECT_EQ(dns["undo"]["original"], kResolvConf);
  Record hosts = Record::parse(read_file(m.journal + "/office.hosts.json"));
  EXPECT_EQ(hosts["undo"]["line"], kEntryLine);
  struct stat st;
  ASSERT_EQ(::lstat(m.journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((m.journal + "/office.hosts.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A live runtime's entries are left alone by a recovery.
  recover_host_changes(m.host.env());
  EXPECT_EQ(m.entries(), kBothEntries);
  EXPECT_NE(m.resolv_conf(), kResolvConf);

  // Login done: the hosts entry goes, and its journal entry with it.
  remove_endpoint_from_host_file(m.host.env(), props);
  EXPECT_EQ(m.hosts(), kHosts);
  EXPECT_EQ(m.entries(), std::vector<std::string>{"office.resolv_conf.json"});
  remove_clientpack_dns(m.host.env(), props);
  EXPECT_EQ(m.resolv_conf(), kResolvConf);
  EXPECT_TRUE(m.entries().empty());
}

// The entries a runtime writes just before it changes the files.
void journal_only(Machine& m, client::Props& props, bool strict) {
  Record dns = Record::object();
  dns["original"] = kResolvConf;
  dns["servers"] = {"10.0.0.2"};
  dns["strict"] = strict;
  ASSERT_TRUE(journal_change(m.host.env(), props, JOURNAL_RESOLV_CONF, dns));
  Record hosts = Record::object();
  hosts["line"] = kEntryLine;
  ASSERT_TRUE(journal_change(m.host.env(), props, JOURNAL_HOSTS, hosts));
}

// The three moments a power cut can hit: between the journal and the
// change, after both, and between the undo and the entry's removal. The
// next command leaves the files as they were before the start.
TEST(HostJournal, PowerCutAtEveryStep) {
  struct Case {
    std::string name;
    bool strict;
    std::function<void(Machine&, client::Props&)> before_cut;
  };
  const Case cases[] = {
      {"journalled, not made (split)", false, [](Machine& m, client::Props& props) { journal_only(m, props, false); }},
      {"journalled, not made (strict)", true, [](Machine& m, client::Props& props) { journal_only(m, props, true); }},
      {"made and journalled (split)", false, [](Machine& m, client::Props& props) { m.connect(props); }},
      {"made and journalled (strict)", true, [](Machine& m, client::Props& props) { m.connect(props); }},
      {"undone, entries not yet removed", true,
       [](Machine& m, client::Props& props) {
         m.connect(props);
         m.host.dir().write("resolv.conf", kResolvConf);
         m.host.dir().write("hosts", kHosts);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    client::Props props = m.office(c.strict);
    c.before_cut(m, props);
    ASSERT_EQ(m.entries(), kBothEntries);
    m.power_cut();
    recover_host_changes(m.host.env());
    EXPECT_EQ(m.resolv_conf(), kResolvConf);
    EXPECT_EQ(m.hosts(), kHosts);
    EXPECT_TRUE(m.entries().empty());
    EXPECT_TRUE(m.host.log().at("warning").size() <= 1u) << m.host.log().text();  // "wasn't in active tunnel list"
    // A second command finds nothing more to do.
    recover_host_changes(m.host.env());
    EXPECT_EQ(m.resolv_conf(), kResolvConf);
  }
}

// The runtime ended in this boot (killed): its process is gone. Its DNS is
// undone once its interface is gone too; its hosts entry at once.
TEST(HostJournal, RuntimeGoneInThisBoot) {
  Machine m;
  client::Props props = m.office(false);
  m.connect(props);
  const long pid = ended_pid();
  for (const std::string& name : m.entries()) m.rewrite_entry(name, [&](Record& e) { e["pid"] = pid; });
  const std::string with_servers = m.resolv_conf();

  recover_host_changes(m.host.env());
  EXPECT_EQ(m.hosts(), kHosts);
  EXPECT_EQ(m.resolv_conf(), with_servers) << "the interface is still up: left to the status check";
  EXPECT_EQ(m.entries(), std::vector<std::string>{"office.resolv_conf.json"});

  m.host.drop_interface("wg0");
  recover_host_changes(m.host.env());
  EXPECT_EQ(m.resolv_conf(), kResolvConf);
  EXPECT_TRUE(m.entries().empty());
  EXPECT_FALSE(m.host.has_snapshot());
  EXPECT_EQ(m.host.registry_content(), "[]");
}

// A process that runs under the recorded id but started at another time is
// not the runtime: the id was reused.
TEST(HostJournal, ReusedProcessIdIsNotTheRuntime) {
  Machine m;
  client::Props props = m.office(false);
  m.connect(props);
  Record entry = Record::parse(read_file(m.journal + "/office.hosts.json"));
  EXPECT_TRUE(journal_runtime_alive(m.host.env(), entry));
  entry["pid"] = static_cast<long>(::getppid());
  entry["start_time"] = "1";
  EXPECT_FALSE(journal_runtime_alive(m.host.env(), entry));
  entry["pid"] = static_cast<long>(::getpid());
  entry["boot_id"] = "another-boot";
  EXPECT_FALSE(journal_runtime_alive(m.host.env(), entry));
}

// Someone else changed a file while the machine was off or after the
// tunnel came up: that change stays, only kestrel's lines go.
TEST(HostJournal, ChangesOfOthersAreKept) {
  Machine m;
  client::Props props = m.office(true);
  m.connect(props);
  m.host.dir().write("resolv.conf", m.resolv_conf() + "\noptions rotate\n");
  m.host.dir().write("hosts", m.hosts() + "10.9.9.9 printer\n");
  m.power_cut();
  recover_host_changes(m.host.env());
  EXPECT_EQ(m.resolv_conf(), kResolvConf + "\noptions rotate\n") << "the host's server back where it stood";
  EXPECT_EQ(m.hosts(), kHosts + "10.9.9.9 printer\n");
  EXPECT_TRUE(m.entries().empty());
  bool warned = false;
  for (const std::string& line : m.host.log().at("warning")) {
    warned = warned || line.find("changed by someone else") != std::string::npos;
  }
  EXPECT_TRUE(warned) << m.host.log().text();
}

// After the reboot a tunnel that comes up takes the host as it is then,
// never the journal's picture of it from before.
TEST(HostJournal, TunnelAfterTheRebootTakesAFreshSnapshot) {
  Machine m;
  client::Props props = m.office(false);
  m.connect(props);
  m.power_cut();
  recover_host_changes(m.host.env());
  const std::string new_network = "nameserver 172.16.0.1\n";
  m.host.dir().write("resolv.conf", new_network);
  m.host.add_interface("wg0");
  add_clientpack_dns(m.host.env(), props);
  EXPECT_EQ(Record::parse(read_file(m.host.snapshot)).value("resolv_conf", ""), new_network);
  EXPECT_EQ(Record::parse(read_file(m.journal + "/office.resolv_conf.json"))["undo"]["original"], new_network);
  remove_clientpack_dns(m.host.env(), props);
  EXPECT_EQ(m.resolv_conf(), new_network);
}

// Two tunnels at the power cut: both blocks go, the file is the original.
TEST(HostJournal, TwoTunnelsAtThePowerCut) {
  Machine m;
  m.host.add_interface("wg1");
  client::Props office = m.office(true);
  client::Props lab = dnstest::dns_props("wg1", "10.1.0.2");
  lab.set("name", "lab");
  add_clientpack_dns(m.host.env(), office);
  add_clientpack_dns(m.host.env(), lab);
  m.host.drop_interface("wg1");
  m.power_cut();
  recover_host_changes(m.host.env());
  EXPECT_EQ(m.resolv_conf(), kResolvConf);
  EXPECT_TRUE(m.entries().empty());
}

// A damaged entry is set aside with a warning; it never keeps the other
// entries from being undone, nor the command from running.
TEST(HostJournal, DamagedEntriesAreSetAside) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> damage;
  };
  const Case cases[] = {
      {"not JSON", [](const std::string& p) { std::ofstream(p, std::ios::trunc) << "{\"kind\": \"hos"; }},
      {"empty", [](const std::string& p) { std::ofstream(p, std::ios::trunc); }},
      {"an array", [](const std::string& p) { std::ofstream(p, std::ios::trunc) << "[1, 2]"; }},
      {"unknown kind",
       [](const std::string& p) {
         Record e = Record::parse(read_file(p));
         e["kind"] = "routes";
         std::ofstream(p, std::ios::trunc) << e.dump();
       }},
      {"no undo",
       [](const std::string& p) {
         Record e = Record::parse(read_file(p));
         e.erase("undo");
         std::ofstream(p, std::ios::trunc) << e.dump();
       }},
      {"interface that is no name",
       [](const std::string& p) {
         Record e = Record::parse(read_file(p));
         e["interface"] = "-rf /";
         std::ofstream(p, std::ios::trunc) << e.dump();
       }},
      {"a symbolic link",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_symlink("/etc/hosts", p);
       }},
      {"a folder",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    client::Props props = m.office(false);
    m.connect(props);
    m.power_cut();
    c.damage(m.journal + "/office.hosts.json");
    EXPECT_NO_THROW(recover_host_changes(m.host.env()));
    EXPECT_EQ(m.entries(), std::vector<std::string>{"office.hosts.json.damaged"});
    EXPECT_EQ(m.resolv_conf(), kResolvConf) << "the sound entry is still undone";
    bool warned = false;
    for (const std::string& line : m.host.log().at("warning")) {
      warned = warned || line.rfind("Setting aside damaged journal entry office.hosts.json", 0) == 0;
    }
    EXPECT_TRUE(warned) << m.host.log().text();
    // The entry set aside is not read again.
    EXPECT_NO_THROW(recover_host_changes(m.host.env()));
    EXPECT_EQ(m.entries(), std::vector<std::string>{"office.hosts.json.damaged"});
  }
}

// The journal's folders are root's alone: what is not (a link, no folder,
// another user's, one others may write) is refused, and then no change is
// made: the files stay as they are, the reason is logged at error level and
// shown as the connection's problem.
TEST(HostJournal, FoldersThatAreNotRootsOwnAreRefusedAndNothingChanges) {
  struct Case {
    std::string name;
    std::function<void(const std::string& state, const std::string& elsewhere)> prepare;
    std::string reason;
  };
  const Case cases[] = {
      {"journal folder that is a link",
       [](const std::string& state, const std::string& elsewhere) {
         std::filesystem::create_directories(state);
         std::filesystem::create_directory_symlink(elsewhere, state + "/journal");
       },
       "is a symbolic link"},
      {"journal that is a file",
       [](const std::string& state, const std::string&) {
         std::filesystem::create_directories(state);
         std::ofstream(state + "/journal") << "";
       },
       "is not a folder"},
      {"journal of another user",
       [](const std::string& state, const std::string&) {
         std::filesystem::create_directories(state + "/journal");
         ASSERT_EQ(::chown((state + "/journal").c_str(), 65534, 65534), 0);
       },
       "belongs to another user"},
      {"state folder that is a link",
       [](const std::string& state, const std::string& elsewhere) {
         std::filesystem::create_directory_symlink(elsewhere, state);
       },
       "is a symbolic link"},
      {"state folder that others may write",
       [](const std::string& state, const std::string&) {
         std::filesystem::create_directories(state);
         ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
       },
       "may be written by other users"},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    testing::TempDir elsewhere;
    const std::string state = m.host.env().get_text("STATE_DIR");
    c.prepare(state, elsewhere.path());
    const std::string record = m.host.dir().write("connection.office", "status:connecting");
    m.host.env().state_file = record;
    client::Props props = m.office(false);
    m.connect(props);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    EXPECT_EQ(m.resolv_conf(), kResolvConf);
    EXPECT_EQ(m.hosts(), kHosts);
    const std::vector<std::string> errors = m.host.log().at("error");
    ASSERT_EQ(errors.size(), 2u) << m.host.log().text();
    EXPECT_EQ(errors[0].rfind("/etc/resolv.conf left unchanged - cannot write its journal entry", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
    EXPECT_EQ(errors[1].rfind("The hosts file left unchanged - ", 0), 0u) << errors[1];
    const std::string problem = files::parse_data_file(record).value("problem", "");
    EXPECT_EQ(problem, errors[1]) << "the last problem is the record's";
    // Nothing to undo, and a refused journal is never read.
    EXPECT_NO_THROW(recover_host_changes(m.host.env()));
    m.disconnect(props);
    EXPECT_EQ(m.resolv_conf(), kResolvConf);
    EXPECT_EQ(m.hosts(), kHosts);
  }
}

// A journal folder created by kestrel: 0700, its state folder 0755.
TEST(HostJournal, MissingFoldersAreCreated) {
  Machine m;
  const std::string state = m.host.env().get_text("STATE_DIR") + "/deeper";
  m.host.env().set("STATE_DIR", state);
  client::Props props = m.office(false);
  m.connect(props);
  struct stat st;
  ASSERT_EQ(::lstat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::lstat((state + "/journal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(state + "/journal/office.hosts.json"));
  EXPECT_TRUE(std::filesystem::exists(state + "/journal/office.resolv_conf.json"));
}

// Runs `body` in a forked child with a mount namespace of its own, and
// returns its result; 77 when no mount namespace can be had.
int in_mount_namespace(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);
    }
    int code = 1;
    try {
      code = body();
    } catch (const std::exception& e) {
      std::cerr << "child: " << e.what() << "\n";
    }
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A journal on a file system that is read-only, or full: the change is not
// made, the record names the problem, and once the journal can be written
// again the next apply makes the change and the problem goes.
TEST(HostJournal, ReadOnlyOrFullJournalLeavesTheHostAsItIs) {
  for (const std::string how : {"read-only", "full"}) {
    for (bool strict : {false, true}) {
      SCOPED_TRACE(how + (strict ? ", strict" : ", split"));
      Machine m;
      const std::string state = m.host.env().get_text("STATE_DIR");
      std::filesystem::create_directories(state);
      const std::string record = m.host.dir().write("connection.office", "status:connecting");
      m.host.env().state_file = record;
      client::Props props = m.office(strict);
      int code = in_mount_namespace([&] {
        if (::mount("kestrel-test", state.c_str(), "tmpfs", 0, "size=16k,mode=0755") != 0) return 77;
        if (how == "full") {
          std::ofstream fill(state + "/fill");
          for (int i = 0; i < 64 && fill; ++i) fill << std::string(1024, 'x') << std::flush;
        } else if (::mount(nullptr, state.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
          return 77;
        }
        m.connect(props);
        const std::vector<std::string> errors = m.host.log().at("error");
        if (errors.size() != 2) {
          std::cerr << m.host.log().text();
          return 2;
        }
        return 0;
      });
      if (code == 77) GTEST_SKIP() << "no mount namespace or tmpfs here";
      ASSERT_EQ(code, 0);
      EXPECT_EQ(m.resolv_conf(), kResolvConf);
      EXPECT_EQ(m.hosts(), kHosts);
      EXPECT_EQ(files::parse_data_file(record).value("problem", "").rfind("The hosts file left unchanged - ", 0), 0u)
          << read_file(record);
      // The journal can be written again: the change is made, the problem
      // of each kind goes with its next journalled change.
      m.connect(props);
      EXPECT_NE(m.resolv_conf(), kResolvConf);
      EXPECT_EQ(m.hosts(), kHosts + kEntryLine);
      EXPECT_FALSE(files::parse_data_file(record).contains("problem")) << read_file(record);
      m.disconnect(props);
      EXPECT_EQ(m.resolv_conf(), kResolvConf);
      EXPECT_EQ(m.hosts(), kHosts);
    }
  }
}

// Temporary files of writes cut short: those of processes that are gone
// go, those of a live process stay.
TEST(HostJournal, StaleTemporaryFilesGo) {
  Machine m;
  client::Props props = m.office(false);
  m.connect(props);
  const long dead = ended_pid();
  const std::string live = std::to_string(::getpid());
  const std::string etc = m.host.dir().path();
  for (const std::string& name : {".office.hosts.json.tmp" + std::to_string(dead), ".office.hosts.json.tmp" + live}) {
    std::ofstream(m.journal + "/" + name) << "{";
  }
  for (const std::string& name : {".resolv.conf.kestrel-" + std::to_string(dead) + ".tmp",
                                  ".hosts.kestrel-" + std::to_string(dead) + ".tmp", ".resolv.conf.kestrel-" + live + ".tmp",
                                  ".resolv.conf.other-" + std::to_string(dead) + ".tmp"}) {
    std::ofstream(etc + "/" + name) << "half";
  }
  recover_host_changes(m.host.env());
  EXPECT_EQ(m.entries(), (std::vector<std::string>{".office.hosts.json.tmp" + live, "office.hosts.json",
                                                   "office.resolv_conf.json"}));
  EXPECT_FALSE(std::filesystem::exists(etc + "/.resolv.conf.kestrel-" + std::to_string(dead) + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(etc + "/.hosts.kestrel-" + std::to_string(dead) + ".tmp"));
  EXPECT_TRUE(std::filesystem::exists(etc + "/.resolv.conf.kestrel-" + live + ".tmp"));
  EXPECT_TRUE(std::filesystem::exists(etc + "/.resolv.conf.other-" + std::to_string(dead) + ".tmp"))
      << "not a name kestrel writes";
}

// A user's commands never read or touch root's journal.
TEST(HostJournal, OnlyRootRecovers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  Machine m;
  client::Props props = m.office(false);
  m.connect(props);
  m.power_cut();
  ::chmod(m.host.dir().path().c_str(), 0755);
  EXPECT_EQ(testing::as_nobody([&] {
              recover_host_changes(m.host.env());
              return 0;
            }),
            0);
  EXPECT_EQ(m.entries(), kBothEntries);
  EXPECT_NE(m.resolv_conf(), kResolvConf);
  recover_host_changes(m.host.env());
  EXPECT_EQ(m.resolv_conf(), kResolvConf);
  EXPECT_TRUE(m.entries().empty());
}

// Runs the boot-time recovery program as root in a mount namespace of its
// own whose /etc/hosts is `hosts`; its exit status and output, or 77 when
// no mount namespace can be had.
testing::ProgramResult boot_recovery(const std::string& hosts, const std::vector<std::string>& env) {
  testing::ProgramResult result;
  int out[2];
  if (::pipe(out) != 0) return result;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string program = testing::recover_program();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// At boot, kestrel-recover undoes what runtimes that are gone left, says
// what, and changes nothing else: no data folder appears.
TEST(BootRecovery, UndoesWhatTheJournalHoldsAndNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "the recovery is root's";
  Machine m;
  client::Props props = m.office(false);
  add_endpoint_to_host_file(m.host.env(), props);
  m.power_cut();
  const std::string home = m.host.dir().file("home");
  std::filesystem::create_directories(home);
  const std::vector<std::string> env = {"KESTREL_STATE_DIR=" + m.host.env().get_text("STATE_DIR"), "HOME=" + home,
                                        "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  testing::ProgramResult r = boot_recovery(m.hosts_file, env);
  if (r.status == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Undone: ['office.hosts.json']"), std::string::npos) << r.out;
  EXPECT_EQ(m.hosts(), kHosts);
  EXPECT_TRUE(m.entries().empty());
  EXPECT_TRUE(std::filesystem::is_empty(home)) << "no data folder";

  // Nothing left: nothing to say, status 0; a refused journal: status 1.
  r = boot_recovery(m.hosts_file, env);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(::chmod(m.journal.c_str(), 0777), 0);
  r = boot_recovery(m.hosts_file, env);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("may be written by other users"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kestrel::net
