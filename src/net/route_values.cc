/*
 * Checks and converts route values before they are put into commands or log lines. The checked_*
 * functions trim a value, test it as an IP network and return the trimmed form, or log the refusal
 * and return nullopt. The netmask conversions work on text in both directions and report bad input
 * by throwing std::invalid_argument. Nothing here changes the host's routes.
 */
#include "net/route_values.h"

#include <bit>
#include <cstdint>
#include <ctime>
#include <stdexcept>

#include <sys/socket.h>

#include "client/endpoints.h"
#include "files/text.h"
#include "os_utils/ip_network.h"
#include "os_utils/value_rules.h"

namespace kestrel::net {

namespace {

void log_route_check_failed(const config::EnvConfig& env, const std::string& route) {
  logutil::info(logutil::logger_for(env), "Route format check failed: " + route + " " + ctime_now());
}

}  // namespace

std::string RoutePair::str() const {
  return "('" + destination + "', " + (numeric_prefix ? prefix : "'" + prefix + "'") + ")";
}

// localtime_r fills a local struct, so threads do not share the static buffer that localtime uses.
std::string ctime_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
  return buf;
}

bool is_ipv6(std::string_view address) { return client::is_ipv6(std::string(address)); }

std::string get_ip_flag(const config::EnvConfig& env, std::string_view route) {
  bool colon = route.find(':') != std::string_view::npos;
  if (env.is_linux()) return colon ? "-6" : "";
  if (env.is_macos()) return colon ? "-inet6" : "-net";
  return "";
}

std::string cidr_to_netmask(std::string_view cidr) {
  auto slash = cidr.find('/');
  // A text without a slash leaves the prefix empty, which ends in std::invalid_argument like other
  // bad lengths.
  std::string prefix = slash == std::string_view::npos ? "" : text::trim(cidr.substr(slash + 1));
  // The size test comes before std::stoi, so a long run of digits cannot overflow it.
  if (!text::is_digits(prefix) || prefix.size() > 2 || std::stoi(prefix) > 32) {
    throw std::invalid_argument("invalid prefix length in '" + std::string(cidr) + "'");
  }
  int n = std::stoi(prefix);
  // Zero is handled apart because shifting a 32-bit value by 32 is undefined. For n = 20 the shift
  // is 12, giving 0xfffff000, written 255.255.240.0.
  std::uint32_t mask = n == 0 ? 0 : ~std::uint32_t{0} << (32 - n);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xff) + "." +
         std::to_string((mask >> 8) & 0xff) + "." + std::to_string(mask & 0xff);
}

int netmask_to_cidr(std::string_view netmask) {
  const std::string m(netmask);
  try {
    if (m.find('.') != std::string::npos) {
      int bits = 0;
      for (const std::string& part : text::split(m, ".")) {
        std::string digits = text::trim(part);
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.erase(0, 1);
        // At most 18 digits, so that std::stoll stays within 64 bits.
        if (!text::is_digits(digits) || digits.size() > 18) {
          throw std::invalid_argument("invalid literal for int() with base 10: '" + part + "'");
        }
        bits += std::popcount(static_cast<std::uint64_t>(std::stoll(digits)));
      }
      return bits;
    }
    if (m.find(':') != std::string::npos) {
      auto address = os_utils::parse_ipv6_address(m);
      if (!address) throw std::invalid_argument("'" + m + "' does not appear to be an IPv6 address");
      return address->one_bits();
    }
    throw std::invalid_argument("Invalid netmask format");
  } catch (const std::invalid_argument& e) {
    // Wraps the errors thrown above, so each message names the whole netmask and then the cause.
    throw std::invalid_argument("Failed to convert netmask '" + m + "' to CIDR: " + e.what());
  }
}

void validate_route(std::string_view host, std::string_view mask) {
  // The parsed network is dropped; the parser's exception is the check.
  os_utils::parse_ip_network(std::string(host) + "/" + std::string(mask), false);
}

bool is_valid_ip_route(std::string_view route, const config::EnvConfig& env) {
  if (os_utils::try_parse_ip_network(route, false)) return true;
  log_route_check_failed(env, std::string(route));
  return false;
}

bool is_valid_ip_route(const RoutePair& route, const config::EnvConfig& env) {
  if (os_utils::try_parse_ip_network(route.destination + "/" + route.prefix, false)) return true;
  log_route_check_failed(env, route.str());
  return false;
}

bool acceptable_route_interface(const logutil::Logger& logger, const std::string& interface) {
  if (os_utils::is_interface_name(interface)) return true;
  logutil::info(logger, "Refused interface name: '" + interface + "'");
  return false;
}

std::optional<RoutePair> checked_route_pair(const config::EnvConfig& env, const RoutePair& route) {
  // Works on a copy and validates after trimming, so the returned pair is exactly what was
  // checked. Callers should build commands from it, not from their own input.
  RoutePair trimmed = route;
  trimmed.destination = text::trim(route.destination);
  trimmed.prefix = text::trim(route.prefix);
  if (!is_valid_ip_route(trimmed, env)) return std::nullopt;
  return trimmed;
}

std::optional<std::string> checked_route_text(const config::EnvConfig& env, std::string_view route) {
  std::string trimmed = text::trim(route);
  if (!is_valid_ip_route(trimmed, env)) return std::nullopt;
  return trimmed;
}

int route_family(std::string_view route) { return route.find(':') != std::string_view::npos ? AF_INET6 : AF_INET; }

std::string first_output_line(const std::string& out) {
  std::string trimmed = text::trim(out);
  // Trimming first means leading blank lines do not count. With no line break find_first_of gives
  // npos and the whole text is kept.
  return trimmed.substr(0, trimmed.find_first_of("\r\n"));
}

}  // namespace kestrel::net
