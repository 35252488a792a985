/*
 * Turns connection records into an aligned text table. Each record becomes a row of escaped cells,
 * the header joins as a row of its own, and column widths are measured over all rows before a line
 * is padded. Widths count terminal columns instead of bytes, under a UTF-8 locale that is in force
 * only during the measurement.
 */
#include "cli/table.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <array>
#include <vector>

#include "api/terminal.h"

namespace kestrel::cli {

namespace {

constexpr size_t kColumns = 6;
using Row = std::array<std::string, kColumns>;

// Missing, null and empty values all give "-", which row_of relies on to see that a peer has no
// endpoint.
std::string cell(const Record& record, const std::string& key) {
  if (!record.is_object() || !record.contains(key) || record[key].is_null()) return "-";
  // A record is text its user may write: one line per row, and no control
  // character reaches the terminal.
  const std::string text = api::escape_for_terminal(value_text(record[key]));
  return text.empty() ? "-" : text;
}

Row row_of(const Record& record) {
  // Left as constructed when no peer is found, so the peer cells come out as "-".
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

// The C library's UTF-8 character rules, whatever the process's locale.
locale_t utf8_locale() {
  // Created once and kept. With neither locale installed it is null, and display_width then falls
  // back to the byte count.
  static const locale_t locale = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l : ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
  }();
  return locale;
}

}  // namespace

size_t display_width(const std::string& text) {
  const locale_t locale = utf8_locale();
  if (locale == static_cast<locale_t>(0)) return text.size();
  // Switches the calling thread only; the previous locale must be put back before returning.
  const locale_t previous = ::uselocale(locale);
  size_t width = 0;
  mbstate_t state{};
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    wchar_t wc = 0;
    const size_t n = ::mbrtowc(&wc, at, static_cast<size_t>(end - at), &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      // Not UTF-8: a byte is a column, as it is escaped before display.
      state = mbstate_t{};
      ++width;
      ++at;
      continue;
    }
    const int w = ::wcwidth(wc);
    // wcwidth gives -1 for a character that does not print, which is counted as one column.
    width += w < 0 ? 1 : static_cast<size_t>(w);
    // mbrtowc returns 0 for a NUL character; without the step of 1 the loop would never end.
    at += n == 0 ? 1 : n;
  }
  ::uselocale(previous);
  return width;
}

std::string connection_table(const Record& result) {
  std::vector<Row> rows;
  if (result.is_array()) {
    if (result.empty()) return "";
    for (const Record& record : result) rows.push_back(row_of(record));
    // For people: by name (the JSON keeps the listing's order).
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a[0] < b[0]; });
  } else if (result.is_object()) {
    rows.push_back(row_of(result));
  } else {
    return "";
  }
  // Added after the sort so it stays on top, and before the measuring so its titles count too.
  rows.insert(rows.begin(), Row{"NAME", "STATUS", "INTERFACE", "ENDPOINT", "LATEST HANDSHAKE", "TRANSFER"});
  std::array<size_t, kColumns> width{};
  for (const Row& row : rows) {
    for (size_t i = 0; i < kColumns; ++i) width[i] = std::max(width[i], display_width(row[i]));
  }
  std::string out;
  for (const Row& row : rows) {
    std::string line;
    for (size_t i = 0; i < kColumns; ++i) {
      line += row[i];
      // A cell of width 4 in a column of width 9 gets 9 - 4 + 2 = 7 blanks.
      if (i + 1 < kColumns) line += std::string(width[i] - display_width(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace kestrel::cli
