/*
 * Checks the Base64 and Basic authorization texts, and the rules by which the HTTP library is
 * located and accepted. The owner and mode rules are decisions on plain numbers, so their tables
 * need no real files. The last test goes through the whole lookup: it copies a probe program and
 * the library into temporary layouts, runs the probe and compares its output and exit status.
 */
#include "client/http_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "client/http_library.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"

namespace kestrel::client {
namespace {

TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
  // One input byte ends in two padding signs, two bytes in one, three in none. The row with the
  // zero byte passes its length, as the text would otherwise end before that byte.
  struct Row {
    std::string in, out;
  } rows[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"}, {"user:p\xc3\xa4ss", "dXNlcjpww6Rzcw=="},
  };
  for (const auto& row : rows) EXPECT_EQ(base64_encode(row.in), row.out) << row.in;
  // Name and password are joined with a colon before they are encoded.
  EXPECT_EQ(basic_authorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(HttpLibrary, OnlyFilesNoOtherUserMayChangeAreLoaded) {
  // A file passes when its owner is root (0) or the program's owner, 1000 here, and neither group
  // nor others may write: 0775 fails on the group's bit, 0757 on the others' bit. The sticky bit
  // does not make up for a writable file.
  struct Row {
    const char* what;
    unsigned owner, mode;
    bool trusted;
  } rows[] = {
      {"root's, 0755", 0, 0755, true},
      {"the program owner's, 0644", 1000, 0644, true},
      {"another user's", 1001, 0644, false},
      {"group-writable", 0, 0775, false},
      {"world-writable", 0, 0757, false},
      {"world-writable folder with the sticky bit", 0, S_ISVTX | 0777, false},
  };
  for (const auto& row : rows) EXPECT_EQ(trusted_file_mode(row.owner, row.mode, 1000), row.trusted) << row.what;
}

TEST(HttpLibrary, FoldersOthersMayWriteToOnlyWithTheStickyBitOverOursOrRoots) {
  // The program's owner is 1000; "below" owns the next entry down the path.
  struct Row {
    const char* what;
    unsigned owner, mode, below;
    bool trusted;
  } rows[] = {
      {"root's, 0755", 0, 0755, 1001, true},
      {"the program owner's, 0700", 1000, 0700, 1000, true},
      {"another user's", 1001, 0755, 0, false},
      {"group-writable, no sticky bit", 0, 0775, 0, false},
      {"world-writable, no sticky bit", 0, 0777, 0, false},
      {"/tmp over a folder of root's", 0, S_ISVTX | 0777, 0, true},
      {"/tmp over a folder of the program owner's", 0, S_ISVTX | 0777, 1000, true},
      {"/tmp over another user's folder", 0, S_ISVTX | 0777, 1001, false},
      {"a sticky folder of the program owner's over root's", 1000, S_ISVTX | 0777, 0, true},
      {"a sticky folder of another user's over root's", 1001, S_ISVTX | 0777, 0, false},
      {"group-writable with the sticky bit over root's", 0, S_ISVTX | 0775, 0, true},
  };
  // The folder's owner must be root or 1000 in each case. Write access for group or others also
  // needs the sticky bit, under which only an entry's owner, the folder's owner or root can rename
  // or remove the entry, so "below" must be root or 1000 too. Without such write access "below"
  // does not count: root's 0755 passes over 1001.
  for (const auto& row : rows) EXPECT_EQ(trusted_folder(row.owner, row.mode, row.below, 1000), row.trusted) << row.what;
}

TEST(HttpLibrary, TheBuiltLibraryIsFoundAndOpened) {
  // The test program lives in the build tree, where the build puts a copy
  // of the library beside it: found relative to the program.
  EXPECT_NE(http_library(), nullptr) << http_library_error();
}

TEST(HttpLibrary, FoundRelativeToTheProgramWhereNoOtherUserCanChangeIt) {
  // A program that opens the library as kestrel does, copied with the
  // library into the layouts of a build and of an installation, all under
  // /tmp (a folder everyone may write to, with the sticky bit).
  namespace fs = std::filesystem;
  testing::TempDir dir;
  // The lookup starts from the running program's own place, so a separate program is copied about
  // instead of calling http_library() here.
  const std::string probe = testing::build_dir() + "/tests/kestrel_http_library_probe";
  const std::string library = testing::build_dir() + "/libkestrel-http.so";
  const bool root = ::geteuid() == 0;
  struct Row {
    std::string what;
    std::string program;  // below the folder
    std::string library;  // "" for none
    std::function<void(const std::string& top)> prepare;
    std::string expected;  // in the program's output
  };
  // The rows share one temporary folder, so each has its own top-level name there, and a changed
  // mode or owner touches no other row.
  std::vector<Row> rows = {
      {"installed: <prefix>/bin and <prefix>/lib/kestrel", "usr/bin/kestrel", "usr/lib/kestrel/libkestrel-http.so",
       nullptr, "loaded"},
      {"built: beside the program", "build/kestrel", "build/libkestrel-http.so", nullptr, "loaded"},
      {"neither", "lone/bin/kestrel", "", nullptr,
       "cannot be loaded: it is in neither " + dir.path() + "/lone/bin nor " + dir.path() + "/lone/lib/kestrel"},
      {"a group-writable folder on the way", "shared/bin/kestrel", "shared/bin/libkestrel-http.so",
       [](const std::string& top) { fs::permissions(top + "/shared", fs::perms(0775)); },
       dir.path() + "/shared may be changed by other users"},
      {"a library others may write", "open/bin/kestrel", "open/bin/libkestrel-http.so",
       [](const std::string& top) { fs::permissions(top + "/open/bin/libkestrel-http.so", fs::perms(0666)); },
       dir.path() + "/open/bin/libkestrel-http.so may be changed by other users"},
      {"a link in place of the library", "link/bin/kestrel", "",
       [&library](const std::string& top) { fs::create_symlink(library, top + "/link/bin/libkestrel-http.so"); },
       dir.path() + "/link/bin/libkestrel-http.so: Too many levels of symbolic links"},
  };
  // Giving a folder to another user takes root's rights, so this row is added only then.
  if (root) {
    rows.push_back({"a folder of another user on the way", "theirs/bin/kestrel", "theirs/bin/libkestrel-http.so",
                   [](const std::string& top) { ASSERT_EQ(::chown((top + "/theirs").c_str(), 65534, 65534), 0); },
                   dir.path() + "/theirs may be changed by other users"});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string program = dir.file(row.program);
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file(probe, program);
    if (!row.library.empty()) {
      fs::create_directories(fs::path(dir.file(row.library)).parent_path());
      fs::copy_file(library, dir.file(row.library));
    }
    // Comes after the copies, since the modes are set on paths that must exist by then; the link
    // row creates its own library entry here.
    if (row.prepare) row.prepare(dir.path());
    const testing::ProgramResult r = testing::run_program({program});
    EXPECT_NE(r.out.find(row.expected), std::string::npos) << r.out << r.err;
    // The status matters beside the text: "loaded" is also part of "cannot be loaded", so the
    // search alone would pass on that failure.
    EXPECT_EQ(r.status, row.expected == "loaded" ? 0 : 1) << r.out << r.err;
  }
}

}  // namespace
}  // namespace kestrel::client
