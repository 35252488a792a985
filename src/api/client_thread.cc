/*
 * Hosts a connection run in a std::thread and keeps a process-wide map from system thread id to
 * the object that owns it. start() and main() meet twice on mu_ and cv_: main() publishes ident_
 * and waits, start() registers the object and sets registered_, and only then does the body run.
 * When the body is done, main() sets finished_, which wakes the waiters and lets the next use of
 * the registry collect the thread. Locks nest in the order registry, mu_, join_mu_; joining
 * happens without mu_, because main() needs it to finish.
 */
#include "api/client_thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "api/connection_paths.h"
#include "api/run_connection.h"
#include "files/exception.h"
#include "files/text.h"
#include "logutil/logging.h"

namespace kestrel::api {

namespace {

// The started threads of this process by identifier. Never destroyed: a
// thread still running while the process exits must not find it gone.
struct Registry {
  std::mutex mu;
  std::map<long, std::shared_ptr<ClientThread>> threads;  // REQUIRES: mu held
};

Registry& registry() {
  // Initialised once, even when several threads make the first call together.
  static Registry* r = new Registry;
  return *r;
}

// Takes the ended threads out of the registry. The caller drops them
// without the registry's lock held (dropping the last reference joins).
// REQUIRES: registry().mu held
std::vector<std::shared_ptr<ClientThread>> take_ended(Registry& r) {
  std::vector<std::shared_ptr<ClientThread>> ended;
  for (auto it = r.threads.begin(); it != r.threads.end();) {
    if (!it->second->alive()) {
      // Moved out before the erase, so that erasing destroys an empty pointer and not the last
      // reference, which would join under the lock.
      ended.push_back(std::move(it->second));
      it = r.threads.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

// The registered thread of that identifier, alive or not (null when none).
std::shared_ptr<ClientThread> lookup(long ident) {
  Registry& r = registry();
  // Declared outside the locked block, so the collected threads are dropped after r.mu is
  // released.
  std::vector<std::shared_ptr<ClientThread>> ended;
  std::shared_ptr<ClientThread> found;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.threads.find(ident);
    // Copied before take_ended() runs, so a thread that has just ended is still returned, and
    // callers have to ask alive() themselves.
    if (it != r.threads.end()) found = it->second;
    ended = take_ended(r);
  }
  return found;
}

void run_named_connection(config::EnvConfig& env, const std::string& name, const os_utils::StopSignal& stop) {
  run_connection(env, name, std::nullopt, std::nullopt, &stop);
}

}  // namespace

std::shared_ptr<ClientThread> ClientThread::create(const std::string& name, const config::EnvConfig& env,
                                                   Body body) {
  // The constructor is private, which rules out std::make_shared; handing the pointer to a
  // shared_ptr also sets up shared_from_this() for start().
  return std::shared_ptr<ClientThread>(new ClientThread(name, env, std::move(body)));
}

// data_file_ is derived from env_ and name_, which are declared before it and therefore set first;
// that order has to stay.
ClientThread::ClientThread(std::string name, const config::EnvConfig& env, Body body)
    : name_(std::move(name)),
      env_(env),
      data_file_(connection_paths(env_, name_).data_file),
      body_(body ? std::move(body) : Body(run_named_connection)) {
  env_.logger = nullptr;
  env_.state_file.reset();
}

ClientThread::~ClientThread() {
  // Raised before the join, which would otherwise wait for a run that was never told to end.
  stop_.request();
  std::lock_guard<std::mutex> join_lock(join_mu_);
  if (!thread_.joinable()) return;
  // When the thread itself drops the last reference it cannot join itself: std::thread::join()
  // would throw.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool ClientThread::start() {
  // A second start has to leave here: find_running() below would find this very object and throw
  // instead of giving false.
  if (started()) return false;
  if (find_running(data_file_)) {
    throw ClientException(text::format("Connection %s is still running in a thread of this process", {name_}));
  }
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Checked again under mu_, so that of two concurrent starts of this object one creates the
    // thread.
    if (started_) return false;
    started_ = true;
    {
      std::lock_guard<std::mutex> join_lock(join_mu_);
      thread_ = std::thread([this] { main(); });
    }
    // Waiting releases mu_, which main() needs to set ident_.
    cv_.wait(lock, [this] { return ident_ != 0; });
  }
  // Registered before the run begins, so that the runtime's record of
  // itself is never found without its thread. An ended thread whose
  // identifier the system gave out again is replaced.
  {
    Registry& r = registry();
    std::vector<std::shared_ptr<ClientThread>> ended;
    {
      std::lock_guard<std::mutex> lock(r.mu);
      ended = take_ended(r);
      r.threads[ident()] = shared_from_this();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    registered_ = true;
  }
  cv_.notify_all();
  return true;
}

void ClientThread::main() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    ident_ = static_cast<long>(::syscall(SYS_gettid));
    cv_.notify_all();
    cv_.wait(lock, [this] { return registered_; });
  }
  ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  std::string failure;
  try {
    body_(env_, name_, stop_);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!failure.empty()) {
    logutil::error(logutil::package_logger(),
                   text::format("Connection thread %s ended: %s", {name_, failure}));
  }
  {
    // Both are set under one lock, so whoever sees finished_ also reads the final error_.
    std::lock_guard<std::mutex> lock(mu_);
    error_ = failure;
    finished_ = true;
  }
  cv_.notify_all();
}

bool ClientThread::stop() { return stop_.request(); }

bool ClientThread::wait_for(double seconds) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!started_) return true;
    // A negative limit becomes 0, so wait_for(-3) just looks at finished_ and returns.
    auto limit = std::chrono::duration<double>(seconds < 0 ? 0 : seconds);
    if (!cv_.wait_for(lock, limit, [this] { return finished_; })) return false;
  }
  std::lock_guard<std::mutex> join_lock(join_mu_);
  // Of several waiters the first joins; the others find the thread no longer joinable.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

