/*
 * Receives SIGTERM and SIGINT through a signalfd on a dedicated thread and turns them into stop
 * requests. The constructor changes the signal mask and dispositions, then starts the thread; the
 * destructor wakes and joins the thread before it undoes those changes. A pipe does the waking,
 * because the thread's poll has no timeout.
 */
#include "runtime/termination.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "files/text.h"

namespace kestrel::runtime {

namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

struct sigaction ignoring() {
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return ignore;
}

}  // namespace

TerminationSignals::TerminationSignals(os_utils::StopSignal& stop, logutil::Logger logger)
    : stop_(stop), logger_(std::move(logger)) {
  const sigset_t set = termination_set();
  // Blocking comes before the signalfd, since an unblocked signal would act by its disposition
  // instead of waiting to be read. pthread_sigmask returns its error rather than setting errno,
  // hence rc.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, &previous_mask_); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "cannot block the termination signals");
  }
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Saved first, because close and pthread_sigmask may overwrite errno.
    int error = errno;
    if (signal_fd_ >= 0) ::close(signal_fd_);
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    throw std::system_error(error, std::generic_category(), "cannot receive the termination signals");
  }
  const struct sigaction ignore = ignoring();
  sigaction(SIGHUP, &ignore, &previous_hup_);
  sigaction(SIGPIPE, &ignore, &previous_pipe_);
  // Started last: the thread uses both descriptors at once and inherits the blocked mask.
  thread_ = std::thread(&TerminationSignals::receive, this);
}

TerminationSignals::~TerminationSignals() {
  char byte = 1;
  // The byte is never read; wake_[0] becoming readable is the whole message.
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
  thread_.join();

  // A termination signal that arrives from here on belongs to nobody: it is
  // ignored while it is unblocked, so a late one cannot end the process
  // with the default action.
  const struct sigaction ignore = ignoring();
  struct sigaction previous_term;
  struct sigaction previous_int;
  sigaction(SIGTERM, &ignore, &previous_term);
  sigaction(SIGINT, &ignore, &previous_int);
  signalfd_siginfo info;
  // signal_fd_ is non-blocking, so the read fails and ends the loop once nothing is pending.
  while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  sigaction(SIGTERM, &previous_term, nullptr);
  sigaction(SIGINT, &previous_int, nullptr);
  sigaction(SIGHUP, &previous_hup_, nullptr);
  sigaction(SIGPIPE, &previous_pipe_, nullptr);
  ::close(signal_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TerminationSignals::receive() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the signals, so one still pending at shutdown is left to the destructor's
    // drain.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      int expected = 0;
      const int number = static_cast<int>(info.ssi_signo);
      // Succeeds only while received_ is 0. After SIGINT then SIGTERM it still holds SIGINT and
      // one line is logged, but both request the stop.
      if (received_.compare_exchange_strong(expected, number)) {
        logutil::info(logger_, text::format("Termination signal received (%s). Shutting down.",
                                            {number == SIGINT ? "SIGINT" : "SIGTERM"}));
      }
      handle_signal_exit(stop_);
    }
  }
}

void handle_signal_exit(os_utils::StopSignal& stop) { stop.request(); }

}  // namespace kestrel::runtime
