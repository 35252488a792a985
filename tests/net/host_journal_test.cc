#include "net/host_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "net/dns.h"
#include "net/dns_fixture.h"
#include "net/hosts_file.h"

namespace kestrel::net {
namespace {

using dnstest::answer;
using dnstest::DnsHost;
using dnstest::read_file;

const std::string kResolvConf = "# from DHCP\nnameserver 192.168.1.1\nsearch lan\noptions edns0";
const std::string kHosts = "127.0.0.1 localhost\n100.64.0.1 ctrl.corp.example\n";
const std::string kEntryLine = "100.64.0.1  login.example\n";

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
  EXPECT_EQ(m.resolv_conf(), "nameserver 192.168.1.1\n# from DHCP\nsearch lan\noptions edns0\noptions rotate\n");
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

// A journal folder that is not this user's own folder is never written
// through: the change goes ahead without an entry, with a warning.
TEST(HostJournal, FolderThatIsALinkIsRefused) {
  Machine m;
  testing::TempDir elsewhere;
  std::filesystem::create_directories(std::filesystem::path(m.journal).parent_path());
  std::filesystem::create_directory_symlink(elsewhere.path(), m.journal);
  client::Props props = m.office(false);
  m.connect(props);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_NE(m.resolv_conf(), kResolvConf);
  EXPECT_EQ(m.hosts(), kHosts + kEntryLine);
  bool warned = false;
  for (const std::string& line : m.host.log().at("warning")) {
    warned = warned || line.find("Could not write the journal entry") == 0;
  }
  EXPECT_TRUE(warned) << m.host.log().text();
  EXPECT_NO_THROW(recover_host_changes(m.host.env()));
  remove_clientpack_dns(m.host.env(), props);
  EXPECT_EQ(m.resolv_conf(), kResolvConf);
}

}  // namespace
}  // namespace kestrel::net
