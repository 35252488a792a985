/*
 * Checks the text records that hold one key:value pair a line, from parsing lines into an ordered
 * map to rewriting the file on disk. Most tests write a file into a temporary folder of their own,
 * pass it through one of the update functions, and compare both the raw file text and the returned
 * map, so that key order, lower-case keys and refused writes all show. Others look at what
 * surrounds the text: file type, size, mode, owner, access rights and readers running beside a
 * writer. Tests that need a second user depend on being run as root.
 */
#include "files/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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
  // The first colon ends the key, which is trimmed and put in lower case. Spaces next to the later
  // colons go too, but the colons stay: "k:: v :" has the value pieces "", "v" and "", joined
  // again as ":v:". Spaces inside a piece are kept, as in the date row, and a line with no colon
  // is a key with an empty value.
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
  // "A" becomes "a", so the last line replaces the value 1 with 3 in the place where "a" first
  // stood, ahead of "b". The blank line and the line with an empty key add nothing.
  Record m = lines_to_dict("a:1\n\n:ignored\nb:2\nA:3");
  EXPECT_EQ(m.dump(), R"({"a":"3","b":"2"})");
}

TEST(DictToLines, NoLineEndAfterLastAndValuesInTextForm) {
  Record m = Record::object();
  m["status"] = "connected";
  // Numbers and booleans go in as their own types and come out as plain text, with True and False
  // capitalised. A line break stands only between pairs, so an empty map gives empty text.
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
  // Reading a missing file is an ordinary answer, null, and not an error. Updating one throws, as
  // a later test shows.
  EXPECT_TRUE(parse_data_file(dir.file("nope")).is_null());
}

TEST(StateFile, UpdateRemovesFirstThenUpdatesKeepingOrder) {
  TempDir dir;
  std::string p = dir.write("connection.c1", "name:c1\nstatus:connected\npid:12\nruntime:subprocess");
  Record updates = Record::object();
  updates["status"] = "disconnected";
  // The keys in the last argument are dropped and "status" is changed where it stands, so it stays
  // second after "name". The returned map must match what was written.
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
          // EXPECT_THROW with std::exception would also accept a class derived from it. The inner
          // catch therefore takes a ClientException out first and fails the test, and lets other
          // exceptions pass on to the outer check.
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
  // Removing a key that is not there is no error and leaves the text as it was.
  remove_key(p, "absent");
  EXPECT_EQ(read_file(p), "b:two");
}

TEST(StateFile, LibraryWritesUseLowerCaseKeys) {
  TempDir dir;
  std::string p = dir.write("f", "status:connected\npid:12");
  // Keys are put in lower case before they are compared with those in the file. Without that,
  // "Status" would be added as a second line beside "status", and the removals of "PID" and
  // "STATUS" below would find nothing.
  put_key_value(p, "Status", "disconnected");
  EXPECT_EQ(read_file(p), "status:disconnected\npid:12") << "the key read back is replaced, not added";
  remove_key(p, "PID");
  EXPECT_EQ(read_file(p), "status:disconnected");
  Record m = update_data_file(p, Record{{"Last_Connect", "2026-01-02 12:30:00"}}, {"STATUS"});
  EXPECT_EQ(read_file(p), "last_connect:2026-01-02 12:30:00");
  EXPECT_EQ(m.dump(), R"({"last_connect":"2026-01-02 12:30:00"})");
}

