// What root hands to wg-quick: configurations that another user could have
// written are read the way wg-quick reads them before they are handed over.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "files/exception.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "wireguard/wireguard.h"

namespace kestrel::wireguard {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using kestrel::testing::RecordingRunner;
using kestrel::testing::TempDir;

using namespace std::string_literals;

// One row of the table. The content is a std::string rather than a C string so that it can carry a
// NUL and the bytes after it. The refused text is matched as a part of the reason, so a row pins
// down only the words it names.
struct ContentCase {
  const char* what;
  std::string content;
  // Empty: accepted; otherwise a part of the reason.
  std::string refused;
};

// Calls the text check alone, without files or owners, so it runs for any user. Two things are
// refused: bytes that blur what a line says, and the keys PreUp, PostUp, PreDown and PostDown in
// any letter case and in either section. Tabs pass, and so does a CR directly before a newline.
// Bytes outside ASCII pass in comments and values, but not before the "=".
TEST(UntrustedConfiguration, ContentAsWgQuickReadsIt) {
  const ContentCase cases[] = {
      {"plain configuration", "[Interface]\nAddress = 10.0.0.2/32\nPrivateKey = abc=\n\n[Peer]\nAllowedIPs = 0/0\n",
       ""},
      {"NUL inside PreUp", "[Interface]\nPre\0Up = touch /tmp/x\n"s, "a NUL byte on line 2"},
      {"NUL inside PostDown", "[Interface]\nPost\0Down = id\n"s, "a NUL byte on line 2"},
      {"NUL in a comment", "# note\0\n[Interface]\n"s, "a NUL byte on line 1"},
      {"CR inside the key", "[Interface]\nPre\rUp = id\n", "the control byte 0x0d on line 2"},
      {"CR alone at the end", "[Interface]\nAddress = 10.0.0.2/32\r", "the control byte 0x0d on line 2"},
      {"CRLF line ends", "[Interface]\r\nAddress = 10.0.0.2/32\r\n", ""},
      {"CRLF after a hook", "[Interface]\r\nPostUp = id\r\n", "sets PostUp"},
      {"vertical tab before the key", "[Interface]\n\vPreUp = id\n", "the control byte 0x0b on line 2"},
      {"form feed", "[Interface]\n\fAddress = 10.0.0.2/32\n", "the control byte 0x0c on line 2"},
      {"escape sequence in a comment", "# \x1b[2J\n[Interface]\n", "the control byte 0x1b on line 1"},
      {"DEL byte", "[Interface]\nAddress = 10.0.0.2/32\x7f\n", "the control byte 0x7f on line 2"},
      {"tabs around key and value", "[Interface]\n\tPreUp\t=\tid\n", "sets PreUp"},
      {"tab in a value", "[Interface]\nAddress =\t10.0.0.2/32\n", ""},
      {"upper case", "[Interface]\nPREUP = id\n", "sets PreUp"},
      {"lower case", "[Interface]\npostdown = id\n", "sets PostDown"},
      {"no blanks", "[Interface]\nPreUp=id\n", "sets PreUp"},
      {"no value", "[Interface]\nPreDown =\n", "sets PreDown"},
      {"blanks around the key", "[Interface]\n   PostDown    =  id\n", "sets PostDown"},
      {"a bare key line", "[Interface]\nPreUp\n", "sets PreUp"},
      {"a value holding =", "[Interface]\nPostUp = a=b\n", "sets PostUp"},
      {"in the peer section", "[Peer]\nPreDown = id\n", "sets PreDown"},
      {"SaveConfig: it can only rewrite the private copy", "[Interface]\nSaveConfig = true\n", ""},
      {"SaveConfig beside a hook", "[Interface]\nSaveConfig = true\nPostUp = id\n", "sets PostUp, which"},
      {"several hooks", "[Interface]\nPreUp = a\npostup = b\nPreUp = c\n", "sets PreUp, PostUp"},
      {"commented hook", "[Interface]\n#PostUp = id\n  # PreUp = id\n", ""},
      {"hook after a comment sign", "[Interface]\nAddress = 10.0.0.2/32 # PostDown = id\n", ""},
      {"keys merely holding the name", "[Interface]\nMyPostUp = x\nPostUpX = y\nPre Up = z\n", ""},
      {"Cyrillic look-alike", "[Interface]\n\xD0\xA0reUp = id\n", "outside ASCII before the \"=\" of line 2"},
      {"long s that folds to s", "[Interface]\nPo\xC5\xBFtUp = id\n", "outside ASCII before the \"=\" of line 2"},
      {"em space before the key", "[Interface]\n\xE2\x80\x83PreUp = id\n", "outside ASCII before the \"=\" of line 2"},
      {"BOM before [Interface]", "\xEF\xBB\xBF[Interface]\nAddress = 10.0.0.2/32\n",
       "outside ASCII before the \"=\" of line 1"},
      {"BOM before a key", "[Interface]\n\xEF\xBB\xBFPreUp = id\n", "outside ASCII before the \"=\" of line 2"},
      {"non-ASCII in a comment", "# B\xC3\xBCro Wien\n[Interface]\nAddress = 10.0.0.2/32 # K\xC3\xB6ln\n", ""},
      {"non-ASCII in a value", "[Interface]\nDescription = B\xC3\xBCro\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string> problem = untrusted_conf_problem(c.content);
    // Accepted rows need a branch of their own, because HasSubstr of an empty string matches any
    // reason.
    if (c.refused.empty()) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      // Has to stop here on failure, since the next line dereferences the optional. Rows after a
      // failed one are then not run.
      ASSERT_TRUE(problem.has_value());
      EXPECT_THAT(*problem, HasSubstr(c.refused));
    }
  }
}

// hook_keys itself reads past NUL bytes, as the shell's read does.
TEST(UntrustedConfiguration, HookKeysDropNulBytes) {
  // Both NULs in the second key are dropped, values are left out, and the names come in the order
  // of their lines.
  EXPECT_THAT(hook_keys("Pre\0Up = id\nPost\0\0Down=x\n"s), ElementsAre("PreUp", "PostDown"));
  EXPECT_THAT(hook_keys("# PreUp = id\nAddress = 1\n"), IsEmpty());
}

// Status 0 with an interface line but no listening port line. The tests that use it register it as
// the answer to "show".
const os_utils::ProcessResult kShowUpWithoutPort{0, "interface: wg0\n  public key: abc=\n", ""};

// A Linux setup whose data folder is the test's temporary folder. The fixed tool paths matter to
// the tests, which pick out the wg-quick calls by searching the recorded commands for that name.
config::EnvConfig linux_env(const std::string& data_dir) {
  return config::EnvConfig(config::Overrides{{"PLATFORM", "linux"},
                                             {"DATA_DIR", data_dir},
                                             {"WG_PATH", "/usr/bin/wg"},
                                             {"WG_QUICK_PATH", "/usr/bin/wg-quick"}});
}

// Who could have written the file decides whether its text is checked.
TEST(UntrustedConfiguration, RootChecksWhatOthersCouldHaveWritten) {
  // Only root may give a file to another uid, so without this skip the chown assertions below
  // would fail for an ordinary user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  // The owner and mode are those of the configuration, the folder fields those of the folder
  // holding it. The group is 0 for both.
  struct Case {
    const char* what;
    std::string content;
    uid_t owner;
    mode_t mode;
    uid_t folder_owner;
    mode_t folder_mode;
    std::string refused;  // empty: handed over
  };
  const std::string hook = "[Interface]\nPostDown = touch /tmp/x\n";
  const std::string nul_hook = "[Interface]\nPre\0Up = touch /tmp/x\n"s;
  // The same hook text is accepted or refused by who could have changed it: a foreign owner, a
  // write bit for group or others (0620 and 0606 each have one, 0600 has none), or a folder that
  // others own or can write. The sticky bit lifts the folder's objection, since others cannot
  // replace root's file there, but a file owned by another user is still checked.
  const Case cases[] = {
      {"another user's PreUp hidden by a NUL", nul_hook, 65534, 0600, 0, 0700,
       "it belongs to another user (uid 65534) and holds a NUL byte on line 2"},
      {"another user's hook", hook, 65534, 0600, 0, 0700, "it belongs to another user (uid 65534) and sets PostDown"},
      {"another user's plain configuration", "[Interface]\nAddress = 10.0.0.2/32\n", 65534, 0600, 0, 0700, ""},
      {"root's file writable by its group", hook, 0, 0620, 0, 0700, "it is writable by other users and sets PostDown"},
      {"root's file writable by anyone", nul_hook, 0, 0606, 0, 0700, "it is writable by other users and holds a NUL"},
      // Read as that user, who may not read it.
      {"root's file in a folder of another user", hook, 0, 0600, 65534, 0700, "the owner of its folder may not read it"},
      {"root's file in a folder anyone may write", hook, 0, 0600, 0, 0777, "is writable by other users"},
      {"root's file in a sticky shared folder", hook, 0, 0600, 0, 01777, ""},
      {"another user's file in a sticky shared folder", hook, 65534, 0600, 0, 01777, "sets PostDown"},
      {"root's own file with hooks", hook, 0, 0600, 0, 0700, ""},
      {"root's own file with a NUL", nul_hook, 0, 0600, 0, 0700, ""},
      {"another user's SaveConfig", "[Interface]\nSaveConfig = true\nAddress = 10.0.0.2/32\n", 65534, 0600, 0, 0700,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Folder, settings and runner are new for each row, so the commands looked at below come from
    // this row alone.
    TempDir dir;
    config::EnvConfig env = linux_env(dir.path());
    RecordingRunner runner;
    runner.always("show", kShowUpWithoutPort);
    const std::string folder = dir.path() + "/confs";
    const std::string conf = dir.write("confs/wg0.conf", c.content, 0600);
    ASSERT_EQ(chown(conf.c_str(), c.owner, 0), 0);
    // Sets the exact bits, as the umask does not apply to chmod. A mode such as 0606 given at
    // creation could lose its write bit.
    ASSERT_EQ(chmod(conf.c_str(), c.mode), 0);
    ASSERT_EQ(chown(folder.c_str(), c.folder_owner, 0), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
    // Both directions have to judge alike, since PostDown runs when the interface is taken down
    // and PreUp when it is brought up.
    for (bool up : {true, false}) {
      auto call = [&] { up ? wg_quick_up(env, "wg0", conf) : wg_quick_down(env, "wg0", conf); };
      if (c.refused.empty()) {
        EXPECT_NO_THROW(call());
        continue;
      }
      try {
        call();
        ADD_FAILURE() << "handed over";
      } catch (const ClientException& e) {
        // A ClientException can have other causes, so the fixed opening with the path is compared
        // as well as the row's reason. An exception of another type leaves the loop and fails the
        // test.
        EXPECT_THAT(std::string(e.what()), HasSubstr("Refusing to hand " + conf + " to wg-quick as root: "));
        EXPECT_THAT(std::string(e.what()), HasSubstr(c.refused));
      }
    }
    bool quick_ran = false;
    for (const auto& command : runner.commands()) {
      if (command.find("wg-quick") == std::string::npos) continue;
      quick_ran = true;
      // What others could have written reaches wg-quick only as the
      // private copy of the text that was checked, under the same name.
      const bool others = c.owner != 0 || (c.mode & 022) != 0 || c.folder_owner != 0;
      // Checks both ways: the original path must be missing when others is true and present when
      // it is false. A file of uid 65534 must not be named, while root's 0600 file in the sticky
      // folder must be. The folder's mode needs no term, because the 0777 row is refused and runs
      // no wg-quick.
      EXPECT_EQ(command.find(conf) == std::string::npos, others) << command;
      // wg-quick takes the interface name from the file name, so a copy under another name would
      // bring up another interface.
      EXPECT_THAT(command, HasSubstr("/wg0.conf"));
    }
    // Catches a refusal thrown after the tool had already run, and an accepted row that never
    // reached it.
    EXPECT_EQ(quick_ran, c.refused.empty());
  }
}

// The private copy holds the checked text and is gone after the call.
TEST(UntrustedConfiguration, PrivateCopyHoldsTheCheckedTextAndGoes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  TempDir dir;
  config::EnvConfig env = linux_env(dir.path());
  // The CRs are there to show that the copy keeps the bytes as they were and does not tidy the
  // line ends.
  const std::string content = "[Interface]\r\nAddress = 10.0.0.2/32\r\n";
  const std::string conf = dir.write("wg0.conf", content, 0600);
  ASSERT_EQ(chown(conf.c_str(), 65534, 0), 0);
  // Reads the file wg-quick is handed while the command runs.
  struct ReadingRunner : RecordingRunner {
    std::string handed, seen;
    // The file has to be read in here, while wg_quick_up is still waiting for the command, because
    // the copy no longer exists once that call returns.
    os_utils::ProcessResult run(const os_utils::Invocation& invocation) override {
      const std::string command = kestrel::testing::command_text(invocation.command);
      if (command.find("wg-quick") != std::string::npos) {
        // The configuration is the last argument, so the text after the last blank is its path.
        // This holds only while that path has no blank in it.
        handed = command.substr(command.rfind(' ') + 1);
        // Takes off shell quotes if there are any: '/d/wg0.conf' has 13 characters and leaves the
        // 11 between the quotes.
        if (handed.size() > 1 && handed.front() == '\'') handed = handed.substr(1, handed.size() - 2);
        seen = kestrel::testing::read_file(handed);
      }
      return RecordingRunner::run(invocation);
    }
  } runner;
  runner.always("show", {0, "", ""});
  wg_quick_up(env, "wg0", conf);
  // With an empty path the checks for a removed file below would pass without proving anything.
  ASSERT_FALSE(runner.handed.empty());
  EXPECT_NE(runner.handed, conf);
  EXPECT_EQ(std::filesystem::path(runner.handed).filename(), "wg0.conf");
  EXPECT_EQ(runner.seen, content);
  EXPECT_FALSE(std::filesystem::exists(runner.handed));
  // The folder made for the copy must go too, not just the file in it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(runner.handed).parent_path()));
}

// A link to a configuration of another user is judged by the file it
// leads to, as wg-quick follows it.
TEST(UntrustedConfiguration, RootFollowsALinkAsWgQuickDoes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  TempDir dir;
  config::EnvConfig env = linux_env(dir.path());
  RecordingRunner runner;
  runner.always("show", kShowUpWithoutPort);
  const std::string target = dir.write("user/wg0.conf", "[Interface]\nPost\0Up = id\n"s, 0600);
  // Only the folder of the target changes hands. The target itself, the link and the link's folder
  // stay root's, so a check that looked at the link's own surroundings would find nothing to
  // refuse.
  ASSERT_EQ(chown((dir.path() + "/user").c_str(), 65534, 0), 0);
  const std::string link = dir.path() + "/confs/wg0.conf";
  // Written only to create the confs folder, as symlink does not make missing parents.
  dir.write("confs/placeholder", "");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_THROW(wg_quick_up(env, "wg0", link), ClientException);
  // The refusal comes before any command, even the "show" query.
  EXPECT_THAT(runner.commands(), IsEmpty());
}

// The copy made at save is checked against the file it was read from.
TEST(UntrustedConfiguration, ContentReadEarlierIsCheckedAgainstItsFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  TempDir dir;
  config::EnvConfig env = linux_env(dir.path());
  const std::string content = "[Interface]\nPre\0Up = id\n"s;
  const std::string pack = dir.write("pack.conf", content, 0600);
  struct stat st {};
  ASSERT_EQ(stat(pack.c_str(), &st), 0);
  EXPECT_NO_THROW(check_conf_content_hooks(env, pack, st, content));
  ASSERT_EQ(chown(pack.c_str(), 65534, 0), 0);
  // The earlier st is a snapshot that still names root as owner, so it has to be taken again after
  // the chown.
  ASSERT_EQ(stat(pack.c_str(), &st), 0);
  EXPECT_THROW(check_conf_content_hooks(env, pack, st, content), ClientException);
  config::EnvConfig windows(config::Overrides{{"PLATFORM", "windows"}, {"DATA_DIR", dir.path()}});
  // The same file, owner and text that were just refused pass when the platform is windows.
  EXPECT_NO_THROW(check_conf_content_hooks(windows, pack, st, content));
}

}  // namespace
}  // namespace kestrel::wireguard
