/*
 * Builds EnvConfig objects from controlled inputs and checks the settings, folders and
 * per-connection paths that come out. The fixture supplies a cleared environment and two empty
 * folders; a test adds overrides, variables or package files and then calls make(), which reads
 * them while constructing. Inputs therefore have to be in place before make(), and a changed input
 * needs a new EnvConfig. PLATFORM is normally overridden, so that expectations do not follow the
 * host.
 */
#include "config/env_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace kestrel::config {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The fixture clears each name twice, bare and with the KESTREL_ prefix. A setting left out of
// this list could take its value from the shell that runs the tests and change what they see.
const char* const kSettingKeys[] = {
    "WG_AUTH",           "POLLING_INTERVAL",      "HANDSHAKE_TIMEOUT",       "DATA_DIR",
    "WG_DIR",            "CLI_PATH",              "CLI_PROXY_ARGS",          "CONN_MONITOR_INTERVAL",
    "LOGIN_RETRY_INTERVAL", "AUTO_DISCOVER_INTERFACE", "ALLOW_CUSTOM_INTERFACE", "LOG_LEVEL",
    "WG_PATH",           "WG_QUICK_PATH",         "LOG_FORMAT",              "OVERLAY_API_KEY",
    "OVERLAY_API_SECRET", "CONTROLLER_CA_FILE",   "STATE_DIR",               "PLATFORM",                "BUILD",
    "BUNDLED",           "RUNTIME_VERSION",       "INTERPRETER_PATH",        "WG_IMPL_BINARY",
};

// Every KESTREL_ variable and bare setting variable unset, HOME in a fresh
// folder, and an unpackaged installation rooted in another fresh folder.
class EnvConfigTest : public ::testing::Test {
 protected:
  EnvConfigTest() {
    for (const char* key : kSettingKeys) {
      env_.set(std::string("KESTREL_") + key, std::nullopt);
      env_.set(key, std::nullopt);
    }
    env_.set("HOME", home_.path());
    // The Windows home variables are cleared too, so a test for that platform has to supply its
    // own home.
    for (const char* var : {"USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) env_.set(var, std::nullopt);
    exe_ = proj_.write("kestrel", "#!/bin/sh\n", 0755);
  }

  // Built anew on each call, so a BUNDLE or BUILDNUMBER file written between two make() calls is
  // seen by the second.
  Installation install() const { return Installation::at(proj_.path(), exe_); }
  // Leaves the constructor's third argument at its default, which creates the data folders; a test
  // that must not create them calls the constructor directly.
  EnvConfig make(const Overrides& overrides = {}) const { return EnvConfig(overrides, install()); }
  std::string home_data() const { return home_.path() + "/.tarnwick"; }

  // A ScopedEnv local to a test is destroyed before this one, so nested changes to the same
  // variable unwind in the right order.
  ScopedEnv env_;
  TempDir home_;
  TempDir proj_;
  std::string exe_;
};

TEST_F(EnvConfigTest, DefaultsOnLinux) {
  EnvConfig env = make({{"PLATFORM", "linux"}});
  const Record& s = env.settings();
  // Iteration follows insertion order, so this checks the order of the settings as well as their
  // presence. Only the first 17 keys are compared; platform and package entries may follow them.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> table_order = {
      "WG_AUTH",  "POLLING_INTERVAL", "HANDSHAKE_TIMEOUT", "DATA_DIR", "WG_DIR", "CLI_PATH",
      "CLI_PROXY_ARGS", "CONN_MONITOR_INTERVAL", "LOGIN_RETRY_INTERVAL", "AUTO_DISCOVER_INTERFACE",
      "ALLOW_CUSTOM_INTERFACE", "LOG_LEVEL", "WG_PATH", "WG_QUICK_PATH", "LOG_FORMAT", "OVERLAY_API_KEY",
      "OVERLAY_API_SECRET"};
  // Has to stop the test when it fails: the next line forms an iterator 17 places in, which is
  // undefined on a shorter vector.
  ASSERT_GE(keys.size(), table_order.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + table_order.size()), table_order);

