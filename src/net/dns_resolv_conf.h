#pragma once

// The text of /etc/resolv.conf while a tunnel's DNS servers are in it, on
// hosts whose resolver is not managed with resolvectl.
//
// The client's lines come first: one comment line saying that kestrel
// manages the file for the interface (it also names the mode and the
// servers, so the lines can be taken out again later), then one
// "nameserver" line per tunnel server. Strict mode drops the host's own
// "nameserver" lines; split mode keeps them after the tunnel's. Every other
// line ("search", "options", comments) is kept as it was.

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

// `base` with the tunnel's lines put in (see above).
std::string compose_resolv_conf(const std::string& base, const ResolvConfDns& dns);

struct ResolvConfUndo {
  std::string content;
  // Someone else changed the file after kestrel wrote it (or, with no
  // kestrel lines in it, since the original was taken). Without the
  // original only changes to kestrel's own lines can be told.
  bool changed_by_others = false;
};

// `current` without kestrel's lines. When `current` is exactly what
// kestrel made of `original`, that is `original`, byte for byte. Otherwise
// the marker lines and the "nameserver" lines of their servers that follow
// them are removed and the rest kept; in strict mode the original's own
// "nameserver" lines that are missing are put back where kestrel's lines
// stood.
ResolvConfUndo undo_resolv_conf(const std::string& current, const std::optional<std::string>& original);

}  // namespace kestrel::net
