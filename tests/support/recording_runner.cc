/*
 * Stands in for the process-wide command runner: each invocation is recorded, then answered
 * without starting a process. An answer comes from the first matching script entry, else from
 * answer_from, else from the default. The lock guards the script and the record, which the
 * accessors return as copies.
 */
#include "support/recording_runner.h"

namespace kestrel::testing {

std::string command_text(const os_utils::Command& command) {
  if (!command.is_list) return command.text;
  std::string out;
  for (size_t i = 0; i < command.args.size(); ++i) {
    if (i) out += ' ';
    out += command.args[i];
  }
  return out;
}

RecordingRunner::RecordingRunner() : previous_(os_utils::set_command_runner(this)) {}
// Puts back the runner found at construction, so nested recorders must end in reverse order.
RecordingRunner::~RecordingRunner() { os_utils::set_command_runner(previous_); }

void RecordingRunner::expect(const std::string& needle, os_utils::ProcessResult answer) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back({needle, std::move(answer), false});
}

void RecordingRunner::always(const std::string& needle, os_utils::ProcessResult answer) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back({needle, std::move(answer), true});
}

os_utils::ProcessResult RecordingRunner::run(const os_utils::Invocation& invocation) {
  const std::string text = command_text(invocation.command);
  std::optional<os_utils::ProcessResult> answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(invocation);
    // Entries are tried in the order added: a sticky one hides later entries for the same text,
    // while a one-time one gives way to the next after its use.
    for (auto it = script_.begin(); it != script_.end(); ++it) {
      if (text.find(it->needle) == std::string::npos) continue;
      answer = it->answer;
      if (!it->sticky) script_.erase(it);
      break;
    }
  }
  // Outside the lock, so both callbacks may call commands() or expect() without deadlock.
  if (!answer && answer_from) answer = answer_from(text);
  if (!answer) answer = default_;
  if (on_run) on_run(text, *answer);
  return *answer;
}

std::vector<os_utils::Invocation> RecordingRunner::invocations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

std::vector<std::string> RecordingRunner::commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& inv : seen_) out.push_back(command_text(inv.command));
  return out;
}

}  // namespace kestrel::testing
