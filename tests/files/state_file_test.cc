#include "files/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "files/exception.h"
#include "support/temp_dir.h"

namespace kestrel::files {
namespace {

using testing::read_file;
using testing::TempDir;

struct LineCase {
  std::string line;
  std::string key;
  std::string value;
};

TEST(LinesToDict, ReadsKeyValueLines) {
  const LineCase cases[] = {
      {"Status : Connected", "status", "Connected"},
      {"conf:C:\\data\\wg0.conf", "conf", "C:\\data\\wg0.conf"},
      {"a : b : c", "a", "b:c"},
      {"reconnect", "reconnect", ""},
      {"  Name:x\r", "name", "x"},
      {"created:2026-01-02 12:30:00", "created", "2026-01-02 12:30:00"},
      {"k:: v :", "k", ":v:"},
      {"url : https : //x", "url", "https://x"},
  };
  for (const auto& c : cases) {
    Record m = lines_to_dict(c.line);
    ASSERT_EQ(m.size(), 1u) << c.line;
    EXPECT_EQ(m[c.key], c.value) << c.line;
  }
}

TEST(LinesToDict, SkipsEmptyKeysAndLaterLinesWinInFirstPlace) {
  Record m = lines_to_dict("a:1\n\n:ignored\nb:2\nA:3");
  EXPECT_EQ(m.dump(), R"({"a":"3","b":"2"})");
}

TEST(DictToLines, NoLineEndAfterLastAndValuesInTextForm) {
  Record m = Record::object();
  m["status"] = "connected";
  m["pid"] = 4242;
  EXPECT_EQ(dict_to_lines(m), "status:connected\npid:4242");
  Record b = Record::object();
  b["on"] = true;
  b["off"] = false;
  EXPECT_EQ(dict_to_lines(b), "on:True\noff:False");
  EXPECT_EQ(dict_to_lines(Record::object()), "");
}

TEST(StateFile, ParseMissingFileGivesNull) {
  TempDir dir;
  EXPECT_TRUE(parse_data_file(dir.file("nope")).is_null());
}

TEST(StateFile, UpdateRemovesFirstThenUpdatesKeepingOrder) {
  TempDir dir;
  std::string p = dir.write("connection.c1", "name:c1\nstatus:connected\npid:12\nruntime:subprocess");
  Record updates = Record::object();
  updates["status"] = "disconnected";
  Record m = update_data_file(p, updates, {"pid", "runtime"});
  EXPECT_EQ(read_file(p), "name:c1\nstatus:disconnected");
  EXPECT_EQ(m.dump(), R"({"name":"c1","status":"disconnected"})");

  // A key both removed and updated goes to the end with the new value.
  Record again = Record::object();
  again["name"] = "c2";
  update_data_file(p, again, {"name"});
  EXPECT_EQ(read_file(p), "status:disconnected\nname:c2");
}

TEST(StateFile, UpdateOfMissingFileIsNotAClientException) {
  TempDir dir;
  EXPECT_THROW(
      {
        try {
          update_data_file(dir.file("missing"), Record::object());
        } catch (const ClientException&) {
          FAIL() << "must not be a ClientException";
        }
      },
      std::exception);
}

TEST(StateFile, PutKeyValueAndRemoveKey) {
  TempDir dir;
  std::string p = dir.write("f", "a:1");
  put_key_value(p, "b", "two");
  EXPECT_EQ(read_file(p), "a:1\nb:two");
  remove_key(p, "a");
  EXPECT_EQ(read_file(p), "b:two");
  remove_key(p, "absent");
  EXPECT_EQ(read_file(p), "b:two");
}

TEST(StateFile, RewriteShorterTruncatesAndKeepsInodeAndMode) {
  TempDir dir;
  std::string p = dir.write("f", "key:a long value that will shrink", 0640);
  struct stat before {};
  stat(p.c_str(), &before);
  Record m = Record::object();
  m["k"] = "v";
  EXPECT_TRUE(put_data_file(p, m));
  struct stat after {};
  stat(p.c_str(), &after);
  EXPECT_EQ(read_file(p), "k:v");
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
}

TEST(StateFile, RemoveFile) {
  TempDir dir;
  std::string p = dir.write("f", "a:1");
  EXPECT_TRUE(remove_file(p));
  EXPECT_FALSE(remove_file(p));
}

TEST(StateFile, PermissionRefusalIsAClientExceptionWithTheTemplate) {
  if (geteuid() == 0) {
    // root reads anything; drop to nobody in a child to see the refusal.
    TempDir dir;
    std::string p = dir.write("f", "a:1", 0600);
    int rc = testing::as_nobody([&] {
      try {
        parse_data_file(p);
      } catch (const ClientException& e) {
        return std::string(e.what()) == permission_error(p) ? 0 : 1;
      }
      return 4;
    });
    EXPECT_EQ(rc, 0);
  }
  EXPECT_EQ(permission_error("/x"),
            "Invalid permissions for /x. If initially run as admin/root or a different user, the state file "
            "permissions won't allow access.");
}

// Readers never see a half-written file while writers rewrite it.
TEST(StateFile, ConcurrentReadersSeeWholeFiles) {
  TempDir dir;
  std::string p = dir.file("f");
  Record small = Record::object();
  small["a"] = "1";
  Record big = Record::object();
  for (int i = 0; i < 400; ++i) big["key" + std::to_string(i)] = std::string(40, 'x');
  put_data_file(p, small);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) put_data_file(p, i % 2 ? small : big);
    stop = true;
  });
  int bad = 0;
  while (!stop) {
    Record m = parse_data_file(p);
    if (m.size() != 1 && m.size() != 400) ++bad;
  }
  writer.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace kestrel::files
