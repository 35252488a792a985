#pragma once

// The text of /etc/resolv.conf while tunnels' DNS servers are in it, on
// hosts whose resolver is not managed with resolvectl.
//
// Every line kestrel adds or changes carries a mark, so that it takes out
// exactly what it put in and nothing else:
//
//   # Managed by kestrel for wg0 (split DNS: 10.0.0.2 fd00::53)
//   nameserver 10.0.0.2
//   nameserver fd00::53
//   # End of kestrel's lines for wg0
//
// Every tunnel has such a block of its own, and the blocks come first, in
// the order the tunnels came up. While any block is in strict mode the
// host's own "nameserver" lines are hidden where they stand, behind the
// comment "# Hidden by kestrel while strict DNS is on: ", and come back in
// the same place. In split mode the resolver still reads only the first
// three "nameserver" lines: when the tunnels' servers would push the host's
// first server beyond them, a copy of it is put among them in a block of
// its own ("# Managed by kestrel: the host's first server, ..."). Every
// other line ("search", "options", comments, the host's servers) is kept
// byte for byte where it stands.
//
// A block is taken out from its first line up to its own end mark. A block
// without an end mark (as written by earlier versions) is its first line
// and the lines of its servers that follow it in order, no more.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::net {

struct ResolvConfDns {
  std::string iface;
  std::vector<std::string> servers;
  bool strict = false;
};

// The first line of a tunnel's block, without its line break:
// "# Managed by kestrel for wg0 (split DNS: 10.0.0.2 fd00::53)".
std::string resolv_conf_marker(const ResolvConfDns& dns);
// The settings a first line names; nullopt when the line is no such line.
std::optional<ResolvConfDns> parse_resolv_conf_marker(const std::string& line);
// The last line of a tunnel's block: "# End of kestrel's lines for wg0".
std::string resolv_conf_end_marker(const std::string& iface);

// A file taken apart: the host's own text (kestrel's blocks out, hidden
// lines back as they were) and the tunnels' blocks in the order they
// stand.
struct ResolvConfParts {
  std::string host;
  std::vector<ResolvConfDns> blocks;
};
ResolvConfParts parse_resolv_conf(const std::string& current);

// The blocks in `current`, in the order they stand.
std::vector<ResolvConfDns> resolv_conf_blocks(const std::string& current);

// The host's text `base` with the tunnels' blocks put in (see above).
// parse_resolv_conf gives back `base` and `blocks`.
std::string compose_resolv_conf(const std::string& base, const std::vector<ResolvConfDns>& blocks);
std::string compose_resolv_conf(const std::string& base, const ResolvConfDns& dns);

// The tunnels whose servers come after the first three "nameserver" lines
// of the composed file (the resolver reads no more), in block order.
std::vector<std::string> resolv_conf_beyond_reach(const std::string& base, const std::vector<ResolvConfDns>& blocks);

struct ResolvConfUndo {
  std::string content;
  // The host's own text is not `original` (someone else changed the file
  // after the first tunnel came up). False when the original is unknown.
  bool changed_by_others = false;
};

// `current` without any of kestrel's lines: the host's own text.
ResolvConfUndo undo_resolv_conf(const std::string& current, const std::optional<std::string>& original);

// Which tunnels' blocks stay: called with an interface name. An empty
// function keeps every block.
using KeepBlock = std::function<bool(const std::string& iface)>;

// `current` with the tunnel's block in it: in place of its former block,
// else after the other tunnels' blocks. Blocks of other tunnels that
// `keep` refuses are taken out. (`original` is not needed: the marks tell
// kestrel's lines from the host's.)
std::string set_resolv_conf_block(const std::string& current, const std::optional<std::string>& original,
                                  const ResolvConfDns& dns, const KeepBlock& keep = {});

// `current` without the tunnel's block (nor the blocks `keep` refuses).
ResolvConfUndo remove_resolv_conf_block(const std::string& current, const std::optional<std::string>& original,
                                        const std::string& iface, const KeepBlock& keep = {});

}  // namespace kestrel::net
