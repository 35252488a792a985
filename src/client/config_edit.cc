/*
 * Rewrites a WireGuard configuration file line by line, either from props or for a new pre-shared
 * key. Both update functions locate the file, read it through its folder, build the new text in
 * memory and replace the file as their last step, so an exception thrown on the way leaves the old
 * content in place. Lines are recognised by their first characters. The edit from props works on
 * one snapshot, so its decisions and the values it writes agree with each other.
 */
#include "client/config_edit.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "os_utils/value_rules.h"
#include "files/folder.h"
#include "client/endpoints.h"
#include "files/exception.h"
#include "files/text.h"
#include "wireguard/wireguard.h"

namespace kestrel::client {

using os_utils::is_host;
using os_utils::is_ip_address;
using os_utils::is_ipv4_cidr;
using os_utils::is_ipv6_cidr;
using os_utils::is_wireguard_key;

namespace {

// Lines as a line reader gives them: a final line break ends the last line
// rather than starting an empty one. Line breaks are kept when asked.
std::vector<std::string> split_lines(const std::string& content, bool keep_breaks) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string::npos ? content.size() : nl + 1;
    // Only the "\n" is cut off, so a "\r" before it stays with the line. A last line without a
    // break is taken whole in both modes.
    lines.push_back(content.substr(start, keep_breaks || nl == std::string::npos ? end - start : nl - start));
    start = end;
  }
  return lines;
}

// The configuration's text, read through its folder as the folder's owner.
std::string read_conf(const files::FileAt& at) {
  auto content = at.folder.read(at.name);
  // Stopping here keeps the callers from replacing the file with text built from nothing.
  if (!content) throw std::system_error(ENOENT, std::generic_category(), "cannot open " + at.path());
  return *content;
}

bool needs_edit(const Record& r) {
  // Only the boolean true counts; the text "true" does not compare equal to it.
  if (r.value("TunnelAllTraffic", Record(false)) == Record(true)) return true;
  std::string allowed = text_or_empty(r, "AllowedIPs");
  if (text::contains(allowed, "128.0.0.0/1") || text::contains(allowed, "0.0.0.0/1")) return true;
  if (secondary_endpoints(r, false).size() > 1) return true;
  // The key's presence is enough, even when its value is null or empty.
  return r.contains("DNS");
}

std::string endpoint_for_config_file(const Record& r) {
  std::string endpoint = text_or_empty(r, "Endpoint");
  if (endpoint.empty()) throw ClientException("Endpoint must be specified in conf file");
  std::string address;
  std::string port;
  if (text::starts_with(endpoint, "[")) {
    // For "[::1]:443" the "]" is at index 4, so 3 characters from index 1 give "::1", and the port
    // starts after "]:".
    address = endpoint.substr(1, endpoint.find(']') == std::string::npos ? std::string::npos : endpoint.find(']') - 1);
    auto marker = endpoint.rfind("]:");
    if (marker != std::string::npos) port = endpoint.substr(marker + 2);
  } else {
    auto colon = endpoint.rfind(':');
    // "gw:443" splits into "gw" and "443". In "::a" the text after the last colon is not digits,
    // so the whole text stays the address.
    if (colon != std::string::npos && text::is_digits(endpoint.substr(colon + 1))) {
      address = endpoint.substr(0, colon);
      port = endpoint.substr(colon + 1);
    } else {
      address = endpoint;
    }
  }
  // The check comes before the brackets go on, so is_host sees the bare address.
  if (!is_host(address) || !(port.empty() || text::is_digits(port)))
    throw ClientException("Invalid controller endpoint for the wireguard config file: " + endpoint);
  // Without brackets the colons of an IPv6 address would run into the one before the port.
  if (text::contains(address, ":")) address = "[" + address + "]";
  return port.empty() ? address : address + ":" + port;
}

}  // namespace

std::string get_endpoint_for_config_file(const Props& props) {
  return props.with_lock([](const Record& r) { return endpoint_for_config_file(r); });
}

void update_wg_config(const config::EnvConfig& env, const Props& props, const logutil::Logger& logger) {
  Record r = props.snapshot();
  if (!needs_edit(r)) return;
  std::string path = text_or_empty(r, "wg_conf_file");
  logutil::Logger log = logger ? logger : logutil::package_logger();
  logutil::debug(log, "Updating wireguard config file: " + path + " with tarnwick functionality if exists");
  bool several_endpoints = secondary_endpoints(r, false).size() > 1;

  std::vector<std::string> out;
  files::FileAt at = files::locate(path);
  for (const auto& line : split_lines(read_conf(at), false)) {
    if (text::starts_with(line, "DNS")) {
      std::string trimmed = text::trim(line);
      logutil::debug(log, "comment out DNS: " + trimmed);
      // The added "#" also keeps a later run from matching the line again, so repeated edits do
      // not pile up marks.
      out.push_back("#" + trimmed);
    } else if (text::starts_with(line, "Endpoint")) {
      // The line's old value is dropped. A missing Endpoint in props therefore throws only when
      // the file has such a line.
      out.push_back("Endpoint = " + endpoint_for_config_file(r));
    } else if (text::starts_with(line, "#SecondaryEndpoints") && several_endpoints) {
      std::string secondary = text_or_empty(r, "SecondaryEndpoints");
      // A line break would add lines of its own (hooks wg-quick runs).
      if (!os_utils::is_single_line(secondary))
        throw ClientException("Invalid SecondaryEndpoints for the wireguard config file");
      out.push_back("#SecondaryEndpoints = " + secondary);
    } else if (text::starts_with(line, "SaveConfig") && env.is_windows()) {
      continue;
    } else {
      out.push_back(text::trim(line));
    }
  }
  at.folder.replace(at.name, text::join(out, "\n"), static_cast<mode_t>(wireguard::CONF_FILE_CHMOD));
}

void update_preshared_key_config(const std::string& wg_conf_file, const std::string& psk) {
  // This runs before the file is touched. The empty key is let through because it asks for
  // removal.
  if (!psk.empty() && !is_wireguard_key(psk))
    throw ClientException("Invalid preshared key: not a base64 WireGuard key");
  std::string result;
  files::FileAt at = files::locate(wg_conf_file);
  // Breaks are kept so that lines without the key are copied back unchanged.
  for (const auto& line : split_lines(read_conf(at), true)) {
    if (!text::starts_with(line, "PresharedKey")) {
      result += line;
      continue;
    }
    if (psk.empty()) continue;
    size_t eq = line.find('=');
    // The line starts with "PresharedKey", so a non-blank character is always found. What follows
    // it, such as "\r\n", is saved as the tail and put back after the new key.
    size_t end = line.find_last_not_of(" \t\r\n");
    std::string tail = line.substr(end + 1);
    if (eq == std::string::npos || eq >= end) {
      // "PresharedKey" without a value: write a complete line.
      result += (eq == std::string::npos ? "PresharedKey = " : line.substr(0, end + 1) + " ") + psk + tail;
      continue;
    }
    // In "PresharedKey = abc" the "=" is at 13 and the value starts at 15, so the first 15
    // characters are kept and the key replaces the rest. The check above ensures that a value
    // exists here.
    size_t value_start = line.find_first_not_of(" \t", eq + 1);
    result += line.substr(0, value_start) + psk + tail;
  }
  // With several "[Peer]" sections each one gets the same key.
  if (!psk.empty() && !text::contains(result, "PresharedKey"))
    result = text::replace_all(result, "[Peer]", "[Peer]\nPresharedKey = " + psk);
  at.folder.replace(at.name, result);
}

}  // namespace kestrel::client
