// The main function of every test program.
//
// kestrel keeps root's own state (the journal of host changes) in
// STATE_DIR, /var/lib/kestrel by default, and the tests run as root: each
// test program (gtest_discover_tests runs every test case in a process of
// its own) gets a fresh folder of its own as KESTREL_STATE_DIR, unless the
// caller set one, so that no test ever reads or writes the real one, and
// tests running side by side never see each other's journal. The programs
// the tests start inherit it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::string made;
  const char* set = std::getenv("KESTREL_STATE_DIR");
  if (!set || !*set) {
    std::string templ = (std::filesystem::temp_directory_path() / "kestrel-test-state.XXXXXX").string();
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) {
      perror("mkdtemp");
      return 1;
    }
    made = name.data();
    ::setenv("KESTREL_STATE_DIR", made.c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  if (!made.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  }
  return status;
}
