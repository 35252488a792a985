/*
 * Reads a clientpack, a WireGuard-style configuration text, into a property record, checks and
 * normalizes that record, and answers later questions about it. Parsing comes first and keeps the
 * values as text; build_client_props then adds the connection's name, type and file paths.
 * Validation rewrites settings in place, for example text into booleans or seconds, and gathers
 * its messages in two lists keyed by connection type. Several of the query functions at the end
 * compare with real booleans, so they need a validated record.
 */
#include "client/clientpack.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <fstream>
#include <string_view>
#include <system_error>

#include "os_utils/ip_network.h"
#include "os_utils/value_rules.h"
#include "client/endpoints.h"
#include "client/timeouts.h"
#include "config/lib_config.h"
#include "files/folder.h"
#include "files/text.h"

namespace kestrel::client {

using os_utils::is_host;
using os_utils::is_ip_address;
using os_utils::is_ipv4_cidr;
using os_utils::is_ipv6_cidr;
using os_utils::is_wireguard_key;

namespace {

using config::ConnectionTypes::WIREGUARD_NATIVE;
using config::ConnectionTypes::WIREGUARD_TARNWICK;
namespace Defaults = config::LibConfig::Defaults;
namespace LibConfig = config::LibConfig;

bool is_dns_key(const std::string& key) { return text::starts_with(key, "DNS") || text::starts_with(key, "#DNS"); }

// Fills props from "key = value" lines. A repeated key keeps its last value, except DNS, where the
// first value wins and counts only before the first [Peer] or policy marker line.
void apply_lines(Record& props, const std::vector<std::string>& lines) {
  bool dns_window = true;
  for (const auto& line : lines) {
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      if (text::contains(line, "[Peer]") || text::contains(line, "BEGIN POLICY INSERT")) dns_window = false;
      continue;
    }
    // Only the first "=" splits the line, so a base64 key that ends in "=" keeps its padding.
    std::string key = text::trim(std::string_view(line).substr(0, eq));
    std::string value = text::trim(std::string_view(line).substr(eq + 1));
    if (is_dns_key(key)) {
      if (dns_window) {
        // Leading "#" marks are cut from the value. For a value of nothing but "#" the search
        // gives npos, which min turns into the size, so the result is empty instead of an
        // exception from substr.
        props["DNS"] = value.substr(std::min(value.find_first_not_of('#'), value.size()));
        dns_window = false;
      }
      continue;
    }
    // Must come before the "#" is stripped, or a commented-out Endpoint or MTU would replace the
    // real one. Other commented keys lose one "#" and are stored like plain ones.
    if (key == "#Endpoint" || key == "#MTU") continue;
    if (text::starts_with(key, "#")) key.erase(0, 1);
    // Tested after the "#" is gone, so the commented form of a reserved key is refused too.
    if (std::find(RESERVED_KEYS.begin(), RESERVED_KEYS.end(), key) != RESERVED_KEYS.end()) continue;
    props[key] = value;
  }
}

void finish_reading(Record& props) {
  // Runs after the lines are applied, so whatever a clientpack wrote under these keys is
  // overwritten.
  for (const char* key : {"openid", "token", "refresh_token", "ConnectionStatus"}) props[key] = "";
  if (!props.contains("Address")) return;
  std::string address = value_text(props["Address"]);
  for (const auto& element : text::split(address, ",")) {
    if (!text::contains(element, "/")) continue;
    std::string first = text::trim(element);
    first = first.substr(0, first.find('/'));
    props["Address"] = first;
    props["ClientpackId"] = text::replace_all(first, ".", "_");
    return;
  }
  // No element carries a prefix length: there is no overlay address, which
  // validation reports.
  props.erase("Address");
}

std::string base_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only a record that says "wg-tarnwick": props without a type (a library
// caller validating a bare clientpack) are not held to its rules.
bool is_tarnwick(const Record& props) { return text_or_empty(props, "type") == WIREGUARD_TARNWICK; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Every element between commas that is not an IPv4 network, or (with ":")
// an IPv6 network, with every blank removed; reported as written between
// the commas.
std::vector<std::string> bad_networks(const std::string& list) {
  std::vector<std::string> bad;
  for (const auto& element : text::split(list, ",")) {
    std::string packed = element;
    packed.erase(std::remove_if(packed.begin(), packed.end(), is_blank), packed.end());
    packed = text::trim(packed);
    bool ok = text::contains(element, ":") ? is_ipv6_cidr(packed) : is_ipv4_cidr(packed);
    // The element goes in as split, not packed, because local_routes looks up its own split pieces
    // in this list.
    if (!ok) bad.push_back(element);
  }
  return bad;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_word(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The first IPv4 address in the text: four groups of 1 to 3 digits joined
// by ".", starting and ending on a word boundary. One pass, no
// backtracking (a shorter digit group could never be followed by the "."
// or boundary a longer one lacks).
std::optional<std::string> first_ipv4(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!is_digit(s[i]) || (i > 0 && is_word(s[i - 1]))) continue;
    size_t j = i;
    int groups = 0;
    while (true) {
      size_t k = j;
      while (k < s.size() && k - j < 3 && is_digit(s[k])) ++k;
      if (k == j) break;
      j = k;
      if (++groups == 4 || j >= s.size() || s[j] != '.') break;
      ++j;
    }
    if (groups == 4 && (j >= s.size() || !is_word(s[j]))) return std::string(s.substr(i, j - i));
  }
  return std::nullopt;
}

// The first IPv6-looking text: 2 to 7 groups of up to 4 hex digits each
// followed by ":", then up to 4 hex digits. Each group is taken whole, as
// a shorter one could not be followed by ":".
std::optional<std::string> first_ipv6(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    size_t j = i;
    int groups = 0;
    while (groups < 7) {
      size_t k = j;
      while (k < s.size() && k - j < 4 && is_hex(s[k])) ++k;
      // An empty group counts, which lets "::" through: "fd00::1" is read as the groups "fd00:"
      // and ":" and then the tail "1".
      if (k >= s.size() || s[k] != ':') break;
      j = k + 1;
      ++groups;
    }
    if (groups < 2) continue;
    size_t k = j;
    while (k < s.size() && k - j < 4 && is_hex(s[k])) ++k;
    return std::string(s.substr(i, k - i));
  }
  return std::nullopt;
}

// Runs the checks over one record and changes it on the way: absent optional settings get defaults
// and a log line, readable ones their typed form. Problems do not stop the run, so one pass
// reports them all.
class Validator {
 public:
  Validator(Record& props, logutil::Logger logger) : p_(props), log_(std::move(logger)) {}

  // endpoint() must come before secondary_endpoints(), which reads Endpoint with its brackets
  // already removed. Only a list with messages enters the result, so an empty object means that no
  // check objected.
  Record run() {
    address();
    required("PrivateKey", "PrivateKey must be specified in conf file");
    public_key();
    allowed_ips();
    save_config();
    secret();
    tunnel_all_traffic();
    route_polling();
    route_polling_interval();
    handshake_timeout();
    local_routes();
    endpoint();
    secondary_endpoints();
    openid_callback_host();
    controller_vip();
    api_timeout();
    logutil::debug(log_, "Config properties validated");
    Record result = Record::object();
    if (!native_.empty()) result[WIREGUARD_NATIVE] = native_;
    if (!tarnwick_.empty()) result[WIREGUARD_TARNWICK] = tarnwick_;
    return result;
  }

 private:
  bool has(const std::string& key) const { return p_.contains(key); }
  // Missing and null both read as empty. The name does not hide the text:: helpers inside this
  // class, since a name before "::" is looked up only among namespaces, types and templates.
  std::string text(const std::string& key) const {
    return has(key) && !p_[key].is_null() ? value_text(p_[key]) : "";
  }
  void info(const std::string& message) { logutil::info(log_, message); }

  void address() {
    // Removed first, so an address from an earlier validation does not survive when none is found
    // now.
    p_.erase("overlay_ip");
    const char* message = "Address must be specified and be a network cidr in conf file";
    if (!has("Address")) {
      native_.push_back(message);
      return;
    }
    std::string value = text("Address");
    auto found = first_ipv4(value);
    if (!found) found = first_ipv6(value);
    // Stored even when the value as a whole then fails the check below.
    if (found) p_["overlay_ip"] = *found;
    if (!is_ip_address(value)) native_.push_back(message);
  }

  void required(const std::string& key, const std::string& message) {
    if (!has(key)) native_.push_back(message);
  }

  void public_key() {
    required("PublicKey", "PublicKey must be specified in conf file");
    // A missing key gets only the message above; a present one is judged by its form.
    if (has("PublicKey") && !is_wireguard_key(text("PublicKey")))
      native_.push_back("PublicKey must be a base64 WireGuard key (32 bytes) in conf file");
  }

  void allowed_ips() {
    if (!has("AllowedIPs")) {
      native_.push_back("AllowedIPs must be specified and be a network cidr in conf file");
      return;
    }
    for (const auto& element : bad_networks(text("AllowedIPs")))
      native_.push_back("AllowedIPs must be specified in a network cidr format: " + element);
  }

  void save_config() {
    if (!has("SaveConfig")) return;
    auto value = string_to_boolean(p_["SaveConfig"]);
    // A value that reads as neither true nor false is stored as null. Only a true one on a
    // tarnwick connection is reported.
    p_["SaveConfig"] = value ? Record(*value) : Record();
    if (value.value_or(false) && is_tarnwick(p_))
      tarnwick_.push_back(
          "SaveConfig=true is not supported for tarnwick wireguard connection type. Please use native connection "
          "type to set SaveConfig=true");
  }

  void secret() {
    if (has("Secret")) return;
    // An absent Secret is no error; the empty text makes sure that later readers find the key.
    p_["Secret"] = "";
    info("Secret must be specified in conf file to use Meshgate Wireguard vpn connections");
  }

  void tunnel_all_traffic() {
    if (!has("TunnelAllTraffic")) {
      p_["TunnelAllTraffic"] = Defaults::TUNNEL_ALL_TRAFFIC;
      info("TunnelAllTraffic not configured, can be True or False, setting to '" +
           value_text(p_["TunnelAllTraffic"]) + "'");
      return;
    }
    auto value = string_to_boolean(p_["TunnelAllTraffic"]);
    if (!value) {
      // The record keeps the unreadable text, which does not equal true, so tunnel_all_traffic
      // answers false for it.
      tarnwick_.push_back("TunnelAllTraffic misconfigured, must be True or False");
      return;
    }
    p_["TunnelAllTraffic"] = *value;
    info("TunnelAllTraffic configured to '" + value_text(*value) + "'");
  }

  void route_polling() {
    if (!has("RoutePolling")) {
      p_["RoutePolling"] = Defaults::ROUTE_POLLING;
      info("RoutePolling not configured, can be True or False, setting to '" + value_text(p_["RoutePolling"]) +
           "'");
      return;
    }
    // This text is a mode of its own, which do_route_polling accepts beside true. It has to leave
    // here before the boolean reading would report it.
    if (text("RoutePolling") == "V1_RoutePolling") return;
    auto value = string_to_boolean(p_["RoutePolling"]);
    if (value)
      p_["RoutePolling"] = *value;
    else
      tarnwick_.push_back("RoutePolling misconfigured, must be True or False");
    info("RoutePolling configured to '" + value_text(p_["RoutePolling"]) + "'");
  }

  void route_polling_interval() {
    const long long minimum = LibConfig::MIN_POLLING_INTERVAL;
    const long long fallback = Defaults::POLLING_INTERVAL;
    if (!has("RoutePollingInterval")) {
      p_["RoutePollingInterval"] = fallback;
      info("RoutePollingInterval not configured, setting to '" + std::to_string(fallback) + "' seconds");
      return;
    }
    auto seconds = calc_string_seconds(p_["RoutePollingInterval"]);
    // An unreadable interval falls back to the default and a short one is raised to the minimum;
    // neither is reported as a problem, unlike an unreadable HandshakeTimeout.
    if (!seconds) {
      seconds = fallback;
      info("RoutePollingInterval is not specified, using default: " + std::to_string(fallback));
    } else if (*seconds < minimum) {
      seconds = minimum;
      info("RoutePollingInterval less than minimum value. Using min: " + std::to_string(minimum));
    }
    p_["RoutePollingInterval"] = *seconds;
    info("RoutePollingInterval configured to '" + std::to_string(*seconds) + "' seconds");
  }

  void handshake_timeout() {
    const long long minimum = LibConfig::MIN_HANDSHAKE_TIMEOUT;
    if (!has("HandshakeTimeout")) {
      p_["HandshakeTimeout"] = Defaults::HANDSHAKE_TIMEOUT;
      info("HandshakeTimeout not configured, setting to '" + std::to_string(Defaults::HANDSHAKE_TIMEOUT) + "'");
      return;
    }
    auto seconds = calc_string_seconds(p_["HandshakeTimeout"]);
    if (!seconds) {
      tarnwick_.push_back("HandshakeTimeout misconfigured, must be integer ending with 's, m, or h'");
      return;
    }
    if (*seconds < minimum) {
      seconds = minimum;
      info("HandshakeTimeout less than minimum value. Using min: " + std::to_string(minimum));
    }
    // Stored as a number, which calc_string_seconds hands back unchanged, so a repeated validation
    // arrives at the same value.
    p_["HandshakeTimeout"] = *seconds;
    info("HandshakeTimeout configured to: '" + std::to_string(*seconds) + "'");
  }

  void local_routes() {
    if (text("LocalRoutes").empty()) {
      p_["LocalRoutes"] = "";
      info("No local routes specified in LocalRoutes");
      return;
    }
    const std::vector<std::string> bad = bad_networks(text("LocalRoutes"));
    for (const auto& element : bad) tarnwick_.push_back("Local route not in CIDR format: " + element);
    // A local route goes through the local gateway beside the host's own
    // routes; one covering the default route would take the place of the
    // host's default route.
    for (const auto& element : text::split(text("LocalRoutes"), ",")) {
      // Already reported above, so each element gets one message at most.
      if (std::find(bad.begin(), bad.end(), element) != bad.end()) continue;
      std::string packed = element;
      packed.erase(std::remove_if(packed.begin(), packed.end(), is_blank), packed.end());
      auto network = os_utils::try_parse_ip_network(packed, false);
      if (network && network->prefix == 0) {
        tarnwick_.push_back("Local route covers the default route: " + element);
      }
    }
  }

  void endpoint() {
    if (!has("Endpoint") || text("Endpoint").empty()) {
      tarnwick_.push_back("Endpoint must be specified in conf file");
      return;
    }
    std::string value = text("Endpoint");
    // "[fd00::1]:51820" is stored as "fd00::1:51820", which is why the port is taken after the
    // last ":".
    value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '[' || c == ']'; }),
                value.end());
    p_["Endpoint"] = value;
    auto colon = value.rfind(':');
    std::string port = colon == std::string::npos ? "" : value.substr(colon + 1);
    // The digit and length tests stand before stoi, so it never meets a number too large for an
    // int. "65536" has five digits and is refused by the range test.
    bool port_ok = colon == std::string::npos ||
                   (text::is_digits(port) && port.size() <= 5 && std::stoi(port) >= 1 && std::stoi(port) <= 65535);
    if (!port_ok || !is_host(endpoint_host(value)))
      tarnwick_.push_back("Endpoint must be a host name or IP address followed by ':' and a port: " + value);
  }

  void secondary_endpoints() {
    if (!has("SecondaryEndpoints")) {
      p_["SecondaryEndpoints"] = "";
      info("Secondary endpoints not configured, assuming None");
      return;
    }
    std::string value = text("SecondaryEndpoints");
    if (value.empty()) {
      info("No secondary controller endpoints specified in SecondaryEndpoints");
      return;
    }
    std::vector<std::string> entries;
    for (const auto& piece : text::split(value, ",")) {
      std::string entry = text::trim(piece);
      entries.push_back(entry);
      // Blank pieces, such as the one after a trailing comma, are passed over without a message.
      if (!entry.empty() && !is_host(entry))
        tarnwick_.push_back("SecondaryEndpoints entry is not a host name or IP address: " + entry);
    }
    std::string endpoint = text("Endpoint");
    if (!endpoint.empty()) {
      std::string host = endpoint_host(endpoint);
      // The primary host goes in front when the list lacks it: host "a.example" and the list
      // "b.example" give "a.example, b.example". Validating that result again adds nothing.
      if (std::find(entries.begin(), entries.end(), host) == entries.end()) value = host + ", " + value;
    }
    p_["SecondaryEndpoints"] = value;
    info("Peered endpoints configured: " + value);
  }

  void openid_callback_host() {
    if (!has("OpenIdCallbackHost")) {
      // Empty is a valid state here: update_openid_callback_host fills it in once a host is known.
      p_["OpenIdCallbackHost"] = "";
      logutil::debug(log_, "OpenIdCallbackHost not specified, will use default endpoint if needed");
      return;
    }
    std::string host = text("OpenIdCallbackHost");
    if (host.empty()) {
      logutil::debug(log_, "OpenIdCallbackHost not configured");
      return;
    }
    info("OpenIdCallbackHost configured for OIDC: " + host);
    if (!is_host(host)) tarnwick_.push_back("OpenIdCallbackHost must be a host name or IP address: " + host);
  }

  void controller_vip() {
    // Set anew on each run, so a true left by an earlier validation does not outlive a VIP that
    // has since been given. no_vip_included reads this flag.
    p_["NoVIPIncluded"] = false;
    std::string vip = text("ControllerVIP");
    if (vip.empty()) {
      p_["ControllerVIP"] = "";
      p_["NoVIPIncluded"] = true;
      info("ControllerVIP not specified, controller port 8000 access required");
      return;
    }
    info("ControllerVIP: " + vip + ", controller port 8000 access not required");
    if (!is_host(vip)) tarnwick_.push_back("ControllerVIP must be an IP address or host name: " + vip);
  }

  void api_timeout() {
    // An absent or empty value leaves the current controller timeout alone. A valid one goes to
    // set_controller_timeout and is not written back to the record.
    if (text("APItimeout").empty()) return;
    auto seconds = calc_string_seconds(p_["APItimeout"]);
    if (!seconds) {
      tarnwick_.push_back("APItimeout misconfigured, must be integer ending with 's, m, or h'");
      return;
    }
    if (*seconds < MIN_CONTROLLER_TIMEOUT) {
      logutil::warning(log_, "APItimeout of " + std::to_string(*seconds) +
                                 " seconds would let controller calls wait without limit; using " +
                                 std::to_string(MIN_CONTROLLER_TIMEOUT) + " second");
    }
    // Clamped while still a long long, since a cast of a value above INT_MAX would yield a
    // different, possibly negative, number.
    set_controller_timeout(static_cast<int>(std::clamp<long long>(*seconds, MIN_CONTROLLER_TIMEOUT, INT_MAX)));
  }

  // Borrowed, not owned: the record must outlive the validator, which validate_clientpack ensures
  // by running it inside with_lock.
  Record& p_;
  logutil::Logger log_;
  // Messages about Address, the two keys and AllowedIPs; the other checks report to tarnwick_.
  std::vector<std::string> native_;
  std::vector<std::string> tarnwick_;
};

}  // namespace

