/*
 * Each runner here builds an Invocation, hands it to command_runner() and applies its own test for
 * failure to the trimmed result. A failure then takes the same path in all of them: its text is
 * formatted and logged, then thrown if raise is set, otherwise the trimmed error goes back to the
 * caller. The two run_failing_on_status_with_stderr overloads share run_general and differ only in
 * the platform flag they pass.
 */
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
  // Trimming comes before this test, so exit 1 with only blanks or newlines on standard error
  // returns the same {out, ""} as exit 0, and the caller cannot tell the two apart.
  if (err.empty()) return {out, ""};
  std::string failure = text::format("Command stderr. command=%s: %s", {command.display(), err});
  logutil::debug(logger, failure);
  if (raise) throw ClientException(failure);
  return {out, err};
}

std::string status_failure_text(int code, const Command& command, const std::string& err) {
  return text::format("Command failed (code=%s). command=%s: %s", {std::to_string(code), command.display(), err});
}

}  // namespace

RunResult run_failing_on_status_with_stderr(const Command& command, const logutil::Logger& logger, bool raise,
                                            bool no_window) {
  return run_general(command, logger, raise, no_window, false);
}

RunResult run_failing_on_status_with_stderr(const config::EnvConfig& env, const Command& command,
                                            const logutil::Logger& logger, bool raise, bool no_window) {
  return run_general(command, logger, raise, no_window, env.is_windows());
}

StatusResult run_failing_on_status(const config::EnvConfig& env, const Command& command, const logutil::Logger& logger,
                                   bool raise, const std::optional<std::string>& input) {
  Invocation inv{command, !runs_without_shell(command, env.is_windows()), input, env.is_windows(), env.is_windows()};
  ProcessResult r = command_runner().run(inv);
  std::string out = text::trim(r.out);
  // nullopt, not an empty string, marks success: exit 3 with nothing on standard error returns
  // {out, ""}, so a caller has to test whether the optional holds a value.
  if (r.exit_code == 0) return {out, std::nullopt};
  std::string err = text::trim(r.err);
  std::string failure = status_failure_text(r.exit_code, command, err);
  logutil::debug(logger, failure);
  if (raise) throw ClientException(failure);
  return {out, err};
}

RunResult run_windows_failing_on_status_or_stderr(const Command& command, const logutil::Logger& logger, bool raise) {
  Invocation inv{command, false, std::nullopt, true, true};
  ProcessResult r = command_runner().run(inv);
  std::string out = text::trim(r.out);
  std::string err = text::trim(r.err);
  // Exit 0 with "warning" on standard error is a failure here, and its text then reads "Command
  // failed (code=0)".
  if (r.exit_code == 0 && err.empty()) return {out, ""};
  std::string failure = status_failure_text(r.exit_code, command, err);
  logutil::debug(logger, failure);
  if (raise) throw ClientException(failure);
  return {out, err};
}

}  // namespace kestrel::os_utils
