#include "files/json_writer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

namespace kestrel {

namespace {

const char kHex[] = "0123456789abcdef";

// The bytes written as they are: printable ASCII but the quote and the
// backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

void append_u16(uint32_t unit, std::string& out) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

void append_codepoint(uint32_t cp, std::string& out) {
  if (cp <= 0xFFFF) {
    append_u16(cp, out);
  } else {
    cp -= 0x10000;
    append_u16(0xD800 + (cp >> 10), out);
    append_u16(0xDC00 + (cp & 0x3FF), out);
  }
}

// Decodes one UTF-8 sequence at text[i]; returns its length with `cp` set.
// For an ill-formed sequence returns 0 with `bad` set to the length of its
// maximal subpart (the longest start of a well-formed sequence, at least
// one byte): one U+FFFD stands for those bytes, and decoding goes on after
// them. This is the JSON library's replacement too.
size_t decode_utf8(std::string_view text, size_t i, uint32_t& cp, size_t& bad) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= text.size()) {
      bad = k;
      return 0;
    }
    unsigned char cc = byte(i + k);
    if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) {
      bad = k;
      return 0;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  return len;
}

void newline(int indent, int depth, std::string& out) {
  out += '\n';
  out.append(static_cast<size_t>(indent * depth), ' ');
}

// Called between items when the text has grown past kSpillBytes: takes
// the text written so far and leaves `out` empty. Null: keep it all.
using Spill = std::function<void(std::string&)>;
constexpr size_t kSpillBytes = 64 * 1024;

void write_value(const Record& value, int indent, int depth, std::string& out, const Spill* spill = nullptr) {
  switch (value.type()) {
    case Record::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      // The members in key order, as pointers into the record.
      const auto& members = static_cast<const Record::object_t::Container&>(value.get_ref<const Record::object_t&>());
      std::vector<const Record::object_t::value_type*> items;
      items.reserve(members.size());
      for (const auto& member : members) items.push_back(&member);
      std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      out += '{';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += indent < 0 ? ", " : ",";
        if (indent >= 0) newline(indent, depth + 1, out);
        append_json_string(items[i]->first, out);
        out += ": ";
        write_value(items[i]->second, indent, depth + 1, out, spill);
        if (spill && out.size() >= kSpillBytes) (*spill)(out);
      }
      if (indent >= 0) newline(indent, depth, out);
      out += '}';
      return;
    }
    case Record::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) newline(indent, depth + 1, out);
        write_value(item, indent, depth + 1, out, spill);
        if (spill && out.size() >= kSpillBytes) (*spill)(out);
      }
      if (indent >= 0) newline(indent, depth, out);
      out += ']';
      return;
    }
    case Record::value_t::string: append_json_string(value.get_ref<const std::string&>(), out); return;
    case Record::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Record::value_t::null: out += "null"; return;
    default: out += value.dump(); return;  // numbers
  }
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // Copy a run of printable ASCII in one go.
    size_t run = i;
    while (run < text.size() && kPlain[static_cast<unsigned char>(text[run])]) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    uint32_t cp = 0;
    size_t bad = 0;
    size_t len = decode_utf8(text, i, cp, bad);
    if (len == 0) {
      append_u16(0xFFFD, out);
      i += bad;
    } else {
      append_codepoint(cp, out);
      i += len;
    }
  }
  out += '"';
}

void write_sorted_json(const Record& value, int indent, std::string& out) { write_value(value, indent, 0, out); }

void write_sorted_json(const Record& value, int indent, std::ostream& out) {
  std::string text;
  text.reserve(kSpillBytes * 2);
  const Spill spill = [&out](std::string& written) {
    out.write(written.data(), static_cast<std::streamsize>(written.size()));
    written.clear();
  };
  write_value(value, indent, 0, text, &spill);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string sorted_json(const Record& value, int indent) {
  std::string out;
  write_sorted_json(value, indent, out);
  return out;
}

}  // namespace kestrel
