#pragma once

// The supervisor: the blocking body of one connection runtime. It reads and
// validates the clientpack, records the runtime in the connection data
// file, brings the tunnel up and keeps it healthy, follows gateway changes
// (wg-tarnwick), and runs the stop sequence when the run ends.
//
// Two kinds of runtime:
//   thread runtime (a host program's thread; recorded as "thread" with the
//     system thread id): the run ends when the given stop signal is
//     requested or on a fatal error; the host's signals are left alone;
//   process runtime (`kestrel run`; recorded as "subprocess" with the
//     process id): the run ends on SIGTERM or SIGINT (status 0) or on a
//     fatal error (status 1).
//
// Every pause, controller call and worker of the run waits on the run's
// stop signal, so a stop request ends the run within about a second plus
// the stop sequence. The stop sequence runs exactly once per run, on the
// supervisor's thread, after every other thread of the run has been
// stopped and joined (route polling by the stop sequence itself).

#include "config/env_config.h"
#include "os_utils/stop_signal.h"
#include "runtime/run.h"

namespace kestrel::runtime {

// Start failures, before anything is recorded or set up (each is logged at
// error level first; a clientpack's problems: clientpack_check.h):
inline constexpr const char* NO_CLIENTPACK = "Clientpack (conf file) is required for run client";
inline constexpr const char* CLIENTPACK_NOT_FOUND = "Clientpack file not found %s";
inline constexpr const char* ROUTES_FILE_REQUIRED =
    "routes_file param is required if conf is configured for route polling";
inline constexpr const char* CLIENTPACK_MISSING = "Could not find clientpack file: %s";

// Runs one connection until it ends. `env` is copied: the run keeps its own
// settings object with its logger and data file. With `thread_stop` the
// run is a thread runtime whose stop follows that signal; without, a
// process runtime that receives SIGTERM and SIGINT itself.
//
// Start failures throw ClientException (messages above); an invalid
// interface name too. An error writing the runtime record propagates.
// Returns 0 when a thread run ends (also after a fatal error, which has
// been reported); for a process runtime the process's exit status: 0
// after a termination signal, 1 after a fatal error.
//
// A data file (params.state_file) that does not exist when the run starts
// is not created: such a run records nothing.
int run_client(config::EnvConfig& env, const RunParams& params, const os_utils::StopSignal* thread_stop = nullptr);

// The pause after a supervision cycle, in seconds: the login retry interval
// while the connection is not up (ConnectionStatus), else the monitor
// interval. But a wg-tarnwick connection whose latest accepted handshake
// (run.cached_handshake) grows older than the handshake timeout before the
// interval is over is looked at one second after that moment (at least a
// second from now): a controller that fails right after a handshake is
// noticed about HandshakeTimeout later, not up to a whole interval after
// that. Time from os_utils::now().
double cycle_pause(const Run& run, double login_retry_interval, double monitor_interval, long long handshake_timeout);

}  // namespace kestrel::runtime
