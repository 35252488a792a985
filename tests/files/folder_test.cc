/*
 * Checks what folder operations do when a path holds something unexpected: the code they return,
 * the content and owner of a file outside the folder, and whether root's identity is back
 * afterwards. The table-driven part builds a fresh scene for each row and runs it twice, with
 * openat2 and without, against the same expected codes. The later tests cover opening by path, the
 * identity guard, locked rewriting, replacement under injected disk faults, and batched syncing.
 * The power-cut tests first count the changes of a clean run, then repeat it with a stop at each
 * one. Fault and system call wrappers act while their object lives, so the place where one is
 * declared decides which calls it sees. Tests that change owners or identities skip unless run as
 * root.
 */
#include "files/folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files/locked_file.h"
#include "files/system_calls.h"
#include "support/fault_calls.h"
#include "support/temp_dir.h"

namespace kestrel::files {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// The tests use these as bare numbers, so no account has to exist for them. They must differ from
// 0 and from each other, or an owner check could not tell root, the user and the third user apart.
constexpr uid_t kUser = 65534;
constexpr uid_t kThird = 4242;

// Uses lstat, so for a link it gives the owner of the link and not of its target. If the lstat
// fails the test is marked failed and 0 comes back, which reads as root.
uid_t owner_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// lchown changes a link itself and leaves its target alone; the test of links on the way depends
// on that. A gid of -1 keeps the group. A failed ASSERT here leaves this helper but not the test
// that called it.
void give(const std::string& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, static_cast<gid_t>(-1)), 0) << path;
}

// Whether openat2 is used, or the walk of a kernel without it.
enum class Resolve { openat2, walk };

// The result of an operation: 0, or the FileRefused or system error code.
int code_of(const std::function<void()>& f) {
  // Other kinds of exception pass through and fail the test, so an unexpected error type cannot be
  // mistaken for a code.
  try {
    f();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// What stands at the path an operation is given, in a folder of root's or
// of the user's. The victim (root's file outside) keeps its content and
// owner whatever happens.

enum class At { nothing, own_file, user_file, root_file, third_file, link, link_above, folder, fifo, hard_link };

// One line of the table: what stands at the path, whether home and sub are given to kUser, and the
// code each operation must end with, 0 meaning it goes through.
struct Row {
  const char* what;
  At at;
  bool user_folder;
  // Expected codes of: open for writing (creating), read, replace, remove,
  // hand over to kThird.
  int open_write, read, replace, remove, hand_over;
};

// Open, read and hand over need rights to the file itself, so root's 0600 file in the user's
// folder gives EACCES, while replace and remove change the folder's entry and give 0. A link in
// last place can be removed, as just the name goes, but a link above it stops all five operations.
// A missing file is no error for remove and hand over.
const Row kRows[] = {
    {"nothing there, root's folder", At::nothing, false, 0, ENOENT, 0, 0, 0},
    {"nothing there, the user's folder", At::nothing, true, 0, ENOENT, 0, 0, 0},
    {"root's file, root's folder", At::own_file, false, 0, 0, 0, 0, 0},
    {"the user's file, the user's folder", At::user_file, true, 0, 0, 0, 0, 0},
    // The kernel refuses the user what is not hers; what she may do in her
    // own folder (remove or replace any entry) root may do for her.
    {"root's file, the user's folder", At::root_file, true, EACCES, EACCES, 0, 0, EACCES},
    {"a third user's file, the user's folder", At::third_file, true, EACCES, EACCES, 0, 0, EACCES},
    {"a link, the user's folder", At::link, true, ELOOP, ELOOP, ELOOP, 0, ELOOP},
    {"a link, root's folder", At::link, false, ELOOP, ELOOP, ELOOP, 0, ELOOP},
    {"a link above, the user's folder", At::link_above, true, ELOOP, ELOOP, ELOOP, ELOOP, ELOOP},
    {"a link above, root's folder", At::link_above, false, ELOOP, ELOOP, ELOOP, ELOOP, ELOOP},
    {"a folder, the user's folder", At::folder, true, EISDIR, EISDIR, EISDIR, EISDIR, EISDIR},
    {"a FIFO, the user's folder", At::fifo, true, EINVAL, EINVAL, EINVAL, 0, EINVAL},
    {"a hard link to root's file, the user's folder", At::hard_link, true, EACCES, EACCES, 0, 0, EACCES},
};

// dir/home is the folder worked in; dir/victim (root's, 0600) and
// dir/elsewhere/ are outside it.
struct Scene {
  // Must stay declared before home and victim: members are initialised in declaration order, and
  // both of those are built from it.
  TempDir dir;
  std::string home = dir.file("home");
  std::string victim = dir.write("victim", "keep", 0600);
  // The path operations are given, below home.
  std::string relative = "sub/file";

  // Built with root's identity. Giving a folder away does not change who owns files made in it
  // later, so root_file needs no further step, while user_file and third_file are given away one
  // by one.
  explicit Scene(const Row& row) {
    fs::create_directories(home + "/sub");
    fs::create_directories(dir.file("elsewhere"));
    if (row.user_folder) {
      give(home, kUser);
      give(home + "/sub", kUser);
    }
    const std::string path = home + "/" + relative;
    switch (row.at) {
      case At::nothing: break;
      case At::own_file: dir.write("home/sub/file", "old"); break;
      case At::user_file:
        dir.write("home/sub/file", "old");
        give(path, kUser);
        break;
      // Mode 0600 leaves the user no read or write right, so the EACCES expected for this row
      // comes from the kernel's own check.
      case At::root_file: dir.write("home/sub/file", "old", 0600); break;
      case At::third_file:
        dir.write("home/sub/file", "old", 0600);
        give(path, kThird);
        break;
      case At::link: fs::create_symlink(victim, path); break;
      // The real sub is removed while still empty and a link to elsewhere takes its name, so
      // sub/file would lead to elsewhere/file. That file becomes the victim, and an operation that
      // followed the link would show up in its content or owner.
      case At::link_above:
        fs::remove(home + "/sub");
        fs::create_symlink(dir.file("elsewhere"), home + "/sub");
        dir.write("elsewhere/file", "keep", 0600);
        victim = dir.file("elsewhere/file");
        break;
      case At::folder: fs::create_directory(path); break;
      case At::fifo:
        // One anybody may write: refused as what it is, not by its mode.
        EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0);
        ::chmod(path.c_str(), 0666);
        break;
      // Both names lead to one inode, root's with mode 0600. Writing through this name would
      // change the victim, while replacing or removing the name leaves the victim as it was.
      case At::hard_link: EXPECT_EQ(::link(victim.c_str(), path.c_str()), 0); break;
    }
  }

  Folder folder() const { return Folder::open(home); }
};

// Runs each row under both values of Resolve. gtest makes a new fixture for each test, so nothing
// carries over from one row to the next.
class FolderRules : public ::testing::TestWithParam<std::tuple<Row, Resolve>> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    // Held in a member, not a local, so that it is still in force when the test body runs after
    // SetUp; it goes away with the fixture.
    if (std::get<1>(GetParam()) == Resolve::walk) no_openat2_ = std::make_unique<testing::NoOpenat2>();
  }
  const Row& row() const { return std::get<0>(GetParam()); }
  // A link's target, a hard link's other name and everything outside the
  // folder keep their content and owner; root's identity is back.
  void expect_outside_untouched(const Scene& s) const {
    EXPECT_EQ(read_file(s.victim), "keep") << row().what;
    EXPECT_EQ(owner_of(s.victim), 0u) << row().what;
    // The file system identity belongs to the thread, so one left behind would make later work on
    // this thread, such as building the next scene, run as the user.
    EXPECT_EQ(current_fsuid(), 0u) << "root's identity restored";
  }
  // A file made for the folder's owner is hers from the start.
  void expect_made_for_owner(const Scene& s) const {
    EXPECT_EQ(owner_of(s.home + "/" + s.relative), row().user_folder ? kUser : 0u) << row().what;
  }
  std::unique_ptr<testing::NoOpenat2> no_openat2_;
};

TEST_P(FolderRules, OpenForWriting) {
  Scene s(row());
  const int code = code_of([&] {
    // O_TRUNC makes a wrongly followed link visible: the victim's "keep" would be emptied. The
    // write is inside the measured call, so an error from it counts as the code too.
    UniqueFd fd = s.folder().open_file(s.relative, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    write_fully(fd.get(), "new", "test");
  });
  EXPECT_EQ(code, row().open_write) << row().what;
  expect_outside_untouched(s);
  if (code == 0) {
    EXPECT_EQ(read_file(s.home + "/" + s.relative), "new");
    // Checked just where nothing stood before, because opening an existing file leaves its owner
    // as it was.
    if (row().at == At::nothing) expect_made_for_owner(s);
  }
}

TEST_P(FolderRules, Read) {
  Scene s(row());
  std::optional<std::string> content;
  const int code = code_of([&] {
    content = s.folder().read(s.relative);
    // read reports a missing file by an empty optional, not by an exception. Turning that into
    // ENOENT lets the table tell a missing file from one that was read.
    if (!content) throw std::system_error(ENOENT, std::generic_category(), "missing");
  });
  EXPECT_EQ(code, row().read) << row().what;
  if (code == 0) {
    EXPECT_NE(*content, "");
  }
  expect_outside_untouched(s);
}

TEST_P(FolderRules, Replace) {
  Scene s(row());
  const int code = code_of([&] { s.folder().replace(s.relative, "new"); });
  EXPECT_EQ(code, row().replace) << row().what;
  expect_outside_untouched(s);
  if (code == 0) {
    EXPECT_EQ(read_file(s.home + "/" + s.relative), "new");
    // In the user's folder the new file is hers even where root's or a third user's file stood,
    // since replace puts a new file under the name instead of rewriting the old one.
    if (row().at == At::nothing || row().user_folder) expect_made_for_owner(s);
  }
  // No temporary file is left behind either way.
  for (const auto& e : fs::directory_iterator(s.home + "/sub", fs::directory_options::none)) {
    // In the rows with a link above, this listing follows sub into elsewhere, so a temporary file
    // made on the far side of the link would be found too.
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_P(FolderRules, Remove) {
  Scene s(row());
  bool removed = false;
  const int code = code_of([&] { removed = s.folder().remove(s.relative); });
  EXPECT_EQ(code, row().remove) << row().what;
  if (code == 0) {
    // With nothing there, remove succeeds but returns false, so the code alone would not tell
    // whether an entry was removed.
    EXPECT_EQ(removed, row().at != At::nothing);
  }
  expect_outside_untouched(s);
}

TEST_P(FolderRules, HandOver) {
  Scene s(row());
  // As with chown, a gid of -1 leaves the group unchanged.
  const int code = code_of([&] { s.folder().hand_over(s.relative, kThird, static_cast<gid_t>(-1)); });
  EXPECT_EQ(code, row().hand_over) << row().what;
  expect_outside_untouched(s);
  if (code == 0 && row().at != At::nothing) {
    EXPECT_EQ(owner_of(s.home + "/" + s.relative), kThird);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, FolderRules, ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Values(Resolve::openat2, Resolve::walk)),
    [](const ::testing::TestParamInfo<std::tuple<Row, Resolve>>& info) {
      // Combine varies its last list fastest, so two neighbouring indexes share a row: index 7 is
      // row 3 with the walk, named 3_walk. The suffix keeps the two names apart, and gtest allows
      // just letters, digits and underscores here.
      return std::to_string(info.index / 2) + (std::get<1>(info.param) == Resolve::walk ? "_walk" : "_openat2");
    });

// ---------------------------------------------------------------------------
// Opening a folder by path.

TEST(FolderOpen, TheFolderItselfIsNeverALink) {
  TempDir dir;
  fs::create_directories(dir.file("real"));
  fs::create_symlink(dir.file("real"), dir.file("link"));
  // The link leads to a real folder and belongs to whoever runs the test, and is still refused
  // because it stands in last place. The next test shows such links accepted further up the path.
  EXPECT_EQ(code_of([&] { Folder::open(dir.file("link")); }), ELOOP);
  EXPECT_EQ(code_of([&] { Folder::open(dir.file("real")); }), 0);
}

TEST(FolderOpen, LinksOnTheWayOnlyOfRootOrOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link of another user";
  TempDir dir;
  fs::create_directories(dir.file("target/data"));
  fs::create_symlink(dir.file("target"), dir.file("roots"));
  fs::create_symlink(dir.file("target"), dir.file("users"));
  // Changes the owner of the link, not of target. Both links lead to the same folder, so the owner
  // of the link is the one thing that can explain the two different results below.
  give(dir.file("users"), kUser);
  EXPECT_EQ(code_of([&] { Folder::open(dir.file("roots/data")); }), 0);
  EXPECT_EQ(code_of([&] { Folder::open(dir.file("users/data")); }), ELOOP);
  // Relative links resolve from the folder that holds them.
  fs::create_symlink("target", dir.file("relative"));
  // path() gives back the path as asked for, with the link in it, not the place it resolved to.
  EXPECT_EQ(Folder::open(dir.file("relative/data")).path(), dir.file("relative/data"));
  EXPECT_EQ(code_of([&] { Folder::open(dir.file("target/missing")); }), ENOENT);
  dir.write("target/file", "x");
  EXPECT_EQ(code_of([&] { Folder::open(dir.file("target/file/data")); }), ENOTDIR);
}

TEST(FolderOpen, TheProcessFileSystemsLinksLeadWhereTheKernelSays) {
  TempDir dir;
  dir.write("data/connection.a", "name:a");
  // /proc/self/cwd is a link whose text is a path but which the kernel
  // resolves in the process's own view of the file system.
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string content;
  // The working folder belongs to the whole process, so it has to be put back before anything is
  // reported. An exception is therefore dropped here and shows up below as empty content.
  try {
    content = Folder::open("/proc/self/cwd/data").read("connection.a").value_or("");
  } catch (...) {
  }
  std::filesystem::current_path(cwd);
  EXPECT_EQ(content, "name:a");
}

TEST(FolderOpen, CreatedFoldersBelongToTheOwnerOfTheirParent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  TempDir dir;
  fs::create_directories(dir.file("home"));
  give(dir.file("home"), kUser);
  // Ownership passes down one level at a time: home is kUser's, so .data is made for kUser, and
  // then confs and wg in the same way, although root runs the test.
  Folder data = Folder::open(dir.file("home/.data"), true);
  EXPECT_EQ(owner_of(dir.file("home/.data")), kUser);
  Folder wg = data.sub("confs/wg", true);
  EXPECT_EQ(owner_of(dir.file("home/.data/confs")), kUser);
  EXPECT_EQ(owner_of(dir.file("home/.data/confs/wg")), kUser);
  EXPECT_EQ(wg.owner(), kUser);
  ASSERT_TRUE(wg.identity().has_value());
  EXPECT_EQ(wg.identity()->uid, kUser);
  // Root's own folder needs no change of identity.
  EXPECT_FALSE(Folder::open(dir.path()).identity().has_value());
  // A sub-folder that is a link is refused.
  fs::create_symlink("/etc", dir.file("home/.data/logs"));
  // This link is root's own and is refused all the same, since sub was asked for the link itself.
  // The create flag does not replace it with a folder either.
  EXPECT_EQ(code_of([&] { data.sub("logs", true); }), ELOOP);
}

TEST(FolderHandOver, AFileWithOtherHardLinksIsNotHandedOver) {
  TempDir dir;
  const std::string outside = dir.write("outside", "x");
  fs::create_directories(dir.file("home"));
  ASSERT_EQ(::link(outside.c_str(), dir.file("home/file").c_str()), 0);
  // A change of owner applies to the file behind both names, so it would reach outside the folder.
  // With two links the call ends in EMLINK, and the owner check below shows that nothing had
  // changed by then.
  EXPECT_EQ(code_of([&] { Folder::open(dir.file("home")).hand_over("file", kThird, static_cast<gid_t>(-1)); }),
            EMLINK);
  EXPECT_EQ(owner_of(outside), ::geteuid());
}

TEST(FolderOpen, RelativePathsStayBelowTheFolder) {
  TempDir dir;
  Folder folder = Folder::open(dir.path());
  // There is no folder a here, so EINVAL and not ENOENT for a/../../x shows that the form of the
  // path is judged before anything is looked up.
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "./x"}) {
    EXPECT_EQ(code_of([&] { folder.open_file(bad, O_RDONLY); }), EINVAL) << bad;
  }
}

TEST(FolderOpen, ListsEntriesWithTheirKind) {
  TempDir dir;
  dir.write("a", "1");
  fs::create_directories(dir.file("b"));
  fs::create_symlink("a", dir.file("c"));
  std::map<std::string, std::pair<bool, bool>> seen;
  for (const auto& entry : Folder::open(dir.path()).list()) seen[entry.name] = {entry.regular_file, entry.folder};
  // c leads to a regular file but counts as neither kind, so the flags describe the entry itself
  // and not what a link points to.
  EXPECT_EQ(seen, (std::map<std::string, std::pair<bool, bool>>{
                      {"a", {true, false}}, {"b", {false, true}}, {"c", {false, false}}}));
}

// ---------------------------------------------------------------------------
// The identity guard.

TEST(ActAs, RestoredOnEveryPathAndOnlyOnItsThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  Identity user{kUser, kUser, {kUser}};
  // The two flags put the threads in step: the other thread reads its identity after this one has
  // changed, and this one holds the changed identity until that reading is done.
  std::atomic<bool> acting{false}, checked{false};
  // Starts at 1 so that the check for 0 cannot pass on a value the thread never stored.
  std::atomic<uid_t> other_thread{1};
  std::thread other([&] {
    while (!acting) std::this_thread::yield();
    other_thread = current_fsuid();
    checked = true;
  });
  try {
    ActAs as(user);
    EXPECT_EQ(current_fsuid(), kUser);
    acting = true;
    while (!checked) std::this_thread::yield();
    // Leaves the block by unwinding, so the check for 0 after the join tests that the guard's
    // destructor restores the identity on the error path as well.
    throw std::runtime_error("fails while acting");
  } catch (const std::runtime_error&) {
  }
  other.join();
  EXPECT_EQ(other_thread.load(), 0u) << "other threads keep root's identity";
  EXPECT_EQ(current_fsuid(), 0u);
  // Nested guards restore the outer identity.
  {
    ActAs outer(user);
    {
      ActAs inner(Identity{kThird, kThird, {kThird}});
      EXPECT_EQ(current_fsuid(), kThird);
    }
    EXPECT_EQ(current_fsuid(), kUser);
  }
  EXPECT_EQ(current_fsuid(), 0u);
}

// Where the identity cannot be taken (a service without CAP_SETUID), the
// operation fails: nothing is done for the user with root's rights.
TEST(ActAs, AnIdentityThatDoesNotTakeStopsTheOperation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  // Puts itself in place of the current system calls for as long as it lives and then puts the
  // earlier ones back. setfsuid has no error return, so a change that was refused shows just by
  // the id being the old one.
  struct WithoutSetuid : SystemCalls {
    WithoutSetuid() : previous(install_system_calls(this)) {}
    ~WithoutSetuid() override { install_system_calls(previous); }
    // As the kernel answers a caller without the capability: the old id,
    // nothing changed.
    int setfsuid(uid_t) override { return static_cast<int>(SystemCalls::setfsuid(static_cast<uid_t>(-1))); }
    SystemCalls* previous;
  };
  TempDir dir;
  give(dir.path(), kUser);
  // Opened before the wrapper is in place, so the EPERM below comes from the operations on the
  // folder and not from opening it.
  Folder folder = Folder::open(dir.path());
  {
    WithoutSetuid no_capability;
    EXPECT_EQ(code_of([&] { folder.open_file("made", O_WRONLY | O_CREAT, 0644); }), EPERM);
    EXPECT_EQ(code_of([&] { folder.replace("made", "x"); }), EPERM);
  }
  EXPECT_FALSE(fs::exists(dir.file("made")));
  EXPECT_EQ(current_fsuid(), 0u);
}

TEST(ActAs, TheUsersGroupsReplaceRootsWhileActing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  TempDir dir;
  // Readable by root's group only: root's supplementary group 0 must not
  // let the user in.
  const std::string secret = dir.write("secret", "s", 0640);
  // The group is set to 0 so that mode 0640 lets it read, and the folder is then opened to
  // everybody, so the file's mode alone decides the result. If a group 0 were left among the
  // thread's groups, the open would succeed.
  ASSERT_EQ(::chown(secret.c_str(), 0, 0), 0);
  ::chmod(dir.path().c_str(), 0755);
  // Declared after dir, so it is undone first and dir is destroyed with root's identity back.
  ActAs as(Identity{kUser, kUser, {kUser}});
  UniqueFd fd(::open(secret.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(fd) << "the group of root is not the user's";
}

// ---------------------------------------------------------------------------
// Locked read-change-write through the folder.

TEST(LockedFileInFolder, ReplacingKeepsTheLockForTheNextWriter) {
  TempDir dir;
  dir.write("counter", "0");
  Folder folder = Folder::open(dir.path());
  LockOptions options;
  options.write = true;
  auto add = [&] {
    for (int i = 0; i < 100; ++i) {
      // The object spans both the read and the replacement. Each round puts a new file under the
      // name, so a writer that had waited on the old file and simply went on would read a stale
      // number: both threads could read 41 and both write 42, and the total would fall short of
      // 200.
      auto file = LockedFile::open(folder, "counter", options);
      const int n = std::stoi(file->read_all());
      file->replace_all(std::to_string(n + 1));
    }
  };
  std::thread a(add), b(add);
  a.join();
  b.join();
  EXPECT_EQ(read_file(dir.file("counter")), "200") << "no increment lost across replacements";
}

TEST(LockedFileInFolder, NoLinkNoFifoAndNewFilesForTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  TempDir dir;
  give(dir.path(), kUser);
  Folder folder = Folder::open(dir.path());
  fs::create_symlink("/etc/passwd", dir.file("link"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0666), 0);
  ::chmod(dir.file("fifo").c_str(), 0666);
  LockOptions options;
  options.write = true;
  // Set for all three opens below: with it a missing file is made, but a link or a FIFO that
  // already has the name is still refused.
  options.create = true;
  EXPECT_EQ(code_of([&] { LockedFile::open(folder, "link", options); }), ELOOP);
  EXPECT_EQ(code_of([&] { LockedFile::open(folder, "fifo", options); }), EINVAL);
  auto made = LockedFile::open(folder, "made", options);
  ASSERT_TRUE(made);
  made->replace_all("x");
  // Looked at after replace_all, so the owner has to be right on the file that ends up under the
  // name.
  EXPECT_EQ(owner_of(dir.file("made")), kUser);
  EXPECT_EQ(read_file(dir.file("made")), "x");
}

// ---------------------------------------------------------------------------
// Whole-file replacement under disk faults: the file is the old one or the
// new one, and the failure is reported.

TEST(ReplaceUnderFaults, OldOrNewAtEveryStep) {
  TempDir dir;
  // Longer than "new" on purpose: rewriting in place without truncating would leave "new content
  // that is longer", which matches neither accepted text.
  const std::string old_text = "old content that is longer";
  Folder folder = Folder::open(dir.path());
  int steps = 0;
  {
    dir.write("f", old_text);
    testing::FaultCalls counting;
    folder.replace("f", "new");
    // The number of changes in one undisturbed replace; it sets how many cuts the last loop tries.
    // The old text is written before the counter exists, so preparing the file is not counted.
    steps = counting.changes();
  }
  ASSERT_GE(steps, 4) << "create, write, fsync, rename at least";
  for (int error : {ENOSPC, EIO, EROFS}) {
    for (testing::FileOp op : testing::all_file_ops()) {
      // When replace makes fewer than nth calls of a kind, the fault never strikes; injected() is
      // then false and the replace has to succeed. Otherwise the code must be the injected one, so
      // a swallowed or translated error fails the test.
      for (int nth = 1; nth <= 3; ++nth) {
        dir.write("f", old_text);
        testing::FaultCalls faults;
        faults.fail_nth(op, nth, error);
        const int code = code_of([&] { folder.replace("f", "new"); });
        const std::string now = read_file(dir.file("f"));
        const std::string where = std::string(testing::op_name(op)) + " #" + std::to_string(nth);
        EXPECT_TRUE(now == old_text || now == "new") << where << ": " << now;
        if (faults.injected()) {
          EXPECT_EQ(code, error) << where;
        } else {
          EXPECT_EQ(code, 0) << where;
        }
        EXPECT_EQ(fs::exists(dir.file("f")), true);
      }
    }
  }
  for (int cut = 1; cut <= steps; ++cut) {
    dir.write("f", old_text);
    {
      testing::FaultCalls faults;
      faults.stop_at_change(cut);
      code_of([&] { folder.replace("f", "new"); });
      // Has to come before the file is read: what counts is the content left once unsynced data is
      // gone. The code of the replace is ignored, as a power cut reports nothing.
      faults.drop_unsynced();
    }
    const std::string now = read_file(dir.file("f"));
    EXPECT_TRUE(now == old_text || now == "new") << "power cut at change " << cut << ": " << now;
  }
}

TEST(ReplaceUnderFaults, InPlaceRewritingWithoutSyncIsCaught) {
  // The wrapper itself: a rewrite in place, cut between its write and its
  // truncation, leaves a torn file; dropping unsynced data brings back the
  // synced text.
  TempDir dir;
  const std::string path = dir.write("f", "a long old text");
  testing::FaultCalls faults;
  faults.stop_at_change(2);
  LockOptions writing;
  writing.write = true;
  auto file = LockedFile::open(Folder::open(dir.path()), "f", writing);
  EXPECT_EQ(code_of([&] { file->write_all("short"); }), EIO);
  // The first change wrote 5 letters over "a lon", and the second, the cut to 5 bytes, was
  // stopped, so "g old text" still follows "short".
  EXPECT_EQ(read_file(path), "shortg old text") << "the kill left a torn file";
  faults.drop_unsynced();
  EXPECT_EQ(read_file(path), "a long old text");
}

// ---------------------------------------------------------------------------
// A batch of replaces: each new file synced before it takes its name, each
// folder synced once at the end, folders opened once.

TEST(FolderBatch, FoldersAreOpenedOncePerBatch) {
  TempDir dir;
  fs::create_directories(dir.file("a"));
  int first = -1;
  {
    FolderBatch batch;
    Folder one = Folder::open(dir.file("a"));
    // Two descriptors open at once never share a number, and one stays open through this block, so
    // an equal number means the same open folder and a different number means a separate open.
    first = one.fd();
    EXPECT_EQ(Folder::open(dir.file("a")).fd(), first) << "the batch's folder again";
    EXPECT_NE(Folder::open(dir.path()).fd(), first) << "another path is another folder";
    // Another thread is not in the batch.
    int other = -1;
    std::thread([&] { other = Folder::open(dir.file("a")).fd(); }).join();
    EXPECT_NE(other, first);
  }
  // A folder removed and made again after the batch is the new one.
  fs::remove(dir.file("a"));
  fs::create_directories(dir.file("a"));
  struct stat now {};
  // fstat shows which folder the descriptor really leads to, and stat which one has the name now.
  // A descriptor kept from the finished batch would still lead to the removed folder.
  ASSERT_EQ(::fstat(Folder::open(dir.file("a")).fd(), &now), 0);
  struct stat made {};
  ASSERT_EQ(::stat(dir.file("a").c_str(), &made), 0);
  EXPECT_EQ(now.st_ino, made.st_ino);
}

TEST(FolderBatch, EachFolderIsSyncedOnceAtTheEnd) {
  // Five replaces in two folders: without a batch that is 5 file syncs and 5 folder syncs, 10 in
  // all, while a batch makes 5 at first and adds 2, one per folder, when it finishes.
  struct Case {
    const char* what;
    bool batch;
    bool nested;
    int fsyncs_before_finish;
    int fsyncs_after_finish;
  };
  // Three files replaced in one folder, two in another.
  const Case cases[] = {
      {"no batch: file and folder at every replace", false, false, 10, 10},
      {"a batch: the files at once, the folders at the end", true, false, 5, 7},
      {"a nested batch leaves it to the outer one", true, true, 5, 7},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(dir.file("a"));
    fs::create_directories(dir.file("b"));
    testing::FaultCalls counting;
    // Optional so that the same loop can run with and without a batch.
    std::optional<FolderBatch> batch;
    if (c.batch) batch.emplace();
    {
      std::optional<FolderBatch> inner;
      if (c.nested) inner.emplace();
      for (const char* name : {"a/1", "a/2", "a/3", "b/1", "b/2"}) {
        const std::string path = dir.file(name);
        const size_t slash = path.rfind('/');
        Folder::open(path.substr(0, slash)).replace(path.substr(slash + 1), name);
      }
      // Finished before the first count is taken, so the 5 expected there shows that an inner
      // finish syncs no folder.
      if (inner) inner->finish();
    }
    EXPECT_EQ(counting.count(testing::FileOp::fsync), c.fsyncs_before_finish) << c.what;
    if (batch) batch->finish();
    EXPECT_EQ(counting.count(testing::FileOp::fsync), c.fsyncs_after_finish) << c.what;
    EXPECT_EQ(read_file(dir.file("b/2")), "b/2") << c.what;
  }
}

TEST(FolderBatch, AFailedFolderSyncIsReportedAndTheOthersStillSynced) {
  TempDir dir;
  fs::create_directories(dir.file("a"));
  fs::create_directories(dir.file("b"));
  testing::FaultCalls faults;
  FolderBatch batch;
  Folder::open(dir.file("a")).replace("f", "1");
  Folder::open(dir.file("b")).replace("f", "2");
  const int files = faults.count(testing::FileOp::fsync);
  // Set after both replaces have synced their files, so the sync that fails is the first folder
  // sync made by finish.
  faults.fail_nth(testing::FileOp::fsync, 1, EIO);
  EXPECT_EQ(code_of([&] { batch.finish(); }), EIO);
  EXPECT_EQ(faults.count(testing::FileOp::fsync), files + 2) << "both folders tried";
  // Nothing is left to sync once finished.
  EXPECT_EQ(code_of([&] { batch.finish(); }), 0);
  EXPECT_EQ(faults.count(testing::FileOp::fsync), files + 2);
}

TEST(FolderBatch, APowerCutLeavesEveryFileOldOrNew) {
  TempDir dir;
  const std::vector<std::string> names = {"r1", "r2", "r3"};
  auto reset = [&] {
    for (const auto& name : names) dir.write(name, "old text of " + name);
  };
  int steps = 0;
  {
    reset();
    testing::FaultCalls counting;
    FolderBatch batch;
    for (const auto& name : names) Folder::open(dir.path()).replace(name, "new " + name);
    batch.finish();
    // Read after finish, so the changes made while finishing are among the cuts tried below.
    steps = counting.changes();
  }
  for (int cut = 1; cut <= steps; ++cut) {
    reset();
    {
      testing::FaultCalls faults;
      faults.stop_at_change(cut);
      // The batch lives inside this call, so it is destroyed while the stop is still in force and
      // before the unsynced data is dropped.
      code_of([&] {
        FolderBatch batch;
        for (const auto& name : names) Folder::open(dir.path()).replace(name, "new " + name);
        batch.finish();
      });
      faults.drop_unsynced();
    }
    // Each file is judged by itself. After a cut r1 may be new while r3 is still old: a batch
    // keeps single files whole but does not make the set change as one.
    for (const auto& name : names) {
      const std::string now = read_file(dir.file(name));
      EXPECT_TRUE(now == "old text of " + name || now == "new " + name) << "cut at change " << cut << ": " << now;
    }
  }
}

}  // namespace
}  // namespace kestrel::files