  EXPECT_EQ(s["WG_AUTH"], "oidc");
  EXPECT_EQ(s["POLLING_INTERVAL"], 30);
  EXPECT_EQ(s["HANDSHAKE_TIMEOUT"], 180);
  EXPECT_EQ(s["CONN_MONITOR_INTERVAL"], 30);
  EXPECT_EQ(s["LOGIN_RETRY_INTERVAL"], 5);
  EXPECT_EQ(s["AUTO_DISCOVER_INTERFACE"], true);
  EXPECT_EQ(s["ALLOW_CUSTOM_INTERFACE"], false);
  EXPECT_EQ(s["LOG_LEVEL"], "INFO");
  EXPECT_EQ(s["LOG_FORMAT"], "[%(asctime)s] [level=%(levelname)s] %(message)s");
  EXPECT_EQ(s["OVERLAY_API_KEY"], "routewatch");
  EXPECT_EQ(s["OVERLAY_API_SECRET"].get<std::string>().size(), 1u);
  EXPECT_TRUE(s["CLI_PROXY_ARGS"].is_null());
  // INTERPRETER_PATH reads as null, whereas BUNDLED must not be a key at all; later tests use the
  // absence of BUNDLED to tell an unpackaged installation from a packaged one.
  EXPECT_TRUE(s["INTERPRETER_PATH"].is_null());
  EXPECT_FALSE(s.contains("BUNDLED"));
  EXPECT_EQ(s["WG_PATH"], "wg");
  EXPECT_EQ(s["WG_QUICK_PATH"], "wg-quick");
  EXPECT_EQ(s["DATA_DIR"], home_data());
  EXPECT_EQ(s["WG_DIR"], home_data() + "/confs/wg");
  EXPECT_EQ(s["STATE_DIR"], "/var/lib/kestrel");
  EXPECT_EQ(env.data_dir(), home_data());
  // The empty suffix stands for the data folder itself, so the root and both subfolders are
  // checked.
  for (const char* dir : {"", "/logs", "/confs/wg"}) EXPECT_TRUE(fs::is_directory(home_data() + dir)) << dir;
  EXPECT_TRUE(env.is_linux() && env.is_posix() && !env.is_macos() && !env.is_windows());
  EXPECT_EQ(env.is_admin(), getuid() == 0);
  EXPECT_EQ(env.logger, nullptr);
  EXPECT_FALSE(env.state_file.has_value());
  EXPECT_EQ(env.user_home(), home_.path());
}

// A program that never uses the data folders (the boot-time recovery)
// does not create them.
TEST_F(EnvConfigTest, DataFoldersOnlyWhenAsked) {
  // The false turns off folder creation only: the path is still worked out and returned by
  // data_dir().
  EnvConfig env({{"PLATFORM", "linux"}}, install(), false);
  EXPECT_EQ(env.data_dir(), home_data());
  EXPECT_FALSE(fs::exists(home_data()));
}

// The key decides how the text is converted. Integers allow surrounding spaces and a plus sign.
// For booleans "0" and "False" turn the setting off, while other words, even "no" and "off", turn
// it on. An accepted log level keeps its letter case, but an unknown one such as "WARN" becomes
// "INFO". CLI_PROXY_ARGS is split at runs of spaces, so "-m  kestrel" gives two elements.
TEST_F(EnvConfigTest, KestrelVariablesAreConvertedByKey) {
  struct Case {
    std::string key;
    std::string value;
    // A Record keeps its type in comparisons, so the number 45 does not match the text "45" and a
    // missing conversion fails the case.
    Record expected;
  } cases[] = {
      {"POLLING_INTERVAL", "45", 45},
      {"HANDSHAKE_TIMEOUT", " 20 ", 20},
      {"CONN_MONITOR_INTERVAL", "+7", 7},
      {"LOGIN_RETRY_INTERVAL", "1", 1},
      {"AUTO_DISCOVER_INTERFACE", "0", false},
      {"AUTO_DISCOVER_INTERFACE", "False", false},
      {"AUTO_DISCOVER_INTERFACE", "no", true},
      {"AUTO_DISCOVER_INTERFACE", "off", true},
      {"ALLOW_CUSTOM_INTERFACE", "False", false},
      {"ALLOW_CUSTOM_INTERFACE", "FALSE", false},
      {"ALLOW_CUSTOM_INTERFACE", "True", true},
      {"ALLOW_CUSTOM_INTERFACE", "1", true},
      {"LOG_LEVEL", "debug", "debug"},
      {"LOG_LEVEL", "Error", "Error"},
      {"LOG_LEVEL", "WARNING", "WARNING"},
      {"LOG_LEVEL", "WARN", "INFO"},
      {"LOG_LEVEL", "verbose", "INFO"},
      {"WG_AUTH", "token", "token"},
      {"WG_PATH", "/opt/wg/bin/wg", "/opt/wg/bin/wg"},
      {"WG_QUICK_PATH", "/opt/wg/bin/wg-quick", "/opt/wg/bin/wg-quick"},
      {"LOG_FORMAT", "%(levelname)s %(message)s", "%(levelname)s %(message)s"},
      {"OVERLAY_API_KEY", "watcher", "watcher"},
      {"STATE_DIR", "/srv/kestrel-state", "/srv/kestrel-state"},
      {"CLI_PROXY_ARGS", "-m  kestrel", Record::array({"-m", "kestrel"})},
  };
  for (const auto& c : cases) {
    ScopedEnv var("KESTREL_" + c.key, c.value);
    EnvConfig env = make({{"PLATFORM", "linux"}});
    EXPECT_EQ(env.settings()[c.key], c.expected) << c.key << "=" << c.value;
  }
}

