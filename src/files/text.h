#pragma once

// Small text helpers shared by every subsystem.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::text {

// Surrounding white space removed (blank, tab, CR, LF, VT, FF).
std::string trim(std::string_view s);
std::string trim_chars(std::string_view s, std::string_view chars);
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// Split at every occurrence of sep; always at least one piece.
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// The lines of a text, each with its line break ("\n"); the last one may
// lack it. An empty text has no lines.
std::vector<std::string> lines_with_breaks(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
bool icontains(std::string_view s, std::string_view needle);
std::string replace_all(std::string s, std::string_view from, std::string_view to);
// Fills the "%s" places of a template in order (extra places stay "%s").
std::string format(std::string_view templ, std::initializer_list<std::string_view> args);
std::string format(std::string_view templ, const std::vector<std::string>& args);
// True for a non-empty text of ASCII decimal digits only.
bool is_digits(std::string_view s);
// True when the text holds no CR, LF or NUL: the rule for every key and
// value of a "key:value" line file (os_utils::is_single_line is this rule).
bool is_single_line(std::string_view s);

}  // namespace kestrel::text
