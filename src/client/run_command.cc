/*
 * Runs external commands through the shared command runner and turns the exit status and both
 * output streams into a result pair. Both functions trim the output, build one failure text, log
 * it and then either throw or return. They differ in what counts as failure and in how success is
 * shown: nullopt in run_command, an empty string in run_command_windows.
 */
#include "client/run_command.h"

#include "config/env_config.h"
#include "files/exception.h"
#include "files/text.h"

namespace kestrel::client {

namespace {

std::string failure_text(int code, const Command& command, const std::string& err) {
  return text::format("Command failed (code=%s). command=%s: %s", {std::to_string(code), command.display(), err});
}

}  // namespace

RuntimeResult run_command(const config::EnvConfig& env, const Command& command, const logutil::Logger& logger,
                          bool raise, const std::optional<std::string>& input) {
  os_utils::Invocation inv{command, !os_utils::runs_without_shell(command, env.is_windows()), input, env.is_windows(),
                           env.is_windows()};
  os_utils::ProcessResult r = os_utils::command_runner().run(inv);
  std::string out = text::trim(r.out);
  // Standard error is dropped on success, so warnings from a command that exits with 0 are not
  // reported.
  if (r.exit_code == 0) return {out, std::nullopt};
  std::string err = text::trim(r.err);
  std::string failure = failure_text(r.exit_code, command, err);
  logutil::debug(logger, failure);
  if (raise) throw ClientException(failure);
  return {out, err};
}

std::pair<std::string, std::string> run_command_windows(const Command& command, const logutil::Logger& logger,
                                                        bool raise) {
  os_utils::Invocation inv{command, false, std::nullopt, true, true};
  os_utils::ProcessResult r = os_utils::command_runner().run(inv);
  std::string out = text::trim(r.out);
  std::string err = text::trim(r.err);
  // Any text on standard error is a failure here, so the message can read code=0.
  if (r.exit_code == 0 && err.empty()) return {out, ""};
  std::string failure = failure_text(r.exit_code, command, err);
  logutil::debug(logger, failure);
  if (raise) throw ClientException(failure);
  return {out, err};
}

}  // namespace kestrel::client