TEST_F(EnvConfigTest, OverridesWinOverVariables) {
  ScopedEnv vars;
  vars.set("KESTREL_POLLING_INTERVAL", "45");
  vars.set("KESTREL_WG_AUTH", "token");
  // Override texts go through the same conversion as variables, so "60" is stored as the number
  // 60; a value that is already an array is kept without splitting.
  EnvConfig env = make({{"PLATFORM", "linux"}, {"POLLING_INTERVAL", "60"}, {"WG_AUTH", nullptr},
                        {"CLI_PROXY_ARGS", Record::array({"-X", "dev"})}});
  EXPECT_EQ(env.settings()["POLLING_INTERVAL"], 60);
  EXPECT_EQ(env.settings()["WG_AUTH"], "token");  // no override value leaves the variable
  EXPECT_EQ(env.settings()["CLI_PROXY_ARGS"], Record::array({"-X", "dev"}));
}

TEST_F(EnvConfigTest, EmptyTextsCountAsAbsent) {
  ScopedEnv vars;
  vars.set("KESTREL_WG_AUTH", "token");
  vars.set("WG_PATH", "/bare/wg");
  EnvConfig env = make({{"PLATFORM", "linux"}, {"WG_AUTH", ""}, {"DATA_DIR", ""}, {"LOG_FORMAT", ""}});
  EXPECT_EQ(env.get("WG_AUTH"), "token");
  EXPECT_EQ(env.data_dir(), home_data());
  EXPECT_EQ(env.get("LOG_FORMAT"), "[%(asctime)s] [level=%(levelname)s] %(message)s");
  // Until now the stored default "wg" hid the bare variable. Storing an empty text uncovers it,
  // because get() treats empty as missing and goes on to the environment.
  env.set("WG_PATH", "");
  EXPECT_EQ(env.get("WG_PATH"), "/bare/wg");
  // With the stored value emptied and no bare variable to fall back on, get_bool() answers false.
  env.set("ALLOW_CUSTOM_INTERFACE", "");
  EXPECT_FALSE(env.get_bool("ALLOW_CUSTOM_INTERFACE"));
}

TEST_F(EnvConfigTest, IntegerSettingThatIsNotAWholeNumberFails) {
  // The whole text has to be a decimal number: "12s" is not cut to 12, "0x10" is not read as
  // hexadecimal, and a sign without digits is refused. The exception leaves the constructor, so no
  // object with a bad interval comes into being.
  for (const char* value : {"abc", "1.5", "12s", "-", "0x10"}) {
    ScopedEnv var("KESTREL_HANDSHAKE_TIMEOUT", value);
    EXPECT_THROW(make({{"PLATFORM", "linux"}}), std::exception) << value;
  }
  EXPECT_THROW(make({{"PLATFORM", "linux"}, {"CONN_MONITOR_INTERVAL", "soon"}}), std::exception);
}

