/*
 * Feeds lists of -p values to parse_method_params and checks how they are split: a value without
 * "=" is positional and keeps its order, one with "=" becomes a keyword.
 */
#include "cli/params.h"

#include <gtest/gtest.h>

#include "files/text.h"

namespace kestrel::cli {
namespace {

struct ParamsCase {
  std::vector<std::string> params;
  std::vector<std::string> positional;
  Record keyword;
};

TEST(ParseMethodParams, SplitsPositionalAndKeywordValues) {
  // Numbers stay text, so foo=5 gives "5". true and false become booleans in any case, but not
  // inside a list. A second "=" ends the value, so foo=a=b gives "a", and a repeated key keeps its
  // last value.
  const std::vector<ParamsCase> cases = {
      {{}, {}, Record::object()},
      {{"foo=a,b"}, {}, {{"foo", {"a", "b"}}}},
      {{"foo=a,"}, {}, {{"foo", {"a", ""}}}},
      {{"foo=True"}, {}, {{"foo", true}}},
      {{"foo=FALSE"}, {}, {{"foo", false}}},
      {{"foo=true,false"}, {}, {{"foo", {"true", "false"}}}},
      {{"foo=yes"}, {}, {{"foo", "yes"}}},
      {{"foo=5"}, {}, {{"foo", "5"}}},
      {{"foo=a=b"}, {}, {{"foo", "a"}}},
      {{"foo="}, {}, {{"foo", ""}}},
      {{"vpnuser"}, {"vpnuser"}, Record::object()},
      {{"a", "x=1", "b"}, {"a", "b"}, {{"x", "1"}}},
      {{"x=1", "y=2", "x=3"}, {}, {{"x", "3"}, {"y", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::join(c.params, " "));
    MethodParams p = parse_method_params(c.params);
    EXPECT_EQ(p.positional, c.positional);
    EXPECT_EQ(p.keyword.dump(), c.keyword.dump());
  }
}

}  // namespace
}  // namespace kestrel::cli
