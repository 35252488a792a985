// Reading the tools' answers: `wg show` output and errors, versions, the
// installation check, interface details with their attempts, and the
// name and address patterns.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/exception.h"
#include "support/fake_reads.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "wireguard/wireguard.h"

namespace kestrel::wireguard {
namespace {

using os_utils::ProcessResult;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kestrel::testing::FakeSleeper;
using kestrel::testing::LogCapture;
using kestrel::testing::RecordingRunner;
using kestrel::testing::TempDir;

// Runs the WireGuard functions on fixed inputs, largely from tables of cases, and compares
// results, error texts and recorded commands. The parsers and pattern checks get their text
// directly. The other tests build a Settings, whose platform decides whether interface details
// come from running the tool or from reading the device, and a fake runner, sleeper or device
// reader. The fakes are not passed to the function under test, so each must exist before the call
// and stay alive through it. The sample text here has one peer with every field filled in and one
// with almost none.
const char* kTwoPeers =
    "interface: wg0\n"
    "  public key: SrvPub+Key/Aa=\n"
    "  private key: (hidden)\n"
    "  listening port: 51820\n"
    "\n"
    "peer: PeerOne+Key=\n"
    "  preshared key: (hidden)\n"
    "  endpoint: 198.51.100.7:51820\n"
    "  allowed ips: 10.1.0.0/16, 10.2.0.0/16\n"
    "  latest handshake: 1 minute, 5 seconds ago\n"
    "  transfer: 1.20 KiB received, 3.40 KiB sent\n"
    "  persistent keepalive: every 25 seconds\n"
    "\n"
    "peer: PeerTwo+Key=\n"
    "  allowed ips: 10.3.0.0/16\n";

TEST(WireguardParse, ShowOutputWithInterfaceAndPeers) {
  Details d = parse_show_output(kTwoPeers);
  Record expected = Record::parse(R"json({
    "interface": "wg0",
    "public_key": "SrvPub+Key/Aa=",
    "private_key": "(hidden)",
    "listening_port": "51820",
    "peers": {
      "PeerOne+Key=": {
        "public_key": "PeerOne+Key=",
        "preshared_key": "(hidden)",
        "endpoint": "198.51.100.7",
        "allowed_ips": "10.1.0.0/16, 10.2.0.0/16",
        "latest_handshake": "1 minute, 5 seconds ago",
        "transfer": "1.20 KiB received, 3.40 KiB sent",
        "persistent_keepalive": "every 25 seconds"
      },
      "PeerTwo+Key=": {"public_key": "PeerTwo+Key=", "allowed_ips": "10.3.0.0/16"}
    }
  })json");
  // The whole parsed record goes into the failure message, since one wrong field is hard to place
  // from the comparison alone.
  EXPECT_EQ(d, expected) << d.dump(2);
}

// The peers object is present even when the output is empty, so a reader of the result can look it
// up without a check. A blank line ends a peer, and so does the next "peer:" line.
TEST(WireguardParse, ShowOutputEdgeCases) {
  struct Case {
    std::string label;
    std::string output;
    // JSON text that is parsed before the comparison, so spacing in it does not matter.
    std::string expected;
  };
  // A repeated peer replaces the earlier block as a whole. In the CRLF case the line holding only
  // "\r" must count as blank, and labels are lowered while the value "Now" keeps its case. In the
  // fwmark case the blank line has closed peer A=, so the indented line that follows lands beside
  // peers and not inside A=. For IPv6, only the port after the bracket is cut: [fd00::1]:51820
  // gives [fd00::1], while fd00::/8 is not an endpoint and stays untouched.
  const std::vector<Case> cases = {
      {"no peers", "interface: wg1\n  listening port: 1\n", R"({"interface": "wg1", "listening_port": "1", "peers": {}})"},
      {"empty output", "", R"({"peers": {}})"},
      {"duplicate peer: the later one wins",
       "interface: wg0\n\npeer: K=\n  endpoint: 192.0.2.1:1\n\npeer: K=\n  endpoint: 192.0.2.2:2\n",
       R"({"interface": "wg0", "peers": {"K=": {"public_key": "K=", "endpoint": "192.0.2.2"}}})"},
      {"CRLF line ends and odd label case",
       "interface: wg0\r\n  Listening Port: 7\r\n\r\npeer: K=\r\n  Latest Handshake: Now\r\n",
       R"({"interface": "wg0", "listening_port": "7", "peers": {"K=": {"public_key": "K=", "latest_handshake": "Now"}}})"},
      {"lines after a closed peer belong to the interface",
       "peer: A=\n  endpoint: 192.0.2.1:5\n\n  fwmark: 0x1\n",
       R"({"fwmark": "0x1", "peers": {"A=": {"public_key": "A=", "endpoint": "192.0.2.1"}}})"},
      {"peer directly after a peer keeps both",
       "peer: A=\n  endpoint: 192.0.2.1:5\npeer: B=\n  endpoint: 192.0.2.2:6\n",
       R"({"peers": {"A=": {"public_key": "A=", "endpoint": "192.0.2.1"}, "B=": {"public_key": "B=", "endpoint": "192.0.2.2"}}})"},
      {"a line without a colon is skipped", "interface: wg0\n  garbage\n", R"({"interface": "wg0", "peers": {}})"},
      {"IPv6 endpoint keeps its address and IPv6 networks stay whole",
       "peer: K=\n  endpoint: [fd00::1]:51820\n  allowed ips: 10.0.0.0/8, fd00::/8\n",
       R"({"peers": {"K=": {"public_key": "K=", "endpoint": "[fd00::1]", "allowed_ips": "10.0.0.0/8, fd00::/8"}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_show_output(c.output), Record::parse(c.expected)) << c.label;
  }
}

// Peers are numbered by their position instead of being named by key, which makes the text fit for
// a log. Unlike the parsed record, the description keeps the endpoint's port. Absent fields read
// "none", and a preshared key is reported just as set or not set.
TEST(WireguardParse, PeerStateLeavesTheKeysOut) {
  struct Case {
    const char* what;
    std::string output;
    std::string described;
  } cases[] = {
      {"two peers", kTwoPeers,
       "peer 1: endpoint 198.51.100.7:51820, latest handshake 1 minute, 5 seconds ago, transfer 1.20 KiB received, "
       "3.40 KiB sent, preshared key set; peer 2: endpoint none, latest handshake none, transfer none, preshared key "
       "not set"},
      {"the interface alone", "interface: wg0\n  public key: SrvPub+Key/Aa=\n  listening port: 51820\n", "no peer"},
      {"nothing", "", "no peer"},
      {"sent but never received: a pre-shared key the peer does not share",
       "interface: wg0\n\npeer: PeerOne+Key=\n  preshared key: (hidden)\n  endpoint: [fd00::1]:51820\n"
       "  transfer: 0 B received, 1.48 KiB sent\n",
       "peer 1: endpoint [fd00::1]:51820, latest handshake none, transfer 0 B received, 1.48 KiB sent, preshared key "
       "set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string described = describe_peers(c.output);
    EXPECT_EQ(described, c.described);
    // Works because the keys in these samples contain "Key" with a capital K, while the
    // description writes "preshared key" in lower case. A new sample key needs that same mark, or
    // a leak of it would go unnoticed here.
    EXPECT_EQ(described.find("Key"), std::string::npos);
  }
}

// The limit counts bytes of the input, and the note gives the bytes left out: 10 bytes with limit
// 4 keep 4 and report 6. With limit 3, the cut in "ab\xc3\xa9z" would fall between the two bytes
// of one character, so it moves back to 2 and reports 3 of the 5 bytes. Input exactly as long as
// the limit gets no note.
TEST(WireguardParse, OutputExcerptIsOneBoundedLine) {
  struct Case {
    const char* what;
    std::string output;
    size_t limit;
    std::string excerpt;
  } cases[] = {
      {"plain", "RTNETLINK answers: File exists", 2048, "RTNETLINK answers: File exists"},
      {"line ends and controls", "[#] ip link add wg0\r\n\x1b[31mfailed\t\x7f", 2048,
       "[#] ip link add wg0\\r\\n\\x1b[31mfailed\\t\\x7f"},
      {"cut", "abcdefghij", 4, "abcd ... (6 more bytes)"},
      {"never inside a UTF-8 sequence", "ab\xc3\xa9z", 3, "ab ... (3 more bytes)"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"empty", "", 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Control characters must come out as visible escapes, so a tool's line ends or colour codes
    // can neither split a log line nor alter a terminal.
    EXPECT_EQ(output_excerpt(c.output, c.limit), c.excerpt);
  }
}

// Matching ignores case. The first sample contains both "Unable to access interface" and
// "Permission denied", so the permission check has to win over the one for a missing interface.
// Other causes after "Unable to access interface" count as a missing interface, even "Protocol not
// supported". Text that matches neither is returned unchanged, including empty text.
TEST(WireguardParse, ShowErrorClassification) {
  struct Case {
    std::string error;
    std::string expected;
  };
  const std::string perms = "Interface exists but invalid permissions. Please run as admin for full details";
  const std::vector<Case> cases = {
      {"Unable to access interface: Permission denied", perms},
      {"PERMISSION DENIED", perms},
      {"Unable to access interface: No such device", "Interface does not exist"},
      {"unable to ACCESS interface: Protocol not supported", "Interface does not exist"},
      {"Invalid argument", "Invalid argument"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_show_error(c.error), c.expected) << c.error;
}

// Surroundings of one test case: a data directory of its own, fixed tool paths and a captured log.
// Building a new one per case keeps log lines from leaking into the next.
struct Settings {
  // Must stay declared before env: members are initialised in declaration order, and env's
  // initialiser calls dir.path().
  TempDir dir;
  config::EnvConfig env;
  LogCapture log;
  explicit Settings(const std::string& platform = "linux")
      : env(config::Overrides{{"PLATFORM", platform},
                              {"DATA_DIR", dir.path()},
                              {"WG_PATH", "/usr/bin/wg"},
                              {"WG_QUICK_PATH", "/usr/bin/wg-quick"}}) {
    // Sends what the code under test logs into the capture, where s.log.at("error") can find it.
    env.logger = log.logger;
  }
};

// The version is the run of digits and dots after a "v". In "wg version: devel v2.3" the earlier
// letters v are not followed by a digit or dot, so 2.3 is found; "v.9" shows that a leading dot is
// enough. Output without such a match gives one error, and empty output gives another, whatever
// the exit code.
TEST(WireguardParse, VersionExtraction) {
  struct Case {
    ProcessResult answer;
    std::optional<std::string> version;
    // In each case exactly one of version and error is set, matching the two halves of the
    // returned pair.
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{0, "wireguard-tools v1.0.20210914 - https://example.invalid/\n", ""}, "1.0.20210914", std::nullopt},
      {{0, "wg version: devel v2.3\n", ""}, "2.3", std::nullopt},
      {{0, "wireguard v.9", ""}, ".9", std::nullopt},
      {{0, "wireguard-tools 1.0.20210914", ""},
       std::nullopt,
       "Could not determine wireguard version. Path=/usr/bin/wg"},
      {{0, "", ""}, std::nullopt, "Invalid wireguard path: /usr/bin/wg"},
      {{127, "", "/bin/sh: 1: /usr/bin/wg: not found"}, std::nullopt, "Invalid wireguard path: /usr/bin/wg"},
  };
  Settings s;
  for (const auto& c : cases) {
    // A new runner for each case, so that neither the default answer nor the recorded commands
    // carry over.
    RecordingRunner runner;
    runner.set_default(c.answer);
    TextPair result = get_version(s.env, "/usr/bin/wg");
    EXPECT_EQ(result.first, c.version) << c.answer.out;
    EXPECT_EQ(result.second, c.error) << c.answer.out;
  }
}

// Here a failing exit code is the good sign: the tool, run without arguments, is expected to
// refuse and print its usage on standard error. On Linux "usage" is matched in any case and after
// blanks. On Windows the word alone is not enough; the text has to mention /installtunnelservice.
TEST(WireguardParse, QuickSelfTest) {
  struct Case {
    std::string platform;
    ProcessResult answer;
    bool passes;
  };
  const std::string usage = "Usage: wg-quick [ up | down | save | strip ] [ CONFIG_FILE | INTERFACE ]";
  const std::vector<Case> cases = {
      {"linux", {1, "", usage}, true},
      {"linux", {1, "", "  usage: lower case after blanks"}, true},
      {"linux", {0, "", usage}, false},  // exit 0: standard error is not reported
      {"linux", {1, usage, "bad"}, false},
      {"linux", {1, "", "wg-quick: unknown option"}, false},
      {"windows", {1, "", "Usage: wireguard.exe [ /installtunnelservice CONFIG_PATH | ... ]"}, true},
      {"windows", {0, "", "/installtunnelservice"}, false},
      {"windows", {1, "", "Usage: wireguard.exe"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + ": " + c.answer.err);
    Settings s(c.platform);
    RecordingRunner runner;
    runner.set_default(c.answer);
    // No value means the check passed; otherwise the value is the error text.
    std::optional<std::string> error = wg_quick_test(s.env, "/usr/bin/wg-quick");
    if (c.passes) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      // Mirrors how the error is built: after exit 0 the message ends right behind "Stderr=", even
      // if the tool wrote something there.
      std::string reported = c.answer.exit_code == 0 ? "" : c.answer.err;
      EXPECT_EQ(error, "wg-quick call failed. Path=/usr/bin/wg-quick. Stderr=" + reported);
    }
  }
}

// Both tools are checked even if the first one fails, so a single call reports everything that is
// wrong. The errors are keyed by tool name, and a version that was found survives a failing
// wg-quick.
TEST(WireguardParse, VerifyInstallation) {
  struct Case {
    std::string label;
    ProcessResult version;
    ProcessResult quick;
    bool valid;
    std::optional<std::string> version_text;
    std::map<std::string, std::string> errors;
  };
  const ProcessResult good_version{0, "wireguard-tools v1.0.20210914", ""};
  const ProcessResult good_quick{1, "", "Usage: wg-quick [ up | down ]"};
  const ProcessResult missing{127, "", "sh: 1: not found"};
  const std::vector<Case> cases = {
      {"both fine", good_version, good_quick, true, "1.0.20210914", {}},
      {"wg missing", missing, good_quick, false, std::nullopt, {{"wg", "Invalid wireguard path: /usr/bin/wg"}}},
      {"wg-quick missing keeps the version",
       good_version,
       missing,
       false,
       "1.0.20210914",
       {{"wg-quick", "wg-quick call failed. Path=/usr/bin/wg-quick. Stderr=sh: 1: not found"}}},
      {"both missing",
       missing,
       missing,
       false,
       std::nullopt,
       {{"wg", "Invalid wireguard path: /usr/bin/wg"},
        {"wg-quick", "wg-quick call failed. Path=/usr/bin/wg-quick. Stderr=sh: 1: not found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Settings s;
    RecordingRunner runner;
    // The patterns have to tell the two commands apart. "wg" would fit both of them, whereas
    // "--version" occurs just in the first and "wg-quick" just in the second.
    runner.expect("--version", c.version);
    runner.expect("wg-quick", c.quick);
    VerifyResult r = verify_wg(s.env);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.version, c.version_text);
    EXPECT_EQ(r.errors, c.errors);
    // Checks the order as well as the commands: version first, then wg-quick without arguments, in
    // the failing cases too.
    EXPECT_THAT(runner.commands(), ElementsAre("/usr/bin/wg --version", "/usr/bin/wg-quick"));
  }
}

// Counts as success for the details functions, because the first peer has a latest handshake; the
// second peer's lack of one does not matter.
const ProcessResult kHandshake{0, kTwoPeers, ""};
// The interface is up and has a peer with an endpoint, but no handshake line, so another attempt
// is due while retries are left.
const ProcessResult kNoHandshake{0, "interface: wg0\n  listening port: 51820\n\npeer: K=\n  endpoint: 192.0.2.1:1\n", ""};
const ProcessResult kMissing{1, "", "Unable to access interface: No such device"};
const ProcessResult kDenied{1, "", "Unable to access interface: Permission denied"};
const ProcessResult kOther{1, "", "Invalid argument"};

// Attempts stop at the first answer with a handshake, otherwise after retries + 1 runs; negative
// retries count as zero. Retries of 3 with a missing interface give 4 runs and 3 pauses, while -2
// gives 1 run and no pause.
TEST(WireguardParse, InterfaceDetailsAttempts) {
  struct Case {
    std::string label;
    // Needs at least one entry, since the last one is read unconditionally to become the repeating
    // answer.
    std::vector<ProcessResult> answers;  // in order; the last one repeats
    int retries;
    double pause;
    bool found;
    std::string error;
    size_t runs;
  };
  // Starts with a blank because it is appended to the message. When the interface is up but has no
  // handshake the message is empty, and the whole error is this text with its leading blank.
  const std::string tail = " [interface=wg0] [wg=/opt/wg]";
  const std::vector<Case> cases = {
      {"handshake at once", {kHandshake}, 5, 0.8, true, "", 1},
      {"missing interface after every attempt", {kMissing}, 3, 0.8, false, "Interface does not exist" + tail, 4},
      {"up without handshake: leading blank", {kNoHandshake}, 0, 1.0, false, tail, 1},
      {"lack of rights",
       {kDenied},
       1,
       1.0,
       false,
       "Interface exists but invalid permissions. Please run as admin for full details" + tail,
       2},
      {"other error kept as written", {kOther}, 0, 1.0, false, "Invalid argument" + tail, 1},
      {"handshake on the third attempt", {kMissing, kNoHandshake, kHandshake}, 11, 0.8, true, "", 3},
      {"no further attempt after success", {kHandshake, kMissing}, 4, 0.5, true, "", 1},
      {"negative retries make one attempt", {kMissing}, -2, 1.0, false, "Interface does not exist" + tail, 1},
      {"empty output on exit 0", {{0, "", ""}}, 2, 1.0, false, tail, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Settings s("darwin");  // the tool's output (Linux reads the interface)
    RecordingRunner runner;
    FakeSleeper sleeper;
    // Queues all answers but the last. Writing i + 1 < size avoids size() - 1, which would wrap
    // around for an empty list. With three answers, the first two are each used once and the third
    // serves every later run.
    for (size_t i = 0; i + 1 < c.answers.size(); ++i) runner.expect("show", c.answers[i]);
    runner.always("show", c.answers.back());
    // The path differs from the WG_PATH in Settings, so the recorded commands show that the
    // argument is used and not the setting.
    auto [details, error] = get_interface_details(s.env, "/opt/wg", "wg0", c.retries, c.pause);
    EXPECT_EQ(details.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(details->at("peers").at("PeerOne+Key=").at("latest_handshake"), "1 minute, 5 seconds ago");
    } else {
      EXPECT_EQ(error, c.error);
    }
    // The parentheses select the constructor that makes c.runs copies of the command. This also
    // catches an extra run after success, as in the case where kMissing follows kHandshake.
    EXPECT_EQ(runner.commands(), std::vector<std::string>(c.runs, "/opt/wg show wg0"));
    // Pauses lie between attempts, with none after the last, hence one fewer than the runs. The
    // count is unsigned, so runs must be at least 1 in each case.
    EXPECT_EQ(sleeper.sleeps, std::vector<double>(c.runs - 1, c.pause));
  }
}

// Leaves out retries and pause to pin their defaults: a caller that gives neither gets one run and
// is not held up by waiting.
TEST(WireguardParse, InterfaceDetailsDefaultsToOneAttempt) {
  Settings s("darwin");  // the tool's output (Linux reads the interface)
  RecordingRunner runner;
  FakeSleeper sleeper;
  runner.set_default(kMissing);
  auto [details, error] = get_interface_details(s.env, "/opt/wg", "wg0");
  EXPECT_FALSE(details);
  EXPECT_EQ(runner.commands().size(), 1u);
  EXPECT_THAT(sleeper.sleeps, IsEmpty());
}

// Linux reads the interface itself, attempt by attempt as the tool is run
// elsewhere.
TEST(WireguardParse, InterfaceDetailsReadOnLinux) {
  // Worded like the tool's own error, so a failed read goes through the same classification and
  // yields the same messages as a failed command.
  const std::string missing = "Unable to access interface: No such device";
  struct Case {
    std::string label;
    std::vector<std::string> failures;  // of the first reads
    // In seconds: 65 is one minute and five seconds, which must come out as "1 minute, 5 seconds
    // ago", the wording the tool uses.
    long long handshake_age;            // of the interface then (-1: none yet)
    int retries;
    bool found;
    std::string error;
    size_t reads;
  };
  const std::string tail = " [interface=wg0] [wg=/opt/wg]";
  // Reads follow the same count as the tool's runs. Two failures with 4 retries succeed on read 3,
  // whereas with 1 retry both reads fail and the error of the last is reported.
  const std::vector<Case> cases = {
      {"handshake at once", {}, 65, 2, true, "", 1},
      {"handshake on the third attempt", {missing, missing}, 65, 4, true, "", 3},
      {"missing through every attempt", {missing, missing}, 65, 1, false, "Interface does not exist" + tail, 2},
      {"refused", {"Unable to access interface: Permission denied"}, 65, 0, false,
       "Interface exists but invalid permissions. Please run as admin for full details" + tail, 1},
      {"up without a handshake", {}, -1, 0, false, tail, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Settings s;
    RecordingRunner runner;
    FakeSleeper sleeper;
    testing::FakeDeviceReader devices;
    // Queued failures are used up first; after them, reads see the interface set below.
    for (const auto& e : c.failures) devices.fail_next(e);
    devices.set(testing::FakeDeviceReader::one_peer("wg0", c.handshake_age));
    auto [details, error] = get_interface_details(s.env, "/opt/wg", "wg0", c.retries, 0.8);
    EXPECT_EQ(details.has_value(), c.found) << error.value_or("");
    if (c.found) {
      // Takes the first peer by position, as the key that one_peer gives it is not known here.
      EXPECT_EQ(details->at("peers").begin()->at("latest_handshake"), "1 minute, 5 seconds ago");
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(devices.reads.size(), c.reads);
    EXPECT_EQ(sleeper.sleeps, std::vector<double>(c.reads - 1, 0.8));
    // The tool must not be run at all here. Its path is passed in just the same and still shows up
    // in the error's tail.
    EXPECT_TRUE(runner.commands().empty());
  }
}

// An interface is up only if the output names exactly that interface, so wg12 does not pass for
// wg0. Every failure counts as down, but lack of rights is also logged as an error, because the
// interface may in fact exist. Standard error after exit 0 is ignored and logs nothing.
TEST(WireguardParse, InterfaceState) {
  struct Case {
    std::string label;
    ProcessResult answer;
    bool down;
    std::vector<std::string> errors_logged;
  };
  const std::string perm_log = "Invalid permissions for wireguard show interface. Please run as admin.";
  const std::vector<Case> cases = {
      {"running", {0, "interface: wg0\n  listening port: 1", ""}, false, {}},
      {"missing", kMissing, true, {}},
      {"other interface's output", {0, "interface: wg12", ""}, true, {}},
      {"no output", {0, "", ""}, true, {}},
      {"lack of rights counts as down", kDenied, true, {perm_log}},
      {"permission in any case", {1, "", "Unable to access interface: PERMISSION DENIED"}, true, {perm_log}},
      {"permission text on exit 0 is not reported", {0, "", "permission denied"}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Settings s("darwin");  // the tool's output (Linux reads the interface)
    RecordingRunner runner;
    runner.set_default(c.answer);
    EXPECT_EQ(is_interface_down(s.env, "wg0"), c.down);
    EXPECT_EQ(is_interface_up(s.env, "wg0"), !c.down);
    // The interface is queried twice above, once for down and once for up, and each query logs its
    // own line. The expected list therefore holds every line two times.
    EXPECT_EQ(s.log.at("error"), [&] {
      std::vector<std::string> twice;
      for (const auto& line : c.errors_logged) twice.insert(twice.end(), {line, line});
      return twice;
    }());
  }
}

// The name must begin with lower-case "wg" and at least one digit. What follows the digit is not
// looked at, so wg3abc passes while wg and wgx1 do not.
TEST(WireguardParse, StandardInterfaceNames) {
  struct Case {
    std::string name;
    bool standard;
  };
  for (const Case& c : std::vector<Case>{{"wg0", true},
                                         {"wg12", true},
                                         {"wg3abc", true},
                                         {"wg", false},
                                         {"wgx1", false},
                                         {"awg0", false},
                                         {"WG0", false},
                                         {"", false},
                                         {"utun3", false}}) {
    EXPECT_EQ(is_standard_interface_name(c.name), c.standard) << c.name;
  }
}

TEST(WireguardParse, CidrCheck) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"10.0.0.0/8", true},
                                         {"0.0.0.0/0", true},
                                         {"255.255.255.255/32", true},
                                         {"192.168.1.7", true},
                                         {"  172.16.0.0/12\t", true},
                                         {"100.64.0.0/10", true},
                                         {"1.2.3.4/9", true},
                                         {"256.0.0.0/8", false},
                                         {"10.0.0.0/33", false},
                                         {"10.0.0.0/08", false},
                                         {"10.00.0.0/8", false},
                                         {"010.0.0.0", false},
                                         {"10.0.0/8", false},
                                         {"10.0.0.0.0", false},
                                         {"10.0.0.0/", false},
                                         {"10.0.0.0/8 x", false},
                                         {"a10.0.0.0", false},
                                         {"", false},
                                         {"fd00::/8", false}}) {
    // The brackets make blanks and the empty text visible in a failure message.
    EXPECT_EQ(cidr_check(c.text), c.ok) << "[" << c.text << "]";
  }
}

}  // namespace
}  // namespace kestrel::wireguard
