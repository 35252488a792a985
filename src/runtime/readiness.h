#pragma once

// What a process runtime tells the service manager that runs it
// (kestrel@.service is Type=notify, os_utils/service_notify.h): ready
// once the connection is first "connected", a status line whenever its
// state changes, and that it is stopping. A thread runtime tells nothing
// (the process belongs to its host program).

#include <string>

#include "runtime/run.h"

namespace kestrel::runtime {

// "Connecting through endpoint <endpoint>"; "Failing over: connecting
// through endpoint <endpoint>" once the run was connected or after the
// first endpoint of a pass failed (`failover`).
void notify_connecting(Run& run, const std::string& endpoint, bool failover);
// "Waiting for the login in the browser".
void notify_login_pending(Run& run);
// "Connected through endpoint <endpoint>", with READY=1 the first time.
void notify_connected(Run& run);
// STOPPING=1 with "Stopping".
void notify_stopping(Run& run);

}  // namespace kestrel::runtime
