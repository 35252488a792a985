#pragma once

// Opening an address in the user's default web browser: one seam for the
// whole process, like the command runner. The system opener is used unless
// a test installs another (ScopedBrowserOpener).
//
// The system opener runs, as an argument list through the command runner
// (never through a shell that could read "&" or "|" in the address):
//
//   Linux    sh -c 'exec xdg-open "$1" </dev/null >/dev/null 2>&1' sh <address>
//            xdg-open honours $BROWSER. The small sh wrapper only points the
//            opener's standard streams at /dev/null, so that a browser it
//            starts does not keep our output pipes open (the runner would
//            wait for the browser to end); the address stays one argument
//            that the shell never parses.
//            Under sudo (SUDO_UID names a user other than root and we are
//            administrator) the same runs as that user through
//            "runuser -u <user> --", which keeps our environment (DISPLAY,
//            WAYLAND_DISPLAY, XAUTHORITY, ...) and sets HOME, USER and
//            LOGNAME for the user. Without DISPLAY or WAYLAND_DISPLAY there
//            is no desktop session to open it in, and an invoking user that
//            cannot be found opens nothing either: nothing is run and the
//            address counts as not opened.
//   macOS    open <address>
//   Windows  rundll32 url.dll,FileProtocolHandler <address>
//            (the URL handler of the shell, started without any command
//            interpreter; the address is the rest of the command line).
//
// Only an absolute http or https address made of URL characters (no blank,
// quote, backslash, control character or the like) is opened; anything else
// counts as not opened without running anything.

#include <optional>
#include <string>
#include <string_view>

#include "config/env_config.h"
#include "os_utils/command.h"

namespace kestrel::os_utils {

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // True when the address could be opened: the opener started and exited
  // with status 0. Never throws.
  virtual bool open(const config::EnvConfig& env, const std::string& address) = 0;
};

// The opener described above.
class SystemBrowserOpener : public BrowserOpener {
 public:
  bool open(const config::EnvConfig& env, const std::string& address) override;
};

BrowserOpener& browser_opener();
// Installs an opener for the whole process (null restores the system one);
// returns the previous one.
BrowserOpener* set_browser_opener(BrowserOpener* opener);

class ScopedBrowserOpener {
 public:
  explicit ScopedBrowserOpener(BrowserOpener* opener) : previous_(set_browser_opener(opener)) {}
  ~ScopedBrowserOpener() { set_browser_opener(previous_); }
  ScopedBrowserOpener(const ScopedBrowserOpener&) = delete;
  ScopedBrowserOpener& operator=(const ScopedBrowserOpener&) = delete;

 private:
  BrowserOpener* previous_;
};

// An absolute http:// or https:// address of URL characters only.
bool is_browser_address(std::string_view address);

// The command the system opener runs for the address on the settings'
// platform, reading SUDO_UID, DISPLAY and WAYLAND_DISPLAY from the process
// environment; nullopt when nothing is to be run (see above).
std::optional<Command> browser_command(const config::EnvConfig& env, const std::string& address);

}  // namespace kestrel::os_utils
