/*
 * Runs the WireGuard tools and turns their output into answers about version, peers and interface
 * state. On Linux the state is read in-process through device_reader and rendered as the text `wg
 * show` would print, so the same parsers serve both sources; bringing an interface up or down
 * still goes through the tool. Results travel as pairs of output and error text. Names and paths
 * are validated before they enter a command, and a configuration that others could have written is
 * then swapped for a private copy that lives until the tool has returned. No state is kept here
 * between calls.
 */
#include "wireguard/wireguard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "files/exception.h"
#include "files/text.h"
#include "os_utils/clock.h"
#include "os_utils/command.h"
#include "os_utils/run_command.h"
#include "wireguard/device.h"

namespace kestrel::wireguard {

namespace {

using os_utils::RunResult;

// A tool call: plain shell text on POSIX, the text handed to PowerShell on
// Windows.
RunResult run_tool(const config::EnvConfig& env, const std::string& text, bool no_window,
                   const logutil::Logger& logger = nullptr) {
  // no_window has an effect only on the PowerShell route; the POSIX call drops it.
  if (env.is_windows()) {
    return os_utils::run_failing_on_status_with_stderr(env, os_utils::Command({"powershell", text}), logger, false,
                                                       no_window);
  }
  return os_utils::run_failing_on_status_with_stderr(env, os_utils::Command(text), logger);
}

std::optional<std::string> none_if_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Empty error text becomes nullopt, so callers can test the second member alone. Empty output
// stays an empty string, which keeps "ran and printed nothing" apart from the (none, none) of "not
// run".
TextPair as_pair(const RunResult& r) { return {r.first, none_if_empty(r.second)}; }

// quick_target, private_copy_if_untrusted and the macOS cleanup all ask this, so they agree that
// an empty path means no path.
std::optional<std::string> given(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string show_command(const std::string& wg_path, const std::string& interface) {
  return text::format("%s show %s", {wg_path, interface});
}

// What `wg show <interface>` would print, read from the interface (Linux):
// (output, error text), as the general runner answers for the tool.
RunResult show_in_process(const config::EnvConfig& env, const std::string& interface) {
  DeviceRead read = device_reader(env).read(interface);
  // A failed read has the same shape as a failed tool run: no output, and the reason in second.
  if (!read.device) return {"", read.error};
  return {text::trim(show_text(*read.device)), ""};
}

// A checked configuration text under its own file name, in a folder that
// only we can write to; both removed when it goes.
class PrivateConf {
 public:
  PrivateConf(const std::string& conf_path, const std::string& content) {
    namespace fs = std::filesystem;
    std::string folder = (fs::temp_directory_path() / "kestrel-conf-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700. folder_ is set
    // only after it succeeds, so remove() has no folder of ours to delete before that.
    if (::mkdtemp(folder.data()) == nullptr) {
      throw ClientException(text::format("Cannot make a private copy of %s for wg-quick", {conf_path}));
    }
    folder_ = folder;
    // The file name is kept because wg-quick derives the interface name from it: a copy of
    // /etc/wireguard/wg0.conf must still end in wg0.conf.
    path_ = folder_ + "/" + fs::path(conf_path).filename().string();
    // O_EXCL and O_NOFOLLOW make the open fail if anything, even a symlink, already has this name,
    // and 0600 keeps the keys in the text unreadable to other users.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    // write may take only part of the text, so done advances by what was accepted. An interrupted
    // call is repeated; any other failure, or a write of nothing, ends the loop. Empty content
    // skips the loop and leaves an empty file.
    for (size_t done = 0; written && done < content.size();) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) written = false;
      else done += static_cast<size_t>(n);
    }
    // close can report a write error that write itself did not, so its failure also counts as an
    // incomplete copy.
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written) {
      // A constructor that throws gets no destructor call, so the partial file and its folder must
      // be removed here.
      remove();
      throw ClientException(text::format("Cannot make a private copy of %s for wg-quick", {conf_path}));
    }
  }
  ~PrivateConf() { remove(); }
  PrivateConf(const PrivateConf&) = delete;
  PrivateConf& operator=(const PrivateConf&) = delete;
  const std::string& path() const { return path_; }

