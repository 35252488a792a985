/*
 * Takes the text of resolv.conf apart into the host's own text and the tunnels' blocks, and puts
 * the two together again, working on strings alone. An edit is a round trip: parse_resolv_conf
 * drops the marked lines and unhides the host's, the block list is changed, and
 * compose_resolv_conf writes the whole text anew. The host copy and the hidden lines are therefore
 * worked out afresh, not patched. Composing and resolv_conf_beyond_reach both take their placing
 * from layout, so they agree on where the copy stands.
 */
#include "net/resolv_conf_text.h"

#include <algorithm>

#include "files/text.h"

namespace kestrel::net {

namespace {

// These strings are both written and searched for. If one changes, lines written with the old
// wording are no longer recognised and are kept as the host's text.
constexpr const char* kMarkerPrefix = "# Managed by kestrel for ";
constexpr const char* kEndPrefix = "# End of kestrel's lines for ";
constexpr const char* kHiddenPrefix = "# Hidden by kestrel while strict DNS is on: ";
// The colon after "kestrel" keeps this line from matching kMarkerPrefix, so it is never parsed as
// a tunnel's block.
constexpr const char* kHostCopyBegin =
    "# Managed by kestrel: the host's first server, within the three the resolver reads";
constexpr const char* kHostCopyEnd = "# End of kestrel's lines for the host's server";
// The resolver reads no more "nameserver" lines than this.
constexpr size_t kResolverReach = 3;

// The line without its line break (and a CR before it).
std::string bare(const std::string& line) {
  std::string out = line;
  // The line feed has to go first, or a CR before it would not be the last character.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

// The address of a "nameserver" line as the resolver reads it: the keyword
// at the start of the line, a blank or tab, then the first word.
std::optional<std::string> nameserver_of(const std::string& line) {
  static const std::string keyword = "nameserver";
  // The size test covers a line that is the keyword alone, which has no character after it to look
  // at. A longer word such as "nameservers" fails the blank test below.
  if (line.compare(0, keyword.size(), keyword) != 0 || line.size() == keyword.size()) return std::nullopt;
  if (line[keyword.size()] != ' ' && line[keyword.size()] != '\t') return std::nullopt;
  std::string rest = text::trim(line.substr(keyword.size()));
  size_t end = rest.find_first_of(" \t");
  return rest.substr(0, end);
}

bool begins_block(const std::string& line) {
  return parse_resolv_conf_marker(line).has_value() || bare(line) == kHostCopyBegin;
}

// The index of the end mark of the block that begins at `first`, or
// nullopt when there is none before the next block or the end.
std::optional<size_t> end_of_block(const std::vector<std::string>& lines, size_t first, const std::string& end) {
  for (size_t i = first + 1; i < lines.size(); ++i) {
    if (bare(lines[i]) == end) return i;
    // Stopping here keeps a block that lost its end mark from swallowing the next block and the
    // host's lines between them.
    if (begins_block(lines[i])) return std::nullopt;
  }
  return std::nullopt;
}

// The last line of a block without its end mark: its server lines as it
// lists them, in order, no more.
size_t end_without_mark(const std::vector<std::string>& lines, size_t first, const std::vector<std::string>& servers) {
  size_t last = first;
  for (const std::string& server : servers) {
    if (last + 1 >= lines.size() || nameserver_of(lines[last + 1]) != server) break;
    ++last;
  }
  return last;
}

std::string block_text(const ResolvConfDns& dns) {
  std::string out = resolv_conf_marker(dns) + "\n";
  for (const std::string& server : dns.servers) out += "nameserver " + server + "\n";
  return out + resolv_conf_end_marker(dns.iface) + "\n";
}

// Where the blocks and the copy of the host's first server stand.
struct Layout {
  // True when at least one block is strict. The two fields below then stay unset, since the host's
  // servers are hidden and need no copy.
  bool strict = false;
  std::optional<std::string> host_first;
  // The copy goes before the block of this index (blocks.size(): after
  // all); none when the host's own line is within reach.
  std::optional<size_t> copy_before;
};

Layout layout(const std::string& base, const std::vector<ResolvConfDns>& blocks) {
  Layout out;
  size_t total = 0;
  for (const ResolvConfDns& dns : blocks) {
    out.strict = out.strict || dns.strict;
    total += dns.servers.size();
  }
  if (out.strict) return out;
  for (const std::string& line : text::lines_with_breaks(base)) {
    if ((out.host_first = nameserver_of(line))) break;
  }
  // The host's own line comes after every block: within reach while the
  // blocks hold fewer servers than the resolver reads.
  if (!out.host_first || total < kResolverReach) return out;
  size_t count = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The copy goes before the block that would fill the third place, so at most two servers stand
    // ahead of it and blocks are not split. With blocks of 2 and 2 servers, the first leaves count
    // at 2, the second would make 4, and the copy becomes the third line. A single block of 3
    // servers gets the copy in front of it.
    if (count + blocks[i].servers.size() >= kResolverReach) {
      out.copy_before = i;
      return out;
    }
    count += blocks[i].servers.size();
  }
  out.copy_before = blocks.size();
  return out;
}

}  // namespace

std::string resolv_conf_marker(const ResolvConfDns& dns) {
  return kMarkerPrefix + dns.iface + " (" + (dns.strict ? "strict" : "split") + " DNS: " + text::join(dns.servers, " ") +
         ")";
}

std::string resolv_conf_end_marker(const std::string& iface) { return kEndPrefix + iface; }

std::optional<ResolvConfDns> parse_resolv_conf_marker(const std::string& line) {
  std::string body = bare(line);
  if (!text::starts_with(body, kMarkerPrefix) || body.empty() || body.back() != ')') return std::nullopt;
  body = body.substr(std::string(kMarkerPrefix).size());
  body.pop_back();
  ResolvConfDns dns;
  // The interface name ends at the first " (", and what follows must start with one of the two
  // modes.
  size_t open = body.find(" (");
  if (open == std::string::npos) return std::nullopt;
  dns.iface = body.substr(0, open);
  std::string rest = body.substr(open + 2);
  if (text::starts_with(rest, "strict DNS:")) {
    dns.strict = true;
    // 11 is the length of "strict DNS:", as 10 below is that of "split DNS:".
    rest = rest.substr(11);
  } else if (text::starts_with(rest, "split DNS:")) {
    rest = rest.substr(10);
  } else {
    return std::nullopt;
  }
  for (const std::string& word : text::split(text::trim(rest), " ")) {
    // Skipping empty words makes a marker without servers give an empty list, not one with an
    // empty address.
    if (!word.empty()) dns.servers.push_back(word);
  }
  return dns;
}

ResolvConfParts parse_resolv_conf(const std::string& current) {
  ResolvConfParts parts;
  const std::vector<std::string> lines = text::lines_with_breaks(current);
  const std::string hidden = kHiddenPrefix;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::optional<ResolvConfDns> marker = parse_resolv_conf_marker(lines[i])) {
      std::optional<size_t> end = end_of_block(lines, i, resolv_conf_end_marker(marker->iface));
      // Leaves i on the block's last line, and the loop's own step then moves past it.
      i = end ? *end : end_without_mark(lines, i, marker->servers);
      // The servers come from the marker line, not from the "nameserver" lines in the block, so a
      // hand edit of those lines is lost at the next composing.
      parts.blocks.push_back(*marker);
    } else if (bare(lines[i]) == kHostCopyBegin) {
      std::optional<size_t> end = end_of_block(lines, i, kHostCopyEnd);
      if (end) {
        i = *end;
      } else if (i + 1 < lines.size() && nameserver_of(lines[i + 1])) {
        // Without an end mark only one server line is taken along, because the copy never holds
        // more.
        ++i;
      }
    } else if (text::starts_with(lines[i], hidden)) {
      // The rest of the line still has its own line break, so it returns to the host's text
      // unchanged and in order.
      parts.host += lines[i].substr(hidden.size());
    } else {
      parts.host += lines[i];
    }
  }
  return parts;
}

