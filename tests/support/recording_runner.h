#pragma once

// A CommandRunner that records every invocation and answers from a script.
// Installed for the life of the object.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os_utils/clock.h"
#include "os_utils/command.h"

namespace kestrel::testing {

class RecordingRunner : public os_utils::CommandRunner {
 public:
  RecordingRunner();
  ~RecordingRunner() override;

  // Answer for the next invocation whose command text (or joined list)
  // contains `needle`; answers are used once each, in order. Unmatched
  // invocations get the default answer (status 0, no output).
  void expect(const std::string& needle, os_utils::ProcessResult answer);
  // Answer every invocation containing `needle` with the same result.
  void always(const std::string& needle, os_utils::ProcessResult answer);
  void set_default(os_utils::ProcessResult answer) { default_ = std::move(answer); }
  // Answers a command no scripted answer matched, when it gives one
  // (before the default answer).
  std::function<std::optional<os_utils::ProcessResult>(const std::string&)> answer_from;
  // Called with each command's text and answer once it is recorded and
  // answered (the runner's lock is not held): a test's stand-in state
  // follows the commands.
  std::function<void(const std::string&, const os_utils::ProcessResult&)> on_run;

  os_utils::ProcessResult run(const os_utils::Invocation& invocation) override;

  std::vector<os_utils::Invocation> invocations() const;
  // Command texts (lists joined with blanks), in order.
  std::vector<std::string> commands() const;

 private:
  struct Scripted {
    std::string needle;
    os_utils::ProcessResult answer;
    bool sticky;
  };
  mutable std::mutex mu_;
  std::deque<Scripted> script_;
  std::vector<os_utils::Invocation> seen_;
  os_utils::ProcessResult default_;
  os_utils::CommandRunner* previous_;
};

// Joins a command's list with blanks, or returns its text.
std::string command_text(const os_utils::Command& command);

// Records requested sleeps instead of sleeping; installed for its life.
class FakeSleeper : public os_utils::Sleeper {
 public:
  FakeSleeper() : previous_(os_utils::set_sleeper(this)) {}
  ~FakeSleeper() override { os_utils::set_sleeper(previous_); }
  void sleep(double seconds) override {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps.push_back(seconds);
  }
  std::vector<double> sleeps;

 private:
  std::mutex mu_;
  os_utils::Sleeper* previous_;
};

// Time of the test's own, installed as both sleeper and clock for its
// life: a pause moves it on by its length, nothing really waits.
class SteppedTime : public os_utils::Sleeper, public os_utils::Clock {
 public:
  SteppedTime() : previous_sleeper_(os_utils::set_sleeper(this)), previous_clock_(os_utils::set_clock(this)) {}
  ~SteppedTime() override {
    os_utils::set_sleeper(previous_sleeper_);
    os_utils::set_clock(previous_clock_);
  }
  void sleep(double seconds) override {
    std::lock_guard<std::mutex> lock(mu_);
    elapsed_ += seconds;
  }
  os_utils::TimePoint now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::duration<double>(elapsed_));
  }
  // Seconds since the object was made.
  double elapsed() {
    std::lock_guard<std::mutex> lock(mu_);
    return elapsed_;
  }

 private:
  std::mutex mu_;
  double elapsed_ = 0;
  const os_utils::TimePoint start_ = os_utils::TimePoint(std::chrono::seconds(1800000000));
  os_utils::Sleeper* previous_sleeper_;
  os_utils::Clock* previous_clock_;
};

}  // namespace kestrel::testing