// get() ignores the letter case of the name, looks in the map first and turns to the unprefixed
// variable when the stored value is missing, empty or false. Text found that way has not been
// through the conversion by key.
TEST_F(EnvConfigTest, GetFallsBackToTheBareVariable) {
  ScopedEnv vars;
  vars.set("ALLOW_CUSTOM_INTERFACE", "False");
  vars.set("BUILD", "77");
  vars.set("WG_AUTH", "bare");
  vars.set("CONTROLLER_CA_FILE", "");
  EnvConfig env = make({{"PLATFORM", "linux"}});
  // The stored false lets the bare text through, unconverted and therefore on.
  EXPECT_EQ(env.settings()["ALLOW_CUSTOM_INTERFACE"], false);
  EXPECT_EQ(env.get("ALLOW_CUSTOM_INTERFACE"), "False");
  EXPECT_TRUE(env.get_bool("allow_custom_interface"));
  EXPECT_EQ(env.get("build"), "77");
  // BUILD is not in the map here, so the bare text "77" is found and get_int() does the conversion
  // at the time of the call.
  EXPECT_EQ(env.get_int("BUILD"), 77);
  EXPECT_EQ(env.get("Wg_Auth"), "oidc");  // a stored value hides the bare variable
  // An empty bare variable counts as unset too, so the result is null and not an empty text.
  EXPECT_TRUE(env.get("CONTROLLER_CA_FILE").is_null());
  EXPECT_TRUE(env.get("NO_SUCH_SETTING").is_null());
  EXPECT_EQ(env.get_text("NO_SUCH_SETTING"), "");

  // set() stores under the upper-case name and returns the map itself, so later lookups succeed in
  // whatever case the caller writes.
  Record& map = env.set("custom_key", 5);
  EXPECT_EQ(map["CUSTOM_KEY"], 5);
  EXPECT_EQ(env.get("Custom_Key"), 5);
}

// DATA_DIR gets its default later than a setting such as WG_AUTH, whose stored default hides the
// bare variable. The bare DATA_DIR is consulted before the home folder is used, and the folders
// are created beneath it.
TEST_F(EnvConfigTest, BareDataDirIsSeenWhenTheMapHasNone) {
  TempDir data;
  ScopedEnv var("DATA_DIR", data.path() + "/bare");
  EnvConfig env = make({{"PLATFORM", "linux"}});
  EXPECT_EQ(env.data_dir(), data.path() + "/bare");
  EXPECT_TRUE(fs::is_directory(data.path() + "/bare/confs/wg"));
}

TEST_F(EnvConfigTest, DataAndWireguardDirectories) {
  TempDir data;
  // Three levels are missing here, so creation has to make the parents as well.
  const std::string nested = data.path() + "/a/b/c";
  const std::string elsewhere = data.path() + "/elsewhere/wg";
  struct Case {
    std::string name;
    std::optional<std::string> data_dir;
    std::optional<std::string> wg_dir;
    std::string expected_data;
    std::string expected_wg;
  } cases[] = {
      {"nested data dir", nested, std::nullopt, nested, nested + "/confs/wg"},
      {"empty data dir counts as absent", "", std::nullopt, home_data(), home_data() + "/confs/wg"},
      {"wg dir local", nested, "local", nested, nested + "/confs/wg"},
      {"wg dir elsewhere", nested, elsewhere, nested, elsewhere},
  };
  for (const auto& c : cases) {
    ScopedEnv vars;
    // A case with nullopt leaves the variable unset, which is a different input from the empty
    // text in the second case, although both end at the default.
    vars.set("KESTREL_DATA_DIR", c.data_dir);
    vars.set("KESTREL_WG_DIR", c.wg_dir);
    EnvConfig env = make({{"PLATFORM", "linux"}});
    EXPECT_EQ(env.get("DATA_DIR"), c.expected_data) << c.name;
    EXPECT_EQ(env.data_dir(), c.expected_data) << c.name;
    EXPECT_EQ(env.get("WG_DIR"), c.expected_wg) << c.name;
    // The data folder's own confs/wg is expected even in the last case, where WG_DIR points
    // somewhere else.
    for (const char* dir : {"", "/logs", "/confs/wg"}) EXPECT_TRUE(fs::is_directory(c.expected_data + dir)) << c.name;
  }
  EXPECT_FALSE(fs::exists(elsewhere));  // a WG_DIR elsewhere is not created
}