std::vector<ResolvConfDns> resolv_conf_blocks(const std::string& current) { return parse_resolv_conf(current).blocks; }

std::string compose_resolv_conf(const std::string& base, const std::vector<ResolvConfDns>& blocks) {
  const Layout where = layout(base, blocks);
  std::string copy = kHostCopyBegin;
  // layout sets copy_before only once host_first is known, so the empty fallback never gets into
  // the output.
  copy.append("\nnameserver ").append(where.host_first.value_or("")).append("\n").append(kHostCopyEnd).append("\n");
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // An unset copy_before equals no index, so no copy is written then.
    if (where.copy_before == i) out += copy;
    out += block_text(blocks[i]);
  }
  if (where.copy_before == blocks.size()) out += copy;
  for (const std::string& line : text::lines_with_breaks(base)) {
    if (where.strict && nameserver_of(line)) out += kHiddenPrefix;
    out += line;
  }
  return out;
}

std::string compose_resolv_conf(const std::string& base, const ResolvConfDns& dns) {
  return compose_resolv_conf(base, std::vector<ResolvConfDns>{dns});
}

std::vector<std::string> resolv_conf_beyond_reach(const std::string& base, const std::vector<ResolvConfDns>& blocks) {
  const Layout where = layout(base, blocks);
  std::vector<std::string> out;
  size_t count = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (where.copy_before == i) ++count;
    for (size_t k = 0; k < blocks[i].servers.size(); ++k) {
      // The copy uses up one of the three places. With blocks of 2 and 2 servers and a host
      // server, the second block's servers are fourth and fifth, and it is named once. One server
      // beyond the third is enough to name a tunnel.
      if (++count > kResolverReach && (out.empty() || out.back() != blocks[i].iface)) out.push_back(blocks[i].iface);
    }
  }
  return out;
}

