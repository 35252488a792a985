/*
 * Checks how one host file is changed under a held lock and how a write that was cut short is
 * settled afterwards. Each test that touches the disk builds a temporary host file with its own
 * journal folder, takes the lock, calls the write or the recovery, then compares the file's text,
 * the journal and the folder around it. Torn states are built by hand from a text before and a
 * text intended, so no real crash is needed. The bind-mount test works in a forked child and
 * reports back through its exit code.
 */
#include "net/host_file_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "files/system_calls.h"
#include "net/host_journal_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestrel::net {
namespace {

using testing::read_file;
using testing::TempDir;

// The write and the recovery take a lock that is already held, so a test calls this first and
// keeps the result in scope until they return.
files::LockedFile lock(const std::string& path) {
  files::LockOptions options;
  options.exclusive = true;
  return std::move(*files::LockedFile::open(path, options));
}

// A host file and a journal of its own.
class HostFile {
 public:
  // The host file gets a folder of its own, apart from the data and state folders, so a listing of
  // that folder shows just the file and what a write puts beside it.
  explicit HostFile(const std::string& content)
      : env_({{"PLATFORM", "linux"}, {"DATA_DIR", dir_.file("data")}, {"STATE_DIR", dir_.file("state")}}) {
    env_.logger = log_.logger;
    path_ = dir_.write("etc/resolv.conf", content);
  }
  config::EnvConfig& env() { return env_; }
  const std::string& path() const { return path_; }
  const TempDir& dir() const { return dir_; }
  std::string content() const { return read_file(path_); }
  testing::LogCapture& log() { return log_; }
  // A journal folder that does not exist yet reads as an empty journal. The names come in
  // directory order, so compare counts, or sort them first.
  std::vector<std::string> journal() const {
    std::vector<std::string> names;
    const std::string folder = journal_folder(env_);
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& item : std::filesystem::directory_iterator(folder)) names.push_back(item.path().filename());
    return names;
  }
  std::vector<std::string> etc() const {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(dir_.file("etc"))) {
      names.push_back(item.path().filename());
    }
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  // Declared before env_, whose initialiser asks dir_ for its paths: members are built in
  // declaration order, so moving env_ up would use a folder not yet made.
  TempDir dir_;
  testing::LogCapture log_;
  config::EnvConfig env_;
  std::string path_;
};

