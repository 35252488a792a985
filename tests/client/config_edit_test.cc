/*
 * Exercises the code that edits a WireGuard configuration file: the endpoint text, the full
 * rewrite, the pre-shared key edit and the replacement of a file on disk. The file edits run
 * inside a fresh temporary directory, and the tests compare text, permission bits and directory
 * listing, so a forgotten temporary file is noticed too. Rewrites of well-formed samples take
 * their Props from the file through parsing and validation. Refusals get Props built by hand,
 * which brings bad values straight to the writer. The two editors differ in what they keep: the
 * full rewrite normalises lines and tightens the mode, while the key edit leaves everything else
 * alone.
 */
#include "client/config_edit.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files/atomic_file.h"
#include "client/clientpack.h"
#include "client/endpoints.h"
#include "client/timeouts.h"
#include "files/exception.h"
#include "support/temp_dir.h"
#include "client/test_keys.h"

namespace kestrel::client {
namespace {

using test_keys::PRIVATE_KEY;
using test_keys::PSK;
using test_keys::PUBLIC_KEY;
// Serves as the new key in the replacement cases, where PSK is the old value in the file.
const std::string PSK2 = "YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8=";

// Masks off the file type, so the result compares directly with values such as 0644. When stat
// fails, the expectation is recorded and the zeroed struct yields 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Tells a replaced file from one written in place: a rename over the path brings another inode, a
// plain write keeps the old one.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// Hidden names are included, so a temporary file with a leading dot would be found. The order is
// whatever readdir yields, so the callers compare with lists of one name.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// Goes through the same two steps for each sample: parse into Props, then validate. The controller
// time-out is saved before and put back after, so that a value set along the way does not carry
// over to later tests.
Props validated_props(const std::string& path, const std::string& type = "wg-tarnwick") {
  int saved = controller_timeout();
  Props props = build_client_props(path, {{"name", "office"}, {"type", type}});
  validate_clientpack(props);
  set_controller_timeout(saved);
  return props;
}

// An IPv6 address followed by a port is ambiguous without brackets, so fd00::1:51820 must come out
// as [fd00::1]:51820. Brackets already present are not doubled, and a value without a port passes
// as it is.
TEST(GetEndpointForConfigFile, Values) {
  struct Case {
    std::string endpoint;
    std::string expected;
  } cases[] = {{"fd00::1:51820", "[fd00::1]:51820"}, {"[fd00::1]:51820", "[fd00::1]:51820"},
               {"192.0.2.1:51820", "192.0.2.1:51820"}, {"gw1", "gw1"},
               {"[fd00::1]", "[fd00::1]"},              {"gw.example:51820", "gw.example:51820"},
               {"vpn_gw.corp.example:51820", "vpn_gw.corp.example:51820"}};
  for (const auto& c : cases) {
    Props props(Record{{"Endpoint", c.endpoint}});
    EXPECT_EQ(get_endpoint_for_config_file(props), c.expected) << c.endpoint;
  }
}

// A missing key and an empty value give the same message. A line break inside the value must be
// refused because the text after it would become a configuration line of its own, here a PostUp
// command.
TEST(GetEndpointForConfigFile, RefusesWhatCannotBeWritten) {
  struct Case {
    Record data;
    std::string message;
  } cases[] = {
      {Record::object(), "Endpoint must be specified in conf file"},
      {{{"Endpoint", ""}}, "Endpoint must be specified in conf file"},
      {{{"Endpoint", "gw1\nPostUp = reboot:51820"}},
       "Invalid controller endpoint for the wireguard config file: gw1\nPostUp = reboot:51820"},
      {{{"Endpoint", "a b:51820"}}, "Invalid controller endpoint for the wireguard config file: a b:51820"},
  };
  for (const auto& c : cases) {
    Props props(c.data);
    // The exception is caught by hand because the message is compared, not just the type.
    try {
      get_endpoint_for_config_file(props);
      ADD_FAILURE() << "no exception for " << c.data.dump();
    } catch (const ClientException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// One input file with the exact text expected after the rewrite, down to the missing final line
// break.
struct RewriteCase {
  const char* name;
  std::string platform;
  std::string before;
  std::string after;  // "" when the file must stay as it was
};

// A rewrite happens only when the file calls for one. Once it does, the whole file is normalised:
// indentation goes, the final line break goes, and Endpoint is written in the bracketed form with
// blanks around the equals sign.
TEST(UpdateWgConfig, Rewrites) {
  const std::string keys = "PrivateKey = " + PRIVATE_KEY + "\nAddress = 100.64.0.2/32\n";
  const std::string peer = "[Peer]\nPublicKey = " + PUBLIC_KEY + "\n";
  const RewriteCase cases[] = {
      {"one endpoint, no dns, split tunnel: untouched", "linux",
       "[Interface]\n" + keys + "  ListenPort = 1\n" + peer + "AllowedIPs = 10.0.0.0/8\nEndpoint = 192.0.2.1:51820\n",
       ""},
      {"dns commented, indentation removed, no final line break", "linux",
       "[Interface]\n" + keys + "DNS = 10.0.0.53\n  ListenPort = 1\n\n" + peer +
           "AllowedIPs = 10.0.0.0/8\nEndpoint = [fd00::1]:51820\n",
       "[Interface]\n" + keys + "#DNS = 10.0.0.53\nListenPort = 1\n\n" + peer +
           "AllowedIPs = 10.0.0.0/8\nEndpoint = [fd00::1]:51820"},
      {"commented dns and indented dns pass unchanged", "linux",
       "[Interface]\n" + keys + "#DNS = 10.0.0.53\n  DNS = 1.1.1.1\n" + peer +
           "AllowedIPs = 10.0.0.0/8\nEndpoint = 192.0.2.1:51820",
       "[Interface]\n" + keys + "#DNS = 10.0.0.53\nDNS = 1.1.1.1\n" + peer +
           "AllowedIPs = 10.0.0.0/8\nEndpoint = 192.0.2.1:51820"},
      {"two endpoints: secondary list completed, endpoint rewritten", "linux",
       "[Interface]\n" + keys + "#SecondaryEndpoints = 192.0.2.2\n" + peer +
           "AllowedIPs = 10.0.0.0/8\nEndpoint=192.0.2.1:51820\n",
       "[Interface]\n" + keys + "#SecondaryEndpoints = 192.0.2.1, 192.0.2.2\n" + peer +
           "AllowedIPs = 10.0.0.0/8\nEndpoint = 192.0.2.1:51820"},
      {"comment line in the peer section completed", "linux",
       "[Interface]\n" + keys + "#ControllerVIP = 10.1.0.1\n" + peer +
           "AllowedIPs = 10.0.0.0/8\nEndpoint = 192.0.2.1:51820\n#SecondaryEndpoints = gw2\n",
       "[Interface]\n" + keys + "#ControllerVIP = 10.1.0.1\n" + peer +
           "AllowedIPs = 10.0.0.0/8\nEndpoint = 192.0.2.1:51820\n#SecondaryEndpoints = 192.0.2.1, gw2"},
      {"split default route triggers the rewrite", "linux",
       "[Interface]\n" + keys + peer + "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1\nEndpoint = fd00::1:51820\n",
       "[Interface]\n" + keys + peer + "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1\nEndpoint = [fd00::1]:51820"},
      {"tunnel all traffic; SaveConfig stays off Windows", "linux",
       "[Interface]\n" + keys + "SaveConfig = false\n#TunnelAllTraffic = True\n" + peer +
           "AllowedIPs = 10.0.0.0/8\nEndpoint = 192.0.2.1:51820\n",
       "[Interface]\n" + keys + "SaveConfig = false\n#TunnelAllTraffic = True\n" + peer +
           "AllowedIPs = 10.0.0.0/8\nEndpoint = 192.0.2.1:51820"},
      {"SaveConfig dropped on Windows", "windows",
       "[Interface]\n" + keys + "SaveConfig = false\nDNS = 10.0.0.53\n" + peer +
           "AllowedIPs = 10.0.0.0/8\nEndpoint = 192.0.2.1:51820\n",
       "[Interface]\n" + keys + "#DNS = 10.0.0.53\n" + peer + "AllowedIPs = 10.0.0.0/8\nEndpoint = 192.0.2.1:51820"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = dir.write("confs/wg0.conf", c.before, 0644);
    // DATA_DIR lies beside confs and not in it, so the listing of confs shows just what the
    // rewrite left there.
    config::EnvConfig env(config::Overrides{{"PLATFORM", c.platform}, {"DATA_DIR", dir.path() + "/data"}});
    Props props = validated_props(path);
    update_wg_config(env, props);
    if (c.after.empty()) {
      EXPECT_EQ(testing::read_file(path), c.before);
      // A rewrite would have left 0600, so the old mode shows that the file was not written again
      // with equal text.
      EXPECT_EQ(mode_of(path), 0644u);
      continue;
    }
    EXPECT_EQ(testing::read_file(path), c.after);
    // The sample starts at 0644; the rewritten file, which holds the private key, is readable by
    // its owner only.
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(entries(dir.path() + "/confs"), std::vector<std::string>{"wg0.conf"});
  }
}

// The selected address comes without a port, and the file must get the port of the former
// endpoint: fd00::2 becomes [fd00::2]:51820. The former host stays in the secondary list, so it
// can still be chosen later.
TEST(UpdateWgConfig, FailoverWritesSelectedEndpoint) {
  testing::TempDir dir;
  std::string path = dir.write("wg0.conf",
                               "[Interface]\nPrivateKey = " + PRIVATE_KEY + "\nAddress = 100.64.0.2/32\n"
                               "#SecondaryEndpoints = fd00::2\n[Peer]\nPublicKey = " + PUBLIC_KEY +
                                   "\nAllowedIPs = 10.0.0.0/8\nEndpoint = 192.0.2.1:51820\n");
  config::EnvConfig env(config::Overrides{{"PLATFORM", "linux"}, {"DATA_DIR", dir.path() + "/data"}});
  Props props = validated_props(path);
  ino_t before = inode_of(path);
  update_props_endpoint(props, "fd00::2");
  update_wg_config(env, props);
  std::string content = testing::read_file(path);
  // The leading line break in the pattern ties the match to the start of a line.
  EXPECT_NE(content.find("\nEndpoint = [fd00::2]:51820"), std::string::npos) << content;
  EXPECT_NE(content.find("\n#SecondaryEndpoints = 192.0.2.1, fd00::2\n"), std::string::npos) << content;
  // Replaced by rename: a new file at the same path.
  EXPECT_NE(inode_of(path), before);
  // The reader takes the new file back as it was written.
  Record reread = parse_clientpack(path);
  EXPECT_EQ(reread["Endpoint"], "[fd00::2]:51820");
}

// The endpoint values are checked before the file is replaced, so a refusal leaves text, mode and
// directory as they were.
TEST(UpdateWgConfig, BadEndpointChangesNothing) {
  testing::TempDir dir;
  const std::string content = "DNS = 10.0.0.53\n[Peer]\nEndpoint = 192.0.2.1:51820\n";
  std::string path = dir.write("confs/wg0.conf", content, 0644);
  config::EnvConfig env(config::Overrides{{"PLATFORM", "linux"}, {"DATA_DIR", dir.path() + "/data"}});
  // The DNS entry is one of the things that make a rewrite due, so the endpoint is needed here.
  Props props(Record{{"wg_conf_file", path}, {"DNS", "10.0.0.53"}, {"Endpoint", "gw1\nPostUp = reboot:1"}});
  EXPECT_THROW(update_wg_config(env, props), ClientException);
  props.erase("Endpoint");
  EXPECT_THROW(update_wg_config(env, props), ClientException);
  EXPECT_EQ(testing::read_file(path), content);
  // A line break in the endpoint list would add a line of its own.
  const std::string listed = "#SecondaryEndpoints = gw2\n[Peer]\nEndpoint = 192.0.2.1:51820\n";
  dir.write("confs/wg0.conf", listed, 0644);
  // Two hosts in the list make the rewrite due. A lone carriage return is refused just like a line
  // feed.
  for (const char* secondary : {"192.0.2.1, gw2\nPostUp = reboot", "192.0.2.1, gw2\rPostUp = reboot"}) {
    Props several(Record{{"wg_conf_file", path}, {"Endpoint", "192.0.2.1:51820"}, {"SecondaryEndpoints", secondary}});
    EXPECT_THROW(update_wg_config(env, several), ClientException);
  }
  EXPECT_EQ(testing::read_file(path), listed);
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(entries(dir.path() + "/confs"), std::vector<std::string>{"wg0.conf"});
}

// All values are valid, which leaves the absent file as the cause. It surfaces as a system error
// and not as a ClientException.
TEST(UpdateWgConfig, MissingFileFails) {
  testing::TempDir dir;
  config::EnvConfig env(config::Overrides{{"PLATFORM", "linux"}, {"DATA_DIR", dir.path() + "/data"}});
  Props props(Record{{"wg_conf_file", dir.file("absent.conf")}, {"DNS", "10.0.0.53"}, {"Endpoint", "gw1:1"}});
  EXPECT_THROW(update_wg_config(env, props), std::system_error);
}

struct PskCase {
  const char* name;
  std::string before;
  std::string psk;
  std::string after;
};

// The edit works on single lines and keeps the bytes around the value: trailing blanks, a carriage
// return, the form without blanks and a missing final line break. An empty key means removal. An
// indented PresharedKey line is not replaced, yet no second line is added beside it either.
TEST(UpdatePresharedKeyConfig, SetsReplacesAndRemoves) {
  const PskCase cases[] = {
      {"added after the peer line", "[Interface]\nAddress = 100.64.0.2/32\n[Peer]\nPublicKey = k\n", PSK,
       "[Interface]\nAddress = 100.64.0.2/32\n[Peer]\nPresharedKey = " + PSK + "\nPublicKey = k\n"},
      {"added after every peer line", "[Peer]\nA = 1\n[Peer]\nB = 2", PSK,
       "[Peer]\nPresharedKey = " + PSK + "\nA = 1\n[Peer]\nPresharedKey = " + PSK + "\nB = 2"},
      {"value replaced, rest of line kept", "[Peer]\nPresharedKey = " + PSK + "  \r\nPublicKey = k\n", PSK2,
       "[Peer]\nPresharedKey = " + PSK2 + "  \r\nPublicKey = k\n"},
      {"form without blanks kept", "[Peer]\nPresharedKey=" + PSK + "\nPublicKey = k", PSK2,
       "[Peer]\nPresharedKey=" + PSK2 + "\nPublicKey = k"},
      {"line without a value completed", "[Peer]\nPresharedKey =\n", PSK, "[Peer]\nPresharedKey = " + PSK + "\n"},
      {"empty key removes every line", "[Peer]\nPresharedKey = " + PSK + "\nPublicKey = k\nPresharedKey=x\n", "",
       "[Peer]\nPublicKey = k\n"},
      {"empty key adds nothing", "[Peer]\nPublicKey = k\n", "", "[Peer]\nPublicKey = k\n"},
      {"indented line is not a key line", "[Peer]\n  PresharedKey = old\n", PSK,
       "[Peer]\n  PresharedKey = old\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = dir.write("wg0.conf", c.before, 0640);
    update_preshared_key_config(path, c.psk);
    EXPECT_EQ(testing::read_file(path), c.after);
    // The mode of the existing file is carried over, unlike in update_wg_config, which ends at
    // 0600.
    EXPECT_EQ(mode_of(path), 0640u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"wg0.conf"});
  }
}

// Covers text that is too short, a valid key with a second line attached, and text with blanks.
// None of them may alter the file.
TEST(UpdatePresharedKeyConfig, RefusesKeysThatAreNotKeys) {
  const std::string content = "[Peer]\nPresharedKey = " + PSK + "\n";
  for (const std::string& psk : std::vector<std::string>{"abc", PSK + "\nPostUp = reboot", "x = y"}) {
    testing::TempDir dir;
    std::string path = dir.write("wg0.conf", content, 0600);
    try {
      update_preshared_key_config(path, psk);
      ADD_FAILURE() << "accepted " << psk;
    } catch (const ClientException& e) {
      // Error messages can end up in logs, so the rejected value must not be repeated in them.
      EXPECT_EQ(std::string(e.what()).find(psk), std::string::npos) << "key shown in the message";
    }
    EXPECT_EQ(testing::read_file(path), content);
  }
}

// A regular file cannot be renamed over a directory, so the first call fails late and has to
// remove its temporary file. In the second call the parent directory is missing.
TEST(ReplaceFile, FailureLeavesNoTemporaryFile) {
  testing::TempDir dir;
  ::mkdir(dir.file("target").c_str(), 0755);
  EXPECT_THROW(files::replace_file(dir.file("target"), "text"), std::system_error);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});
  EXPECT_THROW(files::replace_file(dir.file("missing/x.conf"), "text"), std::system_error);
}

// With no earlier file there is no mode to take over, so the strict 0600 applies. The text is
// written without an added line break.
TEST(ReplaceFile, NewFileGetsOwnerOnlyMode) {
  testing::TempDir dir;
  files::replace_file(dir.file("new.conf"), "a\nb");
  EXPECT_EQ(testing::read_file(dir.file("new.conf")), "a\nb");
  EXPECT_EQ(mode_of(dir.file("new.conf")), 0600u);
}

}  // namespace
}  // namespace kestrel::client
