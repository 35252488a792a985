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

struct TableCase {
  const char* what;
  Record result;
  std::string table;
};

TEST(ConnectionTable, AlignedColumnsPerRecord) {
  const TableCase cases[] = {
      {"list: the peer's values, else the record's endpoint and dashes",
       Record::array({kUp, kDown}),
       "NAME    STATUS        INTERFACE  ENDPOINT      LATEST HANDSHAKE  TRANSFER\n"
       "office  connected     wg0        198.18.0.11   5 seconds ago     1.20 KiB received, 3.04 KiB sent\n"
       "lab     disconnected  wg1        203.0.113.20  -                 -\n"},
      {"show: one record", kDown,
       "NAME  STATUS        INTERFACE  ENDPOINT      LATEST HANDSHAKE  TRANSFER\n"
       "lab   disconnected  wg1        203.0.113.20  -                 -\n"},
      {"an empty list prints nothing", Record::array(), ""},
      {"details that are an error, a value with a line break",
       Record::parse(R"({"name": "a\nb", "status": "connecting", "interface_details": {"error": "no"}})"),
       "NAME  STATUS      INTERFACE  ENDPOINT  LATEST HANDSHAKE  TRANSFER\n"
       "a b   connecting  -          -         -                 -\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(connection_table(c.result), c.table);
  }
}

}  // namespace
}  // namespace kestrel::cli
