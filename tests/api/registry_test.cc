/*
 * Checks how connections are saved, read, listed, handed over and deleted, using real files in
 * temporary folders. A typical test writes a clientpack into the source folder, builds an
 * EnvConfig from the fixture and calls save_connection. It then compares three things that must
 * agree: the returned Record, the data file parsed again from disk, and the entries of WG_DIR.
 * Refusals are compared by their text through message_of, usually with a check that nothing was
 * written. Old or user-edited records are imitated by writing the data file directly, past the
 * checks of save_connection. Tests that change owners or drop rights skip themselves when not run
 * as root.
 */
#include "api/registry.h"
#include "api/connection_paths.h"
#include "api/launcher.h"
#include "api/record_rules.h"
#include "api/status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "files/exception.h"
#include "files/state_file.h"
#include "files/text.h"
#include "fixture.h"
#include "os_utils/spawn.h"

namespace kestrel::api::test {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Turns the outcome of a call into text, so one comparison covers both failure and success.
// Success gives a marker rather than an empty string, which the tables below use for other
// purposes. Only ClientException is caught: an exception of another type passes through and fails
// the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ClientException& e) {
    return e.what();
  }
  return "<no ClientException>";
}

// Keeps the nine permission bits and drops the file type, so a regular file of mode 0100600 gives
// 0600. A path that cannot be examined gives -1, which equals no real mode. Links are followed, so
// the answer is about the target.
int mode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// Keeps the record's own iteration order and does not sort, because KeyOrderOfANewDataFile
// compares positions as well as names.
std::vector<std::string> keys_of(const Record& r) {
  std::vector<std::string> out;
  for (auto it = r.begin(); it != r.end(); ++it) out.push_back(it.key());
  return out;
}

