#include "client/http_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "client/http_library.h"

namespace kestrel::client {
namespace {

TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"}, {"user:p\xc3\xa4ss", "dXNlcjpww6Rzcw=="},
  };
  for (const auto& row : rows) EXPECT_EQ(base64_encode(row.in), row.out) << row.in;
  EXPECT_EQ(basic_authorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(HttpLibrary, OnlyFilesNoOtherUserMayChangeAreLoaded) {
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

TEST(HttpLibrary, TheBuiltLibraryIsFoundAndOpened) {
  // The test program lives in the build tree: the library of the same
  // build is found.
  EXPECT_NE(http_library(), nullptr) << http_library_error();
}

}  // namespace
}  // namespace kestrel::client
