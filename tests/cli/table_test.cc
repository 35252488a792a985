/*
 * Checks the text table printed for connection records and the width measure its alignment depends
 * on. Whole tables are compared as exact strings, so padding, row order and the dash for a missing
 * value are all fixed here. A separate record with control characters checks that they come out as
 * visible escapes. The width cases cover the same wide and combining characters that the table
 * cases use, so a failure in both points to the measuring rather than the layout.
 */
#include "cli/table.h"

#include <gtest/gtest.h>

namespace kestrel::cli {
namespace {

const Record kUp = Record::parse(R"({
  "name": "office", "status": "connected", "interface": "wg0", "endpoint": "203.0.113.9",
  "interface_details": {"interface": "wg0", "peers": {"cHVi": {
    "public_key": "cHVi", "endpoint": "198.18.0.11", "latest_handshake": "5 seconds ago",
    "transfer": "1.20 KiB received, 3.04 KiB sent"}}}})");
const Record kDown = Record::parse(R"({"name": "lab", "status": "disconnected", "interface": "wg1",
  "endpoint": "203.0.113.20"})");

// Builds a record without endpoint or peer details, so its last three columns are dashes.
Record named(const std::string& name, const std::string& status = "disconnected") {
  return Record{{"name", name}, {"status", status}, {"interface", "wg9"}};
}

struct TableCase {
  const char* what;
  Record result;
  std::string table;
};

TEST(ConnectionTable, AlignedColumnsPerRecord) {
  // The first case passes office before lab and expects lab first, which shows the sorting by
  // name. In the wide case three characters fill six columns, so the name column is 6 wide and
  // lab2 gets two more blanks plus the gap of two.
  const TableCase cases[] = {
      {"list: by name; the peer's values, else the record's endpoint and dashes",
       Record::array({kUp, kDown}),
       "NAME    STATUS        INTERFACE  ENDPOINT      LATEST HANDSHAKE  TRANSFER\n"
       "lab     disconnected  wg1        203.0.113.20  -                 -\n"
       "office  connected     wg0        198.18.0.11   5 seconds ago     1.20 KiB received, 3.04 KiB sent\n"},
      {"show: one record", kDown,
       "NAME  STATUS        INTERFACE  ENDPOINT      LATEST HANDSHAKE  TRANSFER\n"
       "lab   disconnected  wg1        203.0.113.20  -                 -\n"},
      {"an empty list prints nothing", Record::array(), ""},
      {"details that are an error, a value with a line break",
       Record::parse(R"({"name": "a\nb", "status": "connecting", "interface_details": {"error": "no"}})"),
       "NAME  STATUS      INTERFACE  ENDPOINT  LATEST HANDSHAKE  TRANSFER\n"
       "a\\nb  connecting  -          -         -                 -\n"},
      // Wide characters take two columns each: the columns after them stay
      // aligned on the screen, not in bytes.
      {"names in wide characters", Record::array({named("\u529e\u516c\u5ba4"), named("lab2")}),
       "NAME    STATUS        INTERFACE  ENDPOINT  LATEST HANDSHAKE  TRANSFER\n"
       "lab2    disconnected  wg9        -         -                 -\n"
       "\u529e\u516c\u5ba4  disconnected  wg9        -         -                 -\n"},
      {"a combining accent takes no column", Record::array({named("cafe\u0301"), named("lab")}),
       "NAME  STATUS        INTERFACE  ENDPOINT  LATEST HANDSHAKE  TRANSFER\n"
       "cafe\u0301  disconnected  wg9        -         -                 -\n"
       "lab   disconnected  wg9        -         -                 -\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(connection_table(c.result), c.table);
  }
}

// A record is text its user may write: what would steer the terminal of
// whoever lists it (root) is written out.
TEST(ConnectionTable, ControlCharactersOfARecordNeverReachTheTerminal) {
  Record hostile = named("x\x1b]0;owned\x07y");
  hostile["status"] = "\x1b[2Jconnected\x1b[8m";
  hostile["interface"] = "wg\r9\x7f\xc2\x9b";
  const std::string table = connection_table(Record::array({hostile}));
  for (char c : table) {
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and be reported
    // with the wrong number.
    const auto b = static_cast<unsigned char>(c);
    // Apart from line breaks only printable ASCII may remain. This holds because the record has no
    // ordinary non-ASCII text, which the table would print unchanged.
    EXPECT_TRUE(b == '\n' || (b >= 0x20 && b < 0x7f)) << "byte " << int(b) << " in " << table;
  }
  EXPECT_NE(table.find("x\\x1b]0;owned\\x07y"), std::string::npos) << table;
  EXPECT_NE(table.find("\\x1b[2Jconnected\\x1b[8m"), std::string::npos) << table;
  EXPECT_NE(table.find("wg\\r9\\x7f\\u009b"), std::string::npos) << table;
}

TEST(DisplayWidth, ColumnsOnATerminal) {
  struct Row {
    std::string text;
    // Width in screen columns, not bytes: the three wide characters take 9 bytes but 6 columns,
    // and cafe with its accent takes 6 bytes but 4 columns.
    size_t width;
  } rows[] = {
      {"", 0},
      {"office", 6},
      {"\u529e\u516c\u5ba4", 6},    // three wide characters
      {"B\u00fcro", 4},              // one character in two bytes
      {"cafe\u0301", 4},             // a combining mark
      {"\xff\xfe", 2},               // not UTF-8: a column per byte
      {"\xe5\x8a", 2},               // a character cut short
  };
  for (const auto& row : rows) EXPECT_EQ(display_width(row.text), row.width) << row.text;
}

}  // namespace
}  // namespace kestrel::cli