Record parse_clientpack_lines(const std::vector<std::string>& lines) {
  Record props = Record::object();
  apply_lines(props, lines);
  finish_reading(props);
  return props;
}

Record parse_clientpack(const std::string& path) {
  // Through its folder's owner and no link another user made
  // (files::read_path): a clientpack cannot make root read another file.
  const std::string content = files::read_path(path);
  std::vector<std::string> lines = text::split(content, "\n");
  // A text that ends in a newline leaves an empty last piece after the split, which is not a line.
  if (!content.empty() && content.back() == '\n') lines.pop_back();
  if (content.empty()) lines.clear();
  Record props = parse_clientpack_lines(lines);
  // Set after parsing, so a line in the clientpack with one of these names cannot replace the real
  // path or interface.
  props["wg_cp_file"] = path;
  std::string base = base_name(path);
  // Cut at the first dot, so "/tmp/office.v2.conf" gives "office". Without a dot the whole base
  // name is used.
  props["interface"] = base.substr(0, base.find('.'));
  return props;
}

Props build_client_props(const std::string& clientpack_file, const Record& conn_data) {
  Record props = parse_clientpack(clientpack_file);
  // The name is required: at() throws when conn_data has none. The files and the type below may be
  // absent.
  props["name"] = conn_data.at("name");
  props["wg_conf_file"] = props["wg_cp_file"];
  for (const char* key : {"state_file", "routes_file"}) {
    auto it = conn_data.find(key);
    // An absent file becomes null instead of being left out, which also overrides a clientpack
    // line of the same name.
    props[key] = it == conn_data.end() ? Record() : *it;
  }
  std::string type = text_or_empty(conn_data, "type");
  props["type"] = type.empty() ? config::ConnectionTypes::DEFAULT : type;
  return Props(std::move(props));
}

