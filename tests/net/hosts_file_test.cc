/*
 * Checks the code that edits a hosts file: adding and removing one mapping line, doing the same
 * for a connection's properties with a journal entry beside it, and finding the file for a
 * platform. The tests put a file into a temporary folder, name it through HOSTS_FILE_SETTING, call
 * the edit functions and compare the text byte for byte. Tables drive the plain edits; links, bind
 * mounts, threads, processes and files without write access have tests of their own. An entry is
 * recognised by its exact form, address, two spaces and name, so spacing and line ends in the
 * expected texts matter.
 */
#include "net/hosts_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "files/exception.h"
#include "net/host_journal_store.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"

namespace kestrel::net {
namespace {

using kestrel::testing::read_file;
using kestrel::testing::ScopedEnv;
using kestrel::testing::TempDir;

// A hosts file in a temporary folder, named through the HOSTS_FILE setting.
class HostsFile {
 public:
  // The platform only needs another value when a test is about platform differences. The setting
  // is made in the body, because the path is known only once the file has been written.
  explicit HostsFile(const std::string& content, const std::string& platform = "linux")
      : env_({{"PLATFORM", platform}, {"DATA_DIR", dir_.path()}, {"STATE_DIR", dir_.file("state")}}) {
    path_ = dir_.write("hosts", content);
    env_.set(HOSTS_FILE_SETTING, path_);
    env_.logger = log_.logger;
  }
  config::EnvConfig& env() { return env_; }
  const std::string& path() const { return path_; }
  const TempDir& dir() const { return dir_; }
  std::string content() const { return read_file(path_); }
  std::string log() const { return log_.text(); }