 private:
  // The file goes first because rmdir removes only empty folders.
  void remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }
  std::string folder_;
  std::string path_;
};

// The configuration wg-quick is handed: a private copy of what was checked
// when someone else could have written the file, else the file itself.
std::optional<PrivateConf> private_copy_if_untrusted(const config::EnvConfig& env,
                                                     const std::optional<std::string>& conf_path) {
  std::optional<std::string> path = given(conf_path);
  if (!path) return std::nullopt;
  std::optional<std::string> content = checked_untrusted_conf(env, *path);
  if (!content) return std::nullopt;
  // Built in place since PrivateConf can be neither copied nor moved: a second object would delete
  // the same file twice.
  return std::optional<PrivateConf>(std::in_place, *path, *content);
}

// Validates what is given and picks the tool's target.
std::string quick_target(const std::optional<std::string>& interface, const std::optional<std::string>& conf_path) {
  // The name is checked even when the path becomes the target, because the callers still use it
  // for the up or down test and, on Windows, in the uninstall command.
  if (interface) validate_interface_name(*interface);
  std::optional<std::string> path = given(conf_path);
  if (path) validate_conf_path(*path);
  if (path) return *path;
  if (interface) return *interface;
  throw ClientException("wg-quick needs an interface name or a configuration path");
}

}  // namespace

// The result is put in front of wg-quick on a POSIX command line, where the shell applies such
// assignments to that one command only.
std::string build_quick_env(config::EnvConfig& env) {
  std::string out = text::format("WG_PATH=%s", {os_utils::shell_quote(env.get_text("WG_PATH"))});
  Record impl = env.get("WG_IMPL_BINARY");
  if (!is_falsy(impl)) {
    out += " " + text::format("WG_QUICK_USERSPACE_IMPLEMENTATION=%s",
                              {os_utils::shell_quote(env.get_text("WG_IMPL_BINARY"))});
  }
  return out;
}

TextPair get_version(config::EnvConfig& env, const std::string& wg_path) {
  RunResult r = run_tool(env, text::format("%s --version", {wg_path}), true);
  if (r.first.empty()) return {std::nullopt, text::format("%s: %s", {WGErrors::INVALID_WG_PATH, wg_path})};
  // The first "v" followed by digits and dots.
  const std::string& out = r.first;
  // A "v" with no digit or dot after it is passed over: in "dev v1.2" the first one is followed by
  // a blank, so the search goes on and returns "1.2".
  for (size_t v = out.find('v'); v != std::string::npos; v = out.find('v', v + 1)) {
    size_t end = v + 1;
    while (end < out.size() && ((out[end] >= '0' && out[end] <= '9') || out[end] == '.')) ++end;
    if (end > v + 1) return {out.substr(v + 1, end - v - 1), std::nullopt};
  }
  return {std::nullopt, text::format("Could not determine wireguard version. Path=%s", {wg_path})};
}

std::optional<std::string> wg_quick_test(config::EnvConfig& env, const std::string& wg_quick_path) {
  RunResult r;
  bool ok = false;
  if (env.is_windows()) {
    r = run_tool(env, text::format("%s /help | select", {wg_quick_path}), true);
    // Success is judged by the help text in the error output, since a call without real work to do
    // need not end with a success status.
    ok = text::contains(text::lower(r.second), "installtunnelservice");
  } else {
    r = run_tool(env, wg_quick_path, false);
    ok = text::starts_with(text::lower(r.second), "usage");
  }
  if (ok) return std::nullopt;
  return text::format("wg-quick call failed. Path=%s. Stderr=%s", {wg_quick_path, r.second});
}