void ClientThread::join() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!started_) return;
    cv_.wait(lock, [this] { return finished_; });
  }
  std::lock_guard<std::mutex> join_lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

bool ClientThread::started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

bool ClientThread::alive() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_ && !finished_;
}

long ClientThread::ident() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ident_;
}

std::string ClientThread::error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

std::string ClientThread::describe() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string state = !started_ ? "initial" : finished_ ? "stopped" : "started";
  std::string out = "<ClientThread(" + name_ + ", " + state;
  // The identifier stays after the run, for example "<ClientThread(office, stopped 4242)>"; before
  // start() it is 0 and left out.
  if (ident_) out += " " + std::to_string(ident_);
  return out + ")>";
}

std::optional<long> ClientThread::validate_ident(const Record& ident) {
  if (ident.is_number_integer()) return ident.get<long>();
  std::string s = ident.is_string() ? ident.get<std::string>() : value_text(ident);
  if (!ident.is_string() || !text::is_digits(s)) {
    logutil::debug(logutil::package_logger(), text::format("Invalid thread identifier %s", {s}));
    return std::nullopt;
  }
  try {
    // "4242" gives 4242; digits too large for a long make std::stol throw, which gives nullopt
    // without a log line.
    return std::stol(s);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::shared_ptr<ClientThread> ClientThread::find_thread(const Record& ident) {
  std::optional<long> id = validate_ident(ident);
  if (!id || *id == 0) return nullptr;
  std::shared_ptr<ClientThread> found = lookup(*id);
  return found && found->alive() ? found : nullptr;
}

bool ClientThread::stop_by_id(const Record& ident) {
  std::optional<long> id = validate_ident(ident);
  if (!id) return false;
  std::shared_ptr<ClientThread> found = *id == 0 ? nullptr : lookup(*id);
  if (!found) {
    logutil::debug(logutil::package_logger(), text::format("Failed to located thread for stop %s", {value_text(ident)}));
    return false;
  }
  if (!found->alive()) return false;
  // The result of stop() is dropped: a live thread whose request was already raised gives true as
  // well.
  found->stop();
  return true;
}

std::shared_ptr<ClientThread> ClientThread::find_running(const std::string& data_file) {
  for (auto& thread : live_threads()) {
    // live_threads() returns a copy taken under the registry lock, so a thread may have ended
    // since and is asked again.
    if (thread->data_file_ == data_file && thread->alive()) return thread;
  }
  return nullptr;
}

std::vector<std::shared_ptr<ClientThread>> ClientThread::live_threads() {
  Registry& r = registry();
  std::vector<std::shared_ptr<ClientThread>> live, ended;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    ended = take_ended(r);
    for (const auto& [id, t] : r.threads) live.push_back(t);
  }
  return live;
}

void ClientThread::stop_all() {
  std::vector<std::shared_ptr<ClientThread>> all;
  {
    // The registry is emptied first and its lock released, so running threads can still use it
    // while they are waited for; lookups no longer find them.
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    for (auto& [id, t] : r.threads) all.push_back(std::move(t));
    r.threads.clear();
  }
  // Every request is raised before the first join, so the runs stop side by side and not one after
  // the other.
  for (auto& t : all) t->stop();
  for (auto& t : all) t->join();
}

}  // namespace kestrel::api
