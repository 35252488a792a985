#pragma once

// Edits of the WireGuard configuration file (the clientpack) that the
// runtime makes before wg-quick reads it: DNS lines commented out, the
// selected controller endpoint, the full endpoint list, SaveConfig dropped
// on Windows, and the controller's pre-shared key. The file is reached
// through its folder (files/folder.h: no link, as the folder's owner), and
// every rewrite replaces it whole (synced, then renamed), so wg-quick
// never reads a half-written file.

#include <string>

#include "client/props.h"
#include "config/env_config.h"
#include "logutil/logging.h"

namespace kestrel::client {

// Rewrites props' `wg_conf_file` when TunnelAllTraffic is true, AllowedIPs
// names "0.0.0.0/1" or "128.0.0.0/1", there is more than one distinct
// controller endpoint, or props has DNS; otherwise leaves it untouched. The
// rewritten file ends without a line break and has mode CONF_FILE_CHMOD.
// Throws ClientException for an Endpoint that cannot be written, and
// std::system_error when the file cannot be read or written.
void update_wg_config(const config::EnvConfig& env, const Props& props, const logutil::Logger& logger = nullptr);

// The value for the "Endpoint" line: the address (IPv6 in brackets), ":"
// and the port when there is one. Throws ClientException when props has no
// Endpoint or the address is neither a host name nor an IP address.
std::string get_endpoint_for_config_file(const Props& props);

// Sets the value of every "PresharedKey" line to psk, or adds
// "PresharedKey = <psk>" after each "[Peer]" when there is none; with ""
// removes every "PresharedKey" line. Keeps the file's permissions. Throws
// ClientException (file unchanged) when psk is not a WireGuard key.
void update_preshared_key_config(const std::string& wg_conf_file, const std::string& psk);

}  // namespace kestrel::client
