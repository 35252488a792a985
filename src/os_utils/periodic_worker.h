#pragma once

// PeriodicWorker: a background thread that runs a body at once and then
// after every pause, until it is stopped. The gateway monitor and the route
// fetcher are such workers.
//
// The worker owns its thread: stop() (and the destructor) requests the stop
// and joins, so the body never outlives what the worker's owner keeps
// alive. The body runs with the worker's stop signal installed
// (StopScope), so its pauses and controller calls end as soon as the
// worker, or the run whose signal is the worker's parent, is stopped.
// Stopping therefore takes about as long as the body's current outside
// command. A stopped worker can be started again.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "os_utils/stop_signal.h"

namespace kestrel::os_utils {

class PeriodicWorker {
 public:
  // `pause` is asked after each run of the body: seconds until the next.
  // The body's exceptions are caught and handed to `on_error` (when given),
  // and the worker goes on.
  PeriodicWorker(std::function<void()> body, std::function<double()> pause,
                 const StopSignal* parent = nullptr,
                 std::function<void(const std::exception&)> on_error = nullptr);
  ~PeriodicWorker();
  PeriodicWorker(const PeriodicWorker&) = delete;
  PeriodicWorker& operator=(const PeriodicWorker&) = delete;

  // Starts the thread unless it runs; returns false when it ran already.
  bool start();
  // Requests the stop and waits for the thread; nothing when not running.
  // REQUIRES: not called from the worker's own thread.
  void stop();
  bool running() const;
  // The signal the body's pauses wait on (renewed at every start).
  const StopSignal* stop_signal() const;

 private:
  void loop(std::shared_ptr<StopSignal> stop);

  std::function<void()> body_;
  std::function<double()> pause_;
  const StopSignal* parent_;
  std::function<void(const std::exception&)> on_error_;
  mutable std::mutex mu_;
  std::shared_ptr<StopSignal> stop_;  // REQUIRES: mu_ held
  std::thread thread_;                // REQUIRES: mu_ held
};

}  // namespace kestrel::os_utils
