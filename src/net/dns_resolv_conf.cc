/*
 * Puts kestrel's name servers into the text of a resolv.conf and takes them out again, working on
 * strings without touching a file. A tunnel's block is a marker comment followed by its nameserver
 * lines, and the marker records all that is needed to recognise the block later. Setting or
 * removing a block collects the blocks to keep from the markers, undoes all blocks, and composes
 * the wanted ones over the result.
 */
#include "net/dns_resolv_conf.h"

#include <algorithm>

#include "files/text.h"

namespace kestrel::net {

namespace {

constexpr const char* kMarkerPrefix = "# Managed by kestrel for ";

// The line without its line break (and a CR before it).
std::string bare(const std::string& line) {
  std::string out = line;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

// The address of a "nameserver" line as the resolver reads it: the keyword
// at the start of the line, a blank or tab, then the first word.
std::optional<std::string> nameserver_of(const std::string& line) {
  static const std::string keyword = "nameserver";
  if (line.compare(0, keyword.size(), keyword) != 0 || line.size() == keyword.size()) return std::nullopt;
  // Without a blank after it the keyword is part of a longer word, such as "nameservers", and the
  // line does not count.
  if (line[keyword.size()] != ' ' && line[keyword.size()] != '\t') return std::nullopt;
  std::string rest = text::trim(line.substr(keyword.size()));
  size_t end = rest.find_first_of(" \t");
  return rest.substr(0, end);
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// For wg0 in split mode with servers A and B this gives "# Managed by kestrel for wg0 (split DNS:
// A B)". parse_resolv_conf_marker reads the same form back, so the two must change together.
std::string resolv_conf_marker(const ResolvConfDns& dns) {
  return kMarkerPrefix + dns.iface + " (" + (dns.strict ? "strict" : "split") + " DNS: " + text::join(dns.servers, " ") +
         ")";
}

std::optional<ResolvConfDns> parse_resolv_conf_marker(const std::string& line) {
  std::string body = bare(line);
  if (!text::starts_with(body, kMarkerPrefix) || body.empty() || body.back() != ')') return std::nullopt;
  body = body.substr(std::string(kMarkerPrefix).size());
  body.pop_back();
  ResolvConfDns dns;
  size_t open = body.find(" (");
  if (open == std::string::npos) return std::nullopt;
  dns.iface = body.substr(0, open);
  std::string rest = body.substr(open + 2);
  if (text::starts_with(rest, "strict DNS:")) {
    dns.strict = true;
    // 11 is the length of "strict DNS:", and the 10 below that of "split DNS:".
    rest = rest.substr(11);
  } else if (text::starts_with(rest, "split DNS:")) {
    rest = rest.substr(10);
  } else {
    return std::nullopt;
  }
  for (const std::string& word : text::split(text::trim(rest), " ")) {
    if (!word.empty()) dns.servers.push_back(word);
  }
  return dns;
}

std::vector<ResolvConfDns> resolv_conf_blocks(const std::string& current) {
  std::vector<ResolvConfDns> out;
  for (const std::string& line : text::lines_with_breaks(current)) {
    if (auto marker = parse_resolv_conf_marker(line)) out.push_back(*marker);
  }
  return out;
}

// The blocks come first because the resolver tries servers in file order. One strict block is
// enough to drop the nameserver lines of the base; its other lines, such as search and options,
// stay.
std::string compose_resolv_conf(const std::string& base, const std::vector<ResolvConfDns>& blocks) {
  std::string out;
  bool strict = false;
  for (const ResolvConfDns& dns : blocks) {
    out += resolv_conf_marker(dns) + "\n";
    for (const std::string& server : dns.servers) out += "nameserver " + server + "\n";
    strict = strict || dns.strict;
  }
  for (const std::string& line : text::lines_with_breaks(base)) {
    if (strict && nameserver_of(line)) continue;
    out += line;
  }
  return out;
}

std::string compose_resolv_conf(const std::string& base, const ResolvConfDns& dns) {
  return compose_resolv_conf(base, std::vector<ResolvConfDns>{dns});
}

ResolvConfUndo undo_resolv_conf(const std::string& current, const std::optional<std::string>& original) {
  std::vector<std::string> lines = text::lines_with_breaks(current);
  std::vector<ResolvConfDns> blocks = resolv_conf_blocks(current);
  if (blocks.empty()) return {current, original && *original != current};
  // Composing the original with the blocks found reproduces the current text exactly, so nobody
  // else has edited it and the original can go back whole.
  if (original && compose_resolv_conf(*original, blocks) == current) return {*original, false};

  // Someone else changed the file: take out only what kestrel put in.
  std::string kept;
  size_t insert_at = std::string::npos;
  bool strict = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<ResolvConfDns> marker = parse_resolv_conf_marker(lines[i]);
    if (!marker) {
      kept += lines[i];
      continue;
    }
    if (insert_at == std::string::npos) insert_at = kept.size();
    strict = strict || marker->strict;
    // Takes out the lines right below the marker while their server is one the marker lists. If it
    // lists A and lines for A and B follow, A goes and B, which someone else added, stays.
    while (i + 1 < lines.size()) {
      std::optional<std::string> server = nameserver_of(lines[i + 1]);
      if (!server || !has(marker->servers, *server)) break;
      ++i;
    }
  }
  // Without the original, a file that is exactly kestrel's lines over the
  // rest counts as unchanged.
  bool changed = original.has_value() || compose_resolv_conf(kept, blocks) != current;
  // Strict mode left out the original's nameserver lines, so they are put back where the first
  // block stood, except servers that are still present, which would appear twice. Split mode never
  // removed them.
  if (strict && original) {
    std::vector<std::string> present;
    for (const std::string& line : text::lines_with_breaks(kept)) {
      if (auto server = nameserver_of(line)) present.push_back(*server);
    }
    std::string restored;
    for (const std::string& line : text::lines_with_breaks(*original)) {
      auto server = nameserver_of(line);
      if (server && !has(present, *server)) {
        restored += line;
        // The original's last line may lack a line break and would otherwise run into the text
        // after it.
        if (restored.back() != '\n') restored += '\n';
      }
    }
    kept.insert(insert_at, restored);
  }
  return {kept, changed};
}

std::string set_resolv_conf_block(const std::string& current, const std::optional<std::string>& original,
                                  const ResolvConfDns& dns, const KeepBlock& keep) {
  std::vector<ResolvConfDns> blocks;
  bool placed = false;
  for (const ResolvConfDns& block : resolv_conf_blocks(current)) {
    if (block.iface == dns.iface) {
      // The new block takes the place of the old one, which keeps the order of the tunnels;
      // further blocks of the same interface are dropped. A new interface goes to the end. A null
      // `keep` keeps all other blocks.
      if (!placed) blocks.push_back(dns);
      placed = true;
    } else if (!keep || keep(block.iface)) {
      blocks.push_back(block);
    }
  }
  if (!placed) blocks.push_back(dns);
  return compose_resolv_conf(undo_resolv_conf(current, original).content, blocks);
}

ResolvConfUndo remove_resolv_conf_block(const std::string& current, const std::optional<std::string>& original,
                                        const std::string& iface, const KeepBlock& keep) {
  std::vector<ResolvConfDns> blocks;
  for (const ResolvConfDns& block : resolv_conf_blocks(current)) {
    if (block.iface != iface && (!keep || keep(block.iface))) blocks.push_back(block);
  }
  ResolvConfUndo undo = undo_resolv_conf(current, original);
  // With no blocks left, the undone text is the result as it is; otherwise the remaining blocks
  // are composed over it again.
  if (blocks.empty()) return undo;
  return {compose_resolv_conf(undo.content, blocks), undo.changed_by_others};
}

}  // namespace kestrel::net