TEST_F(EnvConfigTest, DataDirThatCannotBeCreatedFails) {
  TempDir data;
  std::string file = data.write("plain-file", "x");
  // A folder cannot be created beneath a regular file whatever the user's rights, so this fails
  // for root too, unlike a test based on permissions.
  ScopedEnv var("KESTREL_DATA_DIR", file + "/data");
  EXPECT_THROW(make({{"PLATFORM", "linux"}}), std::exception);
}

TEST_F(EnvConfigTest, PerConnectionPaths) {
  TempDir data;
  EnvConfig env = make({{"PLATFORM", "linux"}, {"DATA_DIR", data.path()}});
  struct Case {
    std::string name;
    std::string cleaned;
  } cases[] = {
      {"office", "office"},
      {"my conn!", "my_conn"},
      {"'office'", "office"},
      {"a.b.c", "a_b_c"},
      {"...", ""},
      {"__x__", "x"},
      {"a  --  b", "a_b"},
      {"caf\xc3\xa9 1", "caf_1"},
      {"../../etc/passwd", "etc_passwd"},
      {"", ""},
  };
  // Runs of other characters become one underscore, and underscores at the ends are removed. In
  // "caf\xc3\xa9 1" the two bytes of the accented letter and the space collapse together, giving
  // "caf_1"; "../../etc/passwd" loses its separators and stays inside the data folder. Cleaning is
  // not unique: "office" and "'office'" share their files, and "..." leaves nothing after the
  // "connection." prefix.
  for (const auto& c : cases) {
    EXPECT_EQ(clean_connection_name(c.name), c.cleaned) << c.name;
    EXPECT_EQ(env.conn_data_file(c.name), data.path() + "/connection." + c.cleaned) << c.name;
    EXPECT_EQ(env.conn_routes_file(c.name), data.path() + "/routes." + c.cleaned) << c.name;
    EXPECT_EQ(env.conn_log_file(c.name), data.path() + "/logs/connection." + c.cleaned + ".log") << c.name;
  }
}

// The order is the caller's override, then KESTREL_PLATFORM, then the host. The name is stored in
// lower case, so "Windows" satisfies the comparison with "windows".
TEST_F(EnvConfigTest, PlatformOverride) {
  struct Case {
    std::optional<std::string> override_value;
    std::optional<std::string> variable;
    std::string platform;
  } cases[] = {
      {"darwin", std::nullopt, "darwin"},
      {"Windows", std::nullopt, "windows"},
      {std::nullopt, "darwin", "darwin"},
      {"linux", "windows", "linux"},  // the caller's override wins
      {std::nullopt, std::nullopt, host_platform()},
  };
  TempDir data;
  for (const auto& c : cases) {
    ScopedEnv var("KESTREL_PLATFORM", c.variable);
    // The windows cases take their home from USERPROFILE, which the fixture has cleared.
    ScopedEnv profile("USERPROFILE", home_.path());
    Overrides o{{"DATA_DIR", data.path()}};
    // Added only when the case has one, so that the variable and host cases run with no PLATFORM
    // entry in the overrides.
    if (c.override_value) o["PLATFORM"] = *c.override_value;
    EnvConfig env = make(o);
    EXPECT_EQ(env.platform(), c.platform);
    EXPECT_EQ(env.is_macos(), c.platform == "darwin");
    EXPECT_EQ(env.is_windows(), c.platform == "windows");
    EXPECT_EQ(env.is_posix(), c.platform != "windows");
  }
}

// The home comes from USERPROFILE or, when that is unset, from HOMEDRIVE and HOMEPATH joined
// together. Each block has its own ScopedEnv, so the first block's USERPROFILE is gone when the
// second is tried.
TEST_F(EnvConfigTest, WindowsHomeAndDataDir) {
  TempDir profile;
  {
    ScopedEnv var("USERPROFILE", profile.path());
    EnvConfig env = make({{"PLATFORM", "windows"}});
    EXPECT_EQ(env.user_home(), profile.path());
    EXPECT_EQ(env.data_dir(), profile.path() + "/AppData/Local/Tarnwick");
    EXPECT_TRUE(fs::is_directory(profile.path() + "/AppData/Local/Tarnwick/confs/wg"));
    // No WireGuard installation on this machine: the tools stay unset.
    EXPECT_TRUE(env.get("WG_PATH").is_null());
    EXPECT_TRUE(env.get("WG_QUICK_PATH").is_null());
  }
  {
    ScopedEnv vars;
    // An empty drive makes the joined text a usable path on the machine running the test.
    vars.set("HOMEDRIVE", "");
    vars.set("HOMEPATH", profile.path() + "/drive");
    vars.set("KESTREL_WG_PATH", "& 'D:\\wg\\wg.exe'");
    EnvConfig env = make({{"PLATFORM", "windows"}});
    EXPECT_EQ(env.data_dir(), profile.path() + "/drive/AppData/Local/Tarnwick");
    // A command the user supplies is kept as written, with its ampersand and quotes; no further
    // quoting is added.
    EXPECT_EQ(env.get("WG_PATH"), "& 'D:\\wg\\wg.exe'");
  }
}