// Changes the working directory for its life.
class ScopedCwd {
 public:
  // The old folder is stored in the initializer list, which runs before the body changes the
  // directory. The working directory belongs to the whole process, so an object of this class must
  // not overlap with threads that use relative paths. Declare it after the TempDir it enters:
  // destruction in reverse order then leaves the folder first.
  explicit ScopedCwd(const std::string& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  // The previous folder has to exist still at this point, because an exception leaving a
  // destructor ends the process.
  ~ScopedCwd() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// --- naming and interface choice for new connections ---

// The fixture's clientpack with another Address line.
std::string with_address(const std::string& address) {
  // The searched text must match the Address line of kClientpack letter for letter, so a change of
  // that constant has to be repeated here.
  return text::replace_all(kClientpack, "Address = 100.64.0.2/32", "Address = " + address);
}

// One row: the situation before a save and the three names that must come out of it. They can all
// differ: office.vpn.conf gives the connection name office.vpn, the file name part office_vpn and
// the interface wg0.
struct NewConnectionCase {
  const char* what;
  std::string clientpack;            // file name, written outside WG_DIR
  std::vector<std::string> wg_dir;   // entries already in WG_DIR
  Overrides settings;
  // The name is what the user sees, data_name is its cleaned form inside the data, log and routes
  // file names, and interface names the copy in WG_DIR.
  std::string name, data_name, interface;
};

// Each row gets a fixture of its own, because an interface name taken in one row would change the
// choice in the next.
TEST(SaveConnection, NamesAndInterfacesOfNewConnections) {
  // The choice traced on two rows: with wg0, wg2 and wg7 taken the lowest gap is wg1. For office
  // with custom names allowed but office.conf and wg0.conf present, the wanted name is taken, so
  // the search for a free number starts and also ends at wg1.
  const NewConnectionCase cases[] = {
      {"custom name, auto-discovery", "office.conf", {}, {}, "office", "office", "wg0"},
      {"custom names allowed", "office.conf", {}, {{"ALLOW_CUSTOM_INTERFACE", true}}, "office", "office", "office"},
      {"next free number; wg7.bak counts as wg7",
       "office.conf",
       {"wg0.conf", "wg2.conf", "wg7.bak"},
       {},
       "office",
       "office",
       "wg1"},
      {"standard name kept although wg0 is free", "wg3.conf", {}, {}, "wg3", "wg3", "wg3"},
      {"standard name taken by another file", "wg3.conf", {"wg3.conf"}, {}, "wg3", "wg3", "wg0"},
      {"custom name taken by another file",
       "office.conf",
       {"office.conf", "wg0.conf"},
       {{"ALLOW_CUSTOM_INTERFACE", true}},
       "office",
       "office",
       "wg1"},
      {"last extension only", "office.vpn.conf", {}, {}, "office.vpn", "office_vpn", "wg0"},
      {"interface up to the first dot", "wg4.old.conf", {}, {}, "wg4.old", "wg4_old", "wg4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApiFixture f;
    // The content "other" differs from a clientpack, so the check at the end of the loop notices
    // if a save overwrote one of these files.
    for (const auto& e : c.wg_dir) f.wg.write(e, "other");
    EnvConfig env = f.env("linux", c.settings);
    const std::string source = f.clientpack(c.clientpack);

    // No name is given, so it has to be derived from the clientpack's file name without its last
    // extension.
    Record r = save_connection(env, std::nullopt, source);

    EXPECT_EQ(r["name"], c.name);
    EXPECT_EQ(r["interface"], c.interface);
    // The copy is named after the interface and not after the source file: office.conf ends up as
    // wg0.conf when wg0 was chosen.
    EXPECT_EQ(r["conf"], f.wg.file(c.interface + ".conf"));
    EXPECT_EQ(r["status"], "disconnected");
    EXPECT_EQ(r["type"], "wg-tarnwick");
    EXPECT_EQ(r["operation"], "create");
    EXPECT_EQ(r["state_file"], f.data_file(c.data_name));
    EXPECT_EQ(r["log_file"], f.data.file("logs/connection." + c.data_name + ".log"));
    EXPECT_EQ(r["routes_file"], f.data.file("routes." + c.data_name));
    EXPECT_EQ(read_file(f.wg.file(c.interface + ".conf")), kClientpack);
    EXPECT_EQ(read_file(source), kClientpack) << "source untouched";
    for (const auto& e : c.wg_dir) EXPECT_EQ(read_file(f.wg.file(e)), "other") << e;
    // Reads the file again instead of trusting the returned record, since the two differ on
    // purpose: "operation" tells the caller whether the save created or updated, and has no place
    // in the stored state.
    Record stored = files::parse_data_file(f.data_file(c.data_name));
    EXPECT_EQ(stored["interface"], c.interface);
    EXPECT_FALSE(stored.contains("operation"));
  }
}

// A plain WireGuard configuration saved without a type becomes a controller
// connection all the same (scripts go on), and the result says so.
TEST(SaveConnection, APlainWireGuardConfigurationWithoutATypeIsSavedWithAWarning) {
  const std::string plain = kClientpack;
  std::string controller = kClientpack;
  // Puts the property at the end of the part before [Peer]. The search has to succeed, because
  // inserting at npos throws std::out_of_range.
  controller.insert(controller.find("\n[Peer]"), "\n#ControllerVIP = 100.64.0.1");
  struct Row {
    const char* what;
    std::string content;
    std::optional<std::string> type;
    // A warning needs both conditions: no type was given and the file has no controller property.
    // Asking for wg-tarnwick explicitly counts as a decision and silences it, and a single
    // property such as #Secret is enough to do so as well.
    bool warned;
  } rows[] = {
      {"plain, no type", plain, std::nullopt, true},
      {"plain, wg-native", plain, "wg-native", false},
      {"plain, wg-tarnwick asked for", plain, "wg-tarnwick", false},
      {"a controller's clientpack", controller, std::nullopt, false},
      {"only a secret", text::replace_all(plain, "[Peer]", "#Secret = abc\n[Peer]"), std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ApiFixture f;
    EnvConfig env = f.env();
    const std::string source = f.clientpack("office.conf", row.content);
    Record saved = save_connection(env, "c1", source, row.type);
    EXPECT_EQ(saved.contains("warning"), row.warned) << saved.dump();
    if (row.warned) {
      EXPECT_EQ(saved["warning"],
                source + " carries none of the controller properties (#ControllerVIP, #Secret, #SecondaryEndpoints, "
                         "...): it is a plain WireGuard configuration. As a controller connection (wg-tarnwick) its "
                         "runtime keeps trying to reach a controller; for a plain tunnel save it with -t wg-native.");
    }
    // Without a type the default is stored, whether or not the warning was given.
    EXPECT_EQ(saved["type"], row.type.value_or("wg-tarnwick"));
    EXPECT_FALSE(files::parse_data_file(f.data_file("c1")).contains("warning")) << "not stored";
  }
}

// The name office is not of the form wg plus number, so it needs one of two ways out: a free
// number found by discovery, or permission for custom names. With discovery switched off and the
// other option not set, the save must stop and leave neither a data file nor a copy.
TEST(SaveConnection, RefusesCustomInterfaceWhenNeitherOptionIsOn) {
  ApiFixture f;
  EnvConfig env = f.env("linux", {{"AUTO_DISCOVER_INTERFACE", "False"}});
  const std::string source = f.clientpack("office.conf");
  EXPECT_EQ(message_of([&] { save_connection(env, std::nullopt, source); }),
            "Invalid interface office. Please give the clientpack a valid, available interface name. e.g. "
            "wg0.conf. You can use env configuration AUTO_DISCOVER_INTERFACE=True or ALLOW_CUSTOM_INTERFACE=True "
            "to calculate next available interface or use anyclientpack name as interface, respectively.");
  EXPECT_FALSE(fs::exists(f.data_file("office")));
  EXPECT_TRUE(f.wg_entries().empty());
}

TEST(SaveConnection, TheCopyIsPrivateWhateverTheSourceMode) {
  // The modes lie on both sides of the expected 0600: two are wider, and 0400 lacks the owner's
  // write bit. A copy that inherited its mode from the source would fail in each round.
  for (int mode : {0644, 0666, 0400}) {
    ApiFixture f;
    EnvConfig env = f.env();
    Record r = save_connection(env, "c1", f.clientpack("office.conf", kClientpack, mode));
    EXPECT_EQ(mode_of(r["conf"].get<std::string>()), 0600) << std::oct << mode;
  }
  // A copy that replaces an older, readable file of the same name is private too.
  ApiFixture f;
  EnvConfig env = f.env();
  save_connection(env, "c1", f.clientpack("one.conf"));
  // Widens the existing copy by hand. The second save is an update of c1 and writes to the same
  // wg0.conf, so it must narrow the mode again and not just keep what it finds.
  chmod(f.wg.file("wg0.conf").c_str(), 0644);
  // Another address makes the new content distinguishable from the old, which proves that the file
  // was really replaced.
  save_connection(env, "c1", f.clientpack("two.conf", with_address("10.9.9.9/32"), 0664));
  EXPECT_EQ(mode_of(f.wg.file("wg0.conf")), 0600);
  EXPECT_EQ(read_file(f.wg.file("wg0.conf")), with_address("10.9.9.9/32"));
}

TEST(SaveConnection, BareNameFoundInWgDirIsUsedInPlace) {
  ApiFixture f;
  TempDir elsewhere;
  // A bare name is looked up in the current directory first, so the test moves to an empty folder.
  // Otherwise a wg0.conf lying in the directory the tests run from would be taken.
  ScopedCwd cwd(elsewhere.path());
  // Mode 0640 is chosen because copies get 0600: if the file were copied onto itself, the mode
  // would give it away.
  const std::string in_place = f.wg.write("wg0.conf", kClientpack, 0640);
  struct stat before {};
  stat(in_place.c_str(), &before);
  EnvConfig env = f.env();

  Record r = save_connection(env, std::nullopt, "wg0.conf");

  EXPECT_EQ(r["name"], "wg0");
  EXPECT_EQ(r["interface"], "wg0");
  EXPECT_EQ(r["conf"], in_place);
  struct stat after {};
  stat(in_place.c_str(), &after);
  // Equal inode numbers show that the same file is still there. Writing a new file and renaming it
  // over the old one would keep the content but change the number.
  EXPECT_EQ(before.st_ino, after.st_ino) << "nothing is copied";
  EXPECT_EQ(mode_of(in_place), 0640);
  EXPECT_EQ(f.wg_entries().size(), 1u);
}

// One lookup: what the user typed, what WG_DIR holds, and either the file that is found or the
// failure text. The message is compared only when result is empty.
struct ResolveCase {
  const char* what;
  std::string argument;
  std::vector<std::string> wg_dir;
  Overrides settings;
  std::string result;  // file name in WG_DIR, or "" when it fails
  std::string message;
};

TEST(DetermineClientpackPath, ResolvesOrExplains) {
  ApiFixture f;
  TempDir elsewhere;
  ScopedCwd cwd(elsewhere.path());
  const std::string wg = f.wg.path();
  // The name is cut at its first dot before WG_DIR is searched, so wg0.backup.conf finds wg0.conf.
  // An argument with a folder part, even just "./", names one exact place and is not searched for
  // elsewhere; its message therefore leaves out the list of searched folders.
  const ResolveCase cases[] = {
      {"bare standard name", "wg0.conf", {"wg0.conf"}, {}, "wg0.conf", ""},
      {"interface from the file name", "wg0.backup.conf", {"wg0.conf"}, {}, "wg0.conf", ""},
      {"custom name needs the option",
       "office.conf",
       {"office.conf"},
       {},
       "",
       "Invalid interface. Clientpack found in " + wg +
           " but not a valid wg interface. Please set KESTREL_ALLOW_CUSTOM_INTERFACE=True."},
      {"custom name with the option", "office.conf", {"office.conf"}, {{"ALLOW_CUSTOM_INTERFACE", true}},
       "office.conf", ""},
      {"nowhere", "wg5.conf", {}, {},
       "", "Client conf wg5.conf does not exist. Searched for conf in . and WG_DIR (" + wg + ")"},
      {"relative path is not searched", "./wg0.conf", {"wg0.conf"}, {}, "", "Client conf ./wg0.conf does not exist."},
      {"absolute path is not searched", "/nonexistent/wg0.conf", {"wg0.conf"}, {}, "",
       "Client conf /nonexistent/wg0.conf does not exist."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one fixture, so WG_DIR is emptied before each row. Without this the "nowhere"
    // row could find files of the rows before it.
    for (const auto& e : f.wg_entries()) fs::remove(f.wg.file(e));
    for (const auto& e : c.wg_dir) f.wg.write(e, kClientpack);
    EnvConfig env = f.env("linux", c.settings);
    if (c.result.empty()) {
      EXPECT_EQ(message_of([&] { determine_clientpack_path(env, c.argument); }), c.message);
    } else {
      EXPECT_EQ(determine_clientpack_path(env, c.argument), f.wg.file(c.result));
    }
  }
  // A file in the current directory wins and comes back as an absolute path.
  elsewhere.write("wg0.conf", kClientpack);
  // WG_DIR still holds wg0.conf from the last row, so the name now exists in both places and the
  // result shows which one has precedence.
  EnvConfig env = f.env();
  EXPECT_EQ(determine_clientpack_path(env, "wg0.conf"), elsewhere.file("wg0.conf"));
}

struct NextCase {
  std::vector<std::string> in_use;
  std::string next;
};

// Covers the choice of a number from a list of names, then the same choice from the entries of a
// folder.
TEST(GetNextInterface, SmallestFreeNumber) {
  // What is left of a name after removing "wg" must be a whole number to count. So wg0wg1 leaves
  // "01" and blocks 1, and with wg0 also taken the answer is wg2. The number with 23 digits blocks
  // nothing and must not cause a failure either.
  const NextCase cases[] = {
      {{}, "wg0"},
      {{"wg0", "wg2"}, "wg1"},
      {{"wg0", "wg1", "wg2", "wg7"}, "wg3"},
      {{"wg1a", "wg0"}, "wg1"},          // "1a" is not a whole number
      {{"office", "wg0", "xwg1"}, "wg1"},  // only names of the standard form count
      {{"wg0wg1", "wg0"}, "wg2"},        // every "wg" removed: "01" is 1
      {{"wg99999999999999999999999", "wg0"}, "wg1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_next_interface(std::nullopt, c.in_use), c.next) << ::testing::PrintToString(c.in_use);
  }
  // The folder holds wg0, wg1 and wg3 once each entry is cut at its first dot, even for
  // wg1.conf.bak and for wg3 without an extension. The first gap is 2.
  TempDir dir;
  dir.write("wg0.conf", "");
  dir.write("wg1.conf.bak", "");
  dir.write("wg3", "");
  EXPECT_EQ(get_next_interface(dir.path()), "wg2");
  // An empty list means that nothing is in use and is not the same as giving no list: the folder
  // is not read although it has a wg0.conf.
  EXPECT_EQ(get_next_interface(dir.path(), std::vector<std::string>{}), "wg0") << "a given list wins, even empty";
  auto names = read_interfaces(dir.path());
  // The order in which a folder's entries are read is unspecified, so the names are sorted before
  // the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"wg0", "wg1", "wg3"}));
}

// Callers may pass an interface name or a file name: "wg0.conf" is cut to "wg0" before the
// extension is added, so it does not become wg0.conf.conf.
TEST(WgConfPath, CutsAtTheFirstDot) {
  ApiFixture f;
  EnvConfig env = f.env();
  EXPECT_EQ(wg_conf_path(env, "wg0"), f.wg.file("wg0.conf"));
  EXPECT_EQ(wg_conf_path(env, "wg0.conf"), f.wg.file("wg0.conf"));
}

// --- updates of existing connections ---

TEST(SaveConnection, ConfOfAnotherConnectionIsRefused) {
  ApiFixture f;
  EnvConfig env = f.env();
  Record a = save_connection(env, "a", f.clientpack("office.conf"));
  // This is the copy inside WG_DIR that belongs to connection a, not the source it was saved from.
  const std::string conf = a["conf"];

  // Two connections on one conf would share an interface, and deleting one would take the file
  // from the other. The message names the owner, so the user knows which connection to use.
  EXPECT_EQ(message_of([&] { save_connection(env, "b", conf); }),
            "Client with conf " + conf + " already exists with name a.");
  EXPECT_FALSE(fs::exists(f.data_file("b")));
  // The connection itself may save its own copy again.
  EXPECT_EQ(save_connection(env, "a", conf)["operation"], "update");
  // Source and destination are the same file in that save. Emptying the destination before reading
  // the source would lose the configuration, so the content is checked.
  EXPECT_EQ(read_file(conf), kClientpack);
}

TEST(SaveConnection, RunningConnectionRefusesEveryUpdate) {
  ApiFixture f;
  EnvConfig env = f.env();
  save_connection(env, "c1", f.clientpack("office.conf"));
  // The running state is written straight into the record, and no process is started for it. Both
  // values appear in the expected message.
  files::update_data_file(f.data_file("c1"), Record{{"pid", "4242"}, {"status", "connected"}});
  const std::string before = read_file(f.data_file("c1"));
  const std::string expected =
      "c1 connection is running [status=connected] [pid=4242]. Cannot update connection state while running. "
      "Please stop before updating.";

  // A change of the type alone is refused just like a new clientpack, because both would alter the
  // record a running connection works from.
  EXPECT_EQ(message_of([&] { save_connection(env, "c1", std::nullopt, "wg-native"); }), expected);
  EXPECT_EQ(message_of([&] { save_connection(env, "c1", f.clientpack("other.conf")); }), expected);
  // Comparing the whole text also catches a partial write, such as a changed type followed by the
  // refusal.
  EXPECT_EQ(read_file(f.data_file("c1")), before);
}

TEST(SaveConnection, NewClientpackReplacesTheOldCopy) {
  ApiFixture f;
  EnvConfig env = f.env();
  Record first = save_connection(env, "c1", f.clientpack("one.conf"));
  // Fixes the starting values that the update below is measured against: the address without its
  // prefix length and the endpoint without its port.
  ASSERT_EQ(first["overlay_ip"], "100.64.0.2");
  ASSERT_EQ(first["endpoint"], "203.0.113.9");

  // New address, no endpoint line: the endpoint stays from the old clientpack.
  const std::string two = text::replace_all(with_address("10.1.2.3/24"), "Endpoint = 203.0.113.9:51820\n", "");
  // (A native connection: the controller types need an Endpoint.)
  Record second = save_connection(env, "c1", f.clientpack("two.conf", two), "wg-native");
  EXPECT_EQ(second["operation"], "update");
  EXPECT_EQ(second["interface"], "wg0");
  EXPECT_EQ(second["overlay_ip"], "10.1.2.3");
  // The second clientpack has no Endpoint line, and a value that is not found leaves the stored
  // one in place instead of clearing it.
  EXPECT_EQ(second["endpoint"], "203.0.113.9");
  // An update keeps the moment of creation; only a new connection gets a new one.
  EXPECT_EQ(second["created"], first["created"]);
  EXPECT_EQ(read_file(f.wg.file("wg0.conf")), two);
  // One entry shows that the update wrote over the old copy and did not pick the next free
  // interface, which would have left wg0.conf and wg1.conf side by side.
  EXPECT_EQ(f.wg_entries(), std::vector<std::string>{"wg0.conf"});

  // A stored copy under a name other than the interface's (an old
  // record) is no file of this connection: it is left alone, and the copy
  // of the interface's name is the one replaced.
  const std::string stale = f.wg.write("stale.conf", "old");
  // Makes the record name a file in WG_DIR that does not follow from its interface. The save must
  // not treat this path as its own to replace or remove.
  files::update_data_file(f.data_file("c1"), Record{{"conf", stale}});
  Record third = save_connection(env, "c1", f.clientpack("three.conf"));
  EXPECT_EQ(third["conf"], f.wg.file("wg0.conf"));
  EXPECT_EQ(read_file(stale), "old");
  EXPECT_EQ(read_file(f.wg.file("wg0.conf")), kClientpack);
}

TEST(SaveConnection, MacosUpdateTakesTheInterfaceFromTheConfName) {
  ApiFixture f;
  EnvConfig env = f.env("darwin");
  save_connection(env, "c1", f.clientpack("one.conf"));
  // On this platform the interface in the record can differ from the name of the conf file. The
  // update has to go by wg0.conf; deriving the file from the recorded interface would lead to
  // utun4.conf.
  files::update_data_file(f.data_file("c1"), Record{{"interface", "utun4"}});
  Record r = save_connection(env, "c1", f.clientpack("two.conf"));
  EXPECT_EQ(r["interface"], "wg0");
  EXPECT_EQ(r["conf"], f.wg.file("wg0.conf"));
}

TEST(SaveConnection, TypeOnlyUpdateKeepsTheClientpack) {
  ApiFixture f;
  EnvConfig env = f.env();
  save_connection(env, "c1", f.clientpack("one.conf"));
  // With no clientpack given, the save changes the type and must leave the copy in WG_DIR as it
  // is.
  Record r = save_connection(env, "c1", std::nullopt, "wg-native");
  EXPECT_EQ(r["type"], "wg-native");
  EXPECT_EQ(r["operation"], "update");
  EXPECT_EQ(r["conf"], f.wg.file("wg0.conf"));
  EXPECT_EQ(read_file(f.wg.file("wg0.conf")), kClientpack);
}

// The expected values have three states: no value means the key must be absent, an empty string
// means the key is present with an empty value, and other text is the value itself.
struct ExtractCase {
  std::string text;
  std::optional<std::string> overlay_ip, endpoint;
};

TEST(PutConnectionDataFile, OverlayIpAndEndpointFromTheClientpack) {
  // The overlay address is read as digits and dots, so fd00::2/64 matches the line but yields an
  // empty value, as does an endpoint that starts with a bracket. The keyword is case-sensitive yet
  // need not start a word: "address" is not found, "MyAddress" is. Of two addresses on a line the
  // first is kept.
  const ExtractCase cases[] = {
      {"Address = 100.64.0.2/32\nEndpoint = 203.0.113.9:51820\n", "100.64.0.2", "203.0.113.9"},
      {"Address=10.0.0.7\nEndpoint=vpn-1.example.com:443\n", "10.0.0.7", "vpn-1.example.com"},
      {"Address = fd00::2/64\n", "", std::nullopt},
      {"Endpoint = [2001:db8::1]:51820\n", std::nullopt, ""},
      {"address = 10.0.0.1\nendpoint = h:1\n", std::nullopt, std::nullopt},
      {"MyAddress = 10.0.0.1\n", "10.0.0.1", std::nullopt},
      {"Address = 10.0.0.1/32, 10.0.0.2/32\n", "10.0.0.1", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ApiFixture f;
    EnvConfig env = f.env();
    PutOptions o;
    o.clientpack = f.clientpack("x.conf", c.text);
    o.interface = "wg0";
    // The record is written directly because save_connection would refuse most of these short
    // texts as incomplete clientpacks before extracting anything.
    Record r = put_connection_data_file(env, f.data_file("x"), "x", o);
    Record stored = files::parse_data_file(f.data_file("x"));
    // The returned and the stored record are both checked, since an empty value could survive in
    // memory and still be lost on the way through the file.
    for (const Record* rec : {&r, &stored}) {
      if (c.overlay_ip) EXPECT_EQ((*rec)["overlay_ip"], *c.overlay_ip);
      else EXPECT_FALSE(rec->contains("overlay_ip"));
      if (c.endpoint) EXPECT_EQ((*rec)["endpoint"], *c.endpoint);
      else EXPECT_FALSE(rec->contains("endpoint"));
    }
  }
}

// Fixes the order of keys in the data file over its life: a new file, a later write that adds
// keys, and a write that takes them away again.
TEST(SaveConnection, KeyOrderOfANewDataFile) {
  ApiFixture f;
  EnvConfig env = f.env();
  // The extra fields test three rules at once: keys are lowered ("Reconnect"), values become text
  // (true is stored as "True"), and an interface given here must not override the one that was
  // chosen.
  Record extra = Record{{"Reconnect", true}, {"interface", "wg9"}, {"log_level", "DEBUG"}};
  Record r = save_connection(env, "c1", f.clientpack("office.conf"), "wg-native", extra);

  // The identity and the file paths come first, then the state and what was read from the
  // clientpack, then the extra fields in the order given, and the type at the end.
  const std::vector<std::string> order = {"name",      "log_file", "routes_file", "created",   "state_file",
                                          "status",    "interface", "conf",       "overlay_ip", "endpoint",
                                          "reconnect", "log_level", "type"};
  EXPECT_EQ(keys_of(files::parse_data_file(f.data_file("c1"))), order);
  EXPECT_EQ(r["interface"], "wg0") << "a given interface is dropped";
  EXPECT_EQ(r["reconnect"], "True");
  EXPECT_EQ(r["type"], "wg-native");
  // The time itself differs from run to run, so only the length of the text is compared with a
  // sample of the expected form.
  EXPECT_EQ(r["created"].get<std::string>().size(), std::string("2026-01-02 12:30:00").size());

  // Later writes keep the keys in place and append new ones.
  PutOptions o;
  o.pid = 77;
  // "Status" is written with a capital: it must change the existing status key and not add a
  // second one beside it. The key "runtime" is new and goes to the end.
  o.fields = Record{{"Status", "connecting"}, {"runtime", "subprocess"}};
  put_connection_data_file(env, f.data_file("c1"), "c1", o);
  auto after = order;
  // The pid comes before runtime, so the pid option is appended ahead of the extra fields.
  after.insert(after.end(), {"pid", "runtime"});
  Record stored = files::parse_data_file(f.data_file("c1"));
  EXPECT_EQ(keys_of(stored), after);
  EXPECT_EQ(stored["pid"], "77");
  EXPECT_EQ(stored["status"], "connecting");

  // Starts from fresh options. Reusing the old ones would write status and runtime again in the
  // same call that is meant to remove keys.
  o = PutOptions{};
  // A pid of 0 stands for no process and removes the key, whereas leaving the option unset does
  // not touch it. Together with remove_keys this brings back the original list of keys.
  o.pid = 0;
  o.remove_keys = {"runtime"};
  Record removed = put_connection_data_file(env, f.data_file("c1"), "c1", o);
  EXPECT_EQ(keys_of(files::parse_data_file(f.data_file("c1"))), order);
  EXPECT_EQ(removed["operation"], "update");
}

// A row with an empty message expects some refusal that names the clientpack's path, without
// fixing the wording. Such a row must give a clientpack, because the test reads its path without a
// check.
struct FailureCase {
  const char* what;
  std::optional<std::string> name;
  std::optional<std::string> clientpack;  // file name under the source folder
  std::optional<std::string> type;
  std::string message;
};

TEST(SaveConnection, FailuresWriteNothing) {
  const FailureCase cases[] = {
      {"nothing given", std::nullopt, std::nullopt, std::nullopt,
       "save connection requires 'name' and/or 'clientpack' file path."},
      {"unknown type", "c1", "office.conf", "wg-other",
       "Invalid connection type. Valid types are ['wg-native', 'wg-tarnwick']. Default: wg-tarnwick"},
      {"new without clientpack", "c1", std::nullopt, std::nullopt,
       "c1 does not exist. A clientpack is required for new connections."},
      {"quote in the clientpack path", "c1", "off'ice.conf", std::nullopt, ""},
      {"double quote in the clientpack path", std::nullopt, "off\"ice.conf", std::nullopt, ""},
      {"dollar in the clientpack path", "c1", "of$(id)fice.conf", std::nullopt, ""},
      {"backquote in the clientpack path", std::nullopt, "of`id`fice.conf", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApiFixture f;
    // Custom names are allowed here so that odd file names are not refused merely for being no
    // standard interface. What is left to refuse them is the character in the path.
    EnvConfig env = f.env("linux", {{"ALLOW_CUSTOM_INTERFACE", true}});
    std::optional<std::string> path;
    if (c.clientpack) path = f.clientpack(*c.clientpack);
    std::string message = message_of([&] { save_connection(env, c.name, path, c.type); });
    if (c.message.empty()) {
      EXPECT_NE(message, "<no ClientException>");
      EXPECT_NE(message.find(*path), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_TRUE(f.wg_entries().empty());
    // A refused save may leave folders and the lock file behind, as the lock has to be held before
    // the state can be judged. Any other file would be the trace of an unfinished save.
    for (const auto& e : fs::directory_iterator(f.data.path())) {
      EXPECT_TRUE(e.is_directory() || e.path().filename() == SAVE_LOCK_FILE) << e.path();
    }
  }
}

// A name that was only derived from a file name must not overwrite an existing connection.
// Otherwise saving an unrelated office.conf from another folder would silently replace the first
// one; giving the name explicitly is the way to say so on purpose.
TEST(SaveConnection, NameTakenFromAnExistingClientpackName) {
  ApiFixture f;
  EnvConfig env = f.env();
  save_connection(env, std::nullopt, f.clientpack("office.conf"));
  TempDir other;
  // The same file name in a different folder leads to the same derived name, office.
  const std::string again = other.write("office.conf", kClientpack);
  EXPECT_EQ(message_of([&] { save_connection(env, std::nullopt, again); }),
            "Connection with name office already exists. Please provide a name or rename the clientpack file. To "
            "start the connection office, pass the name only (via --name).You can overwrite office's clientpack by "
            "passing the name explicitly via --name along with the clientpack (--clientpack).");
}

TEST(SaveConnection, HookLinesOfAnotherUsersClientpackAreRefusedBeforeTheCopy) {
  // The copy belongs to root, so the check of wg-quick's file cannot tell
  // whose hooks they were: the source is judged by its owner.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  // The command would create a file, but nothing in this test brings an interface up, so it is not
  // run.
  const std::string hooked = std::string(kClientpack) + "PostUp = touch /tmp/never\n";
  // One clientpack with its owner. The outcome depends on the pair: the same hooks are refused for
  // uid 4242 and accepted for root, and another user's file without hooks is accepted too.
  struct Row {
    std::string what;
    std::string content;
    uid_t owner;
    bool refused;
  } rows[] = {
      {"another user's hooks", hooked, 4242, true},
      {"another user's hook in lower case", std::string(kClientpack) + "predown=rm -rf /\n", 4242, true},
      {"another user's clientpack without hooks", kClientpack, 4242, false},
      {"a hook only in a comment", std::string(kClientpack) + "# PostUp = touch /tmp/never\n", 4242, false},
      // wg-quick gets a private copy of another user's configuration:
      // SaveConfig can rewrite only that copy.
      {"another user's SaveConfig (wg-native)",
       text::replace_all(kClientpack, "[Interface]\n", "[Interface]\nSaveConfig = true\n"), 4242, false},
      {"root's own hooks", hooked, 0, false},
  };
  for (const auto& row : rows) {
    ApiFixture f;
    EnvConfig env = f.env();
    const std::string source = f.clientpack("office.conf", row.content);
    // The owner is changed on the source before the save, because the copy made from it no longer
    // shows who wrote it.
    ASSERT_EQ(chown(source.c_str(), row.owner, row.owner), 0);
    // Just the SaveConfig row is saved as wg-native; the others leave the type out and get the
    // default.
    const std::optional<std::string> type =
        row.content.find("SaveConfig") != std::string::npos ? std::optional<std::string>("wg-native") : std::nullopt;
    const std::string message = message_of([&] { save_connection(env, "c1", source, type); });
    if (row.refused) {
      // A search backwards from position 0 can match only at the start, so this is a test for a
      // prefix. The hook's name that follows is left open, since the rows use different hooks.
      EXPECT_EQ(message.rfind("Refusing to hand " + source + " to wg-quick as root: it belongs to another user (uid 4242) "
                              "and sets ", 0),
                0u)
          << row.what << ": " << message;
      EXPECT_NE(message.find("which wg-quick would run as root."), std::string::npos) << row.what;
      EXPECT_FALSE(fs::exists(f.data_file("c1"))) << row.what;
      EXPECT_TRUE(f.wg_entries().empty()) << row.what;
    } else {
      EXPECT_EQ(message, "<no ClientException>") << row.what;
      const auto copies = f.wg_entries();
      ASSERT_EQ(copies.size(), 1u) << row.what;
      // An accepted clientpack is copied byte for byte: comments, root's hooks and SaveConfig stay
      // in it.
      EXPECT_EQ(read_file(f.wg.file(copies[0])), row.content) << row.what;
    }
  }
}

// Runs the commands as a user without rights and checks that each failure names the file in
// question, and that neither the record nor WG_DIR changes.
TEST(SaveConnection, UnreadableFilesAreRefusedWithoutChanges) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  ApiFixture f;
  // The folders are opened to the other user so that they are no obstacle. What fails afterwards
  // fails because of the mode of a single file.
  chmod(f.data.path().c_str(), 0777);
  chmod(f.wg.path().c_str(), 0777);
  chmod(f.src.path().c_str(), 0755);
  EnvConfig env = f.env();
  save_connection(env, "c1", f.clientpack("office.conf"));
  chmod(f.data_file("c1").c_str(), 0600);
  const std::string secret = f.clientpack("secret.conf", kClientpack, 0600);
  const std::string before = read_file(f.data_file("c1"));

  // An unreadable data file: the permission message of the state files.
  int rc = as_nobody([&] {
    // The return codes differ so that a failing run tells which command gave another message: 1
    // for save, 2 for show, 3 for the list.
    const std::string expected = files::permission_error(f.data_file("c1"));
    if (message_of([&] { save_connection(env, "c1", std::nullopt, "wg-native"); }) != expected) return 1;
    if (message_of([&] { get_connection_data(env, "c1", false); }) != expected) return 2;
    if (message_of([&] { list_connections(env, std::nullopt, false, false); }) != expected) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(f.data_file("c1")), before);

  // An unreadable clientpack for a new connection: nothing is written.
  chmod(f.data_file("c1").c_str(), 0644);
  // The record of c1 was made readable just before this. Saving a new connection looks at the
  // existing ones too, and the failure wanted here is the one about the clientpack.
  rc = as_nobody([&] {
    const std::string expected = "Cannot read clientpack file " + secret + ". Invalid permissions.";
    return message_of([&] { save_connection(env, "c2", secret); }) == expected ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(f.data_file("c2")));
  EXPECT_EQ(f.wg_entries(), std::vector<std::string>{"wg0.conf"});
}

// Values of any length are extracted in one pass (a recursive matcher
// overflowed the stack on these).
TEST(PutConnectionDataFile, LongValuesAreExtractedWhole) {
  std::string dotted;
  // Builds 20000 pairs, that is 40000 characters of digits and dots. This is no valid address, but
  // the extraction takes the longest run of such characters and the trailing dot belongs to it.
  for (int i = 0; i < 20000; ++i) dotted += "1.";
  const std::string letters(100000, 'a');
  ApiFixture f;
  EnvConfig env = f.env();
  PutOptions options;
  // Calls below write the data file directly, since save_connection would check the address and
  // refuse it.
  options.clientpack = f.clientpack("long.conf", "Address = " + dotted + "\nEndpoint = " + letters + "\n");
  Record r = put_connection_data_file(env, f.data_file("long"), "long", options);
  EXPECT_EQ(r["overlay_ip"], dotted);
  EXPECT_EQ(r["endpoint"], letters);
  // The long value has to survive writing and parsing as well, so a limit on the line length in
  // the state file would show here.
  EXPECT_EQ(files::parse_data_file(f.data_file("long"))["endpoint"], letters);
}

struct RefusedSaveCase {
  const char* what;
  std::optional<std::string> name;
  std::string clientpack;  // file name under the source folder
  Overrides settings;
  std::string message;     // a part of the message
};

// Refused before anything is written: no data file, no copy in WG_DIR.
TEST(SaveConnection, RefusedValuesWriteNothing) {
  // The data file has one key:value pair per line. A name such as "inj", line break, "pid:1" would
  // therefore be read back as a name and a separate pid key, so line breaks must be refused before
  // the value reaches the file.
  const RefusedSaveCase cases[] = {
      {"line break in the name forges keys", "inj\npid:1\nruntime:subprocess", "office.conf", {},
       "Invalid connection name"},
      {"carriage return in the name", "inj\rpid:1", "office.conf", {}, "Invalid connection name"},
      // wg-quick could never bring such an interface up.
      {"interface with a blank", std::nullopt, "my vpn.conf", {{"ALLOW_CUSTOM_INTERFACE", true}},
       "Invalid interface name: my vpn"},
      {"interface with a blank, named", "office", "my vpn.conf", {{"ALLOW_CUSTOM_INTERFACE", true}},
       "Invalid interface name: my vpn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApiFixture f;
    EnvConfig env = f.env("linux", c.settings);
    // The two rows with a blank in the file name show that the interface is checked on its own
    // account: giving the valid name office does not help, as the interface still comes from the
    // file.
    const std::string message = message_of([&] { save_connection(env, c.name, f.clientpack(c.clientpack)); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_TRUE(f.wg_entries().empty());
    for (const auto& e : fs::directory_iterator(f.data.path())) {
      EXPECT_TRUE(e.is_directory() || e.path().filename() == SAVE_LOCK_FILE) << e.path();
    }
  }
  // An extra field is held to the same rule.
  ApiFixture f;
  EnvConfig env = f.env();
  EXPECT_NE(message_of([&] {
              // Written as it is, this value would end after DEBUG and the rest would become an
              // interface_file entry of the record.
              save_connection(env, "c1", f.clientpack("office.conf"), std::nullopt,
                              Record{{"log_level", "DEBUG\ninterface_file:/etc/passwd"}});
            }).find("line break"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(f.data_file("c1")));
  EXPECT_TRUE(f.wg_entries().empty());
}

TEST(SaveConnection, MissingWgDirIsNamed) {
  ApiFixture f;
  EnvConfig env = f.env();
  const std::string wg_dir = f.wg.path();
  // Removes the folder after the environment was built, so the save itself has to notice it and
  // must not create the folder.
  fs::remove_all(wg_dir);
  EXPECT_EQ(message_of([&] { save_connection(env, "c1", f.clientpack("office.conf")); }),
            "WG_DIR " + wg_dir + " does not exist or is not a folder.");
  EXPECT_FALSE(fs::exists(f.data_file("c1")));
  fs::create_directories(wg_dir);  // for the fixture's clean-up
}

// A save that fails after the clientpack was copied takes the copy back:
// no private key stays behind under a name no record gives.
TEST(SaveConnection, FailedRecordWriteTakesTheCopyBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  ApiFixture f;
  // WG_DIR is writable for the other user while the data folder is not. The copy can therefore be
  // made and the record cannot, which is the state the save has to clean up after.
  chmod(f.wg.path().c_str(), 0777);
  chmod(f.src.path().c_str(), 0755);
  chmod(f.data.path().c_str(), 0755);  // nobody may not create the data file
  EnvConfig env = f.env();
  // The clientpack is written before the rights are dropped, since the source folder is only
  // readable for the other user.
  const std::string pack = f.clientpack("office.conf");
  int rc = as_nobody([&] {
    return message_of([&] { save_connection(env, "c1", pack); }) == files::permission_error(f.data_file("c1")) ? 0
                                                                                                              : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(f.data_file("c1")));
  EXPECT_TRUE(f.wg_entries().empty()) << ::testing::PrintToString(f.wg_entries());

  // An update whose record cannot be written keeps the copy it had.
  Record saved = save_connection(env, "c2", pack);
  // The record and its copy become readable but not writable for the other user, so the update can
  // read the existing connection and fails when it comes to writing.
  chmod(f.data_file("c2").c_str(), 0644);
  chmod(saved["conf"].get<std::string>().c_str(), 0644);
  const std::string before = read_file(saved["conf"].get<std::string>());
  const std::string other = f.clientpack("other.conf", with_address("10.9.9.9/32"));
  rc = as_nobody([&] {
    return message_of([&] { save_connection(env, "c2", other); }) == files::permission_error(f.data_file("c2")) ? 0
                                                                                                               : 1;
  });
  EXPECT_EQ(rc, 0);
  // Here taking the copy back means restoring the old content. Simply removing the new copy would
  // leave a record without its configuration.
  EXPECT_EQ(read_file(saved["conf"].get<std::string>()), before);
}

// Saves run one at a time: two saves of one name give one create and one
// update with one copy; two updates with different clientpacks leave one
// whole clientpack in the record and its copy.
TEST(SaveConnection, ConcurrentSavesAreWhole) {
  const std::string pack_a =
      text::replace_all(with_address("10.0.0.1/32"), "Endpoint = 203.0.113.9:51820", "Endpoint = a.example:1");
  const std::string pack_b =
      text::replace_all(with_address("10.0.0.2/32"), "Endpoint = 203.0.113.9:51820", "Endpoint = b.example:1");
  // A race shows up by chance, so the test repeats it. Even rounds start without the connection
  // and odd rounds with it: of 25 rounds, 13 are create races and 12 are update races.
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    ApiFixture f;
    const std::string a = f.clientpack("a.conf", pack_a), b = f.clientpack("b.conf", pack_b);
    const bool existing = round % 2 == 1;
    EnvConfig setup = f.env();
    if (existing) save_connection(setup, "c1", f.clientpack("first.conf", with_address("10.0.0.9/32")));
    // Each thread has its own EnvConfig over the same folders, so what keeps the saves apart must
    // work between separate environments and cannot rest on one shared object.
    EnvConfig env_a = f.env(), env_b = f.env();
    std::atomic<int> ready{0};
    Record result_a, result_b;
    // Both threads count themselves in and spin until the count is 2, so the saves start as close
    // together as possible. Without this the first thread could be done before the second one
    // exists.
    auto run = [&](EnvConfig& env, const std::string& pack, Record& out) {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      out = save_connection(env, "c1", pack);
    };
    // std::thread copies its arguments, so the environment and the result are passed through
    // std::ref. Without it the result could not reach this scope.
    std::thread ta(run, std::ref(env_a), std::cref(a), std::ref(result_a));
    std::thread tb(run, std::ref(env_b), std::cref(b), std::ref(result_b));
    // Both threads must be joined before the results are read, and before the objects they refer
    // to go out of scope.
    ta.join();
    tb.join();

    // Either thread may come first, so the two operations are compared without regard to which
    // save reported which.
    std::multiset<std::string> operations = {result_a["operation"], result_b["operation"]};
    // The parentheses are needed because the preprocessor would take the commas inside the braces
    // for separators of macro arguments.
    EXPECT_EQ(operations, (existing ? std::multiset<std::string>{"update", "update"}
                                    : std::multiset<std::string>{"create", "update"}));
    EXPECT_EQ(f.wg_entries(), std::vector<std::string>{"wg0.conf"});
    const Record stored = files::parse_data_file(f.data_file("c1"));
    const std::string copy = read_file(f.wg.file("wg0.conf"));
    // Whichever save came last wins, so both contents are right, but a blend of the two is not.
    // The checks that follow then require the record to describe the very clientpack that won.
    ASSERT_TRUE(copy == pack_a || copy == pack_b) << copy;
    EXPECT_EQ(stored["conf"], f.wg.file("wg0.conf"));
    EXPECT_EQ(stored["overlay_ip"], copy == pack_a ? "10.0.0.1" : "10.0.0.2");
    EXPECT_EQ(stored["endpoint"], copy == pack_a ? "a.example" : "b.example");
  }
}

// New connections choosing an interface name at once get distinct ones.
TEST(SaveConnection, ConcurrentNewConnectionsGetDistinctInterfaces) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ApiFixture f;
    // Neither name is a standard interface name, so both saves look for a free number and both
    // would find wg0 if they looked at the same moment.
    const std::string a = f.clientpack("office-a.conf"), b = f.clientpack("office-b.conf");
    EnvConfig env_a = f.env(), env_b = f.env();
    std::atomic<int> ready{0};
    Record result_a, result_b;
    auto run = [&](EnvConfig& env, const std::string& name, const std::string& pack, Record& out) {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      out = save_connection(env, name, pack);
    };
    // The connection names differ, so the saves do not meet in one data file. The interface names
    // in WG_DIR are what they compete for.
    std::thread ta(run, std::ref(env_a), "a", std::cref(a), std::ref(result_a));
    std::thread tb(run, std::ref(env_b), "b", std::cref(b), std::ref(result_b));
    ta.join();
    tb.join();
    // A set drops duplicates: had both connections got wg0, it would have one member and differ
    // from the expected two.
    EXPECT_EQ((std::set<std::string>{result_a["interface"], result_b["interface"]}),
              (std::set<std::string>{"wg0", "wg1"}));
    auto entries = f.wg_entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"wg0.conf", "wg1.conf"}));
  }
}

// --- names ---

// A name must leave something of its own for the file names: one that
// cleans to nothing, or to "all", is refused before anything is written.
TEST(SaveConnection, NamesThatCleanToNothingOrToAllAreRefused) {
  // The name that counts is the cleaned one. Characters outside the permitted set vanish at the
  // ends, so "(all)" becomes "all" and "..." becomes nothing. The comparison with "all" is
  // case-sensitive and covers the whole name, so "All" and "all of us" are saved.
  struct Row {
    // An empty name is not the same as no name: it is refused, whereas no name falls back to the
    // clientpack's file name, which must then pass the same rule.
    std::optional<std::string> name;
    std::string clientpack;  // its file name
    std::string refused;     // "" when saved
  } rows[] = {
      {"\u529e\u516c\u5ba4", "office.conf", "has none"},
      {"", "office.conf", "has none"},
      {"...", "office.conf", "has none"},
      {"all", "office.conf", "every connection"},
      {"(all)", "office.conf", "every connection"},
      {std::nullopt, "\u529e\u516c\u5ba4.conf", "has none"},
      {std::nullopt, "all.conf", "every connection"},
      {"All", "office.conf", ""},
      {"all of us", "office.conf", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name.value_or("(from " + row.clientpack + ")"));
    ApiFixture g;
    EnvConfig e = g.env();
    const std::string message = message_of([&] { save_connection(e, row.name, g.clientpack(row.clientpack)); });
    if (row.refused.empty()) {
      EXPECT_EQ(message, "<no ClientException>");
      continue;
    }
    EXPECT_EQ(message.rfind("Invalid connection name '", 0), 0u) << message;
    EXPECT_NE(message.find(row.refused), std::string::npos) << message;
    EXPECT_TRUE(fs::is_empty(g.wg.path())) << "no copy made";
    // The lock file may be there after a refusal, so the folder is not required to be empty; it
    // must just have no entry whose name begins like a data file.
    for (const auto& entry : fs::directory_iterator(g.data.path())) {
      EXPECT_EQ(entry.path().filename().string().rfind("connection.", 0), std::string::npos) << entry.path();
    }
  }
}

// Another spelling of a saved name reaches the saved connection, and the
// result says so.
TEST(SaveConnection, AnotherSpellingOfASavedNameSaysWhichConnectionItUpdated) {
  ApiFixture f;
  EnvConfig env = f.env();
  save_connection(env, "team a", f.clientpack("one.conf"));
  Record same = save_connection(env, "team a", f.clientpack("two.conf"));
  // The message is meant for a different spelling; saving under the stored name itself must not
  // produce it.
  EXPECT_FALSE(same.contains("message"));
  Record other = save_connection(env, "team/a", f.clientpack("three.conf"));
  // Both spellings clean to team_a and so reach one data file. The stored name stays as it was
  // first given, so a later spelling does not rename the connection.
  EXPECT_EQ(other["operation"], "update");
  EXPECT_EQ(other["name"], "team a");
  EXPECT_EQ(other.value("message", ""),
            "team/a is the connection saved as team a (both are team_a in its file names): team a was updated.");
}

// --- records that name files other than their own ---

// A record file can be written by the user (after set-ownership), or be
// an old record (a conf under an earlier WG_DIR, an interface_file other
// than the copy), while root acts on the paths it gives: a path other than
// the connection's own is left alone with a warning, and the connection's
// own is used (record_rules_test.cc has the table of commands).
TEST(RecordPaths, ForeignPathsGiveWayToTheConnectionsOwn) {
  ApiFixture f;
  TempDir outside;
  EnvConfig env = f.env();
  testing::LogCapture log;
  env.logger = log.logger;
  const std::string victim = outside.write("victim", "keep");
  // These paths follow from the name c1 and the interface wg0 alone. The keys conf and
  // interface_file lead to the same file.
  const std::map<std::string, std::string> own = {{"log_file", f.data.file("logs/connection.c1.log")},
                                                  {"routes_file", f.data.file("routes.c1")},
                                                  {"conf", f.wg.file("wg0.conf")},
                                                  {"interface_file", f.wg.file("wg0.conf")}};
  for (const auto& [key, path] : own) {
    SCOPED_TRACE(key);
    // The record has no more than the name, the interface and the one foreign path, so the answer
    // cannot come from another entry that happens to be right.
    Record record = {{"name", "c1"}, {"interface", "wg0"}, {key, victim}};
    EXPECT_EQ(record_path(env, record, key), path);
    // The warning must name the key, the path that was ignored and the path used in its place,
    // because the command goes on and the user would not notice the change otherwise.
    EXPECT_TRUE(log.has("warning Connection c1: ignoring its " + key + " " + victim +
                        ", which is not the connection's own; using " + path))
        << log.text();
  }
  // Neither of these records gives an interface or a usable conf. The answer is then no path at
  // all, and callers have to handle that case.
  EXPECT_EQ(record_path(env, Record{{"name", "c1"}}, "conf"), std::nullopt);
  EXPECT_EQ(record_path(env, Record{{"conf", ""}}, "conf"), std::nullopt);
  EXPECT_EQ(read_file(victim), "keep");
}

TEST(RecordPaths, SaveDeletesNoFileOutsideWgDir) {
  ApiFixture f;
  TempDir outside;
  EnvConfig env = f.env();
  save_connection(env, "c1", f.clientpack("one.conf"));
  const std::string victim = outside.write("victim.conf", "keep");
  files::update_data_file(f.data_file("c1"), Record{{"conf", victim}});
  const std::string two = text::replace_all(kClientpack, "100.64.0.2", "100.64.0.3");
  Record saved = save_connection(env, "c1", f.clientpack("two.conf", two));
  EXPECT_EQ(saved["conf"], f.wg.file("wg0.conf"));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(f.wg.file("wg0.conf")), two) << "the connection's own copy is replaced";
}

TEST(RecordPaths, SetOwnershipNeverFollowsALink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  ApiFixture f;
  TempDir outside;
  EnvConfig env = f.env();
  // Two connections are needed: the data file of "other" serves as one of the targets that a link
  // planted by c1 must not reach.
  Record r = save_connection(env, "c1", f.clientpack("office.conf"));
  save_connection(env, "other", f.clientpack("other.conf"));
  const std::string log = r["log_file"];
  // The log file does not exist after a save, and its folder may not either, so the folder is made
  // for the link to be placed in.
  fs::create_directories(fs::path(log).parent_path());
  const std::string victim = outside.write("victim", "keep");
  // A link at the connection's own log path, to another connection's file
  // or out of DATA_DIR: refused, and nothing changes owner, not even the
  // link.
  for (const std::string& target : {f.data_file("other"), victim}) {
    SCOPED_TRACE(target);
    // Clears the link of the previous round. In the first round there is nothing to remove, which
    // is not an error for this call.
    fs::remove(log);
    fs::create_symlink(target, log);
    EXPECT_NE(message_of([&] { set_file_permissions(env, "c1", 65534); }).find("Refusing to use log_file"),
              std::string::npos);
    // lstat examines the link itself and stat, further down, the file behind it; both must still
    // belong to root.
    struct stat st {};
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // The record's own data file has not changed owner either, so all paths are checked before the
    // first owner is changed. A refusal halfway would leave the files divided between two owners.
    ASSERT_EQ(stat(f.data_file("c1").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
  // Removes the link and not its target. With the log path now free, the same call goes through,
  // which shows that the link was the reason for the refusals.
  fs::remove(log);
  set_file_permissions(env, "c1", 65534);
  struct stat st {};
  ASSERT_EQ(stat(f.data_file("c1").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "the connection's own files change owner";
}

// Old records: a conf under an earlier WG_DIR or an interface_file other
// than the copy. show, stop, delete and save -c work on the connection's
// own files; the other path is left alone (with a warning, which
// RecordPaths.ForeignPathsGiveWayToTheConnectionsOwn shows).
TEST(RecordPaths, OldRecordsCanBeCleanedUp) {
  struct Row {
    const char* what;
    std::string key;  // written with a path outside today's folders
  } rows[] = {
      {"a conf under an earlier WG_DIR", "conf"},
      {"an interface_file other than the copy", "interface_file"},
  };
  // Two kinds of old record times four commands give eight runs, each with a fresh fixture because
  // some of the commands change or remove the connection.
  const std::vector<std::string> commands = {"show", "stop", "save -c", "delete"};
  for (const auto& row : rows) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(row.what) + ": " + command);
      ApiFixture f;
      TempDir earlier;
      // Makes the query of the interface fail as for a device that does not exist, so the commands
      // see a connection that is down.
      f.runner.always("show", {1, "", "Unable to access interface: No such device"});
      EnvConfig env = f.env();
      save_connection(env, "c1", f.clientpack("one.conf"));
      // The foreign file carries a hook that must not be run and a text of its own, so both its
      // use in a command and a change of its content can be detected.
      const std::string foreign = earlier.write("wg0.conf", "[Interface]\nPostDown = touch /tmp/x\n");
      files::update_data_file(f.data_file("c1"), Record{{row.key, foreign}});

      std::string failure = "(none)";
      try {
        if (command == "show") get_connection_data(env, "c1");
        if (command == "stop") stop_connection(env, "c1");
        if (command == "save -c") save_connection(env, "c1", f.clientpack("two.conf"));
        if (command == "delete") delete_connection(env, "c1");
      } catch (const std::exception& e) {
        failure = e.what();
      }
      EXPECT_EQ(failure, "(none)");
      EXPECT_EQ(read_file(foreign), "[Interface]\nPostDown = touch /tmp/x\n");
      // Looking at the recorded commands covers what the file's content cannot show, such as the
      // foreign path being handed to wg-quick for reading.
      for (const auto& c : f.runner.commands()) EXPECT_EQ(c.find(foreign), std::string::npos) << c;
      if (command == "delete") {
        EXPECT_FALSE(fs::exists(f.data_file("c1")));
        EXPECT_FALSE(fs::exists(f.wg.file("wg0.conf"))) << "the own copy goes";
      } else {
        EXPECT_TRUE(fs::exists(f.wg.file("wg0.conf")));
      }
    }
  }
}

// --- reading and listing ---

TEST(ListConnections, ListedUnderTheCleanedName) {
  ApiFixture f;
  EnvConfig env = f.env();
  save_connection(env, "my conn", f.clientpack("one.conf"));
  save_connection(env, "other", f.clientpack("two.conf"));
  // Gives "other" two routes, which the plain listing must leave out and the display of a single
  // connection must include.
  f.data.write("routes.other", "('10.0.0.0', 24)\n('10.1.0.0', 16)");

  Record names = list_connections(env, std::nullopt, true, false);
  std::vector<std::string> listed = names.get<std::vector<std::string>>();
  // The listing follows the folder's order, which is unspecified, so the names are sorted first.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"my_conn", "other"}));

  // The filter works on cleaned names, and a name without a record is passed over silently. Asking
  // for a single unknown connection is an error instead, as the check further down shows.
  Record filtered = list_connections(env, std::vector<std::string>{"my_conn", "absent"}, false, false);
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0]["name"], "my conn");
  EXPECT_FALSE(filtered[0].contains("routes")) << "plain listing reads no sub-files";

  Record shown = get_connection_data(env, "my_conn", false);
  EXPECT_EQ(shown["name"], "my conn");
  EXPECT_EQ(shown["state_file"], f.data_file("my_conn"));

  Record other = get_connection_data(env, "other", false);
  // Each line of the routes file becomes one entry with its line break kept; the last line has
  // none in the file and so none here.
  EXPECT_EQ(other["routes"], (Record{"('10.0.0.0', 24)\n", "('10.1.0.0', 16)"}));

  EXPECT_EQ(message_of([&] { get_connection_data(env, "nope", false); }), "Connection nope does not exist");
  EXPECT_EQ(message_of([&] { get_connection_data(env, std::nullopt, false); }), "name is required");
}

// Only regular files are connection records: a FIFO would block the
// reader, and a link could make a correction write into any file.
TEST(ListConnections, SkipsWhatIsNoRegularFile) {
  ApiFixture f;
  TempDir outside;
  EnvConfig env = f.env();
  save_connection(env, "c1", f.clientpack("office.conf"));
  // Opening a FIFO for reading waits until someone opens it for writing. A listing that did not
  // look at the file type first would hang here rather than fail.
  ASSERT_EQ(mkfifo(f.data_file("fifo").c_str(), 0644), 0);
  // The target says connected with the pid of a dead process, which is what a verifying listing
  // corrects by writing to the record. Following the link would therefore change this file.
  const std::string target = outside.write("target", "name:evil\nstatus:connected\npid:" + dead_pid());
  fs::create_symlink(target, f.data_file("link"));
  fs::create_directory(f.data_file("folder"));
  const std::string before = read_file(target);
  // Both modes have to skip these entries: without verification nothing would be written, but a
  // false connection could still be listed.
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify);
    Record all = list_connections(env, std::nullopt, false, verify);
    ASSERT_EQ(all.size(), 1u) << all.dump();
    EXPECT_EQ(all[0]["name"], "c1");
  }
  EXPECT_EQ(list_connections(env, std::nullopt, true, false), Record{"c1"});
  EXPECT_EQ(read_file(target), before) << "no correction through the link";
}

// One record that cannot be checked does not break the listing: the others
// are listed, and it shows why.
TEST(ListConnections, ARecordThatCannotBeCheckedIsListedWithItsReason) {
  ApiFixture f;
  f.runner.always("show", {1, "", "Unable to access interface: No such device"});
  EnvConfig env = f.env("linux", {{"ALLOW_CUSTOM_INTERFACE", true}});
  save_connection(env, "good", f.clientpack("office.conf"));
  // Written by an older version that allowed it: an interface the adapter
  // refuses, with a runtime that still runs.
  const long runtime =
      os_utils::process_control().spawn({"/bin/sh", "-c", "while :; do sleep 1; done", "kestrel", "run", "--name", "'bad'"});
  // Waits for up to 5 seconds (500 times 10 ms) until the new process is recognised as the runtime
  // of "bad". Checking too early could take it for a foreign process and report the connection as
  // disconnected.
  for (int i = 0; i < 500 && os_utils::process_control().is_runtime(env, std::to_string(runtime), "bad") != true; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The record is written by hand because save_connection refuses an interface name with a blank.
  f.data.write("connection.bad", "name:bad\nstatus:connected\ninterface:my vpn\npid:" + std::to_string(runtime) +
                                     "\nruntime:subprocess");
  // A name whose cleaned form is empty, saved by an older version.
  f.data.write("connection.", "name:...\nstatus:disconnected");
  // A record whose routes file lies outside the data folder.
  TempDir outside;
  f.data.write("connection.routes", "name:routes\nstatus:disconnected\nroutes_file:" +
                                        outside.write("secret", "not yours"));

  // A runtime that ended without its stop sequence, whose clientpack copy
  // has been deleted since.
  save_connection(env, "gone", f.clientpack("gone.conf"));
  const std::string gone_conf = parse_connection_data_file(f.data.file("connection.gone"))["conf"];
  // The removal has to succeed for the case to mean anything: if the copy were still there, the
  // ordinary stop sequence would run.
  ASSERT_TRUE(fs::remove(gone_conf));
  files::update_data_file(f.data.file("connection.gone"),
                          {{"status", "connected"}, {"pid", dead_pid()}, {"runtime", "subprocess"}});

  Record all = list_connections(env);
  // Sorting by name makes the checks independent of the listing's order.
  std::map<std::string, Record> by_name;
  for (const auto& r : all) by_name[r["name"].get<std::string>()] = r;
  // The five are good, bad, "...", routes and gone. A wrong count ends the test here, before the
  // lookups below create empty entries for absent names.
  ASSERT_EQ(by_name.size(), 5u) << all.dump();
  // Its stop sequence works from the record alone: it is corrected.
  EXPECT_EQ(by_name["gone"]["status"], "disconnected") << by_name["gone"].dump();
  EXPECT_EQ(by_name["gone"].value("message", ""), "Status connected/connecting but client is not running. Its clientpack " +
                                                      gone_conf + " is gone: its host changes were undone from its record");
  // The failed check is reported inside the record, and the status stays connected because the
  // runtime of "bad" is still alive.
  EXPECT_EQ(by_name["bad"]["interface_details"], (Record{{"error", "Invalid interface name: my vpn"}}));
  EXPECT_EQ(by_name["bad"]["status"], "connected");
  EXPECT_EQ(by_name["..."]["status"], "disconnected");
  EXPECT_EQ(by_name["good"]["status"], "disconnected");
  // A routes file named outside is not read: the connection's own (none
  // here) is.
  EXPECT_FALSE(by_name["routes"].contains("message")) << by_name["routes"].dump();
  EXPECT_FALSE(by_name["routes"].contains("routes"));
  EXPECT_FALSE(get_connection_data(env, "routes").contains("routes"));
  f.data.write("routes.routes", "('10.0.0.0', 8)");
  // Once the connection's own routes file exists it is read, even though the record still names
  // the outside one.
  EXPECT_EQ(get_connection_data(env, "routes")["routes"], Record{"('10.0.0.0', 8)"});
  ::kill(static_cast<pid_t>(runtime), SIGKILL);
  // Collects the killed child so that it does not stay behind as a zombie, trying for at most 3
  // seconds (300 times 10 ms).
  for (int i = 0; i < 300 && !os_utils::process_control().reap(runtime); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(ParseConnectionDataFile, DefaultsTypeAndSetsStateFile) {
  ApiFixture f;
  // An old record: it has no type, and its state_file names a place other than where the file
  // lies. The reader fills in the default type and replaces the path with the one it was given.
  const std::string p = f.data.write("connection.old", "name:old\nstate_file:/elsewhere\nstatus:connected");
  Record r = parse_connection_data_file(p);
  EXPECT_EQ(r["type"], "wg-tarnwick");
  EXPECT_EQ(r["state_file"], p);
  // A data file that does not exist gives a null record and no exception, so callers have to test
  // for it.
  EXPECT_TRUE(parse_connection_data_file(f.data.file("connection.none")).is_null());
  // A routes file named but missing: no routes.
  f.data.write("connection.r", "name:r\nroutes_file:" + f.data.file("routes.r"));
  EXPECT_FALSE(parse_connection_data_file(f.data.file("connection.r"), true).contains("routes"));
}

// --- ownership and deletion ---

TEST(SetFilePermissions, HandsTheFilesToTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  ApiFixture f;
  EnvConfig env = f.env();
  Record r = save_connection(env, "c1", f.clientpack("office.conf"));
  // A save does not create the routes file, so an empty one is made here to have something whose
  // owner can change.
  f.data.write("routes.c1", "");
  // Makes sure that the log file really does not exist, since the call below is also meant to show
  // that a file not yet made is no failure.
  ASSERT_FALSE(fs::exists(r["log_file"].get<std::string>()));

  set_file_permissions(env, "c1", 65534);  // the log file is missing: skipped

  for (const char* key : {"state_file", "conf", "routes_file"}) {
    struct stat st {};
    ASSERT_EQ(stat(r[key].get<std::string>().c_str(), &st), 0) << key;
    EXPECT_EQ(st.st_uid, 65534u) << key;
    // The owner is the only thing handed over. A group that changed along with it would show here
    // as a value other than 0.
    EXPECT_EQ(st.st_gid, 0u) << key << ": the group stays";
  }
  // The same with a record and a user name.
  set_file_permissions(env, r, "root");
  struct stat st {};
  stat(f.data_file("c1").c_str(), &st);
  // The second call gave the files back by user name, so both ways of naming the user, and both a
  // name and a whole record as the connection, are covered.
  EXPECT_EQ(st.st_uid, 0u);
}

TEST(SetFilePermissions, Failures) {
  ApiFixture f;
  EnvConfig linux_env = f.env();
  save_connection(linux_env, "c1", f.clientpack("office.conf"));
  // This environment shares the folders of the first one, so c1 exists for it as well and the
  // platform is the one reason left for the refusal.
  EnvConfig windows = f.env("windows");
  EXPECT_EQ(message_of([&] { set_file_permissions(windows, "c1", "someone"); }),
            "Permission setting not supported for platform");
  EXPECT_EQ(message_of([&] { set_file_permissions(linux_env, "nope", "root"); }), "Connection nope does not exist");
  // An empty name is reported as a name that was not given, not as a connection that does not
  // exist.
  EXPECT_EQ(message_of([&] { set_file_permissions(linux_env, "", "root"); }), "name is required");
}

TEST(DeleteConnection, FailuresRemoveNothing) {
  ApiFixture f;
  EnvConfig env = f.env();
  Record r = save_connection(env, "c1", f.clientpack("office.conf"));
  // No name and an empty name must be refused alike. Neither may be taken to mean some or all of
  // the saved connections.
  EXPECT_EQ(message_of([&] { delete_connection(env, std::nullopt); }), "name required for delete connection");
  EXPECT_EQ(message_of([&] { delete_connection(env, ""); }), "name required for delete connection");
  // The stop comes first and its failure ends the deletion.
  EXPECT_THROW(delete_connection(env, "absent"), ClientException);
  // The connection c1 is there as a witness: deleting an absent name or no name must leave its
  // record and its copy alone.
  EXPECT_TRUE(fs::exists(f.data_file("c1")));
  EXPECT_TRUE(fs::exists(r["conf"].get<std::string>()));
}

}  // namespace
}  // namespace kestrel::api::test

namespace kestrel::api::test {
namespace {

// A clientpack, the type it is saved as, and the failure the save must give. The type matters,
// because the same text can be refused for a controller connection and accepted for a native one.
struct ClientpackCheckCase {
  const char* what;
  std::string content;
  std::optional<std::string> type;
  std::string message;  // "" when the save goes through
};

// A clientpack the runtime would refuse is refused by save with the runtime's
// own failure, before anything is written; an existing record keeps its copy.
TEST(SaveConnection, AClientpackTheRuntimeWouldRefuseIsRefusedFirst) {
  const std::string valid = kClientpack;
  const std::string tarnwick = "Problems were found starting up wireguard client: ";
  // All problems are gathered into one list instead of stopping at the first, so an empty file
  // names five of them. A native connection gets four, as it does not need an Endpoint. A problem
  // text that contains a single quote is put in double quotes, as in the row about the handshake
  // timeout.
  const ClientpackCheckCase cases[] = {
      {"empty file", "", std::nullopt,
       tarnwick + "['Address must be specified and be a network cidr in conf file', 'PrivateKey must be specified in "
                  "conf file', 'PublicKey must be specified in conf file', 'AllowedIPs must be specified and be a "
                  "network cidr in conf file', 'Endpoint must be specified in conf file']"},
      {"no WireGuard configuration", "hello world\n", "wg-native",
       "Problems were found starting up native wireguard: ['Address must be specified and be a network cidr in conf "
       "file', 'PrivateKey must be specified in conf file', 'PublicKey must be specified in conf file', 'AllowedIPs "
       "must be specified and be a network cidr in conf file']"},
      {"address out of range", text::replace_all(valid, "100.64.0.2/32", "999.1.1.1"), std::nullopt,
       tarnwick + "['Address must be specified and be a network cidr in conf file']"},
      {"public key no key", text::replace_all(valid, "cHVibGljcHVibGljcHVibGljcHVibGljcHVibGljcHU=", "x"), std::nullopt,
       tarnwick + "['PublicKey must be a base64 WireGuard key (32 bytes) in conf file']"},
      {"handshake timeout no time", valid + "#HandshakeTimeout = banana\n", std::nullopt,
       tarnwick + "[\"HandshakeTimeout misconfigured, must be integer ending with 's, m, or h'\"]"},
      // A native connection has no controller properties to check.
      {"handshake timeout of a native connection", valid + "#HandshakeTimeout = banana\n", "wg-native", ""},
      {"valid", valid, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApiFixture f;
    EnvConfig env = f.env();
    const std::string path = f.clientpack("office.conf", c.content);
    // The accepted rows keep the check from being too strict: the native connection ignores a bad
    // #HandshakeTimeout that the controller type refuses.
    if (c.message.empty()) {
      EXPECT_EQ(save_connection(env, "c1", path, c.type)["name"], "c1");
      continue;
    }
    EXPECT_EQ(message_of([&] { save_connection(env, "c1", path, c.type); }), c.message);
    EXPECT_FALSE(fs::exists(f.data_file("c1")));
    EXPECT_TRUE(f.wg_entries().empty());
  }

  // An update with a bad clientpack leaves the connection as it was.
  ApiFixture f;
  EnvConfig env = f.env();
  save_connection(env, "c1", f.clientpack("office.conf"));
  // The record and the list of copies are taken before the bad update, so the comparison covers
  // the stored state as a whole and not single fields.
  const std::string record = read_file(f.data_file("c1"));
  const auto copies = f.wg_entries();
  // An empty clientpack fails the check with certainty; which message it gives was settled in the
  // table above, so here it is enough that the save is refused.
  EXPECT_NE(message_of([&] { save_connection(env, "c1", f.clientpack("bad.conf", "")); }), "<no ClientException>");
  EXPECT_EQ(read_file(f.data_file("c1")), record);
  EXPECT_EQ(f.wg_entries(), copies);
}

}  // namespace
}  // namespace kestrel::api::test
