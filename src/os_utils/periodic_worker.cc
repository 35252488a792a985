/*
 * Runs the body on its own thread, pausing after each run, until a stop is requested. start() and
 * stop() hand the thread and its signal over under the mutex, while the loop works on its own
 * reference to the signal.
 */
#include "os_utils/periodic_worker.h"

#include "os_utils/clock.h"

namespace kestrel::os_utils {

PeriodicWorker::PeriodicWorker(std::function<void()> body, std::function<double()> pause,
                               const StopSignal* parent, std::function<void(const std::exception&)> on_error)
    : body_(std::move(body)), pause_(std::move(pause)), parent_(parent), on_error_(std::move(on_error)) {}

PeriodicWorker::~PeriodicWorker() { stop(); }

bool PeriodicWorker::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) return false;
  // A fresh signal for each start, as the previous one has already been requested by stop().
  stop_ = std::make_shared<StopSignal>(parent_);
  thread_ = std::thread(&PeriodicWorker::loop, this, stop_);
  return true;
}

void PeriodicWorker::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) return;
    stop_->request();
    // Moved out so that the join happens without the mutex; a body calling running() or
    // stop_signal() would otherwise deadlock with it.
    thread = std::move(thread_);
  }
  thread.join();
}

bool PeriodicWorker::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return thread_.joinable() && !stop_->requested();
}

const StopSignal* PeriodicWorker::stop_signal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_.get();
}

void PeriodicWorker::loop(std::shared_ptr<StopSignal> stop) {
  StopScope scope(stop.get());
  while (!stop->requested()) {
    try {
      body_();
    } catch (const std::exception& e) {
      if (on_error_) on_error_(e);
    }
    if (!sleep_seconds(pause_())) break;
  }
}

}  // namespace kestrel::os_utils
