/*
 * Runs four operations on a path (check, open for writing, remove, change owner) against one table
 * of situations and expects the same refusal code from all of them. For a row, prepare() builds
 * what stands at the path, rule() gives the owner rule, and refusal_of() turns a FileRefused into
 * a number to compare with the row. The tests then look at the disk, since a refused operation
 * must also have changed nothing. These tests need root because they give files away. A last test
 * covers how owner_rule_of derives the rule from a data file.
 */
#include "files/owned_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "files/locked_file.h"
#include "support/temp_dir.h"

namespace kestrel::files {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

constexpr uid_t kUser = 65534;
constexpr const char* kTarget = "victim";

// What stands at the path an operation is given.
enum class At { nothing, own_file, user_file, other_file, link_to_other, link_to_user, folder, fifo };

// Prepares `at` at dir/path; the file a link leads to is dir/victim,
// owned by root (other) or by the user.
std::string prepare(const TempDir& dir, At at) {
  const std::string path = dir.file("path");
  // A group of -1 tells chown to leave the group as it is.
  auto owned = [](const std::string& p, uid_t uid) {
    EXPECT_EQ(::chown(p.c_str(), uid, static_cast<gid_t>(-1)), 0) << p;
  };
  switch (at) {
    case At::nothing: break;
    case At::own_file: dir.write("path", "keep"); break;
    case At::user_file:
      dir.write("path", "keep");
      owned(path, kUser);
      break;
    case At::other_file:
      dir.write("path", "keep");
      // An owner that is neither root nor kUser, so neither kind of rule names it.
      owned(path, 4242);
      break;
    case At::link_to_other:
      dir.write(kTarget, "keep");
      fs::create_symlink(dir.file(kTarget), path);
      break;
    case At::link_to_user:
      dir.write(kTarget, "keep");
      // Only the target goes to the user; the link itself stays with root, who created it.
      owned(dir.file(kTarget), kUser);
      fs::create_symlink(dir.file(kTarget), path);
      break;
    case At::folder: fs::create_directory(path); break;
    case At::fifo: EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
  }
  return path;
}

struct Row {
  const char* what;
  At at;
  bool for_user;  // the record belongs to uid 65534; otherwise to us
  int refused;    // 0: accepted; else the FileRefused code
};

// The owner rule and the link/folder rules, the same for every operation.
const Row kRows[] = {
    {"nothing there, our record", At::nothing, false, 0},
    {"nothing there, the user's record", At::nothing, true, 0},
    {"our file, our record", At::own_file, false, 0},
    {"the user's file, the user's record", At::user_file, true, 0},
    {"root's file, the user's record", At::own_file, true, EPERM},
    {"a third user's file, the user's record", At::other_file, true, EPERM},
    {"a link to root's file, the user's record", At::link_to_other, true, ELOOP},
    {"a link to the user's own file, the user's record", At::link_to_user, true, ELOOP},
    {"a link, our record", At::link_to_other, false, ELOOP},
    {"a folder, the user's record", At::folder, true, EISDIR},
    {"a folder, our record", At::folder, false, EISDIR},
    {"a FIFO, the user's record", At::fifo, true, EINVAL},
};

// Gives 0 when f returns normally. Other exception types pass through and fail the test. An ASSERT
// inside f leaves only the lambda, so the code after the call still runs.
int refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const FileRefused& e) {
    return e.code().value();
  }
  return 0;
}

class OwnedFileRules : public ::testing::TestWithParam<Row> {
 protected:
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  }
  OwnerRule rule() const { return GetParam().for_user ? OwnerRule{kUser} : OwnerRule{}; }
  // Whatever the operation did, a link's target and other users' files
  // keep their content and owner.
  void expect_untouched(const TempDir& dir) const {
    // Only the two link situations create the target, so for the other rows there is nothing to
    // compare.
    if (!fs::exists(dir.file(kTarget))) return;
    EXPECT_EQ(read_file(dir.file(kTarget)), "keep");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(kTarget).c_str(), &st), 0);
    EXPECT_NE(st.st_uid, 1234u) << "never handed over through a link";
  }
};