 private:
  // Declared first because members are built in this order and env_ takes DATA_DIR and STATE_DIR
  // from it. It is also destroyed last, after the environment that was set up on its folder.
  TempDir dir_;
  // Stands before env_, so the capture outlives the environment that logs into it.
  testing::LogCapture log_;
  config::EnvConfig env_;
  std::string path_;
};

// One edit of a file: its text, the address and name given to the call, and the exact bytes
// expected afterwards. The add and remove tables share it.
struct EditCase {
  std::string name;
  std::string before;
  std::string ip;
  std::string hostname;
  std::string after;
};

TEST(AddHostsEntry, Fixtures) {
  const EditCase cases[] = {
      // The last line keeps lacking its line break: the entry brings its own
      // before it, so that taking it out gives the file back byte for byte.
      {"no final line break", "127.0.0.1 localhost", "10.0.0.1", "vpn-login",
       "127.0.0.1 localhost\n10.0.0.1  vpn-login"},
      {"final line break", "127.0.0.1 localhost\n", "10.0.0.1", "vpn-login",
       "127.0.0.1 localhost\n10.0.0.1  vpn-login\n"},
      {"CRLF file", "127.0.0.1 localhost\r\n", "10.0.0.1", "vpn-login",
       "127.0.0.1 localhost\r\n10.0.0.1  vpn-login\n"},
      {"empty file", "", "10.0.0.1", "vpn-login", "10.0.0.1  vpn-login\n"},
      {"entry present", "10.0.0.1  vpn-login\n", "10.0.0.1", "vpn-login", "10.0.0.1  vpn-login\n"},
      {"entry present with CRLF", "10.0.0.1  vpn-login\r\n", "10.0.0.1", "vpn-login", "10.0.0.1  vpn-login\r\n"},
      // Other mappings of the address are an administrator's own: they
      // neither stand for the entry nor go away.
      {"address mapped to another name", "10.0.0.1 other\n", "10.0.0.1", "vpn-login",
       "10.0.0.1 other\n10.0.0.1  vpn-login\n"},
      {"same address and name, other spacing", "10.0.0.1 vpn-login\n", "10.0.0.1", "vpn-login",
       "10.0.0.1 vpn-login\n10.0.0.1  vpn-login\n"},
      {"indented line with tabs", "\t10.0.0.1\tother", "10.0.0.1", "vpn-login",
       "\t10.0.0.1\tother\n10.0.0.1  vpn-login"},
      {"loopback address", "127.0.0.1 localhost\n", "127.0.0.1", "vpn-login",
       "127.0.0.1 localhost\n127.0.0.1  vpn-login\n"},
      {"longer address is not the entry", "10.0.0.12 printer\n", "10.0.0.1", "vpn-login",
       "10.0.0.12 printer\n10.0.0.1  vpn-login\n"},
      {"comment is not the entry", "# 10.0.0.1 vpn-login\n#10.0.0.1 x\n", "10.0.0.1", "vpn-login",
       "# 10.0.0.1 vpn-login\n#10.0.0.1 x\n10.0.0.1  vpn-login\n"},
      {"IPv6 address", "::1 localhost\n", "fd00::1", "login.example.com", "::1 localhost\nfd00::1  login.example.com\n"},
      {"IP literal as host name", "", "10.0.0.1", "203.0.113.7", "10.0.0.1  203.0.113.7\n"},
  };
  for (const auto& c : cases) {
    // A new file for each case, so that no result depends on the case before it.
    HostsFile hosts(c.before);
    add_hosts_entry(hosts.env(), c.ip, c.hostname);
    EXPECT_EQ(hosts.content(), c.after) << c.name;
  }
}

TEST(RemoveHostsEntry, Fixtures) {
  const EditCase cases[] = {
      {"entry last", "127.0.0.1 localhost\n10.0.0.1  vpn-login\n", "10.0.0.1", "vpn-login", "127.0.0.1 localhost\n"},
      {"entry without final line break: it goes with the line break before it",
       "127.0.0.1 localhost\n10.0.0.1  vpn-login", "10.0.0.1", "vpn-login", "127.0.0.1 localhost"},
      {"entry first, kept text without final line break", "10.0.0.1  vpn-login\n127.0.0.1 localhost", "10.0.0.1",
       "vpn-login", "127.0.0.1 localhost"},
      {"an administrator's mapping of the address stays", "10.0.0.1 ctrl.corp.example\n10.0.0.1  vpn-login\n",
       "10.0.0.1", "vpn-login", "10.0.0.1 ctrl.corp.example\n"},
      {"the same name with other spacing is not the entry", "10.0.0.1 vpn-login\n10.0.0.1\tvpn-login\n",
       "10.0.0.1", "vpn-login", "10.0.0.1 vpn-login\n10.0.0.1\tvpn-login\n"},
      {"localhost stays when the address is loopback", "127.0.0.1 localhost\n::1 localhost\n127.0.0.1  vpn-login\n",
       "127.0.0.1", "vpn-login", "127.0.0.1 localhost\n::1 localhost\n"},
      {"another name for the address stays", "10.0.0.1  other-login\n10.0.0.1  vpn-login\n", "10.0.0.1",
       "vpn-login", "10.0.0.1  other-login\n"},
      {"the entry written twice goes twice", "10.0.0.1  vpn-login\n127.0.0.1 localhost\n10.0.0.1  vpn-login\n",
       "10.0.0.1", "vpn-login", "127.0.0.1 localhost\n"},
      {"entry with CRLF", "127.0.0.1 localhost\r\n10.0.0.1  vpn-login\r\n", "10.0.0.1", "vpn-login",
       "127.0.0.1 localhost\r\n"},
      {"only the entry: never emptied", "10.0.0.1  vpn-login\n", "10.0.0.1", "vpn-login", "10.0.0.1  vpn-login\n"},
      {"longer address kept", "10.0.0.12 printer\n10.0.0.1  vpn-login\n", "10.0.0.1", "vpn-login",
       "10.0.0.12 printer\n"},
      {"no entry", "127.0.0.1 localhost\n# 10.0.0.1 note\n", "10.0.0.1", "vpn-login",
       "127.0.0.1 localhost\n# 10.0.0.1 note\n"},
      {"blank lines and comments kept", "# hosts\n\n10.0.0.1  vpn-login\n\n::1 localhost\n", "10.0.0.1", "vpn-login",
       "# hosts\n\n\n::1 localhost\n"},
  };
  for (const auto& c : cases) {
    HostsFile hosts(c.before);
    remove_hosts_entry(hosts.env(), c.ip, c.hostname);
    EXPECT_EQ(hosts.content(), c.after) << c.name;
  }
}

TEST(HostsEntry, RefusedValuesChangeNothing) {
  struct Case {
    // The logged text is searched for as a piece of the captured log, so a case may give only the
    // start of the message.
    std::string ip, hostname, logged;
  };
  const Case cases[] = {
      {"10.0.0.1", "vpn login", "warning Hosts file not changed: host name 'vpn login' is not a valid DNS name"},
      {"10.0.0.1", "vpn\nlogin", "warning Hosts file not changed: host name 'vpn\nlogin'"},
      {"10.0.0.1", "vpn-login\n10.0.0.2", "warning Hosts file not changed: host name"},
      {"10.0.0.1", "a\tb", "warning Hosts file not changed: host name"},
      {"vpn-login", "vpn-login", "warning Hosts file not changed: address 'vpn-login' is not an IP address"},
      {"10.0.0.1 ", "vpn-login", "warning Hosts file not changed: address '10.0.0.1 '"},
      {"10.0.0.0/8", "vpn-login", "warning Hosts file not changed: address '10.0.0.0/8'"},
      {"10.0.0.1\n8.8.8.8 evil", "vpn-login", "warning Hosts file not changed: address"},
  };
  const std::string before = "127.0.0.1 localhost\n10.0.0.1  vpn-login\n10.0.0.1 x";
  for (const auto& c : cases) {
    // Both directions have to refuse the value, since a removal rewrites the file just as an add
    // does.
    for (bool adding : {true, false}) {
      HostsFile hosts(before);
      if (adding) {
        add_hosts_entry(hosts.env(), c.ip, c.hostname);
      } else {
        remove_hosts_entry(hosts.env(), c.ip, c.hostname);
      }
      EXPECT_EQ(hosts.content(), before) << c.ip << " / " << c.hostname;
      EXPECT_NE(hosts.log().find(c.logged), std::string::npos) << hosts.log();
    }
  }
}

// An empty address or name ends the call before the hosts file is looked for, so a missing file
// does no harm. The last call has both values and throws, which proves that the path really is
// missing and that the calls before it passed for the right reason.
TEST(HostsEntry, EmptyValuesNeedNoFile) {
  HostsFile hosts("x");
  hosts.env().set(HOSTS_FILE_SETTING, hosts.dir().file("missing"));
  // std::pair deduces const char* for both members whatever the length of the literals, so the two
  // pairs have one type and can stand in the same braced list.
  for (auto [ip, name] : {std::pair{"", "vpn-login"}, std::pair{"10.0.0.1", ""}}) {
    EXPECT_NO_THROW(add_hosts_entry(hosts.env(), ip, name));
    EXPECT_NO_THROW(remove_hosts_entry(hosts.env(), ip, name));
  }
  EXPECT_THROW(add_hosts_entry(hosts.env(), "10.0.0.1", "vpn-login"), ClientException);
}

// The file is replaced whole (a reader never sees half of it), with its
// owner and mode, and a link to it stays a link.
TEST(HostsEntry, ReplacesTheFileWhole) {
  HostsFile hosts("127.0.0.1 localhost\n");
  // 0604 differs from the modes a new file usually gets, such as 0644 or 0600. Finding it again at
  // the end shows that it was carried over.
  ASSERT_EQ(::chmod(hosts.path().c_str(), 0604), 0);
  const std::string link = hosts.dir().file("hosts-link");
  std::filesystem::create_symlink(hosts.path(), link);
  // The edits go through the link while the checks read the target by its own path. An edit that
  // put a regular file in place of the link would leave the target's text as it was and fail the
  // next comparison.
  hosts.env().set(HOSTS_FILE_SETTING, link);
  struct stat before;
  ASSERT_EQ(::stat(hosts.path().c_str(), &before), 0);

  add_hosts_entry(hosts.env(), "10.0.0.1", "vpn-login");
  EXPECT_EQ(hosts.content(), "127.0.0.1 localhost\n10.0.0.1  vpn-login\n");
  struct stat after;
  ASSERT_EQ(::stat(hosts.path().c_str(), &after), 0);
  // Writing in place would keep the inode number; a different one shows that a new file has taken
  // over the name.
  EXPECT_NE(before.st_ino, after.st_ino);
  remove_hosts_entry(hosts.env(), "10.0.0.1", "vpn-login");
  EXPECT_EQ(hosts.content(), "127.0.0.1 localhost\n");

  ASSERT_EQ(::stat(hosts.path().c_str(), &after), 0);
  // Compared after two replacements, the add and the removal. The mask 07777 drops the file type,
  // which st_mode holds beside the permission bits.
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST(HostsEntry, EditsThroughBindMount) {
  // The runtime of a connection in a network namespace sees a bind-mounted
  // hosts file; replacing the mount point by rename fails there, an in-place
  // edit reaches the file underneath.
  TempDir dir;
  std::string real = dir.write("real-hosts", "127.0.0.1 localhost\n");
  // Has a text of its own, so the checks at the end can tell whether the edits reached the file
  // bound over this path or the one covered by it.
  std::string mounted = dir.write("mounted-hosts", "other\n");
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The mount is made in a child process. Its mount namespace ends with it, and the parent still
  // sees two plain files, so there is nothing to unmount.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    // One byte carries the outcome to the parent: 'k' when the edits ran, 's' when the namespace
    // or a mount was refused, 'f' when an edit threw.
    char status = 'k';
    // The order matters: first a mount namespace of its own, then all mounts in it made private,
    // then the bind mount. Without the middle step a shared root mount would pass the bind mount
    // on to the rest of the system.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(real.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      status = 's';
    } else {
      // Nothing may be thrown out of this block, or the child would carry on inside its copy of
      // the test runner.
      try {
        config::EnvConfig env(config::Overrides{{"PLATFORM", "linux"}, {"DATA_DIR", dir.path() + "/data"}});
        env.set(HOSTS_FILE_SETTING, mounted);
        add_hosts_entry(env, "10.0.0.1", "vpn-login");
        add_hosts_entry(env, "10.0.0.2", "other-login");
        // This edit makes the file shorter. An in-place write that did not cut off the old end
        // would leave stray bytes, and the comparison with the real file would find them.
        remove_hosts_entry(env, "10.0.0.1", "vpn-login");
      } catch (...) {
        status = 'f';
      }
    }
    (void)!::write(pipefd[1], &status, 1);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // Starts as a failure. If the child dies before it writes, the read meets the end of the pipe
  // and leaves this value alone; that works because the parent has closed its own writing end
  // first.
  char status = 'f';
  (void)!::read(pipefd[0], &status, 1);
  ::close(pipefd[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // GTEST_SKIP returns from the test, so it comes after the pipe is closed and the child has been
  // waited for.
  if (status == 's') GTEST_SKIP() << "mount namespaces are not available";
  ASSERT_EQ(status, 'k');
  EXPECT_EQ(read_file(real), "127.0.0.1 localhost\n10.0.0.2  other-login\n");
  EXPECT_EQ(read_file(mounted), "other\n");
}

// Each edit depends on the text it has read, so two edits that overlapped without a lock would
// lose one of the lines. Eight threads make ten additions each and take every second one out
// again, which leaves 40 of 80 entries.
TEST(HostsEntry, ConcurrentThreadsAllLand) {
  HostsFile hosts("127.0.0.1 localhost");
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on counting while the thread
    // runs. It gives each thread its own addresses and name, so a missing line can be traced to
    // one thread.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        add_hosts_entry(hosts.env(), "10.1." + std::to_string(t) + "." + std::to_string(i), "h" + std::to_string(t));
        // Removals interleave with additions of the others.
        if (i % 2 == 1) {
          remove_hosts_entry(hosts.env(), "10.1." + std::to_string(t) + "." + std::to_string(i),
                             "h" + std::to_string(t));
        }
      }
    });
  }
  // Joined before the file is read, so that the checks see the final state.
  for (auto& th : threads) th.join();
  // The file had no final line break, and its last line still has none.
  std::string content = hosts.content() + "\n";
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      // The line breaks on both sides make this a match of a whole line. The one in front can be
      // relied on, because the localhost line comes before the entries.
      std::string line = "\n10.1." + std::to_string(t) + "." + std::to_string(i) + "  h" + std::to_string(t) + "\n";
      EXPECT_EQ(content.find(line) != std::string::npos, i % 2 == 0) << line;
    }
  }
  // With position 0, rfind looks at the start of the text only, so this asks whether the file
  // still begins with its first line.
  EXPECT_EQ(content.rfind("127.0.0.1 localhost\n", 0), 0u);
}

