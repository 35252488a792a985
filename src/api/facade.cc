// The library facade of <kestrel/api.h>: the connection operations bound to
// one settings object, and handles of connection threads.

#include <kestrel/api.h>

#include <mutex>

#include "api/client_thread.h"
#include "api/launcher.h"
#include "api/registry.h"
#include "api/run_connection.h"
#include "api/status.h"
#include "client/clientpack.h"
#include "client/props.h"
#include "config/env_config.h"

namespace kestrel {

// The state behind an Api: settings that stay fixed, and shared ownership of the threads made or
// started through it. The references are kept until ~Api(), also for threads that have ended by
// then.
struct Api::Impl {
  explicit Impl(const config::Overrides& overrides) : env(overrides) {}

  // A copy of the bound settings for one call.
  config::EnvConfig settings() const { return env; }

  // A null thread is ignored, so callers can pass the result of a lookup directly. Adopting one
  // twice does no harm, since stop() and join() can be repeated.
  void adopt(const std::shared_ptr<api::ClientThread>& thread) {
    if (!thread) return;
    std::lock_guard<std::mutex> lock(mu);
    threads.push_back(thread);
  }
  // Keeps the thread of a start result.
  void adopt_started(const Record& result) {
    // A thread start reports its system thread id under "thread", a subprocess start reports "pid"
    // and is not adopted. A thread that has ended in the meantime is not found, which leaves
    // nothing to keep.
    if (result.is_object() && result.contains("thread")) adopt(api::ClientThread::find_thread(result["thread"]));
  }