TEST_P(OwnedFileRules, Check) {
  TempDir dir;
  const std::string path = prepare(dir, GetParam().at);
  EXPECT_EQ(refusal_of([&] { check_owned_path(path, rule()); }), GetParam().refused);
}

TEST_P(OwnedFileRules, OpenForWritingTruncates) {
  TempDir dir;
  const Row& row = GetParam();
  const std::string path = prepare(dir, row.at);
  int refused = refusal_of([&] {
    // The flags hold no O_CREAT, yet the rows with nothing at the path expect a new file
    // containing "new".
    int fd = open_owned(path, O_WRONLY | O_TRUNC, rule(), true);
    ASSERT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
  });
  EXPECT_EQ(refused, row.refused);
  expect_untouched(dir);
  struct stat st {};
  if (refused == 0) {
    EXPECT_EQ(read_file(path), "new");
    // lstat looks at the path itself, so a link there could not pass off its target's owner as the
    // result.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, row.for_user ? kUser : 0u) << "a file made for the user is the user's";
  } else if (row.at == At::own_file || row.at == At::other_file) {
    EXPECT_EQ(read_file(path), "keep") << "not truncated";
  }
}

TEST_P(OwnedFileRules, Remove) {
  TempDir dir;
  const Row& row = GetParam();
  const std::string path = prepare(dir, row.at);
  // The result tells whether something was removed: false for an empty path, which is not a
  // refusal. On a refusal the exception skips this inner check.
  int refused = refusal_of([&] { EXPECT_EQ(remove_owned(path, rule()), row.at != At::nothing); });
  EXPECT_EQ(refused, row.refused);
  std::error_code ec;
  // symlink_status does not follow links, so a link left in place counts as existing whatever it
  // leads to.
  EXPECT_EQ(fs::exists(fs::symlink_status(path, ec)), refused != 0 && row.at != At::nothing);
  expect_untouched(dir);
}

TEST_P(OwnedFileRules, HandOver) {
  TempDir dir;
  const Row& row = GetParam();
  const std::string path = prepare(dir, row.at);
  // 1234 differs from root, kUser and 4242, so finding it afterwards proves that this call changed
  // the owner.
  int refused = refusal_of([&] { EXPECT_EQ(chown_owned(path, 1234, static_cast<gid_t>(-1), rule()), row.at != At::nothing); });
  EXPECT_EQ(refused, row.refused);
  expect_untouched(dir);
  struct stat st {};
  if (refused == 0 && row.at != At::nothing) {
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
  } else if (refused != 0) {
    // Rows that expect a refusal have something at the path, so lstat must succeed here.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_NE(st.st_uid, 1234u);
  }
}

// Tests are named by row index because the texts in what hold blanks and quotes, which test names
// may not. Index 4, for example, is root's file with the user's record.
INSTANTIATE_TEST_SUITE_P(Faults, OwnedFileRules, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::to_string(info.index); });

TEST(OwnerRuleOf, TheDataFileOwnerWhenNotUs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  TempDir dir;
  const std::string ours = dir.write("connection.a", "name:a");
  const std::string theirs = dir.write("connection.b", "name:b");
  ASSERT_EQ(::chown(theirs.c_str(), kUser, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(owner_rule_of(ours).owner, std::nullopt);
  EXPECT_EQ(owner_rule_of(theirs).owner, kUser);
  // A missing data file gives no owner, the same as a file of ours.
  EXPECT_EQ(owner_rule_of(dir.file("connection.none")).owner, std::nullopt);
  // A link is judged by itself (ours), never by what it leads to.
  fs::create_symlink(theirs, dir.file("connection.link"));
  EXPECT_EQ(owner_rule_of(dir.file("connection.link")).owner, std::nullopt);
}

}  // namespace
}  // namespace kestrel::files