// A wg line whose value is not false, in whatever case, selects the tools in the package, and the
// platform decides their file names. "yes" and "1" therefore count as true. The tools are never
// written to the folder here, so the paths are formed without looking for the files. Values are
// trimmed and put in lower case but stay text: "build: 1234 " gives "1234".
TEST_F(EnvConfigTest, PackagedInstallationReadsBundle) {
  const std::string bin = proj_.path() + "/wireguard/bin";
  struct Case {
    std::string name;
    std::string platform;
    std::string bundle;
    // These fields are Records so that null can mean that get() finds nothing.
    Record wg_path;
    Record wg_quick_path;
    Record impl;  // WG_IMPL_BINARY, null when absent
    Record build;
  } cases[] = {
      {"tools on linux", "linux", "wg:true\nbuild: 1234 \n", bin + "/wg", bin + "/wg-quick", nullptr, "1234"},
      {"tools on darwin", "darwin", "wg:yes\n", bin + "/wg", bin + "/wg-quick.darwin.bash", bin + "/wireguard-go",
       nullptr},
      {"tools on windows", "windows", "WG:1\r\nbuild:9\r\n", "& \"" + bin + "/wg.exe\"",
       "& \"" + bin + "/wireguard.exe\"", nullptr, "9"},
      {"wg false", "linux", "wg:false\nbuild:5\n", "wg", "wg-quick", nullptr, "5"},
      {"wg False any case", "darwin", "Wg:FALSE\n", "wg", "wg-quick", nullptr, nullptr},
      {"build only", "linux", "build:42\n", "wg", "wg-quick", nullptr, "42"},
      {"build keeps colons, lower case", "linux", "build:A:B\nno colon here\n", "wg", "wg-quick", nullptr, "a:b"},
      {"later line wins", "linux", "build:1\nbuild:2\n", "wg", "wg-quick", nullptr, "2"},
  };
  ScopedEnv profile("USERPROFILE", home_.path());
  for (const auto& c : cases) {
    // Replaces the previous case's file and has to come before make(), which reads it.
    proj_.write("BUNDLE", c.bundle);
    EnvConfig env = make({{"PLATFORM", c.platform}});
    const Record& s = env.settings();
    EXPECT_EQ(s["CLI_PATH"], exe_) << c.name;
    EXPECT_TRUE(s["INTERPRETER_PATH"].is_null()) << c.name;
    // Expected even for the cases with wg false: a description with entries marks the package,
    // whether or not it carries tools.
    EXPECT_EQ(s["BUNDLED"], true) << c.name;
    // The value depends on the build, so the test asks only that it is present and not empty.
    EXPECT_TRUE(s.contains("RUNTIME_VERSION") && !is_falsy(s["RUNTIME_VERSION"])) << c.name;
    EXPECT_EQ(env.get("WG_PATH"), c.wg_path) << c.name;
    EXPECT_EQ(env.get("WG_QUICK_PATH"), c.wg_quick_path) << c.name;
    EXPECT_EQ(env.get("WG_IMPL_BINARY"), c.impl) << c.name;
    EXPECT_EQ(env.get("BUILD"), c.build) << c.name;
  }
}

