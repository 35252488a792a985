/*
 * Turns an address into the argument list of a platform's opener and runs it through the command
 * runner. The address is checked first, and only then is a command chosen by the platform in the
 * settings; Linux has a further branch for a process started through sudo. Refusals travel back as
 * nullopt, which open reports as false. The process-wide opener is read and swapped through one
 * atomic pointer.
 */
#include "os_utils/browser.h"

#include <sys/types.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <vector>

#include "config/accounts.h"
#include "files/text.h"
#include "logutil/logging.h"

namespace kestrel::os_utils {

namespace {

// Null means the system opener. The pointer is not owned, so an installed opener must outlive its
// installation.
std::atomic<BrowserOpener*> g_override{nullptr};

// Runs xdg-open with its standard streams on /dev/null; "$1" is the address,
// taken by the shell as one word and never parsed.
const char* const kXdgOpenScript = "exec xdg-open \"$1\" </dev/null >/dev/null 2>&1";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool is_url_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool is_user_name(const std::string& name) {
  // The empty name that user_name_of returns for an unknown id fails here, so linux_command needs
  // only this one test.
  if (name.empty() || name.front() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// The login name of a numeric user id, or "" when there is none.
std::string user_name_of(const std::string& uid_text) {
  if (!text::is_digits(uid_text) || uid_text.size() > 10) return "";
  auto account = config::account_by_id(static_cast<uid_t>(std::stoul(uid_text)));
  return account ? account->name : "";
}

std::vector<std::string> xdg_open(const std::string& address) {
  // The second sh fills $0 of the script, which puts the address in $1.
  return {"sh", "-c", kXdgOpenScript, "sh", address};
}

std::optional<Command> linux_command(const config::EnvConfig& env, const std::string& address) {
  const std::string sudo_uid = environment("SUDO_UID");
  // runuser can change the user only for root, so without administrator rights the opener runs
  // directly as the current user.
  if (sudo_uid.empty() || sudo_uid == "0" || !env.is_admin()) return Command(xdg_open(address));
  auto logger = logutil::logger_for(env);
  if (environment("DISPLAY").empty() && environment("WAYLAND_DISPLAY").empty()) {
    logutil::debug(logger, "Browser not opened: no desktop session of the invoking user");
    return std::nullopt;
  }
  const std::string user = user_name_of(sudo_uid);
  if (!is_user_name(user)) {
    logutil::debug(logger, "Browser not opened: the invoking user (uid " + sudo_uid + ") is unknown");
    return std::nullopt;
  }
  // The double dash ends runuser's own options, so the -c that follows belongs to sh.
  std::vector<std::string> args = {"runuser", "-u", user, "--"};
  for (std::string& arg : xdg_open(address)) args.push_back(std::move(arg));
  return Command(std::move(args));
}

}  // namespace

bool is_browser_address(std::string_view address) {
  std::string_view rest;
  if (text::starts_with(address, "https://")) rest = address.substr(8);
  else if (text::starts_with(address, "http://")) rest = address.substr(7);
  else return false;
  if (rest.empty() || rest.front() == '/') return false;
  for (char c : rest)
    if (!is_url_char(c)) return false;
  return true;
}

std::optional<Command> browser_command(const config::EnvConfig& env, const std::string& address) {
  if (!is_browser_address(address)) {
    logutil::info(logutil::logger_for(env), "Browser not opened: refused address '" + address + "'");
    return std::nullopt;
  }
  if (env.is_linux()) return linux_command(env, address);
  if (env.is_macos()) return Command({"open", address});
  if (env.is_windows()) return Command({"rundll32", "url.dll,FileProtocolHandler", address});
  return std::nullopt;
}

bool SystemBrowserOpener::open(const config::EnvConfig& env, const std::string& address) {
  try {
    auto command = browser_command(env, address);
    if (!command) return false;
    // With shell set to false the list goes to the program as its arguments and is not joined into
    // a command line.
    ProcessResult result = command_runner().run(Invocation{*command, false, std::nullopt, env.is_windows()});
    if (result.exit_code != 0) {
      logutil::debug(logutil::logger_for(env), "Browser opener failed (code=" + std::to_string(result.exit_code) +
                                                   "): " + text::trim(result.err));
    }
    return result.exit_code == 0;
  } catch (const std::exception& e) {
    logutil::debug(logutil::logger_for(env), std::string("Browser opener failed: ") + e.what());
    return false;
  }
}

BrowserOpener& browser_opener() {
  static SystemBrowserOpener system;
  // Loaded once, so the pointer tested is the pointer used even if another thread swaps it.
  BrowserOpener* opener = g_override.load();
  return opener ? *opener : system;
}

BrowserOpener* set_browser_opener(BrowserOpener* opener) { return g_override.exchange(opener); }

}  // namespace kestrel::os_utils