Record validate_clientpack(Props& props, const logutil::Logger& logger) {
  logutil::Logger log = logger ? logger : logutil::package_logger();
  // The whole run is one with_lock call, so other users of the lock do not meet a half-normalized
  // record.
  return props.with_lock([&](Record& record) { return Validator(record, log).run(); });
}

// Takes a boolean, or the words "true" and "false" in any letter case. Numbers, null and words
// such as "yes" give nullopt, which callers treat as misconfigured or unset.
std::optional<bool> string_to_boolean(const Record& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return std::nullopt;
  std::string lowered = text::lower(value.get<std::string>());
  if (lowered == "true") return true;
  if (lowered == "false") return false;
  return std::nullopt;
}

// Turns a number with an optional unit into seconds: "5m" gives 5 * 60 = 300, and "2" with
// default_unit "h" gives 7200. A value that is already numeric counts as seconds, whatever
// default_unit says. No leading digits, a sign or an overflow gives nullopt.
std::optional<long long> calc_string_seconds(const Record& value, const std::string& default_unit) {
  auto multiplier = [](char unit) -> long long { return unit == 'h' ? 3600 : unit == 'm' ? 60 : 1; };
  if (default_unit != "s" && default_unit != "m" && default_unit != "h") return std::nullopt;
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_float()) {
    double whole = std::trunc(value.get<double>());
    // Checked before the cast, because converting a double outside the range of long long is
    // undefined. The limit lies just below 2^63, about 9.22e18.
    if (!std::isfinite(whole) || std::fabs(whole) > 9.2e18) return std::nullopt;
    return static_cast<long long>(whole);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string s = value.get<std::string>();
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  char unit = 0;
  if (digits < s.size() && (s[digits] == 's' || s[digits] == 'm' || s[digits] == 'h')) unit = s[digits];
  if (digits == 0) return std::nullopt;
  if (!unit && digits != s.size()) return std::nullopt;
  if (!unit) unit = default_unit[0];
  long long number = 0;
  for (size_t i = 0; i < digits; ++i) {
    // The builtins report overflow instead of wrapping, so a very long digit run is refused and
    // does not turn into a wrong duration.
    if (__builtin_mul_overflow(number, 10LL, &number) || __builtin_add_overflow(number, s[i] - '0', &number))
      return std::nullopt;
  }
  long long seconds = 0;
  if (__builtin_mul_overflow(number, multiplier(unit), &seconds)) return std::nullopt;
  return seconds;
}

