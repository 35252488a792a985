#include "os_utils/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace kestrel::os_utils {

namespace {
thread_local const StopSignal* t_current = nullptr;
}

StopSignal::StopSignal(const StopSignal* parent) : parent_(parent) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create a stop signal");
  }
  if (parent_) parent_->add_child(this);
}

StopSignal::~StopSignal() {
  if (parent_) parent_->remove_child(this);
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void StopSignal::add_child(StopSignal* child) const {
  std::lock_guard<std::mutex> lock(mu_);
  children_.push_back(child);
  if (requested_) child->request();
}

void StopSignal::remove_child(StopSignal* child) const {
  std::lock_guard<std::mutex> lock(mu_);
  children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
}

bool StopSignal::request() {
  // Children are requested with our lock held, so none of them can be
  // destroyed meanwhile (a child's destructor takes our lock to leave the
  // list). Locks are only ever taken from parent to child.
  std::lock_guard<std::mutex> lock(mu_);
  if (requested_) return false;
  requested_ = true;
  char byte = 1;
  // The pipe is only ever written once, so it cannot be full.
  [[maybe_unused]] ssize_t n = ::write(pipe_[1], &byte, 1);
  cv_.notify_all();
  for (StopSignal* child : children_) child->request();
  return true;
}

bool StopSignal::requested() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requested_;
}

bool StopSignal::wait_for(double seconds) const {
  std::unique_lock<std::mutex> lock(mu_);
  if (seconds <= 0) return requested_;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  return cv_.wait_until(lock, deadline, [this] { return requested_; });
}

const StopSignal* current_stop() { return t_current; }

bool stop_requested() { return t_current && t_current->requested(); }

StopScope::StopScope(const StopSignal* signal) : previous_(t_current) { t_current = signal; }

StopScope::~StopScope() { t_current = previous_; }

}  // namespace kestrel::os_utils
