#pragma once

// ClientThread: a connection runtime hosted in a thread of this process
// (runtime "thread"), for programs that use kestrel as a library.
//
// The thread runs the connection (run_connection with the thread's stop
// request as its stop signal) until the run ends. stop() raises the
// request; every pause of the run waits on it, so the run leaves its loop at
// once, runs its stop sequence and ends.
//
// Identity: the system thread id (gettid()) of the thread, which the
// runtime records as `pid` in the connection data file. Started threads
// are registered under it in a registry of this process, so that the
// status check and stop_by_id() find them; a thread of another process is
// never found.
//
// Ownership: the object owns its std::thread. Its destructor raises the
// stop request and joins, so the run never outlives the object (whose copy
// of the settings and stop request it reads). The registry holds every
// started thread until the thread has ended; ended threads are collected
// (joined) at the next use of the registry. Before a host program returns
// from main it stops its threads (stop_all(), or the Api object's
// destructor for the threads it started); a thread still running when the
// process exits is cut off like any other.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/env_config.h"
#include "files/record.h"
#include "os_utils/stop_signal.h"

namespace kestrel::api {

class ClientThread : public std::enable_shared_from_this<ClientThread> {
 public:
  // What the thread runs; blocks for the life of the run and returns when
  // `stop` is requested (or the run ends by itself). The default runs the
  // connection of that name with the thread's settings.
  using Body = std::function<void(config::EnvConfig& env, const std::string& name, const os_utils::StopSignal& stop)>;

  // A thread for the connection, not started yet. The run works with its
  // own copy of `env` (without the caller's logger and data file), so the
  // caller's overrides (DATA_DIR, WG_DIR, intervals) reach it.
  static std::shared_ptr<ClientThread> create(const std::string& name, const config::EnvConfig& env,
                                              Body body = nullptr);
  ~ClientThread();
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;

  // Starts the thread and registers it; returns once its identity is known.
  // false when it was started before. Throws ClientException("Connection
  // <name> is still running in a thread of this process") while another
  // live thread runs the same connection (the same data file): two runs of
  // one connection would undo each other's state.
  // REQUIRES: the object is owned by a shared_ptr (create()).
  bool start();
  // Raises the stop request: true when this call raised it, false when it
  // was raised before.
  bool stop();
  // Waits up to `seconds` for the run to end; true when it has ended (the
  // thread is then joined). A thread never started counts as ended.
  bool wait_for(double seconds);
  // Waits for the end without limit.
  // REQUIRES: not called from the thread itself.
  void join();

  bool started() const;
  // Started and its run not ended yet.
  bool alive() const;
  // The system thread id; 0 before start().
  long ident() const;
  const std::string& name() const { return name_; }
  // The failure that ended the run early ("" when none).
  std::string error() const;
  // Text form, for results printed as JSON: "<ClientThread(name, state ident)>".
  std::string describe() const;

  // A text of digits or a whole number gives the number; anything else
  // (logged at debug level "Invalid thread identifier %s") gives nullopt.
  static std::optional<long> validate_ident(const Record& ident);
  // The live thread of this process with that identifier, or null.
  static std::shared_ptr<ClientThread> find_thread(const Record& ident);
  // Raises the stop request of the live thread with that identifier: true,
  // or false for an invalid identifier, an unknown one (logged at debug
  // level "Failed to located thread for stop %s") or a thread that has
  // ended.
  static bool stop_by_id(const Record& ident);
  // The live thread of this process that runs the connection of that data
  // file, or null.
  static std::shared_ptr<ClientThread> find_running(const std::string& data_file);
  // Every live thread of this process.
  static std::vector<std::shared_ptr<ClientThread>> live_threads();
  // Raises the stop request of every thread of this process and waits for
  // all of them.
  static void stop_all();

 private:
  ClientThread(std::string name, const config::EnvConfig& env, Body body);
  void main();

  const std::string name_;
  // Read by the thread: set before it starts, never changed.
  config::EnvConfig env_;
  const std::string data_file_;
  const Body body_;
  os_utils::StopSignal stop_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;     // REQUIRES: mu_ held
  bool registered_ = false;  // REQUIRES: mu_ held
  bool finished_ = false;    // REQUIRES: mu_ held
  long ident_ = 0;           // REQUIRES: mu_ held
  std::string error_;        // REQUIRES: mu_ held
  std::mutex join_mu_;       // serialises joins
  std::thread thread_;       // joined under join_mu_
};

}  // namespace kestrel::api
