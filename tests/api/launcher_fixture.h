#pragma once

// Support for the launcher and thread-runtime tests: a process control that
// records and answers from a script, a sleeper that really pauses a little,
// the package logger captured, and a fixture with connections saved in its
// folders.

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "api/registry.h"
#include "files/state_file.h"
#include "files/text.h"
#include "fixture.h"
#include "os_utils/clock.h"
#include "os_utils/spawn.h"

namespace kestrel::api::test {

using os_utils::KillResult;
using os_utils::ProcessState;

// Records every call; spawn() answers with pids from `pids` (by connection
// name, the runtime command's last argument without its quotes), reap()
// with `exit_status`, exists() with queued states per pid (then `missing`),
// kill() with `kill_answer` (default: sent), find_runtimes() with
// `runtimes`. Installed for its life.
class FakeProcesses : public os_utils::ProcessControl {
 public:
  FakeProcesses() : previous_(os_utils::set_process_control(this)) {}
  ~FakeProcesses() override { os_utils::set_process_control(previous_); }

  long spawn(const std::vector<std::string>& args) override {
    std::string name = args.back();
    if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') name = name.substr(1, name.size() - 2);
    long pid;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pid = pids.count(name) ? pids[name] : next_pid++;
      calls.push_back("spawn " + name + " " + std::to_string(pid));
      spawned.push_back(args);
    }
    if (on_spawn) on_spawn(name);
    return pid;
  }
  // Called from the threads that watch starts at once (start all).
  std::optional<int> reap(long pid) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls.push_back("reap " + std::to_string(pid));
    auto it = exit_status.find(pid);
    if (it == exit_status.end()) return std::nullopt;
    int status = it->second;
    exit_status.erase(it);
    return status;
  }
  ProcessState exists(config::EnvConfig&, const std::string& pid) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls.push_back("exists " + pid);
    auto& queue = states[pid];
    if (queue.empty()) return ProcessState::missing;
    ProcessState s = queue.front();
    queue.pop_front();
    return s;
  }
  std::vector<os_utils::RuntimeProcess> find_runtimes(config::EnvConfig&) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls.push_back("find_runtimes ");
    return runtimes;
  }
  KillResult kill(config::EnvConfig&, const std::string& pid, bool force) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls.push_back((force ? "SIGKILL " : "SIGTERM ") + pid);
    }
    if (on_kill) on_kill(pid, force);
    auto it = kill_answer.find(pid);
    return it == kill_answer.end() ? KillResult::sent : it->second;
  }

  // Calls of one kind ("spawn", "reap", "exists", "SIGTERM", "SIGKILL").
  std::vector<std::string> calls_of(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind(kind + " ", 0) == 0) out.push_back(c);
    return out;
  }

  std::map<std::string, long> pids;
  long next_pid = 4242;
  std::map<long, int> exit_status;
  std::map<std::string, std::deque<ProcessState>> states;
  std::map<std::string, KillResult> kill_answer;
  // What find_runtimes() answers.
  std::vector<os_utils::RuntimeProcess> runtimes;
  std::function<void(const std::string& name)> on_spawn;
  std::function<void(const std::string& pid, bool force)> on_kill;
  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> spawned;

 private:
  std::mutex mu_;
  os_utils::ProcessControl* previous_;
};

// Records the pauses asked for and really waits a short while, so that a
// real child gets time to end between checks. Installed for its life.
class PacedSleeper : public os_utils::Sleeper {
 public:
  explicit PacedSleeper(std::chrono::milliseconds pace = std::chrono::milliseconds(100))
      : pace_(pace), previous_(os_utils::set_sleeper(this)) {}
  ~PacedSleeper() override { os_utils::set_sleeper(previous_); }
  void sleep(double seconds) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps.push_back(seconds);
    }
    std::this_thread::sleep_for(pace_);
  }
  std::vector<double> sleeps;

 private:
  std::mutex mu_;
  std::chrono::milliseconds pace_;
  os_utils::Sleeper* previous_;
};

// The package logger's messages at debug level and above, kept as
// "<level> <message>" lines for the object's life.
class PackageLog {
 public:
  PackageLog() : logger_(logutil::package_logger()), level_(logger_->level()) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%l %v");
    sink_->set_level(spdlog::level::debug);
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  ~PackageLog() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(level_);
  }
  bool has(const std::string& line) const {
    logger_->flush();
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);)
      if (l == line) return true;
    return false;
  }
  std::string text() const {
    logger_->flush();
    return out_.str();
  }

 private:
  logutil::Logger logger_;
  spdlog::level::level_enum level_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Connections saved in the fixture's folders, a hosts file of our own and
// CLI_PATH pointing at a script.
class LauncherFixture : public ApiFixture {
 public:
  LauncherFixture() { hosts_ = src.write("hosts", "127.0.0.1\tlocalhost\n"); }

  EnvConfig launcher_env(const std::string& platform = "linux", Overrides extra = {}) const {
    if (!extra.count("CLI_PATH")) extra["CLI_PATH"] = src.file("kestrel-runtime");
    EnvConfig e = env(platform, extra);
    e.set("HOSTS_FILE", hosts_);
    return e;
  }

  // The runtime program: a shell script.
  std::string runtime_script(const std::string& body) const {
    return src.write("kestrel-runtime", "#!/bin/sh\n" + body + "\n", 0755);
  }

  // Saves a connection from a clientpack of its own; extra data-file keys
  // are written afterwards.
  std::string save(EnvConfig& e, const std::string& name, const Record& extra = Record::object()) const {
    save_connection(e, name, clientpack(name + ".conf"));
    if (!extra.empty()) files::update_data_file(data_file(name), extra);
    return data_file(name);
  }

  Record read(const std::string& name) const { return files::parse_data_file(data_file(name)); }

 private:
  std::string hosts_;
};

inline std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// Polls `done` until it holds or `limit` has passed; true when it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Children of this process that have ended and are not collected.
inline std::vector<pid_t> zombie_children() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (!text::is_digits(name)) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (state == "Z" && ppid == ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace kestrel::api::test