bool no_vip_included(const Props& props) { return props.get("NoVIPIncluded") == Record(true); }

bool tunnel_all_traffic(const Props& props) {
  return props.with_lock([](const Record& r) {
    // A native connection ignores the setting. Otherwise only the boolean true counts, not the
    // text "true" that parsing leaves before validation.
    if (text_or_empty(r, "type") == WIREGUARD_NATIVE) return false;
    auto it = r.find("TunnelAllTraffic");
    return it != r.end() && *it == Record(true);
  });
}

bool strict_dns_mode(const Props& props) {
  return props.with_lock([](const Record& r) {
    if (text_or_empty(r, "type") == WIREGUARD_NATIVE) return false;
    auto it = r.find("StrictDNS");
    // The validator does not touch StrictDNS, so it is compared as text. A missing key counts as
    // "no", and "yes" matches in any letter case.
    std::string value = it == r.end() ? "no" : value_text(*it);
    return text::lower(value) == "yes";
  });
}

bool do_route_polling(const Props& props, const logutil::Logger& logger) {
  // Type, tunnel mode and polling mode all come from one snapshot, so a change made meanwhile
  // cannot mix old and new settings.
  Record r = props.snapshot();
  if (text_or_empty(r, "type") == WIREGUARD_NATIVE) return false;
  // Has priority over RoutePolling: with all traffic in the tunnel the answer is false whatever
  // that setting says.
  if (r.value("TunnelAllTraffic", Record(false)) == Record(true)) {
    logutil::info(logger ? logger : logutil::package_logger(), "TunnelAllTraffic True, no route polling required");
    return false;
  }
  Record polling = r.value("RoutePolling", Record(false));
  return polling == Record(true) || polling == Record("V1_RoutePolling");
}

void update_openid_callback_host(Props& props, const std::string& host) {
  props.with_lock([&](Record& r) {
    // A host given by the clientpack is kept. Test and write share one lock, so of two callers
    // only the first fills the gap.
    if (text_or_empty(r, "OpenIdCallbackHost").empty()) r["OpenIdCallbackHost"] = host;
  });
}

}  // namespace kestrel::client