TEST(TornBetween, RecognisesWhatAWriteInPlaceCutShortLeaves) {
  const std::string before = "nameserver 192.168.1.1\n";
  const std::string longer = "# block\nnameserver 10.0.0.2\n# end\nnameserver 192.168.1.1\n";
  const std::string shorter = "nameserver 9\n";
  struct Case {
    std::string name;
    std::string current;
    std::string intended;
    bool torn;
  };
  // A write in place sets the length first, so a torn file has the intended length and each part
  // comes from the old text, the new text or NUL filling. Here before has 23 bytes and longer 57:
  // half written means 20 new bytes, the last 3 old ones and 34 NULs. A finished write also counts
  // as torn, so a caller has to compare with the intended text itself. The last case still has 23
  // bytes where 13 are intended, which this order of steps cannot leave.
  const Case cases[] = {
      {"longer: length set, nothing written", before + std::string(longer.size() - before.size(), '\0'), longer,
       true},
      {"longer: half written", longer.substr(0, 20) + before.substr(20) +
                                   std::string(longer.size() - before.size(), '\0'),
       longer, true},
      {"shorter: length set, nothing written", before.substr(0, shorter.size()), shorter, true},
      {"shorter: written", shorter, shorter, true},
      {"the text before, whole", before, longer, false},
      {"another text of the same length", std::string(longer.size(), 'x'), longer, false},
      {"the old tail left by a write without its length first", shorter + before.substr(shorter.size()), shorter,
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(torn_between(c.current, before, c.intended), c.torn) << c.name;
}

// Every state a write in place can be cut off in, as the journal then
// holds it: the next write or recovery puts the text before back when the
// file was left torn, keeps the finished text, and keeps a later change of
// someone else.
TEST(HostFileWrite, WritesInPlaceCutShortAreSettled) {
  const std::string before = "# dhcp\nnameserver 192.168.1.1\nsearch lan";
  const std::string intended = "# Managed by kestrel for wg0 (split DNS: 10.0.0.2)\nnameserver 10.0.0.2\n"
                               "# End of kestrel's lines for wg0\n" + before;
  struct Case {
    std::string name;
    std::string left;
    std::string after;
    bool warned;
  };
  // before has 40 bytes and intended 144. The half-written file is 30 new bytes, the old text's
  // last 10 ("search lan") and 104 NULs.
  const Case cases[] = {
      {"journalled, not begun", before, before, false},
      {"length set", before + std::string(intended.size() - before.size(), '\0'), before, false},
      {"half written", intended.substr(0, 30) + before.substr(30) + std::string(intended.size() - before.size(), '\0'),
       before, false},
      {"written, not synced", intended, intended, false},
      {"changed by someone else since", "nameserver 9.9.9.9\n", "nameserver 9.9.9.9\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFile file(c.left);
    // The file already holds the cut-off state; the note is given both texts as arguments, so it
    // can be written afterwards and still describe the write that was interrupted.
    journal_write_intent(file.env(), JOURNAL_RESOLV_CONF, before, intended);
    ASSERT_EQ(file.journal().size(), 1u);
    files::LockedFile held = lock(file.path());
    EXPECT_EQ(recover_host_file_writes(file.env(), held, JOURNAL_RESOLV_CONF), c.after);
    EXPECT_EQ(file.content(), c.after);
    EXPECT_TRUE(file.journal().empty()) << "the journal's note goes";
    EXPECT_EQ(!file.log().at("warning").empty(), c.warned) << file.log().text();
  }
}

// Where the file can be replaced it is: a new file with the old one's
// owner and mode, renamed over it (through a link, over its target), and
// no temporary file or journal note is left.
TEST(HostFileWrite, ReplacesTheFileKeepingOwnerAndMode) {
  HostFile file("nameserver 192.168.1.1\n");
  // A mode unlike the usual 0644 shows that it was copied. Giving the file to another owner needs
  // root, so without root the owner checks below compare the user's own ids.
  ASSERT_EQ(::chmod(file.path().c_str(), 0640), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.path().c_str(), 65534, 65534), 0);
  }
  const std::string link = file.dir().file("etc/resolv-link");
  std::filesystem::create_symlink(file.path(), link);
  struct stat before;
  ASSERT_EQ(::stat(file.path().c_str(), &before), 0);
  {
    files::LockedFile held = lock(link);
    write_host_file(file.env(), held, JOURNAL_RESOLV_CONF, "nameserver 192.168.1.1\n", "nameserver 10.0.0.2\n");
  }
  EXPECT_EQ(file.content(), "nameserver 10.0.0.2\n");
  EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link stays a link";
  struct stat after;
  ASSERT_EQ(::stat(file.path().c_str(), &after), 0);
  // Old and new file exist side by side until the rename, so a replacement cannot have the old
  // inode number.
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not written in place";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(file.etc(), (std::vector<std::string>{"resolv-link", "resolv.conf"}));
  EXPECT_TRUE(file.journal().empty());
}

// Counts the files created beside resolv.conf (temporary files of a
// replacement).
class CreatesBeside : public files::SystemCalls {
 public:
  int openat(int dir, const char* path, int flags, mode_t mode) override {
    // Counts the attempt before passing it on, so a creation that fails counts too.
    if ((flags & O_CREAT) && std::string(path).rfind(".resolv.conf", 0) == 0) ++created;
    return files::SystemCalls::openat(dir, path, flags, mode);
  }
  int created = 0;
};

// A bind-mounted file (as `ip netns exec` makes) cannot be replaced: it is
// recognised as a mount point and written in place, without a temporary
// file tried beside it, with the journal's note while it is written.
TEST(HostFileWrite, WritesABindMountedFileInPlace) {
  HostFile file("nameserver 192.168.1.1\n");
  const std::string real = file.dir().write("real-resolv.conf", "nameserver 192.168.1.1\n");
  // The mounts are made in a child so that this process keeps its own view of the files. The child
  // leaves by _exit, which runs no destructors: the temporary folder must survive for the checks
  // below. Its codes are 77 for no mount namespace, 1 for a write that threw, 2 for a temporary
  // file tried and 0 for success.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Without MS_PRIVATE the bind mount could spread back to the parent's namespace, where shared
    // mounts are usual.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(real.c_str(), file.path().c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    CreatesBeside calls;
    files::ScopedSystemCalls installed(calls);
    try {
      files::LockedFile held = lock(file.path());
      write_host_file(file.env(), held, JOURNAL_RESOLV_CONF, "nameserver 192.168.1.1\n", "nameserver 10.0.0.2\n");
    } catch (const std::exception&) {
      ::_exit(1);
    }
    ::_exit(calls.created == 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mount namespaces are not available";
  ASSERT_NE(WEXITSTATUS(status), 1) << "the write failed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a temporary file was tried beside a mount point";
  // The parent does not see the mount, so the two paths name different files here: the write went
  // through the mount to real, and path() still shows the covered file.
  EXPECT_EQ(read_file(real), "nameserver 10.0.0.2\n");
  EXPECT_EQ(file.content(), "nameserver 192.168.1.1\n") << "the file under the mount is not touched";
  EXPECT_TRUE(file.journal().empty()) << "the note went once the write was on disk";
  EXPECT_EQ(file.etc(), std::vector<std::string>{"resolv.conf"}) << "no temporary file left";
}

}  // namespace
}  // namespace kestrel::net
