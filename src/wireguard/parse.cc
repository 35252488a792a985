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
  if (peer) peers.push_back(std::move(*peer));
  Record by_key = Record::object();
  for (Record& p : peers) {
    std::string key = p["public_key"].get<std::string>();
    by_key[key] = std::move(p);
  }
  details["peers"] = std::move(by_key);
  return details;
}

std::string parse_show_error(const std::string& error) {
  std::string lowered = text::lower(error);
  if (text::contains(lowered, "permission denied")) {
    return "Interface exists but invalid permissions. Please run as admin for full details";
  }
  if (text::contains(lowered, "unable to access interface")) return "Interface does not exist";
  return error;
}

}  // namespace kestrel::wireguard