  // Read-only after construction.
  const config::EnvConfig env;
  // Guards the list only; ~Api() releases it before it waits for the threads.
  std::mutex mu;
  std::vector<std::shared_ptr<api::ClientThread>> threads;  // REQUIRES: mu held
};

// --- ClientThread ------------------------------------------------------------

ClientThread::ClientThread(const Api& api, const std::string& name)
    : impl_(api::ClientThread::create(name, api.impl_->env)) {
  // Adopted before it is started, so ~Api() also ends a thread that the caller starts later
  // through this handle.
  api.impl_->adopt(impl_);
}

// Wraps a thread found in the registry. The handle shares its ownership but adds it to no Api.
ClientThread::ClientThread(std::shared_ptr<api::ClientThread> impl) : impl_(std::move(impl)) {}

bool ClientThread::start() { return impl_->start(); }
bool ClientThread::stop() { return impl_->stop(); }
bool ClientThread::wait_for(double seconds) { return impl_->wait_for(seconds); }
void ClientThread::join() { impl_->join(); }
bool ClientThread::alive() const { return impl_->alive(); }
long ClientThread::ident() const { return impl_->ident(); }
std::string ClientThread::name() const { return impl_->name(); }
std::string ClientThread::error() const { return impl_->error(); }

std::optional<long> ClientThread::validate_ident(const Record& ident) {
  return api::ClientThread::validate_ident(ident);
}

std::optional<ClientThread> ClientThread::find_thread(const Record& ident) {
  auto found = api::ClientThread::find_thread(ident);
  // Null becomes nullopt here, so a handle returned from a lookup has a thread behind it.
  if (!found) return std::nullopt;
  return ClientThread(found);
}

bool ClientThread::stop_by_id(const Record& ident) { return api::ClientThread::stop_by_id(ident); }

// Reaches every registered thread of the process, including those that belong to other Api
// objects.
void ClientThread::stop_all() { api::ClientThread::stop_all(); }

// --- Api -------------------------------------------------------------------------

Api::Api(const std::map<std::string, Record>& overrides) : impl_(std::make_unique<Impl>(overrides)) {}

// Ends the adopted threads and waits without limit until their runs are over; connections running
// as subprocesses are left running. REQUIRES: not called from one of those threads, whose join()
// would wait for itself.
Api::~Api() {
  std::vector<std::shared_ptr<api::ClientThread>> threads;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  // All requests go out before the first wait, so the stop sequences overlap. A thread never
  // started passes through both loops at once, because its join() returns immediately.
  for (auto& t : threads) t->stop();
  for (auto& t : threads) t->join();
}

Record Api::list_connections(const std::optional<std::vector<std::string>>& names, bool name_only,
                             bool verify_state) {
  config::EnvConfig env = impl_->settings();
  return api::list_connections(env, names, name_only, verify_state);
}

Record Api::get_connection(const std::string& name, bool verify_state) {
  config::EnvConfig env = impl_->settings();
  return api::get_connection_data(env, name, verify_state);
}

Record Api::save_connection(const std::optional<std::string>& name, const std::optional<std::string>& clientpack,
                            const std::optional<std::string>& conn_type, const Record& extra) {
  config::EnvConfig env = impl_->settings();
  return api::save_connection(env, name, clientpack, conn_type, extra);
}

Record Api::start_connection(const std::optional<std::string>& name, const std::optional<std::string>& clientpack,
                             const std::optional<std::string>& conn_type, const StartOptions& options) {
  config::EnvConfig env = impl_->settings();
  // The options travel as keyword parameters. No "wait" is among them: with it the launcher
  // returns the record as it came up, without setting the "thread" entry that adopt_started()
  // looks for.
  Record params = Record::object();
  params["thread"] = options.thread;
  params["verify_up"] = options.verify_up;
  Record result = api::start_connection(env, name, clientpack, conn_type, params);
  impl_->adopt_started(result);
  return result;
}

Record Api::start_all_connections(const StartAllOptions& options) {
  config::EnvConfig env = impl_->settings();
  Record params = Record::object();
  params["reconnect_only"] = options.reconnect_only;
  params["as_threads"] = options.as_threads;
  Record results = api::start_all_connections(env, params);
  // A connection whose start failed with a ClientException was logged by the launcher and has no
  // entry here, so each entry is a start that went through.
  for (const auto& result : results) impl_->adopt_started(result);
  return results;
}

Record Api::stop_connection(const std::string& name) {
  config::EnvConfig env = impl_->settings();
  return api::stop_connection(env, name);
}

Record Api::stop_all_connections() {
  config::EnvConfig env = impl_->settings();
  return api::stop_all_connections(env);
}

Record Api::delete_connection(const std::string& name) {
  config::EnvConfig env = impl_->settings();
  return api::delete_connection(env, name);
}

int Api::run_connection(const std::optional<std::string>& name, const std::optional<std::string>& clientpack,
                        const std::optional<std::string>& conn_type, std::function<bool()> should_thread_stop) {
  config::EnvConfig env = impl_->settings();
  // Calling an empty std::function throws std::bad_function_call, so the callback is passed on
  // only when there is one.
  if (should_thread_stop) return api::run_connection(env, name, clientpack, conn_type, should_thread_stop);
  return api::run_connection(env, name, clientpack, conn_type);
}

Record Api::inspect() {
  config::EnvConfig env = impl_->settings();
  return api::inspect_self(env);
}

void Api::set_file_permissions(const Record& target, const Record& user) {
  config::EnvConfig env = impl_->settings();
  api::set_file_permissions(env, target, user);
}

// Reads the bound settings directly: one const lookup needs no copy for the call.
std::string Api::get_next_interface() { return api::get_next_interface(impl_->env.get_text("WG_DIR")); }

Record Api::setting(const std::string& key) const { return impl_->env.get(key); }

Record Api::parse_clientpack(const std::string& path) { return client::parse_clientpack(path); }

// props is input and output: the checks work on p, and the problems they find are returned
// separately.
Record Api::validate_clientpack(Record& props) {
  client::Props p(props);
  Record problems = client::validate_clientpack(p);
  // Taken after the validation, so that changes it made to p reach the caller.
  props = p.snapshot();
  return problems;
}

std::optional<ClientThread> Api::find_connection_thread(const Record& ident) {
  // Searches the whole process, so the thread may have been started through another Api; finding
  // it does not adopt it.
  return ClientThread::find_thread(ident);
}

}  // namespace kestrel
