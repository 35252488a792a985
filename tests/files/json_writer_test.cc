#include "files/json_writer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>

namespace kestrel {
namespace {

// The writer must print exactly what the JSON library prints for a sorted
// copy (the reference form of command results).
TEST(SortedJson, MatchesTheLibraryForm) {
  const Record cases[] = {
      Record::parse(R"({"b": 1, "a": {"z": [], "y": {}, "x": [1, "two", null, true, false]}})"),
      Record::parse(R"([{"k": "v"}, [], {}, [[1]], -5, 3000000000])"),
      Record("plain"),
      Record("quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f bell \x07 del \x7f"),
      Record("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad"),
      Record::object(),
      Record::array(),
      Record(nullptr),
      Record(true),
      Record(42),
      Record(2.5),
  };
  for (const auto& value : cases) {
    const Json sorted = to_sorted(value);
    EXPECT_EQ(sorted_json(value, 4), sorted.dump(4, ' ', true)) << value.dump();
    EXPECT_EQ(sorted_json(value, 0), sorted.dump(0, ' ', true)) << value.dump();
  }
}

TEST(SortedJson, CompactFormHasBlanksAfterSeparators) {
  Record r = Record::object();
  r["b"] = Record::array({1, 2});
  r["a"] = "x:y, z";
  EXPECT_EQ(sorted_json(r, -1), R"({"a": "x:y, z", "b": [1, 2]})");
}

// One U+FFFD per maximal subpart of an ill-formed sequence, as the JSON
// library does (found by fuzzing: a cut-off sequence gave one per byte).
TEST(SortedJson, InvalidUtf8IsReplacedLikeTheLibrary) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"x\xe8\xaf\x03y", R"("x\ufffd\u0003y")"},            // cut off after two of three bytes
      {"\xf0\x9f\x98", R"("\ufffd")"},                        // cut off by the end
      {"\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")"},            // overlong: no valid start
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe2\x82\xac\xe2\x82", R"("\u20ac\ufffd")"},
  };
  for (const auto& c : cases) {
    const Record value(c.text);
    EXPECT_EQ(sorted_json(value, -1), c.expected);
    EXPECT_EQ(sorted_json(value, 4), value.dump(4, ' ', true, Record::error_handler_t::replace));
  }
}

TEST(SortedJson, InvalidUtf8IsReplaced) {
  const std::string cases[] = {"a\xff" "b", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf"};
  for (const auto& text : cases) {
    std::string out = sorted_json(Record(text), -1);
    EXPECT_NE(out.find("\\ufffd"), std::string::npos) << out;
    EXPECT_EQ(out.find_first_of("\x80\xff"), std::string::npos) << out;
  }
}


// A stream that counts the pieces written to it.
class CountingBuffer : public std::stringbuf {
 public:
  int pieces = 0;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    ++pieces;
    return std::stringbuf::xsputn(s, n);
  }
};

// The streamed text is the same as the whole text, also when it is written
// in several pieces (a long listing, nested lists and objects).
TEST(SortedJson, StreamedInPiecesIsTheSameText) {
  Record listing = Record::array();
  for (int i = 0; i < 2000; ++i) {
    Record record = {{"name", "conn" + std::to_string(i)}, {"zeta", "\xc3\xa9t\xc3\xa9"}, {"alpha", i}};
    record["routes"] = Record::array({"10.0.0.0/8", Record::object({{"b", 1}, {"a", "x"}})});
    listing.push_back(record);
  }
  struct Case {
    const char* what;
    Record value;
    bool several_pieces;
  } cases[] = {
      {"a long listing", listing, true},
      {"one record of many keys", [] {
         Record r = Record::object();
         for (int i = 0; i < 20000; ++i) r["k" + std::to_string(i)] = "v";
         return r;
       }(), true},
      {"a short record", Record{{"b", 1}, {"a", Record::array()}}, false},
      {"an empty list", Record::array(), false},
  };
  for (const auto& c : cases) {
    for (int indent : {4, -1}) {
      SCOPED_TRACE(std::string(c.what) + " indent " + std::to_string(indent));
      CountingBuffer buffer;
      std::ostream stream(&buffer);
      write_sorted_json(c.value, indent, stream);
      EXPECT_EQ(buffer.str(), sorted_json(c.value, indent));
      if (c.several_pieces) EXPECT_GT(buffer.pieces, 2);
      else EXPECT_EQ(buffer.pieces, 1);
    }
  }
}

}  // namespace
}  // namespace kestrel
