#include "runtime/readiness.h"

#include "client/endpoints.h"

namespace kestrel::runtime {

namespace {

// A status line, after the lines of `first` when given; a status alone is
// sent only when it differs from the last one.
void tell_status(Run& run, const std::string& status, const std::string& first = "") {
  if (!run.notifier.enabled()) return;
  if (first.empty() && status == run.told_status) return;
  run.told_status = status;
  run.notifier.send(first + "STATUS=" + status);
}

}  // namespace

void notify_connecting(Run& run, const std::string& endpoint, bool failover) {
  if (failover || run.told_ready) {
    tell_status(run, "Failing over: connecting through endpoint " + endpoint);
  } else {
    tell_status(run, "Connecting through endpoint " + endpoint);
  }
}

void notify_login_pending(Run& run) { tell_status(run, "Waiting for the login in the browser"); }

void notify_connected(Run& run) {
  const std::string status = "Connected through endpoint " + client::get_current_endpoint(run.props).value_or("");
  if (run.told_ready) {
    tell_status(run, status);
    return;
  }
  run.told_ready = true;
  tell_status(run, status, "READY=1\n");
}

void notify_stopping(Run& run) { tell_status(run, "Stopping", "STOPPING=1\n"); }

}  // namespace kestrel::runtime
