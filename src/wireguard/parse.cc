/*
 * Turns the text of `wg show`, or its error output, into forms for callers: a structured record, a
 * readable message, a one-line summary of the peers, or a bounded excerpt. The functions share no
 * state and each works from the text alone. Both readers of the show text go line by line and
 * depend on order, since a "peer" line decides where the lines after it belong.
 */
#include <vector>

#include "files/text.h"
#include "wireguard/wireguard.h"

namespace kestrel::wireguard {

namespace {

struct Entry {
  std::string key;
  std::string value;
};

// "latest handshake: 5 seconds ago" -> {latest_handshake, 5 seconds ago}.
// An endpoint keeps only its address: "203.0.113.9:51820" -> 203.0.113.9,
// "[fd00::1]:51820" -> [fd00::1]. Other values are kept whole, so IPv6
// networks in "allowed ips" survive.
std::optional<Entry> parse_line(const std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // The key is normalised so that it can serve as a field name: "Allowed IPs" becomes
  // "allowed_ips".
  std::string key = text::replace_all(text::lower(text::trim(line.substr(0, colon))), " ", "_");
  std::string value = text::trim(line.substr(colon + 1));
  if (key == "endpoint") {
    size_t port = value.rfind(':');
    if (port != std::string::npos) value = text::trim(value.substr(0, port));
  }
  return Entry{key, value};
}

}  // namespace

Details parse_show_output(const std::string& output) {
  Details details = Details::object();
  std::vector<Record> peers;
  std::optional<Record> peer;
  for (const std::string& raw : text::split(output, "\n")) {
    std::string line = text::trim(raw);
    if (line.empty()) {
      // A blank line closes the open peer, so a later line that is not a "peer" line goes to the
      // interface again.
      if (peer) peers.push_back(std::move(*peer));
      peer.reset();
      continue;
    }
    std::optional<Entry> entry = parse_line(line);
    if (!entry) continue;
    if (entry->key == "peer") {
      if (peer) peers.push_back(std::move(*peer));
      peer = Record::object();
      (*peer)["public_key"] = entry->value;
    } else if (peer) {
      (*peer)[entry->key] = entry->value;
    } else {
      details[entry->key] = entry->value;
    }
  }
  // The text may end without a blank line, and the last peer would then be lost without this.
  if (peer) peers.push_back(std::move(*peer));
  Record by_key = Record::object();
  for (Record& p : peers) {
    std::string key = p["public_key"].get<std::string>();
    // A public key that appears twice keeps only its later record.
    by_key[key] = std::move(p);
  }
  // Set last, so "peers" is present even when there are none, and replaces any interface line of
  // that name.
  details["peers"] = std::move(by_key);
  return details;
}

std::string parse_show_error(const std::string& error) {
  std::string lowered = text::lower(error);
  // This must be tested first, because "Unable to access interface: Permission denied" matches the
  // check below as well.
  if (text::contains(lowered, "permission denied")) {
    return "Interface exists but invalid permissions. Please run as admin for full details";
  }
  if (text::contains(lowered, "unable to access interface")) return "Interface does not exist";
  return error;
}

// Unlike parse_show_output, this keeps the port of an endpoint. Peers are numbered from 1 rather
// than named by key, and of a preshared key only its presence is told.
std::string describe_peers(const std::string& show_output) {
  struct Peer {
    std::string endpoint = "none";
    std::string handshake = "none";
    std::string transfer = "none";
    bool preshared = false;
  };
  std::vector<Peer> peers;
  for (const std::string& raw : text::split(show_output, "\n")) {
    const std::string line = text::trim(raw);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = text::lower(text::trim(line.substr(0, colon)));
    const std::string value = text::trim(line.substr(colon + 1));
    if (key == "peer") {
      peers.emplace_back();
    } else if (peers.empty()) {
      continue;  // the interface's own lines
    } else if (key == "endpoint") {
      peers.back().endpoint = value;
    } else if (key == "latest handshake") {
      peers.back().handshake = value;
    } else if (key == "transfer") {
      peers.back().transfer = value;
    } else if (key == "preshared key") {
      peers.back().preshared = true;
    }
  }
  if (peers.empty()) return "no peer";
  std::vector<std::string> parts;
  for (size_t i = 0; i < peers.size(); ++i) {
    const Peer& p = peers[i];
    parts.push_back(text::format("peer %s: endpoint %s, latest handshake %s, transfer %s, preshared key %s",
                                 {std::to_string(i + 1), p.endpoint, p.handshake, p.transfer,
                                  p.preshared ? "set" : "not set"}));
  }
  return text::join(parts, "; ");
}

std::string output_excerpt(const std::string& output, size_t limit) {
  std::string out;
  size_t taken = 0;
  // The limit counts bytes written, escapes included, while taken counts bytes read. An escape is
  // written whole once begun, so the text can pass the limit by up to 3 bytes before the closing
  // note.
  for (; taken < output.size() && out.size() < limit; ++taken) {
    const unsigned char c = static_cast<unsigned char>(output[taken]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static const char* const hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  // A cut never splits a UTF-8 sequence.
  if (taken < output.size()) {
    // If the first byte left out continues a character, the cut lies inside it, so its bytes are
    // taken back. With "aé" and a limit of 2, the first byte of "é" is removed again, giving "a
    // ... (2 more bytes)".
    while (taken > 0 && (static_cast<unsigned char>(output[taken]) & 0xc0) == 0x80) {
      --taken;
      out.pop_back();
    }
    out += text::format(" ... (%s more bytes)", {std::to_string(output.size() - taken)});
  }
  return out;
}

}  // namespace kestrel::wireguard
