#include "cli/table.h"

#include <algorithm>
#include <array>
#include <vector>

namespace kestrel::cli {

namespace {

constexpr size_t kColumns = 6;
using Row = std::array<std::string, kColumns>;

std::string cell(const Record& record, const std::string& key) {
  if (!record.is_object() || !record.contains(key) || record[key].is_null()) return "-";
  std::string text = value_text(record[key]);
  // One line per row, whatever a value holds.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text.empty() ? "-" : text;
}

Row row_of(const Record& record) {
  Record peer;
  if (record.is_object() && record.contains("interface_details")) {
    const Record& details = record["interface_details"];
    if (details.is_object() && details.contains("peers") && details["peers"].is_object() &&
        !details["peers"].empty()) {
      peer = details["peers"].begin().value();
    }
  }
  std::string endpoint = cell(peer, "endpoint");
  if (endpoint == "-") endpoint = cell(record, "endpoint");
  return {cell(record, "name"),         cell(record, "status"), cell(record, "interface"), endpoint,
          cell(peer, "latest_handshake"), cell(peer, "transfer")};
}

}  // namespace

std::string connection_table(const Record& result) {
  std::vector<Row> rows = {{"NAME", "STATUS", "INTERFACE", "ENDPOINT", "LATEST HANDSHAKE", "TRANSFER"}};
  if (result.is_array()) {
    if (result.empty()) return "";
    for (const Record& record : result) rows.push_back(row_of(record));
  } else if (result.is_object()) {
    rows.push_back(row_of(result));
  } else {
    return "";
  }
  std::array<size_t, kColumns> width{};
  for (const Row& row : rows) {
    for (size_t i = 0; i < kColumns; ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const Row& row : rows) {
    std::string line;
    for (size_t i = 0; i < kColumns; ++i) {
      line += row[i];
      if (i + 1 < kColumns) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace kestrel::cli