ResolvConfUndo undo_resolv_conf(const std::string& current, const std::optional<std::string>& original) {
  ResolvConfParts parts = parse_resolv_conf(current);
  return {parts.host, original && *original != parts.host};
}

std::string set_resolv_conf_block(const std::string& current, const std::optional<std::string>& /*original*/,
                                  const ResolvConfDns& dns, const KeepBlock& keep) {
  ResolvConfParts parts = parse_resolv_conf(current);
  std::vector<ResolvConfDns> blocks;
  bool placed = false;
  for (const ResolvConfDns& block : parts.blocks) {
    if (block.iface == dns.iface) {
      // Only the first block of this interface is replaced; further ones are dropped. `keep` is
      // not asked about the interface being set.
      if (!placed) blocks.push_back(dns);
      placed = true;
    } else if (!keep || keep(block.iface)) {
      blocks.push_back(block);
    }
  }
  if (!placed) blocks.push_back(dns);
  return compose_resolv_conf(parts.host, blocks);
}

ResolvConfUndo remove_resolv_conf_block(const std::string& current, const std::optional<std::string>& original,
                                        const std::string& iface, const KeepBlock& keep) {
  ResolvConfParts parts = parse_resolv_conf(current);
  std::vector<ResolvConfDns> blocks;
  for (const ResolvConfDns& block : parts.blocks) {
    if (block.iface != iface && (!keep || keep(block.iface))) blocks.push_back(block);
  }
  // Composing again also brings the host's servers back into force once no strict block is left.
  // The comparison uses the host's text alone, so remaining blocks do not count as a change by
  // others.
  return {compose_resolv_conf(parts.host, blocks), original && *original != parts.host};
}

}  // namespace kestrel::net
