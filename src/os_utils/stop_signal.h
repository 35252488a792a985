#pragma once

// StopSignal: a one-way stop request shared by the threads of a run.
//
// A signal may have a parent; it then counts as requested as soon as the
// parent is (a worker's own signal is the child of its run's). Every pause
// of a run waits on a signal, so a stop ends it at once: sleep_seconds()
// (os_utils/clock.h) and controller calls consult the signal of the calling
// thread, which a StopScope installs.
//
// request() may be called from any thread (not from a signal handler: use a
// signal-receiving thread). A descriptor that becomes readable once the
// signal is requested lets poll() wait on sockets and the stop together.

#include <condition_variable>
#include <mutex>
#include <vector>

namespace kestrel::os_utils {

class StopSignal {
 public:
  // REQUIRES: a parent outlives its children.
  explicit StopSignal(const StopSignal* parent = nullptr);
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Raises the request (and that of every child). Returns true when this
  // call raised it, false when it was raised already.
  bool request();
  bool requested() const;
  // Waits until the request is raised or `seconds` have passed; true when
  // it is raised. A non-positive time only looks.
  bool wait_for(double seconds) const;
  // Readable once the request is raised (never read from it).
  int fd() const { return pipe_[0]; }

 private:
  void add_child(StopSignal* child) const;
  void remove_child(StopSignal* child) const;

  const StopSignal* parent_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool requested_ = false;                    // REQUIRES: mu_ held
  mutable std::vector<StopSignal*> children_;  // REQUIRES: mu_ held
  int pipe_[2] = {-1, -1};
};

// The signal of the run or worker the calling thread works for; null when
// none is installed.
const StopSignal* current_stop();
// Whether the calling thread's signal is requested (false without one).
bool stop_requested();

// Installs a signal as the calling thread's for the scope's life.
class StopScope {
 public:
  explicit StopScope(const StopSignal* signal);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const StopSignal* previous_;
};

}  // namespace kestrel::os_utils
