/*
 * Decides once per supervision cycle whether a tunnel is healthy, still waiting or must be reset.
 * needs_interface_reset drives it: it checks the interface, then the handshake age and, for
 * wg-tarnwick, the controller, and compares the latest handshake time with run.cached_handshake.
 * The two query functions read WireGuard differently on each platform but share the permission
 * check and the strict number parsing. ConnectionStatus in the props carries the outcome from one
 * cycle to the next, so the work of coming up is done only on the change to "up".
 */
#include "runtime/health.h"

#include <array>
#include <limits>

#include "client/clientpack.h"
#include "files/exception.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/hosts_file.h"
#include "os_utils/process.h"
#include "os_utils/run_command.h"
#include "os_utils/value_rules.h"
#include "routing_agent/route_polling.h"
#include "runtime/login.h"
#include "wireguard/wireguard.h"

namespace kestrel::runtime {

namespace {

// Called right after each query, before its output is used: a query refused for lack of rights
// would otherwise look like a tunnel without a handshake. Other errors pass through, and the
// caller goes on with the output it has.
void check_permission(const std::optional<std::string>& error) {
  if (error && text::icontains(*error, "permission")) throw ClientException(PERMISSION_MESSAGE);
}

// Without a line break find_first_of gives npos, and the whole text is returned.
std::string first_line(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

// A line of "wg show <iface> latest-handshakes": a base64 key, blanks and
// digits. Nothing that could end a quoted PowerShell string.
bool is_handshake_line(const std::string& line) {
  for (char c : line) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '=' || c == ' ' || c == '\t';
    if (!ok) return false;
  }
  return true;
}

// Whole seconds; nullopt when the text is not a whole number in range.
std::optional<long long> whole_number(const std::string& text) {
  // Any 18-digit number fits a long long, whose maximum has 19 digits, so stoll cannot overflow
  // here.
  if (!text::is_digits(text) || text.size() > 18) return std::nullopt;
  return std::stoll(text);
}

long long handshake_number(const std::string& interface, const std::string& output) {
  std::string out = text::trim(output);
  // No output means no peer line, which counts as no handshake and not as an error.
  if (out.empty()) return 0;
  std::optional<long long> n = whole_number(out);
  if (!n) {
    throw ClientException(text::format("Could not read the latest handshake time of %s: %s", {interface, out}));
  }
  return *n;
}

}  // namespace

long long get_last_handshake(config::EnvConfig& env, const std::string& interface) {
  // Must come before the query is built, since the name becomes part of a shell or PowerShell
  // command.
  wireguard::validate_interface_name(interface);
  const std::string query = text::format("%s show %s latest-handshakes", {env.get_text("WG_PATH"), interface});
  const logutil::Logger logger = logutil::logger_for(env);
  if (env.is_linux()) {
    auto [seconds, err] = wireguard::latest_handshake(env, interface);
    if (!err.empty()) logutil::debug(logger, text::format("Latest handshake of %s not read: %s", {interface, err}));
    check_permission(err);
    return seconds;
  }
  if (!env.is_windows()) {
    auto [out, err] =
        os_utils::run_failing_on_status(env, text::format("%s | head -n1 | awk '{print $2;}'", {query}), logger);
    check_permission(err);
    return handshake_number(interface, out);
  }
  auto [listing, err] = os_utils::run_failing_on_status(env, os_utils::Command({"powershell", query}), logger);
  check_permission(err);
  // The first peer only, as on POSIX; its line is placed between single
  // quotes below, so it must hold nothing but a key, blanks and digits.
  const std::string line = text::trim(first_line(listing));
  if (line.empty()) return 0;
  if (!is_handshake_line(line)) {
    throw ClientException(text::format("Could not read the latest handshake time of %s: %s", {interface, line}));
  }
  // A WireGuard key in base64 ends in a single "=", so the part after the first "=" is the tab and
  // the time: "...k=<tab>1700000000" yields 1700000000 once handshake_number has trimmed it.
  auto [value, value_err] = os_utils::run_windows_failing_on_status_or_stderr(
      os_utils::Command({"powershell", text::format("echo '%s'| %{ $_.Split('=')[1]; }", {line})}), logger);
  check_permission(value_err);
  return handshake_number(interface, value);
}

bool is_handshake_within_range(config::EnvConfig& env, const std::string& interface, long long timeout) {
  wireguard::validate_interface_name(interface);
  const logutil::Logger logger = logutil::logger_for(env);
  const std::string query = text::format("%s show %s", {env.get_text("WG_PATH"), interface});
  std::string out;
  std::optional<std::string> err;
  if (env.is_linux()) {
    auto [o, e] = wireguard::show_interface(env, interface);
    out = o;
    if (!e.empty()) err = e;
  } else if (env.is_windows()) {
    auto [o, e] = os_utils::run_windows_failing_on_status_or_stderr(os_utils::Command({"powershell", query}), logger);
    out = o;
    if (!e.empty()) err = e;
  } else {
    std::tie(out, err) = os_utils::run_failing_on_status(env, query, logger);
  }
  check_permission(err);

  const std::string label = "latest handshake:";
  size_t at = out.find(label);
  if (at == std::string::npos) {
    logutil::info(logger, "Client must disconnected. No latest handshake detected.");
    return false;
  }
  std::string rest = out.substr(at + label.size());
  // When only blanks follow the label, find_first_not_of gives npos; std::min turns that into the
  // text's size, so substr returns an empty string where it would otherwise throw.
  rest = first_line(rest.substr(std::min(rest.size(), rest.find_first_not_of(" \t"))));
  std::optional<long long> age = parse_time_duration(rest);
  if (!age || *age == 0) {
    logutil::info(logger, text::format("No connection handshake for %s handshake: %s", {interface, rest}));
    return false;
  }
  const std::string t = std::to_string(timeout);
  // The limit itself is in range: with a timeout of 180, "3 minutes ago" passes and "3 minutes, 1
  // second ago" (181) does not.
  if (*age <= timeout) {
    logutil::debug(logger,
                   text::format("Connection handshake in range (%s): %s handshake: %s", {t, interface, rest}));
    return true;
  }
  logutil::debug(logger,
                 text::format("Connection handshake out of range (%s): %s handshake: %s ", {t, interface, rest}));
  return false;
}

std::optional<long long> parse_time_duration(std::string_view text) {
  // Counted as 1 and not 0, because is_handshake_within_range takes a zero age for no handshake.
  if (text::lower(text::trim(text)) == "now") return 1;
  static constexpr std::array<std::string_view, 4> kUnits = {"day", "hour", "minute", "second"};
  static constexpr std::array<long long, 4> kSeconds = {86400, 3600, 60, 1};
  constexpr long long kMax = std::numeric_limits<long long>::max();
  const size_t n = text.size();
  size_t pos = 0;
  size_t next_unit = 0;
  long long total = 0;
  // Each round reads one part. For "1 minute, 5 seconds ago" the first adds 60 and skips the comma
  // and blank, the second adds 5 and finds " ago", giving 65.
  while (true) {
    const size_t start = pos;
    while (pos < n && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
    std::optional<long long> number = whole_number(std::string(text.substr(start, pos - start)));
    if (!number) return std::nullopt;
    if (pos >= n || text[pos] != ' ') return std::nullopt;
    ++pos;
    size_t unit = kUnits.size();
    // The search starts after the last unit used, which enforces the order and refuses repeats:
    // after "minute" only "second" can still match, so "1 minute, 2 hours ago" gives nullopt.
    for (size_t i = next_unit; i < kUnits.size(); ++i) {
      if (text.substr(pos).starts_with(kUnits[i])) {
        unit = i;
        break;
      }
    }
    if (unit == kUnits.size()) return std::nullopt;
    pos += kUnits[unit].size();
    if (pos < n && text[pos] == 's') ++pos;
    // Tested by division before multiplying, so neither the product nor the sum can overflow.
    // 999999999999999999 days is refused here although the number itself fits.
    if (*number > (kMax - total) / kSeconds[unit]) return std::nullopt;
    total += *number * kSeconds[unit];
    next_unit = unit + 1;
    if (text.substr(pos).starts_with(" ago")) return total;
    if (next_unit == kUnits.size() || pos >= n || text[pos] != ',') return std::nullopt;
    ++pos;
    while (pos < n && text[pos] == ' ') ++pos;
  }
}

std::optional<std::string> find_and_update_interface_by_overlay_ip(Run& run) {
  const std::string overlay_ip = run.props.text("overlay_ip");
  logutil::debug(run.logger(), text::format("Searching for active interface for IP %s", {overlay_ip}));
  std::optional<std::string> interface = os_utils::find_ip_interface(run.env, overlay_ip, 5, 0.5);
  if (!interface) return std::nullopt;
  // Checked before anything is stored, so a refused name leaves ActiveInterface and the data file
  // as they were.
  wireguard::validate_interface_name(*interface);
  logutil::debug(run.logger(), text::format("Changing interface to %s", {*interface}));
  run.props.set("ActiveInterface", *interface);
  record_interface(run, *interface);
  return interface;
}

bool needs_interface_reset(Run& run, long long handshake_timeout) {
  config::EnvConfig& env = run.env;
  client::Props& props = run.props;
  const logutil::Logger& logger = run.logger();

  std::optional<std::string> interface = optional_text(props, "ActiveInterface");
  if (!interface) {
    record_status_only(run, "connecting");
    return true;
  }
  if (!wireguard::is_interface_up(env, *interface)) {
    // Clearing the status makes the next healthy cycle count as a fresh connection, which records
    // "connected" again. It also keeps check_local_gateway_change from acting in the meantime.
    props.set("ConnectionStatus", "");
    record_status_only(run, "connecting");
    return true;
  }
  const bool tarnwick = props.text("type") == config::ConnectionTypes::WIREGUARD_TARNWICK;
  if (tarnwick) {
    // The controller is pinged only when the handshake age is out of range; either sign of life is
    // enough.
    bool healthy = is_handshake_within_range(env, *interface, handshake_timeout) ||
                   verify_meshgate_connectivity(env, props, std::nullopt, logger);
    if (!healthy) {
      logutil::info(logger, "No connectivity to controller, reset");
      props.set("ConnectionStatus", "");
      return true;
    }
  }
  const long long latest = get_last_handshake(env, *interface);
  if (!tarnwick && latest == 0) {
    // A native tunnel is up only once its peer has answered, as a
    // controller connection is: an interface alone says nothing of the
    // endpoint. It is not reset for that; the next cycle looks again.
    logutil::debug(logger, text::format("No handshake on %s yet", {*interface}));
    if (props.text("ConnectionStatus") == "up") {
      props.set("ConnectionStatus", "");
      record_status_only(run, "connecting");
    }
    return false;
  }
  // With a cache of 1000 and a timeout of 180, a latest handshake of 1180 is accepted without a
  // call and 1181 asks the controller. An accepted answer also refreshes the keys, routes and DNS,
  // so this comes before the connection is marked up.
  if (tarnwick && run.cached_handshake + handshake_timeout < latest) {
    std::optional<int> answer =
        wg_connect(env, props, props.text("ClientpackId"), props.text("Secret"), logger);
    // The cache is left alone, so later cycles ask again while the login is pending. wg_connect
    // ends the wait by throwing once its count of attempts passes MAX_AUTH_ATTEMPTS.
    if (answer == 401) {
      logutil::info(logger, "Waiting for user to authenticate or secret failed");
      return false;
    }
    // Also the case for a controller that is still initializing (503) or answers "null", not only
    // for one that cannot be reached.
    if (!answer) {
      logutil::info(logger, "Could not validate controller connection");
      return true;
    }
  }
  run.cached_handshake = latest;
  // Read before the status is set, so that polling is started and "connected" recorded once per
  // connection and not in every cycle.
  const bool was_up = props.text("ConnectionStatus") == "up";
  props.set("ConnectionStatus", "up");
  if (!was_up) {
    logutil::info(logger, text::format("Connection up on %s", {*interface}));
    if (props.get("do_route_polling") == true) routing_agent::start_route_polling(env, props);
    record_status(run, "connected");
  }
  // start_login may have mapped the callback host for the browser login; a connection that is up
  // no longer needs the entry.
  net::remove_endpoint_from_host_file(env, props);
  return false;
}

}  // namespace kestrel::runtime
