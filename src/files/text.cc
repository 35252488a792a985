/*
 * Byte-wise string helpers that ignore the locale and share no state. Views come in and new
 * strings go out, so a result does not depend on the life of its input. Bytes outside ASCII pass
 * through the case changes untouched, which keeps UTF-8 text intact.
 */
#include "files/text.h"

#include <algorithm>
#include <cctype>

namespace kestrel::text {

namespace {
constexpr std::string_view kSpace = " \t\r\n\v\f";
}

std::string trim(std::string_view s) { return trim_chars(s, kSpace); }

std::string trim_chars(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  // Empty, or made of `chars` alone. Going on would hand npos to substr, which throws.
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(chars);
  // "  ab " gives b = 2 and e = 3, so 2 characters are kept.
  return std::string(s.substr(b, e - b + 1));
}

// ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator is found at `start` without moving it on, so the loop below would never
  // end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // Empty pieces are kept: "a,,b," at "," gives "a", "", "b" and "".
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> lines_with_breaks(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    // One past the break, which stays with its line: "a\nb\n" gives "a\n" and "b\n", with no empty
    // third line.
    end = end == std::string_view::npos ? s.size() : end + 1;
    lines.emplace_back(s.substr(start, end - start));
    start = end;
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}
bool icontains(std::string_view s, std::string_view needle) {
  return contains(lower(s), lower(needle));
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, so the loop would not end.
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Steps over the inserted text, so a replacement that contains `from` is not replaced again:
    // "a" to "aa" turns "aba" into "aabaa".
    pos += to.size();
  }
  return s;
}

std::string format(std::string_view templ, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0, pos = 0;
  while (pos < templ.size()) {
    size_t at = templ.find("%s", pos);
    if (at == std::string_view::npos || next >= args.size()) {
      out.append(templ.substr(pos));
      break;
    }
    out.append(templ.substr(pos, at - pos));
    // The argument is copied without being searched, so a "%s" inside it stays as text. Arguments
    // beyond the last place are ignored.
    out += args[next++];
    pos = at + 2;
  }
  return out;
}

std::string format(std::string_view templ, std::initializer_list<std::string_view> args) {
  std::vector<std::string> v;
  for (auto a : args) v.emplace_back(a);
  return format(templ, v);
}

bool is_digits(std::string_view s) {
  // all_of is true for an empty range, hence the separate check.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

bool is_single_line(std::string_view s) {
  // The length is given because a view built from the literal alone would end at the NUL and leave
  // it out of the search.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace kestrel::text
