/*
 * Pins which Record values count as falsy and how values and name lists are turned into text.
 */
#include "files/record.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(Record, FalsyValues) {
  struct Case {
    Record value;
    bool falsy;
  };
  const Case cases[] = {
      {Record(), true},          {Record(""), true},         {Record("x"), false},     {Record("0"), false},
      {Record(0), true},         {Record(3), false},         {Record(false), true},    {Record(true), false},
      {Record::array(), true},   {Record::array({1}), false}, {Record::object(), true}, {Record(0.0), true},
  };
  // Emptiness decides for text, so "" is falsy but "0" is not, while the numbers 0 and 0.0 are.
  // The dumped value in the message tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(is_falsy(c.value), c.falsy) << c.value.dump();
}

TEST(Record, TextForms) {
  EXPECT_EQ(value_text(Record("a:b")), "a:b");
  EXPECT_EQ(value_text(Record(42)), "42");
  EXPECT_EQ(value_text(Record(true)), "True");
  EXPECT_EQ(value_text(Record(false)), "False");
  EXPECT_EQ(bracket_list({"wg-native", "wg-tarnwick"}), "['wg-native', 'wg-tarnwick']");
  EXPECT_EQ(bracket_list({}), "[]");
}

}  // namespace
}  // namespace kestrel
