#include "os_utils/run_command.h"

#include "files/exception.h"
#include "files/text.h"

namespace kestrel::os_utils {

namespace {

RunResult run_general(const Command& command, const logutil::Logger& logger, bool raise, bool no_window,
                      bool windows) {
  // A plain command line or a list runs without a shell on POSIX: the same
  // words, with nothing a shell could make of them.
  const bool shell = windows || !runs_without_shell(command, false);
  Invocation inv{command, shell, std::nullopt, no_window, windows};
  ProcessResult r = command_runner().run(inv);
  std::string out = text::trim(r.out);
  if (r.exit_code == 0) return {out, ""};
  std::string err = text::trim(r.err);
  if (err.empty()) return {out, ""};
  std::string failure = text::format("Command stderr. command=%s: %s", {command.display(), err});
  logutil::debug(logger, failure);
  if (raise) throw ClientException(failure);
  return {out, err};
}

}  // namespace

RunResult run_command(const Command& command, const logutil::Logger& logger, bool raise, bool no_window) {
  return run_general(command, logger, raise, no_window, false);
}

RunResult run_command(const config::EnvConfig& env, const Command& command, const logutil::Logger& logger, bool raise,
                      bool no_window) {
  return run_general(command, logger, raise, no_window, env.is_windows());
}

}  // namespace kestrel::os_utils