VerifyResult verify_wg(config::EnvConfig& env) {
  VerifyResult result;
  std::string wg_path = env.get_text("WG_PATH");
  std::string wg_quick_path = env.get_text("WG_QUICK_PATH");
  auto [version, version_error] = get_version(env, wg_path);
  result.version = version;
  if (version_error) result.errors["wg"] = *version_error;
  if (auto quick_error = wg_quick_test(env, wg_quick_path)) result.errors["wg-quick"] = *quick_error;
  // Must follow both checks, as validity is simply the absence of entries in errors.
  result.valid = result.errors.empty();
  return result;
}

std::pair<std::optional<Details>, std::optional<std::string>> get_interface_details(
    config::EnvConfig& env, const std::string& wg_path, const std::string& interface, int retries,
    double pause_seconds) {
  validate_interface_name(interface);
  const std::string command = show_command(wg_path, interface);
  // Negative retries count as 0, so there is at least one attempt; retries = 2 gives three
  // attempts with two pauses.
  const int attempts = std::max(retries, 0) + 1;
  for (int attempt = 1;; ++attempt) {
    // On Linux wg_path plays no part in the read and appears only in the final error text.
    RunResult r = env.is_linux() ? show_in_process(env, interface) : run_tool(env, command, false);
    // An interface that exists but has no handshake yet is treated like a failed attempt and asked
    // again.
    if (!r.first.empty() && text::contains(r.first, "latest handshake")) {
      return {parse_show_output(r.first), std::nullopt};
    }
    std::string classified = parse_show_error(r.second);
    // Tested before the pause, so the last failure is returned without a further wait.
    if (attempt >= attempts) {
      return {std::nullopt, text::format("%s [interface=%s] [wg=%s]", {classified, interface, wg_path})};
    }
    os_utils::sleep_seconds(pause_seconds);
  }
}

std::optional<std::string> peer_state(config::EnvConfig& env, const std::string& interface) {
  validate_interface_name(interface);
  RunResult r = env.is_linux() ? show_in_process(env, interface)
                               : run_tool(env, show_command(env.get_text("WG_PATH"), interface), true);
  if (text::trim(r.first).empty()) return std::nullopt;
  return describe_peers(r.first);
}

bool is_interface_down(config::EnvConfig& env, const std::string& interface) {
  validate_interface_name(interface);
  RunResult r = env.is_linux() ? show_in_process(env, interface)
                               : run_tool(env, show_command(env.get_text("WG_PATH"), interface), true);
  logutil::Logger logger = logutil::logger_for(env);
  // Lack of rights leaves the output empty and so reads as "down" below; the log line is what
  // tells the two cases apart.
  if (!r.second.empty() && text::icontains(r.second, "permission") && logger) {
    logutil::error(logger, "Invalid permissions for wireguard show interface. Please run as admin.");
  }
  return r.first.empty() || !text::contains(r.first, interface);
}

bool is_interface_up(config::EnvConfig& env, const std::string& interface) {
  return !is_interface_down(env, interface);
}

std::pair<std::string, std::string> show_interface(config::EnvConfig& env, const std::string& interface) {
  validate_interface_name(interface);
  return show_in_process(env, interface);
}

std::pair<long long, std::string> latest_handshake(config::EnvConfig& env, const std::string& interface) {
  validate_interface_name(interface);
  DeviceRead read = device_reader(env).read(interface);
  if (!read.device) return {0, read.error};
  const PeerState* peer = latest_peer(*read.device);
  // A 0 with empty error text means no handshake, while a 0 with text means the interface could
  // not be read, so callers must look at both members.
  return {peer ? peer->last_handshake : 0, ""};
}

std::pair<std::vector<std::string>, std::string> peers_without_keepalive(config::EnvConfig& env,
                                                                         const std::string& interface) {
  validate_interface_name(interface);
  DeviceRead read = device_reader(env).read(interface);
  if (!read.device) return {{}, read.error};
  std::vector<std::string> keys;
  for (const PeerState& peer : read.device->peers) {
    // An interval of 0 means keepalive is off.
    if (peer.persistent_keepalive == 0) keys.push_back(peer.public_key);
  }
  return {keys, ""};
}

