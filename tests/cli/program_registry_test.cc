// save, show and list through the built program.

#include <gtest/gtest.h>

#include "files/record.h"
#include "files/text.h"
#include "kestrel_process.h"

namespace kestrel::cli {
namespace {

using fakes::KestrelProcess;

const char* const kPlainWireGuard =
    "[Interface]\n"
    "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "Address = 100.64.0.5/32\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "Endpoint = 203.0.113.10:51820\n"
    "AllowedIPs = 100.64.0.0/16\n";

// A controller's clientpack: its properties in comment lines.
const char* const kClientpack =
    "[Interface]\n"
    "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "Address = 100.64.0.5/32\n"
    "#ControllerVIP = 100.64.0.1\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "Endpoint = 203.0.113.10:51820\n"
    "AllowedIPs = 100.64.0.0/16\n";

// The printed form the program must use for this value.
std::string printed(const Json& value) { return value.dump(4, ' ', true) + "\n"; }

class ProgramRegistry : public ::testing::Test {
 protected:
  ProgramRegistry() { clientpack_ = k_.dir().write("wg0.conf", kClientpack); }

  Json run_json(const std::vector<std::string>& argv) {
    auto r = k_.run(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    Json value = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << "not JSON: " << r.out;
    EXPECT_EQ(r.out, printed(value)) << "4-blank indentation, sorted keys, \": \"";
    return value;
  }

  KestrelProcess k_;
  std::string clientpack_;
};

TEST_F(ProgramRegistry, SaveShowList) {
  Json saved = run_json({"save", "-cp", clientpack_, "-n", "Office Link"});
  EXPECT_EQ(saved["operation"], "create");
  EXPECT_EQ(saved["name"], "Office Link");
  EXPECT_EQ(saved["interface"], "wg0");
  EXPECT_EQ(saved["overlay_ip"], "100.64.0.5");
  EXPECT_EQ(saved["endpoint"], "203.0.113.10");
  EXPECT_EQ(saved["type"], "wg-tarnwick");

  Json shown = run_json({"show", "Office Link"});
  EXPECT_EQ(shown["name"], "Office Link");
  EXPECT_EQ(shown["status"], "disconnected");
  // No runtime runs and the record holds no runtime keys: the status check
  // finds nothing to correct, writes nothing and reports no update.
  EXPECT_FALSE(shown.contains("operation")) << shown.dump();
  EXPECT_EQ(run_json({"show", "-n", "Office Link"}), shown);
  EXPECT_EQ(run_json({"--name", "Office Link", "show", "-p", "verify_state=false"})["name"], "Office Link");

  // The names filter holds listed (cleaned) names.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"list"}, {"list", "--names", "Office_Link,other"}, {"list", "-p", "names=Office_Link"}}) {
    SCOPED_TRACE(text::join(argv, " "));
    Json listed = run_json(argv);
    ASSERT_TRUE(listed.is_array());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "Office Link");
  }
  auto filtered = k_.run({"list", "--names", "other"});
  EXPECT_EQ(filtered.status, 0);
  EXPECT_EQ(filtered.out, "");
}

TEST_F(ProgramRegistry, SetOwnershipTakesNameAndUserEitherWay) {
  ASSERT_EQ(k_.run({"save", "-cp", clientpack_, "-n", "c1"}).status, 0);
  for (const auto& argv : std::vector<std::vector<std::string>>{{"set-ownership", "c1,root"},
                                                                 {"set-ownership", "-n", "c1", "-p", "root"}}) {
    SCOPED_TRACE(text::join(argv, " "));
    auto r = k_.run(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ProgramRegistry, NonAsciiIsEscaped) {
  auto r = k_.run({"save", "-cp", clientpack_, "-n", "Caf\xc3\xa9"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(text::contains(r.out, "\"name\": \"Caf\\u00e9\"")) << r.out;
}

// A plain WireGuard configuration saved without -t: saved (scripts go on),
// the result alone on standard output with a `warning`, said on standard
// error too; with -t wg-native nothing to say.
TEST_F(ProgramRegistry, APlainWireGuardConfigurationSavedWithoutATypeIsPointedOut) {
  const std::string plain = k_.dir().write("wg7.conf", kPlainWireGuard);
  auto r = k_.run({"save", "-cp", plain, "-n", "plain"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Json saved = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(saved.is_discarded()) << r.out;
  EXPECT_EQ(saved["type"], "wg-tarnwick");
  EXPECT_TRUE(text::contains(saved.value("warning", ""), "save it with -t wg-native")) << r.out;
  EXPECT_EQ(r.err, "Warning: " + saved.value("warning", "") + "\n");

  r = k_.run({"save", "-cp", plain, "-n", "plain", "-t", "wg-native"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(text::contains(r.out, "warning")) << r.out;
}

TEST_F(ProgramRegistry, SaveWithoutNameOrClientpackIsAClientException) {
  auto r = k_.run({"save"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\nException: save connection requires 'name' and/or 'clientpack' file path.\n\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kestrel::cli