// Forked children share the file system but not their memory, so a mutex inside one process would
// pass the thread test and still lose lines here.
TEST(HostsEntry, ConcurrentProcessesAllLand) {
  HostsFile hosts("127.0.0.1 localhost\n");
  constexpr int kProcesses = 4;
  constexpr int kEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The exit status reports an exception to the parent. The child leaves through _exit in
      // either case, so it neither runs further tests nor destroys its copy of the HostsFile while
      // the other processes still use the folder.
      int code = 0;
      try {
        for (int i = 0; i < kEach; ++i) {
          add_hosts_entry(hosts.env(), "10.2." + std::to_string(p) + "." + std::to_string(i), "p" + std::to_string(p));
        }
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  }
  std::string content = hosts.content();
  size_t lines = 0;
  for (char ch : content) lines += ch == '\n';
  // One localhost line and 4 times 15 entries make 61. A lost edit gives fewer lines, an entry
  // written twice gives more.
  EXPECT_EQ(lines, 1u + kProcesses * kEach);
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kEach; ++i) {
      std::string line = "10.2." + std::to_string(p) + "." + std::to_string(i) + "  p" + std::to_string(p) + "\n";
      EXPECT_NE(content.find(line), std::string::npos) << line;
    }
  }
}

// A folder in place of the file gets past the search for the file but fails as soon as it is used
// as one. The error comes out as std::system_error, unlike the ClientException for a missing file.
// It also fails for root, whom a restrictive file mode would not stop.
TEST(HostsEntry, FileErrorsReachTheCaller) {
  HostsFile hosts("");
  std::string folder = hosts.dir().file("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  hosts.env().set(HOSTS_FILE_SETTING, folder);
  EXPECT_THROW(add_hosts_entry(hosts.env(), "10.0.0.1", "vpn-login"), std::system_error);
  EXPECT_THROW(remove_hosts_entry(hosts.env(), "10.0.0.1", "vpn-login"), std::system_error);
}

// Makes a file immutable for its life when the system allows it
// (chattr +i needs root and a file system that supports the flag).
class ImmutableFile {
 public:
  explicit ImmutableFile(std::string path) : path_(std::move(path)) {
    // The user is checked first, so chattr is not even started without root. If it fails, on_ is
    // false and the destructor has nothing to undo; callers ask on() before they rely on the flag.
    on_ = geteuid() == 0 && testing::run_program({"chattr", "+i", path_}).status == 0;
  }
  // An immutable file cannot be deleted, so the flag has to go before the temporary folder does.
  // The object must therefore be destroyed before the HostsFile that it protects.
  ~ImmutableFile() {
    if (on_) testing::run_program({"chattr", "-i", path_});
  }
  bool on() const { return on_; }

 private:
  std::string path_;
  bool on_ = false;
};

// The runtime calls these edits at start and on every healthy cycle: an
// edit that changes nothing must succeed on a hosts file this process may
// not write (immutable, or another user's), and one that would change it
// must fail.
TEST(HostsEntry, EditsThatChangeNothingNeedNoWriteAccess) {
  struct Case {
    const char* what;
    std::string content;
    bool add;  // else remove
    // Whether the edit would alter the text, and so has to fail without write access.
    bool changes;
  };
  const Case cases[] = {
      {"removal with nothing to remove", "127.0.0.1 localhost\n", false, false},
      {"removal that would empty the file", "10.0.0.1  vpn-login\n", false, false},
      {"add that finds its entry", "127.0.0.1 localhost\n10.0.0.1  vpn-login\n", true, false},
      {"add of a new entry", "127.0.0.1 localhost\n", true, true},
      {"removal of an entry", "127.0.0.1 localhost\n10.0.0.1  vpn-login\n", false, true},
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root for an immutable file or a drop to another user";
  for (const auto& c : cases) {
    for (bool immutable_file : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (immutable_file ? ", immutable file" : ", another user's file"));
      HostsFile hosts(c.content);
      // Turns the outcome into a number, 0 for success and 1 for std::system_error, so that the
      // same edit can be called directly or through as_nobody, which hands the number back.
      // Exceptions of other types are not taken for the expected failure.
      auto edit = [&]() -> int {
        try {
          if (c.add) add_hosts_entry(hosts.env(), "10.0.0.1", "vpn-login");
          else remove_hosts_entry(hosts.env(), "10.0.0.1", "vpn-login");
        } catch (const std::system_error&) {
          return 1;
        }
        return 0;
      };
      if (immutable_file) {
        // Lives in this branch only, so the flag is cleared before hosts is destroyed, also when
        // the loop continues early.
        ImmutableFile immutable(hosts.path());
        if (!immutable.on()) continue;  // no such flag here; the other variant still runs
        EXPECT_EQ(edit(), c.changes ? 1 : 0);
      } else {
        // A file the user nobody may read but not write.
        chmod(hosts.dir().path().c_str(), 0755);
        // With 0644 the file can be read by others but written only by its owner, and with 0755 on
        // the folder they can enter it but not create a replacement file there.
        chmod(hosts.path().c_str(), 0644);
        EXPECT_EQ(testing::as_nobody(edit), c.changes ? 1 : 0);
      }
      // Holds for both outcomes: the edit had nothing to change, or it failed and must not have
      // left half of its work behind.
      EXPECT_EQ(hosts.content(), c.content);
    }
  }
}

// The address comes from ControllerVIP and the host name from OpenIdCallbackHost. If one is
// missing, empty or refused, neither the add nor the removal touches the file or throws. These
// properties have no "name", unlike those of login_props, and the added line still comes out
// again.
TEST(EndpointHostsEntry, UsesControllerVipAndCallbackHost) {
  struct Case {
    std::string name;
    Record props;
    std::string after_add;
  };
  const std::string before = "127.0.0.1 localhost\n";
  const Case cases[] = {
      {"both keys", {{"ControllerVIP", "10.0.0.1"}, {"OpenIdCallbackHost", "vpn-login"}},
       before + "10.0.0.1  vpn-login\n"},
      {"no callback host key", {{"ControllerVIP", "10.0.0.1"}}, before},
      {"empty callback host", {{"ControllerVIP", "10.0.0.1"}, {"OpenIdCallbackHost", ""}}, before},
      {"empty VIP", {{"ControllerVIP", ""}, {"OpenIdCallbackHost", "vpn-login"}}, before},
      {"no VIP key", {{"OpenIdCallbackHost", "vpn-login"}}, before},
      {"callback host with a blank", {{"ControllerVIP", "10.0.0.1"}, {"OpenIdCallbackHost", "vpn login"}}, before},
  };
  for (const auto& c : cases) {
    HostsFile hosts(before);
    client::Props props(c.props);
    add_endpoint_to_host_file(hosts.env(), props);
    EXPECT_EQ(hosts.content(), c.after_add) << c.name;
    remove_endpoint_from_host_file(hosts.env(), props);
    EXPECT_EQ(hosts.content(), before) << c.name;
  }
}

// The connection's name also makes the name of its journal file: "office" gives office.hosts.json,
// which the tests below delete or look for.
client::Props login_props(const std::string& name = "office", const std::string& ip = "100.64.0.1",
                          const std::string& host = "login.corp.example") {
  return client::Props(Record{{"name", name}, {"ControllerVIP", ip}, {"OpenIdCallbackHost", host}});
}

// kestrel takes out only the line it added, as its journal entry shows:
// a line that was there already is neither added again nor removed, and
// other lines of the same form stay.
TEST(EndpointHostsEntry, OnlyTheLineKestrelAddedGoes) {
  // The exact line that login_props leads to, with the two spaces of an entry.
  const std::string ours = "100.64.0.1  login.corp.example\n";
  struct Case {
    std::string name;
    std::string before;
    // Runs between the add and the first comparison; null where nothing happens in between.
    std::function<void(HostsFile&)> meanwhile;  // after the login began
    std::string during;
    std::string after;
  };
  // The removal here is narrower than remove_hosts_entry, which takes out all equal lines. When
  // someone appends the same line after kestrel's, the text holds it twice and the removal takes
  // one, so one stays. When the line was there before the login, or the journal entry has been
  // deleted, none is taken.
  const Case cases[] = {
      {"the administrator's own line of the same form stays", "100.64.0.1  intranet.corp.example\n", nullptr,
       "100.64.0.1  intranet.corp.example\n" + ours, "100.64.0.1  intranet.corp.example\n"},
      {"the same line there already: neither added nor removed", "127.0.0.1 localhost\n" + ours, nullptr,
       "127.0.0.1 localhost\n" + ours, "127.0.0.1 localhost\n" + ours},
      {"the same line appended by someone else afterwards stays", "127.0.0.1 localhost\n",
       [&](HostsFile& h) { std::ofstream(h.path(), std::ios::app) << ours; },
       "127.0.0.1 localhost\n" + ours + ours, "127.0.0.1 localhost\n" + ours},
      {"lines added after kestrel's stay", "127.0.0.1 localhost\n",
       [](HostsFile& h) { std::ofstream(h.path(), std::ios::app) << "10.9.9.9 printer\n"; },
       "127.0.0.1 localhost\n" + ours + "10.9.9.9 printer\n", "127.0.0.1 localhost\n10.9.9.9 printer\n"},
      {"without its journal entry the line is not provably kestrel's", "127.0.0.1 localhost\n",
       [](HostsFile& h) { std::filesystem::remove(journal_folder(h.env()) + "/office.hosts.json"); },
       "127.0.0.1 localhost\n" + ours, "127.0.0.1 localhost\n" + ours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostsFile hosts(c.before);
    client::Props props = login_props();
    // At this point no journal entry exists, so the call must leave the file alone even where the
    // same line is already in it.
    remove_endpoint_from_host_file(hosts.env(), props);  // a login's refresh: first out, then in
    add_endpoint_to_host_file(hosts.env(), props);
    // Calling an empty std::function throws std::bad_function_call, hence the check.
    if (c.meanwhile) c.meanwhile(hosts);
    EXPECT_EQ(hosts.content(), c.during);
    remove_endpoint_from_host_file(hosts.env(), props);
    EXPECT_EQ(hosts.content(), c.after);
    // No journal entry remains in any of the cases, also where the line itself stayed, so a later
    // removal finds no claim to it.
    EXPECT_FALSE(std::filesystem::exists(journal_folder(hosts.env()) + "/office.hosts.json"));
  }
}

// A login and its end leave every other byte of the file as it was.
TEST(EndpointHostsEntry, EveryOtherByteStays) {
  // Texts whose ends are easy to get wrong: with and without a final line break, CRLF, several
  // blank lines, blanks only, and nothing at all.
  const std::string files[] = {"127.0.0.1\tlocalhost",
                               "127.0.0.1\tlocalhost\n",
                               "127.0.0.1 localhost\r\n::1 localhost\r\n",
                               "127.0.0.1 localhost\r\n::1 localhost",
                               "",
                               "# only a comment",
                               "127.0.0.1 localhost\n\n\n",
                               "  \t\n"};
  for (const std::string& before : files) {
    HostsFile hosts(before);
    client::Props props = login_props();
    add_endpoint_to_host_file(hosts.env(), props);
    EXPECT_NE(hosts.content().find("100.64.0.1  login.corp.example"), std::string::npos);
    EXPECT_EQ(hosts.content().substr(0, before.size()), before) << "nothing before kestrel's addition changes";
    remove_endpoint_from_host_file(hosts.env(), props);
    // For the empty file this means that the removal empties it again, which remove_hosts_entry
    // alone declines to do for a file that holds only the entry.
    EXPECT_EQ(hosts.content(), before);
  }
}

// The Windows candidates are created from the last choice to the first, and each new file wins
// over those already there. That fixes the order of the search: windows\system32\drivers\etc, then
// the same under winnt, then the windows folder itself. An unknown platform has no candidate and
// throws.
TEST(FindHostsFile, PlatformLocations) {
  const std::string message =
      "Could not find hosts file, this is needed for OIDC authentication. Please contact support.";
  TempDir dir;
  // Stands for the system drive. With "\windows\hosts" appended it names the file
  // "C:\windows\hosts" inside the temporary folder.
  std::string drive = dir.path() + "/C:";
  ScopedEnv systemdrive("SYSTEMDRIVE", drive);
  config::EnvConfig windows(config::Overrides{{"PLATFORM", "windows"}, {"DATA_DIR", dir.path() + "/data"}});
  // Backslashes are plain characters of a file name here, so each candidate
  // is one file in the folder.
  try {
    find_hosts_file(windows);
    // ADD_FAILURE notes the failure and lets the remaining checks run, where FAIL would return
    // from the test.
    ADD_FAILURE();
  } catch (const ClientException& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
  dir.write("C:\\windows\\hosts", "");
  EXPECT_EQ(find_hosts_file(windows), drive + "\\windows\\hosts");
  dir.write("C:\\winnt\\system32\\drivers\\etc\\hosts", "");
  EXPECT_EQ(find_hosts_file(windows), drive + "\\winnt\\system32\\drivers\\etc\\hosts");
  dir.write("C:\\windows\\system32\\drivers\\etc\\hosts", "");
  EXPECT_EQ(find_hosts_file(windows), drive + "\\windows\\system32\\drivers\\etc\\hosts");

  config::EnvConfig other(config::Overrides{{"PLATFORM", "sunos"}, {"DATA_DIR", dir.path() + "/data"}});
  EXPECT_THROW(find_hosts_file(other), ClientException);

  for (const char* platform : {"linux", "darwin"}) {
    config::EnvConfig env(config::Overrides{{"PLATFORM", platform}, {"DATA_DIR", dir.path() + "/data"}});
    struct stat st;
    // A minimal system may have no /etc/hosts, so the default location is checked only where the
    // file exists.
    if (::stat("/etc/hosts", &st) == 0) {
      EXPECT_EQ(find_hosts_file(env), "/etc/hosts");
    }
    // A path given through the setting is final: if it is missing the search throws and does not
    // fall back to /etc/hosts.
    env.set(HOSTS_FILE_SETTING, dir.file("none"));
    EXPECT_THROW(find_hosts_file(env), ClientException);
  }
}

}  // namespace
}  // namespace kestrel::net
