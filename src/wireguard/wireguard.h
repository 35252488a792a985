#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// The WireGuard tool adapter: the one place that knows the command lines of
// `wg`, `wg-quick` and, on Windows, `wireguard.exe`, and how their output and
// failures look. Every command runs through
// os_utils::run_failing_on_status_with_stderr; on Windows the command text is
// handed to PowerShell as its one argument.
//
// The tool invocations come from the settings WG_PATH, WG_QUICK_PATH and
// (optional) WG_IMPL_BINARY. They are command invocations, not bare paths
// ("& 'C:\...\wg.exe'" on Windows), and are placed into command lines as
// written. Interface names and configuration paths are validated before any
// command is built from them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/env_config.h"
#include "files/record.h"
#include "logutil/logging.h"

namespace kestrel::wireguard {

// A name is a standard interface name when it begins with "wg" and a digit.
inline constexpr const char* CONF_REGEX = "wg[0-9]+";
inline constexpr int CONF_FILE_CHMOD = 0600;
// One IPv4 address, optional /0-32, no leading zeros (a lone 0 is allowed).
inline constexpr const char* CIDR_CHECK_REGEX =
    "^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\.){3}"
    "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])"
    "(/(3[0-2]|[12][0-9]|[0-9]))?$";
namespace WGErrors {
inline constexpr const char* INVALID_WG_PATH = "Invalid wireguard path";
}

// True when the name matches CONF_REGEX at its start (nothing after the
// digits is tested).
bool is_standard_interface_name(const std::string& name);
// True when the trimmed text matches CIDR_CHECK_REGEX as a whole (checked
// by os_utils::is_ipv4_cidr, which does not backtrack).
bool cidr_check(const std::string& text);

struct VerifyResult {
  bool valid = false;
  std::optional<std::string> version;
  // "wg" and/or "wg-quick" -> error text.
  std::map<std::string, std::string> errors;
};

using Details = Record;  // interface entries plus "peers": {public key: peer}
// (standard output, error text). An error text is never empty: a run that
// reported none gives nullopt.
using TextPair = std::pair<std::optional<std::string>, std::optional<std::string>>;

// Checks `wg --version` and the wg-quick self-test; both always run. The
// version is returned even when wg-quick failed.
VerifyResult verify_wg(config::EnvConfig& env);
// (version, none) or (none, error).
TextPair get_version(config::EnvConfig& env, const std::string& wg_path);
// none when the tool answers with its usage, else an error text.
std::optional<std::string> wg_quick_test(config::EnvConfig& env, const std::string& wg_quick_path);

// Asks retries + 1 times, pausing between attempts (os_utils::sleep_seconds),
// what `wg show <interface>` says: on Linux read from the interface itself
// (device.h), elsewhere by running the tool. Details only once a peer has
// completed a handshake. (details, none) or (none, "%s [interface=%s]
// [wg=%s]"). Throws ClientException for an invalid interface name (nothing
// run).
std::pair<std::optional<Details>, std::optional<std::string>> get_interface_details(
    config::EnvConfig& env, const std::string& wg_path, const std::string& interface, int retries = 0,
    double pause_seconds = 1.0);
// Lines without a colon are skipped.
Details parse_show_output(const std::string& output);
// What `wg show <interface>` says of each peer, keys left out: "peer 1:
// endpoint <endpoint>, latest handshake <age>, transfer <transfer>,
// preshared key set|not set" (a value the tool does not print reads
// "none"), peers joined by "; "; "no peer" when it lists none.
std::string describe_peers(const std::string& show_output);
// A tool's output for a log line: control characters written as \n, \r,
// \t or \xNN, cut after `limit` bytes of the result (never inside a UTF-8
// sequence) with " ... (<n> more bytes)".
std::string output_excerpt(const std::string& output, size_t limit = 2048);
// The peers of the interface as describe_peers gives them, from one
// `wg show <interface>` (read in-process on Linux); nullopt when the tool
// shows nothing (no such interface). Throws ClientException for an invalid
// interface name.
std::optional<std::string> peer_state(config::EnvConfig& env, const std::string& interface);
std::string parse_show_error(const std::string& error);

// Down when `wg show <interface>` (read in-process on Linux) prints nothing
// or not the name; an interface that cannot be read for lack of rights
// counts as down. Throws ClientException for an invalid interface name
// (nothing run).
bool is_interface_down(config::EnvConfig& env, const std::string& interface);
bool is_interface_up(config::EnvConfig& env, const std::string& interface);

// Linux, read from the interface (device.h): what `wg show <interface>`
// prints, and the error text the tool would give ("" when it reads).
// Throws ClientException for an invalid interface name.
std::pair<std::string, std::string> show_interface(config::EnvConfig& env, const std::string& interface);
// Linux, read from the interface: the latest handshake of the peer that
// `wg show <interface> latest-handshakes` lists first (seconds since the
// epoch, 0 when there is none), or 0 and the error text the tool would
// give. Throws ClientException for an invalid interface name.
std::pair<long long, std::string> latest_handshake(config::EnvConfig& env, const std::string& interface);
// Linux, read from the interface: the public keys (base64) of its peers
// whose persistent keepalive is off, in the interface's order, or the
// error text the tool would give. Throws ClientException for an invalid
// interface name.
std::pair<std::vector<std::string>, std::string> peers_without_keepalive(config::EnvConfig& env,
                                                                         const std::string& interface);

// The target handed to the tool is the configuration path when given (an
// empty path counts as not given), else the interface name. Both are
// validated first; with neither given ClientException is thrown. A
// configuration path also passes check_conf_hooks first; one that someone
// else could have written reaches the tool as a private copy of the text
// that was checked (checked_untrusted_conf).
//
// (stdout, error text); (none, none) when the interface is already up.
TextPair wg_quick_up(config::EnvConfig& env, const std::optional<std::string>& interface,
                     const std::optional<std::string>& conf_path);
// (stdout, none); (none, none) when nothing had to be done; throws
// ClientException when the tool reports an error (POSIX). On Windows the
// runner's result is returned as it is.
TextPair wg_quick_down(config::EnvConfig& env, const std::optional<std::string>& interface,
                       const std::optional<std::string>& conf_path);
// Largest configuration file check_conf_hooks reads.
inline constexpr size_t MAX_CONF_BYTES = 1024 * 1024;

// wg-quick reads a configuration as root and runs its PreUp, PostUp,
// PreDown and PostDown lines as shell commands. A process running as root
// on Linux or macOS therefore checks
// every configuration that someone else could have written before it hands
// it over: one that another user owns, that others may write to, or that
// lies in a folder another user owns or may write to (sticky folders keep
// others from replacing root's files). Such a configuration is refused
// (ClientException "Refusing to hand <path> to wg-quick as root: ...") when
// it is no regular file, is larger than MAX_CONF_BYTES, or its text fails
// untrusted_conf_problem. Root's own configurations are handed over as
// they are. A file it cannot open is left to wg-quick to report.
void check_conf_hooks(const config::EnvConfig& env, const std::string& conf_path);
// check_conf_hooks, answering the text it checked when the file is one
// that someone else could have written (none for our own files). Since
// its owner could change it again before wg-quick reads it, wg_quick_up
// and wg_quick_down hand wg-quick a private copy of this very text, under
// the same file name in a folder of our own, instead of the file itself.
std::optional<std::string> checked_untrusted_conf(const config::EnvConfig& env, const std::string& conf_path);
// The same rule for a configuration text already read, with the status of
// the file it was read from: a clientpack of another user that is copied
// (and so becomes root's) is checked before the copy.
void check_conf_content_hooks(const config::EnvConfig& env, const std::string& conf_path, const struct stat& st,
                              const std::string& content);
// Why someone other than us could have written the file: a text such as
// "it belongs to another user (uid 1000)", or none.
std::optional<std::string> conf_writable_by_others(const std::string& conf_path, const struct stat& st);
// What makes a configuration of another user unfit for wg-quick run as
// root, or none:
// - any NUL byte or control byte other than tab and the line end (LF, or
//   CR LF): the shell's read drops NUL bytes and other tools split or trim
//   at the rest, so what one reader sees is not what another runs;
// - characters outside ASCII before the "=" of a line (outside comments):
//   a locale may fold them into, or trim them around, a key;
// - any of the keys listed by hook_keys.
std::optional<std::string> untrusted_conf_problem(const std::string& content);
// The hooks PreUp, PostUp, PreDown and PostDown set in a configuration
// (SaveConfig is none: it can only rewrite the private copy wg-quick gets), found as wg-quick finds them: NUL bytes dropped, "#"
// starts a comment, the key is the text before the first "=" with blanks
// trimmed, any letter case. In the spelling above, each once.
std::vector<std::string> hook_keys(const std::string& content);

// Throws ClientException(error) when the error text contains "error" (any
// case), after logging it; else (output, none).
TextPair handle_wg_quick_output(const std::string& output, const std::string& error,
                                const logutil::Logger& logger);
// "WG_PATH=<wg>" [+ " WG_QUICK_USERSPACE_IMPLEMENTATION=<impl>"], values
// shell-quoted when they are not plain words.
std::string build_quick_env(config::EnvConfig& env);

// Throw ClientException for values that must not reach a command line.
// Interface names: os_utils::is_interface_name.
void validate_interface_name(const std::string& interface);
// Configuration paths: os_utils::is_safe_path (no quotes, backquotes, "$",
// ";", "&", "|", "<", ">" or line breaks).
void validate_conf_path(const std::string& path);

}  // namespace kestrel::wireguard
