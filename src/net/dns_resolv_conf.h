#pragma once

// The text of /etc/resolv.conf while tunnels' DNS servers are in it, on
// hosts whose resolver is not managed with resolvectl.
//
// Every tunnel has a block of its own, and the blocks come first, in the
// order the tunnels came up: one comment line saying that kestrel manages
// the file for the interface (it also names the mode and the servers, so
// the lines can be taken out again later), then one "nameserver" line per
// tunnel server. While any block is in strict mode the host's own
// "nameserver" lines are left out; otherwise they follow the tunnels'.
// Every other line ("search", "options", comments) is kept as it was.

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

// The marker comment line, without its line break:
// "# Managed by kestrel for wg0 (split DNS: 10.0.0.2 fd00::53)".
std::string resolv_conf_marker(const ResolvConfDns& dns);
// The settings a marker line names; nullopt when the line is no marker.
std::optional<ResolvConfDns> parse_resolv_conf_marker(const std::string& line);

// The blocks in `current`, in the order they stand.
std::vector<ResolvConfDns> resolv_conf_blocks(const std::string& current);

// `base` with the tunnels' blocks put in (see above).
std::string compose_resolv_conf(const std::string& base, const std::vector<ResolvConfDns>& blocks);
std::string compose_resolv_conf(const std::string& base, const ResolvConfDns& dns);

struct ResolvConfUndo {
  std::string content;
  // Someone else changed the file after kestrel wrote it (or, with no
  // kestrel lines in it, since the original was taken). Without the
  // original only changes to kestrel's own lines can be told.
  bool changed_by_others = false;
};

// `current` without kestrel's lines. When `current` is exactly what
// kestrel made of `original` (with the blocks it holds), that is
// `original`, byte for byte. Otherwise the marker lines and the
// "nameserver" lines of their servers that follow them are removed and the
// rest kept; when a block was in strict mode the original's own
// "nameserver" lines that are missing are put back where kestrel's lines
// stood.
ResolvConfUndo undo_resolv_conf(const std::string& current, const std::optional<std::string>& original);

// Which tunnels' blocks stay: called with an interface name. An empty
// function keeps every block.
using KeepBlock = std::function<bool(const std::string& iface)>;

// `current` with the tunnel's block in it: in place of its former block,
// else after the other tunnels' blocks. Blocks of other tunnels that
// `keep` refuses are taken out.
std::string set_resolv_conf_block(const std::string& current, const std::optional<std::string>& original,
                                  const ResolvConfDns& dns, const KeepBlock& keep = {});

// `current` without the tunnel's block (nor the blocks `keep` refuses).
// When no block is left, that is undo_resolv_conf; otherwise the remaining
// blocks over the host's own lines, with the host's servers back when no
// remaining block is strict.
ResolvConfUndo remove_resolv_conf_block(const std::string& current, const std::optional<std::string>& original,
                                        const std::string& iface, const KeepBlock& keep = {});

}  // namespace kestrel::net