// A line break in a key or value would write lines of its own: forged keys
// such as "pid:1". Every writer refuses before the file changes.
TEST(StateFile, LineBreaksAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> write;
  };
  // The NUL row gives the length 3 because a string built from the bare literal would end at the
  // NUL and hold only "a".
  const Case cases[] = {
      {"value with LF", [](const std::string& p) { put_data_file(p, Record{{"name", "inj\npid:1"}}); }},
      {"value with CR", [](const std::string& p) { put_data_file(p, Record{{"name", "inj\rpid:1"}}); }},
      {"value with NUL", [](const std::string& p) { put_data_file(p, Record{{"name", std::string("a\0b", 3)}}); }},
      {"key with LF", [](const std::string& p) { put_data_file(p, Record{{"x\npid", "1"}}); }},
      {"update", [](const std::string& p) { update_data_file(p, Record{{"name", "a\nruntime:subprocess"}}); }},
      {"put_key_value", [](const std::string& p) { put_key_value(p, "interface_file", "/etc/passwd\nx:y"); }},
      {"changed map", [](const std::string& p) {
         modify_data_file(p, [](Record& m) {
           m["status"] = "connected\npid:1";
           return true;
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string p = dir.write("connection.c1", "name:c1\nstatus:disconnected");
    try {
      c.write(p);
      // ADD_FAILURE does not leave the function, so the file text is still compared below and the
      // remaining rows still run.
      ADD_FAILURE() << "written";
    } catch (const ClientException& e) {
      // The message has to name the file as well as the reason. The words "line break" are
      // expected for CR and NUL too.
      EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("line break"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(p), "name:c1\nstatus:disconnected");
  }
}

TEST(StateFile, ModifyDataFileWritesOnlyWhenAsked) {
  TempDir dir;
  const std::string p = dir.write("f", "pid:12\nstatus:connected");
  struct stat before {};
  stat(p.c_str(), &before);
  // The callback's return value decides about the file alone. With false the file still has its
  // pid line, yet the returned map lacks it, so a caller cannot take the returned map for what is
  // on disk.
  Record kept = modify_data_file(p, [](Record& m) {
    m.erase("pid");
    return false;
  });
  EXPECT_EQ(read_file(p), "pid:12\nstatus:connected");
  EXPECT_EQ(kept.dump(), R"({"status":"connected"})") << "the map as the change left it";
  Record changed = modify_data_file(p, [](Record& m) {
    m.erase("pid");
    return true;
  });
  EXPECT_EQ(read_file(p), "status:connected");
  EXPECT_EQ(changed.dump(), R"({"status":"connected"})");
  // For a missing file the result is null and no file is made, even though the callback would
  // answer true.
  EXPECT_TRUE(modify_data_file(dir.file("missing"), [](Record&) { return true; }).is_null());
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

// What is opened is a regular file: a FIFO is refused without blocking, a
// symbolic link is not followed, and a file larger than any record is not
// read. Each is a ClientException saying why.
TEST(StateFile, OnlyRegularFilesOfRecordSizeAreRead) {
  TempDir dir;
  const std::string target = dir.write("target", "a:1");
  const std::string link = dir.file("connection.link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir.file("connection.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // The filler alone is as long as the limit, and the line after it puts the file 4 bytes over.
  // The reason expected is the size and not the content.
  const std::string big = dir.write("connection.big", std::string(MAX_DATA_FILE_BYTES, 'x') + "\na:1");
  struct Case {
    std::string path, reason;
    bool replace_refused;  // put_data_file reads nothing: it only refuses what it cannot write in place
  };
  const Case cases[] = {{link, "symbolic link", true}, {fifo, "not a regular file", true}, {big, "larger than", false}};
  using Op = void (*)(const std::string&);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The unary plus turns each lambda into a plain function pointer, the element type of the
    // list. Link and FIFO run three operations, the big file two, since replacing it whole is
    // allowed.
    std::vector<Op> ops = {+[](const std::string& p) { parse_data_file(p); },
                           +[](const std::string& p) { update_data_file(p, Record{{"b", "2"}}); }};
    if (c.replace_refused) ops.push_back(+[](const std::string& p) { put_data_file(p, Record{{"b", "2"}}); });
    for (Op op : ops) {
      try {
        op(c.path);
        ADD_FAILURE() << "accepted";
      } catch (const ClientException& e) {
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      }
    }
  }
  EXPECT_EQ(read_file(target), "a:1") << "nothing written through the link";
}

// Many keys (read through an index rather than the map's own lookup; the
// time is measured in bench/) keep their order and the later-wins rule.
TEST(LinesToDict, ManyKeysKeepOrderAndLaterLinesWin) {
  std::string text;
  const int n = 20000;
  for (int i = 0; i < n; ++i) text += "k" + std::to_string(i) + ":" + std::to_string(i) + "\n";
  // A repeat of an early key after 20000 others: the size must stay 20000, the last key must still
  // be k19999, and k7 must hold the new value.
  text += "k7:last";
  Record m = lines_to_dict(text);
  ASSERT_EQ(m.size(), static_cast<size_t>(n));
  EXPECT_EQ(m.begin().key(), "k0");
  EXPECT_EQ(std::prev(m.end()).key(), "k" + std::to_string(n - 1));
  EXPECT_EQ(m["k7"], "last");
  EXPECT_EQ(m["k19999"], "19999");
}

// A record is replaced whole (old or new after a crash): the shorter text
// leaves nothing of the longer one, and the file keeps its mode and owner.
TEST(StateFile, RewriteShorterReplacesWholeAndKeepsModeAndOwner) {
  TempDir dir;
  std::string p = dir.write("f", "key:a long value that will shrink", 0640);
  // Only root can give the file away. With a foreign owner, a replacement that simply kept the
  // writer's own ids would be noticed; for other users the owner checks compare their own ids. The
  // state to compare with is read after this change.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  struct stat before {};
  stat(p.c_str(), &before);
  Record m = Record::object();
  m["k"] = "v";
  EXPECT_TRUE(put_data_file(p, m));
  struct stat after {};
  stat(p.c_str(), &after);
  EXPECT_EQ(read_file(p), "k:v");
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

// Where no file can be made in the folder (the user's record in a folder
// of root's), the record is rewritten in place.
TEST(StateFile, RewrittenInPlaceWhereTheFolderIsNotWritable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir dir;
  std::string p = dir.write("connection.a", "key:a long value that will shrink", 0644);
  // The file now belongs to the unprivileged user while the folder stays root's. Mode 0755 lets
  // that user enter the folder but not create a file there, so the text can only be changed inside
  // the existing file.
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(testing::as_nobody([&] {
              Record m = Record::object();
              m["k"] = "v";
              put_data_file(p, m);
              return read_file(p) == "k:v" ? 0 : 1;
            }),
            0);
}

TEST(StateFile, RemoveFile) {
  TempDir dir;
  std::string p = dir.write("f", "a:1");
  EXPECT_TRUE(remove_file(p));
  // The second call finds nothing to remove and says so with false, not with an exception.
  EXPECT_FALSE(remove_file(p));
}

TEST(StateFile, PermissionRefusalIsAClientExceptionWithTheTemplate) {
  if (geteuid() == 0) {
    // root reads anything; drop to nobody in a child to see the refusal.
    TempDir dir;
    std::string p = dir.write("f", "a:1", 0600);
    // The result comes back as a number: 0 for the expected message, 1 for another message, 4 when
    // the read was not refused at all.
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
  // The file must exist before the writer starts, since the reader begins at once and counts any
  // result other than 1 or 400 keys as bad.
  put_data_file(p, small);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Odd rounds write the one-key map and even rounds the 400-key map, so the length changes with
    // every rewrite and a mix of old and new text would give another key count or fail to parse.
    for (int i = 0; i < 300; ++i) put_data_file(p, i % 2 ? small : big);
    stop = true;
  });
  int bad = 0;
  std::string failure;
  while (!stop) {
    try {
      Record m = parse_data_file(p);
      if (m.size() != 1 && m.size() != 400) ++bad;
    } catch (const std::exception& e) {
      failure = e.what();
      ++bad;
    }
  }
  writer.join();
  EXPECT_EQ(bad, 0) << failure;
}

}  // namespace
}  // namespace kestrel::files
