/*
 * Holds parse_controller_json against the plain parser behind Record::parse. Within the nesting
 * limit both must give equal values, beyond it JsonTooDeep must come instead, and malformed text
 * must raise the parser's own error with its text unchanged. The limit is tried from both sides,
 * at 32 and 33 levels, with arrays and with objects.
 */
#include "client/controller_json.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel::client {
namespace {

std::string arrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }
// The innermost value is the number 1, which adds no level: objects(2) gives {"a":{"a":1}}, so the
// depth equals the argument.
std::string objects(size_t levels) {
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += "{\"a\":";
  out += "1";
  return out + std::string(levels, '}');
}

TEST(ParseControllerJson, DepthLimit) {
  const struct {
    const char* name;
    std::string body;
    bool too_deep;
  } cases[] = {
      {"flat answer", R"({"response": {"psk": "", "meshgate_version": "6.7.0"}})", false},
      {"subnets answer", R"({"response": [["10.0.0.0", "255.0.0.0"], ["fd00::", "ffff::"]]})", false},
      {"arrays as deep as allowed", arrays(32), false},
      {"objects as deep as allowed", objects(32), false},
      {"arrays one too deep", arrays(33), true},
      {"objects one too deep", objects(33), true},
      {"400,000 arrays", arrays(400000), true},
      {"400,000 arrays inside an answer",
       R"({"response": {"psk": "", "meshgate_version": )" + arrays(400000) + "}}", true},
      {"deep but never closed", std::string(400000, '['), true},
      {"deep texts are no nesting", "[\"" + std::string(100000, '[') + "\"]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Depth wins over syntax: the row that is never closed is also invalid JSON, yet it has to end
    // in JsonTooDeep and not in a parse error.
    if (c.too_deep) {
      try {
        parse_controller_json(c.body);
        ADD_FAILURE() << "parsed";
      } catch (const JsonTooDeep& e) {
        EXPECT_STREQ(e.what(), "the answer nests JSON deeper than 32 levels");
      }
    } else {
      Record parsed = parse_controller_json(c.body);
      EXPECT_EQ(parsed, Record::parse(c.body));
    }
  }
}

TEST(ParseControllerJson, NotJsonFailsAsTheParserDoes) {
  for (const std::string body : {"", "{\"response\": ", "<!DOCTYPE html>", "[1,]", "null x"}) {
    SCOPED_TRACE(body);
    std::string expected;
    try {
      [[maybe_unused]] const Record parsed = Record::parse(body);
    } catch (const nlohmann::json::parse_error& e) {
      expected = e.what();
    }
    // An empty text here means that Record::parse accepted the body, which would leave nothing to
    // compare with.
    ASSERT_FALSE(expected.empty());
    try {
      parse_controller_json(body);
      ADD_FAILURE() << "parsed";
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
  EXPECT_EQ(parse_controller_json("null"), Record());
}

}  // namespace
}  // namespace kestrel::client
