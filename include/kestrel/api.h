#pragma once

// kestrel as a library: the connection operations bound to one settings
// object (Api), and connection runtimes hosted in threads of the program
// (ClientThread).
//
// Link the CMake target kestrel::kestrel and include <kestrel/api.h>.
// Records are JSON objects (nlohmann::ordered_json) with the keys of the
// connection data files; failures meant for the user are thrown as
// kestrel::ClientException (a std::runtime_error) with the message the
// command line would print.
//
//   kestrel::Api api({{"DATA_DIR", "/var/lib/myapp/vpn"}});
//   kestrel::Record started = api.start_connection("office", "/etc/myapp/office.conf", std::nullopt,
//                                                  {.thread = true});
//   kestrel::Record all = api.list_connections();
//   api.stop_connection("office");
//
// Starting and stopping need administrator rights, as on the command line.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel {

using Record = nlohmann::ordered_json;

// The one failure type meant for the user (the library's own class; the
// guard lets both declarations meet in one translation unit).
#ifndef KESTREL_CLIENT_EXCEPTION_DECLARED
#define KESTREL_CLIENT_EXCEPTION_DECLARED
class ClientException : public std::runtime_error {
 public:
  explicit ClientException(const std::string& message) : std::runtime_error(message) {}
};
#endif

namespace api {
class ClientThread;
}

class Api;

// A connection runtime in a thread of this program. A handle: copies refer
// to the same thread. The thread is stopped and joined at the latest when
// the Api that started it is destroyed (or ClientThread::stop_all()).
class ClientThread {
 public:
  // A thread (not started yet) that runs the connection with the Api's
  // settings.
  ClientThread(const Api& api, const std::string& name);

  // Starts the run; false when it was started before.
  bool start();
  // Raises the stop request: true when this call raised it, false after.
  bool stop();
  // Waits up to `seconds` for the run to end; true when it has ended.
  bool wait_for(double seconds);
  void join();
  bool alive() const;
  // The system thread id, recorded by the runtime as the connection's
  // `pid`; 0 before start().
  long ident() const;
  std::string name() const;
  // The failure that ended the run early ("" when none).
  std::string error() const;

  // Digits or a whole number; anything else gives nullopt.
  static std::optional<long> validate_ident(const Record& ident);
  // The live thread of this program with that identifier.
  static std::optional<ClientThread> find_thread(const Record& ident);
  static bool stop_by_id(const Record& ident);
  // Stops every connection thread of this program and waits for them.
  static void stop_all();

 private:
  friend class Api;
  explicit ClientThread(std::shared_ptr<api::ClientThread> impl);
  std::shared_ptr<api::ClientThread> impl_;
};

struct StartOptions {
  // A thread of this program instead of a background process.
  bool thread = false;
  // Watch the runtime for about 4.5 seconds and fail when it ends.
  bool verify_up = true;
};

struct StartAllOptions {
  // Only connections whose record has `reconnect` "true".
  bool reconnect_only = false;
  bool as_threads = false;
};

// The connection operations bound to one settings object. Each call works
// on its own copy of the settings, so an Api may be used from several
// threads at once.
class Api {
 public:
  // Settings: built-in defaults, these overrides (keys as the KESTREL_
  // variables without the prefix: DATA_DIR, WG_DIR, LOG_LEVEL, ...), then
  // the KESTREL_ environment variables.
  explicit Api(const std::map<std::string, Record>& overrides = {});
  // Stops the connection threads this object started and waits for them.
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // A list of records (or names with name_only), with the status check
  // unless verify_state is false.
  Record list_connections(const std::optional<std::vector<std::string>>& names = std::nullopt,
                          bool name_only = false, bool verify_state = true);
  Record get_connection(const std::string& name, bool verify_state = true);
  Record save_connection(const std::optional<std::string>& name, const std::optional<std::string>& clientpack,
                         const std::optional<std::string>& conn_type = std::nullopt,
                         const Record& extra = Record::object());
  // The start result: the record with `status` "connecting" and `pid` (a
  // background process) or `thread` (its identifier; see
  // find_connection_thread).
  Record start_connection(const std::optional<std::string>& name,
                          const std::optional<std::string>& clientpack = std::nullopt,
                          const std::optional<std::string>& conn_type = std::nullopt,
                          const StartOptions& options = StartOptions());
  Record start_all_connections(const StartAllOptions& options = StartAllOptions());
  // The record with `action` "stopped" or "noop".
  Record stop_connection(const std::string& name);
  Record stop_all_connections();
  // Stops the connection first; the record as it was, or null.
  Record delete_connection(const std::string& name);
  // Runs the connection in the calling thread until it ends; returns its
  // exit status.
  //
  // With `should_thread_stop`, the run is a thread runtime of the host: it
  // ends (after its stop sequence) once the query answers true. The query
  // is asked from a thread of the run every 50 ms, so it must be safe to
  // call from another thread (e.g. read an std::atomic<bool>); it is no
  // longer called once run_connection has returned. Signals are then the
  // host's business: the run neither blocks nor receives any.
  //
  // Without it, the run is a process runtime that ends on SIGTERM or
  // SIGINT, received by a thread of the run. These signals are blocked in
  // the calling thread and in the threads the run starts, but a signal sent
  // to the process goes to any thread that does not block it: a host that
  // has other threads must block SIGTERM and SIGINT in every thread
  // (pthread_sigmask in main before it starts its first thread), or the
  // signal ends the process without the stop sequence. A host that handles
  // these signals itself passes a stop query instead and answers true once
  // it has received one.
  int run_connection(const std::optional<std::string>& name,
                     const std::optional<std::string>& clientpack = std::nullopt,
                     const std::optional<std::string>& conn_type = std::nullopt,
                     std::function<bool()> should_thread_stop = nullptr);
  Record inspect();
  // `target`: a connection name or record; `user`: a name or numeric id.
  void set_file_permissions(const Record& target, const Record& user);
  // The next free interface name in WG_DIR.
  std::string get_next_interface();
  // A setting's value (null when unset).
  Record setting(const std::string& key) const;

  // The clientpack's properties.
  static Record parse_clientpack(const std::string& path);
  // Validates and normalises client properties in place; the problems by
  // connection type (empty when valid).
  static Record validate_clientpack(Record& props);
  static std::optional<ClientThread> find_connection_thread(const Record& ident);

 private:
  friend class ClientThread;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel
