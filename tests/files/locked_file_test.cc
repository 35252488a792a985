/*
 * Pins down what LockedFile does with real files: which paths it reports as absent, which it
 * refuses with FileRefused, and what a rewrite or an append leaves on disk. Tests work in a
 * TempDir, open a path with a LockOptions value, and mostly check the outcome from outside with
 * stat, flock or read_file. The two locking tests open the file a second time, because flock locks
 * belong to the open description and so conflict even within one process.
 */
#include "files/locked_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <fstream>
#include <system_error>
#include <thread>

#include "support/temp_dir.h"

namespace kestrel::files {
namespace {

using testing::TempDir;

LockOptions writing() {
  LockOptions o;
  o.write = true;
  return o;
}

TEST(LockedFile, MissingFileIsNoneUnlessCreated) {
  TempDir dir;
  EXPECT_FALSE(LockedFile::open(dir.file("absent")).has_value());
  LockOptions create = writing();
  create.create = true;
  // A common umask such as 022 clears no bit of 0600, so the exact mode can be compared below.
  create.mode = 0600;
  auto file = LockedFile::open(dir.file("made"), create);
  ASSERT_TRUE(file.has_value());
  file->write_all("a:b");
  struct stat st;
  ASSERT_EQ(stat(dir.file("made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::read_file(dir.file("made")), "a:b");
}

TEST(LockedFile, RewriteKeepsTheInodeAndCutsTheRest) {
  TempDir dir;
  std::string path = dir.write("f", "a long first content");
  struct stat before, after;
  stat(path.c_str(), &before);
  auto file = LockedFile::open(path, writing());
  EXPECT_EQ(file->read_all(), "a long first content");
  // Five bytes replace twenty, so without a cut fifteen old bytes would remain; the append must
  // then land at offset 5.
  file->write_all("short");
  file->append("+tail");
  stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(testing::read_file(path), "short+tail");
}

TEST(LockedFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  std::string fifo = dir.file("connection.x");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Nobody opens the other end of the FIFO, so a plain blocking open would hang here instead of
  // failing.
  EXPECT_THROW(LockedFile::open(fifo), FileRefused);
  EXPECT_THROW(LockedFile::open(fifo, writing()), FileRefused);
  EXPECT_THROW(LockedFile::open(dir.path()), std::exception);
}

TEST(LockedFile, SymlinksAreFollowedOrRefused) {
  TempDir dir;
  std::string target = dir.write("target", "secret");
  std::string link = dir.file("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(LockedFile::open(link)->read_all(), "secret");
  LockOptions no_follow;
  no_follow.no_follow = true;
  EXPECT_THROW(LockedFile::open(link, no_follow), FileRefused);
  // Creating through a dangling link is refused too.
  std::string dangling = dir.file("dangling");
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
  LockOptions create = writing();
  create.create = true;
  create.no_follow = true;
  EXPECT_THROW(LockedFile::open(dangling, create), FileRefused);
  EXPECT_FALSE(std::ifstream(dir.file("nowhere")).good());
}

TEST(LockedFile, ForeignOwnerAndSizeLimit) {
  TempDir dir;
  std::string path = dir.write("f", std::string(100, 'x'));
  LockOptions owned;
  owned.owner = getuid() + 1;
  EXPECT_THROW(LockedFile::open(path, owned), FileRefused);
  owned.owner = getuid();
  EXPECT_NO_THROW(LockedFile::open(path, owned));
  LockOptions small;
  // The file has 100 bytes: a limit of 50 refuses it and a limit of 100 does not, so the limit is
  // inclusive.
  small.max_size = 50;
  EXPECT_THROW(LockedFile::open(path, small)->read_all(), FileRefused);
  small.max_size = 100;
  EXPECT_EQ(LockedFile::open(path, small)->read_all().size(), 100u);
}

TEST(LockedFile, ExclusiveReaderBlocksWritersAndMayWriteLater) {
  TempDir dir;
  std::string path = dir.write("f", "one");
  chmod(path.c_str(), 0444);
  LockOptions reader;
  reader.exclusive = true;
  auto held = LockedFile::open(path, reader);
  ASSERT_TRUE(held.has_value());
  int other = ::open(path.c_str(), O_RDONLY);
  EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0);  // our lock is exclusive
  ::close(other);
  // Mode 0444 stops an ordinary owner from writing, but root bypasses it, hence two expected
  // outcomes.
  if (geteuid() != 0) {
    EXPECT_THROW(held->open_for_writing(), std::system_error);
  } else {
    held->open_for_writing();
    held->write_all("two");
    EXPECT_EQ(testing::read_file(path), "two");
  }
}

TEST(LockedFile, FollowsAFileReplacedWhileWaitingForTheLock) {
  TempDir dir;
  std::string path = dir.write("f", "old");
  int blocker = ::open(path.c_str(), O_RDONLY);
  ASSERT_EQ(flock(blocker, LOCK_EX), 0);
  std::string result;
  std::thread t([&] { result = LockedFile::open(path, writing())->read_all(); });
  // Gives the thread time to open the old file and wait on its lock before the rename.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string fresh = dir.write("f.new", "new");
  ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
  // Released only after the rename, so the waiter gets a lock on an inode the path no longer names
  // and must open the path again to read "new".
  flock(blocker, LOCK_UN);
  ::close(blocker);
  // The thread writes result without a lock, so it may be read only after the join.
  t.join();
  EXPECT_EQ(result, "new");
}

}  // namespace
}  // namespace kestrel::files
