#pragma once

// Termination requests of a process runtime. SIGTERM (the launcher's stop)
// and SIGINT (Ctrl-C in the terminal that runs `kestrel run`) are blocked
// in the calling thread, which every thread started afterwards inherits,
// and received by a thread of their own, which does nothing but request
// the run's stop. No work ever happens in a signal handler: the supervisor
// wakes from its pause, leaves its loop and runs the stop sequence itself.
// SIGHUP and SIGPIPE are ignored meanwhile. A blocked signal is queued
// whatever its disposition, so a SIGTERM that the process inherited as
// ignored still reaches the runtime.
//
// REQUIRES: constructed on the thread that runs the supervisor, before the
// run starts any thread; destroyed on the same thread.

#include <signal.h>

#include <atomic>
#include <thread>

#include "logutil/logging.h"
#include "os_utils/stop_signal.h"

namespace kestrel::runtime {

// What a termination signal does to a process runtime: it requests the
// run's stop. The supervisor wakes, runs the stop sequence and the process
// ends with exit status 0.
void handle_signal_exit(os_utils::StopSignal& stop);

class TerminationSignals {
 public:
  // Throws std::system_error when the signals cannot be set up (nothing is
  // changed then).
  TerminationSignals(os_utils::StopSignal& stop, logutil::Logger logger);
  // Stops and joins the receiving thread, discards termination signals that
  // are still pending, and restores the signal mask and dispositions.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // The first termination signal received (SIGTERM or SIGINT), 0 when none.
  int received() const { return received_.load(); }

 private:
  void receive();

  os_utils::StopSignal& stop_;
  logutil::Logger logger_;
  sigset_t previous_mask_;
  struct sigaction previous_hup_;
  struct sigaction previous_pipe_;
  int signal_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> received_{0};
  std::thread thread_;
};

}  // namespace kestrel::runtime