TextPair wg_quick_up(config::EnvConfig& env, const std::optional<std::string>& interface,
                     const std::optional<std::string>& conf_path) {
  std::string target = quick_target(interface, conf_path);
  // Comes before the up test, so a refused configuration throws even when the interface is already
  // up. The copy must stay in scope until run_tool returns, because its destructor deletes the
  // file the tool reads.
  std::optional<PrivateConf> copy = private_copy_if_untrusted(env, conf_path);
  if (copy) target = copy->path();
  // With only a path given there is no name to ask about, and the tool is run without this
  // shortcut.
  if (interface && is_interface_up(env, *interface)) return {std::nullopt, std::nullopt};
  logutil::Logger logger = logutil::logger_for(env);
  const std::string wg_quick = env.get_text("WG_QUICK_PATH");
  if (env.is_windows()) {
    return as_pair(run_tool(env, text::format("%s /installtunnelservice '%s'", {wg_quick, target}), true, logger));
  }
  // Unlike wg_quick_down, a tool error is returned in the pair here and does not throw.
  return as_pair(
      run_tool(env, text::format("%s %s up '%s'", {build_quick_env(env), wg_quick, target}), false, logger));
}

TextPair wg_quick_down(config::EnvConfig& env, const std::optional<std::string>& interface,
                       const std::optional<std::string>& conf_path) {
  std::string target = quick_target(interface, conf_path);
  std::optional<PrivateConf> copy = private_copy_if_untrusted(env, conf_path);
  if (copy) target = copy->path();
  if (interface && is_interface_down(env, *interface)) return {std::nullopt, std::nullopt};
  logutil::Logger logger = logutil::logger_for(env);
  const std::string wg_quick = env.get_text("WG_QUICK_PATH");
  if (env.is_windows()) {
    // The uninstall command takes a tunnel name, so a configuration path alone is not enough to
    // build it.
    if (!interface) {
      logutil::warning(logger, "wg-quick down called on windows but no interface provided");
      return {std::nullopt, std::nullopt};
    }
    return as_pair(
        run_tool(env, text::format("%s /uninstalltunnelservice %s", {wg_quick, *interface}), true, logger));
  }
  RunResult r = run_tool(
      env, text::format("%s %s down %s", {build_quick_env(env), wg_quick, os_utils::shell_quote(target)}), false,
      logger);
  if (env.is_macos() && !r.second.empty()) {
    std::optional<std::string> path = given(conf_path);
    // Dereferencing interface is valid here: quick_target has already thrown if neither a path nor
    // a name was given.
    const std::string name = path ? std::filesystem::path(*path).stem().string() : *interface;
    // The two names can differ: with path /etc/wireguard/wg0.conf and interface utun3, wg0.name
    // and utun3.sock are removed. With only one of them given, both files use that name.
    const std::string sock = interface ? *interface : name;
    os_utils::run_failing_on_status_with_stderr("rm " + os_utils::shell_quote("/var/run/wireguard/" + name + ".name"));
    os_utils::run_failing_on_status_with_stderr("rm " + os_utils::shell_quote("/var/run/wireguard/" + sock + ".sock"));
    logutil::info(logger, text::format("WG down error: %s", {r.second}));
    logutil::info(logger, text::format("Cleaning up %s.name and %s.sock", {name, sock}));
  }
  // Last, because it may throw and the macOS leftovers must be gone by then.
  return handle_wg_quick_output(r.first, r.second, logger);
}

TextPair handle_wg_quick_output(const std::string& output, const std::string& error,
                                const logutil::Logger& logger) {
  // Error output without this word is dropped and the call counts as a success, since wg-quick
  // also prints the commands it runs there, such as "[#] ip link delete dev wg0".
  if (text::icontains(error, "error")) {
    logutil::info(logger, "wg-quick error: " + error);
    throw ClientException(error);
  }
  return {output, std::nullopt};
}

}  // namespace kestrel::wireguard