// The usual precedence is reversed for what a package ships: its tools and its own executable beat
// the KESTREL_ variables.
TEST_F(EnvConfigTest, PackagedToolsWinOverTheEnvironment) {
  proj_.write("BUNDLE", "wg:true\n");
  ScopedEnv vars;
  vars.set("KESTREL_WG_PATH", "/usr/local/bin/wg");
  vars.set("KESTREL_CLI_PATH", "/usr/local/bin/kestrel");
  EnvConfig env = make({{"PLATFORM", "linux"}});
  EXPECT_EQ(env.get("WG_PATH"), proj_.path() + "/wireguard/bin/wg");
  EXPECT_EQ(env.get("CLI_PATH"), exe_);

  // Without tools in the package the environment's choice stays.
  proj_.write("BUNDLE", "build:3\n");
  EnvConfig plain = make({{"PLATFORM", "linux"}});
  EXPECT_EQ(plain.get("WG_PATH"), "/usr/local/bin/wg");
  // No variable names wg-quick, so it falls back to the plain command name independently of
  // WG_PATH.
  EXPECT_EQ(plain.get("WG_QUICK_PATH"), "wg-quick");
}

TEST_F(EnvConfigTest, EmptyBundleMarksAPackageThatCarriesNothing) {
  proj_.write("BUNDLE", "");
  EnvConfig env = make({{"PLATFORM", "linux"}});
  EXPECT_EQ(env.get("CLI_PATH"), exe_);
  // The file exists but has no entries, so neither package key is set; a single line such as
  // "build:42" would have been enough to set them.
  EXPECT_FALSE(env.settings().contains("BUNDLED"));
  EXPECT_FALSE(env.settings().contains("RUNTIME_VERSION"));
  EXPECT_EQ(env.get("WG_PATH"), "wg");
}

// Without a BUNDLE file the description is read from kestrelclient/BUILDNUMBER. Its keys become
// upper-case settings, including ones outside the table, so "Branch:Main" turns into BRANCH with
// the value "main".
TEST_F(EnvConfigTest, UnpackagedInstallationReadsBuildNumber) {
  proj_.write("kestrelclient/BUILDNUMBER", "build:42\nBranch:Main\n");
  EnvConfig env = make({{"PLATFORM", "linux"}});
  EXPECT_EQ(env.get("BUILD"), "42");
  EXPECT_EQ(env.get("BRANCH"), "main");
  EXPECT_FALSE(env.settings().contains("BUNDLED"));
}

// The choice runs from KESTREL_CLI_PATH to kestrelclient/bin/kestrel, if that file exists, and
// last to the running executable. The steps below add one candidate at a time, from the weakest to
// the strongest.
TEST_F(EnvConfigTest, CliPathFallsBackToTheRunningExecutable) {
  EnvConfig missing = make({{"PLATFORM", "linux"}});
  EXPECT_EQ(missing.get("CLI_PATH"), exe_);

  std::string installed = proj_.write("kestrelclient/bin/kestrel", "#!/bin/sh\n", 0755);
  EnvConfig present = make({{"PLATFORM", "linux"}});
  EXPECT_EQ(present.get("CLI_PATH"), installed);

  TempDir other;
  std::string chosen = other.write("my-kestrel", "#!/bin/sh\n", 0755);
  ScopedEnv var("KESTREL_CLI_PATH", chosen);
  EXPECT_EQ(make({{"PLATFORM", "linux"}}).get("CLI_PATH"), chosen);

  // A location the user chose is kept even when nothing is there yet.
  ScopedEnv absent("KESTREL_CLI_PATH", other.file("not-yet-installed"));
  EXPECT_EQ(make({{"PLATFORM", "linux"}}).get("CLI_PATH"), other.file("not-yet-installed"));
}

TEST(ReadDescriptionFile, KeyValueLines) {
  TempDir dir;
  std::string path = dir.write("BUNDLE", "  WG : True  \r\nplain\n\nbuild:1:2:3\nbuild:4\nempty:\n");
  Record r = read_description_file(path);
  // Comparing the dumped text checks order and exact spacing. Only the ends of a line are trimmed,
  // so the spaces around the first colon stay in "wg " and " true". Lines without a colon are
  // skipped, and the second build line replaces the value but keeps the first one's position.
  EXPECT_EQ(r.dump(), R"({"wg ":" true","build":"4","empty":""})");
  // A missing file gives an empty record and no exception, so callers can try a description that
  // may not be there.
  EXPECT_TRUE(read_description_file(dir.file("missing")).empty());
}

}  // namespace
}  // namespace kestrel::config
