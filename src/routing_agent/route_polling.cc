/*
 * Keeps the host's routes current through one of two workers: an agent that listens for
 * announcements, or a thread that fetches the list from the controller at intervals. Starting,
 * checking and stopping take a mutex attached to props, so they do not overlap for the same props.
 * A worker is held as an attachment of props, with its registration text stored under the same
 * name, and counts as registered only while the two agree. A fetch cycle asks for the subnets,
 * drops those that cover an underlay address, compares the rest with the routes file, applies the
 * difference and finally rewrites the file.
 */
#include "routing_agent/route_polling.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <tuple>

#include "client/controller_api.h"
#include "client/controller_json.h"
#include "client/endpoints.h"
#include "files/text.h"
#include "logutil/logging.h"
#include "net/routes_file.h"
#include "os_utils/periodic_worker.h"
#include "os_utils/run_command.h"
#include "os_utils/stop_signal.h"
#include "os_utils/value_rules.h"
#include "routing_agent/route_guard.h"
#include "routing_agent/routing_agent.h"

namespace kestrel::routing_agent {

namespace {

// Seconds between fetches when RoutePollingInterval is missing, unreadable or not positive.
constexpr double DEFAULT_POLLING_INTERVAL = 30;
// Serialises the control operations of one props.
constexpr const char* CONTROL_LOCK = "route_polling_control";

// Shared by listeners and fetchers across the process, so a restarted worker gets a new text, for
// example "route listener 1" and then "route fetcher 2". A fetcher left from an earlier start
// therefore does not match the current registration.
std::atomic<unsigned long> g_next_registration{1};

std::string next_registration(const std::string& what) {
  return what + " " + std::to_string(g_next_registration.fetch_add(1));
}

struct ControlLock : client::PropsAttachment {
  std::mutex mu;
};

std::mutex& control_mutex(client::Props& props) {
  // A new lock is offered on each call but kept only when none is attached, so callers for the
  // same props share one mutex.
  auto attachment = props.attach_if_absent(CONTROL_LOCK, std::make_shared<ControlLock>());
  // Lives as long as props: the attachment is never replaced.
  return static_cast<ControlLock*>(attachment.get())->mu;
}

// The fetcher thread: a periodic worker whose body is one cycle. Its own
// signal stands between the run's signal and the worker's, so that the body
// can end the thread once it finds itself unregistered.
class RouteFetcher : public client::PropsAttachment {
 public:
  // The interval is handed over as a function that reads props, so a changed RoutePollingInterval
  // can take effect without a new fetcher. The stop signal derives from the one current on the
  // constructing thread. The thread itself begins with start().
  RouteFetcher(const config::EnvConfig& env, client::Props& props, std::string registration)
      : env_(env),
        props_(props),
        registration_(std::move(registration)),
        own_stop_(os_utils::current_stop()),
        worker_([this] { cycle(); }, [this] { return route_polling_interval(props_); }, &own_stop_,
                [this](const std::exception& e) {
                  logutil::warning(logutil::logger_for(env_), std::string("Route fetch failed: ") + e.what());
                }) {}
  ~RouteFetcher() override { worker_.stop(); }

  void start() { worker_.start(); }
  void stop() { worker_.stop(); }
  bool alive() const { return worker_.running(); }
  const std::string& registration() const { return registration_; }

 private:
  // Ends the thread from inside by requesting the stop signal. Calling worker_.stop() here would
  // make the thread wait for itself, since stop() joins it.
  void cycle() {
    if (!route_fetch_timer_function(env_, props_, registration_)) own_stop_.request();
  }

  // A copy, so the thread does not depend on the caller's env. props_ is a reference to the object
  // that holds this fetcher as an attachment.
  const config::EnvConfig env_;
  client::Props& props_;
  const std::string registration_;
  os_utils::StopSignal own_stop_;
  os_utils::PeriodicWorker worker_;  // after own_stop_: joined before it goes
};

// Ties the listener's life to its attachment: when the last owner lets go of the slot, the agent
// is stopped.
struct ListenerSlot : client::PropsAttachment {
  ListenerSlot(std::string r, std::unique_ptr<RoutingAgent> a) : registration(std::move(r)), agent(std::move(a)) {}
  ~ListenerSlot() override { agent->stop(); }
  const std::string registration;
  const std::unique_ptr<RoutingAgent> agent;
};

// Null both when nothing is attached under the name and when the attachment has another type.
template <class T>
std::shared_ptr<T> attached(const client::Props& props, const char* name) {
  return std::dynamic_pointer_cast<T>(props.attachment(name));
}

// Three things must hold: an attached fetcher, a running thread and a matching text in props. A
// fetcher whose thread has ended thus counts as absent, and the next start replaces it.
std::shared_ptr<RouteFetcher> registered_fetcher(const client::Props& props) {
  auto fetcher = attached<RouteFetcher>(props, ROUTE_FETCH_THREAD);
  if (!fetcher || !fetcher->alive() || props.text(ROUTE_FETCH_THREAD) != fetcher->registration()) return nullptr;
  return fetcher;
}

// Unlike the fetcher's test, this does not ask whether the agent is running; start_route_polling
// stops and starts a registered agent anyway.
std::shared_ptr<ListenerSlot> registered_listener(const client::Props& props) {
  auto slot = attached<ListenerSlot>(props, ROUTING_AGENT);
  if (!slot || props.text(ROUTING_AGENT) != slot->registration) return nullptr;
  return slot;
}

// Removes the fetcher's registration and attachment and joins its thread.
void remove_fetcher(client::Props& props) {
  // The text goes first, so a cycle that begins meanwhile finds itself unregistered and ends. The
  // join happens while the caller holds the control mutex; code run by a cycle must therefore not
  // take that mutex, or both would wait forever.
  props.erase(ROUTE_FETCH_THREAD);
  auto previous = std::dynamic_pointer_cast<RouteFetcher>(props.attach(ROUTE_FETCH_THREAD, nullptr));
  if (previous) previous->stop();
}

// Stops the listener, then removes its registration and attachment.
void remove_listener(client::Props& props) {
  // Looks at the attachment without comparing registrations, so a listener that has lost its text
  // is stopped as well.
  if (auto slot = attached<ListenerSlot>(props, ROUTING_AGENT)) slot->agent->stop();
  props.erase(ROUTING_AGENT);
  props.attach(ROUTING_AGENT, nullptr);
}

// Removes the worker that is not chosen and starts nothing. The caller must hold the control
// mutex; it is not recursive, which is why start_route_polling calls this and not
// check_route_polling.
void check_locked(client::Props& props) {
  if (route_listener_chosen(props)) {
    remove_fetcher(props);
  } else {
    remove_listener(props);
  }
}

bool pair_less(const net::RoutePair& a, const net::RoutePair& b) {
  return std::forward_as_tuple(a.destination, std::stoi(a.prefix)) <
         std::forward_as_tuple(b.destination, std::stoi(b.prefix));
}

bool pair_equal(const net::RoutePair& a, const net::RoutePair& b) {
  return a.destination == b.destination && std::stoi(a.prefix) == std::stoi(b.prefix);
}

std::string pair_list_text(const std::vector<net::RoutePair>& pairs, const char* open, const char* close) {
  std::vector<std::string> items;
  for (const auto& p : pairs) items.push_back(p.str());
  return open + text::join(items, ", ") + close;
}

// The pairs of `from` missing in `other`, sorted and without repeats.
std::vector<net::RoutePair> missing_from(const std::vector<net::RoutePair>& from,
                                         const std::vector<net::RoutePair>& other) {
  std::vector<net::RoutePair> out;
  for (const auto& p : from) {
    // Plain scans, so neither input has to be sorted. With A, A, B in `from` and B in `other`, the
    // result is A once.
    bool known = std::any_of(other.begin(), other.end(), [&](const auto& q) { return pair_equal(p, q); });
    bool repeated = std::any_of(out.begin(), out.end(), [&](const auto& q) { return pair_equal(p, q); });
    if (!known && !repeated) out.push_back(p);
  }
  std::sort(out.begin(), out.end(), pair_less);
  return out;
}

std::optional<int> whole_version_part(const std::string& part) {
  // Nine digits at most keep the value within int: 999999999 fits, while ten digits could make
  // std::stoi throw.
  if (part.empty() || part.size() > 9 || !text::is_digits(part)) return std::nullopt;
  return std::stoi(part);
}

}  // namespace

bool supports_route_listener(const client::Props& props) {
  if (!props.contains("meshgate_version")) return false;
  // This setting rules the listener out whatever the version says.
  if (props.text("RoutePolling") == V1_ROUTE_POLLING) return false;
  const std::string version = props.text("meshgate_version");
  // major.minor.patch at the start; anything may follow the patch digits.
  std::vector<std::string> parts;
  size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    size_t start = i;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9') ++i;
    // A part without digits is stored as empty text and rejected below by whole_version_part, so
    // ".7.1" fails there.
    parts.push_back(version.substr(start, i - start));
    if (k < 2) {
      if (i >= version.size() || version[i] != '.') return false;
      ++i;
    }
  }
  auto major = whole_version_part(parts[0]), minor = whole_version_part(parts[1]);
  if (!major || !minor || !whole_version_part(parts[2])) return false;
  // "6.7.12-beta" and "7.0.0" pass and "6.6.9" does not. "6.7" has already failed above for want
  // of a second dot.
  return *major > 6 || (*major == 6 && *minor >= 7);
}

// The mark names the interface on which listening was impossible. It counts only while that is
// still the active one, so a change of ActiveInterface gives the listener another chance.
bool route_listener_chosen(const client::Props& props) {
  if (!supports_route_listener(props)) return false;
  return !props.contains(ROUTE_LISTENER_UNAVAILABLE) ||
         props.text(ROUTE_LISTENER_UNAVAILABLE) != props.text("ActiveInterface");
}

bool route_fetcher_registered(const client::Props& props) { return registered_fetcher(props) != nullptr; }

bool route_listener_registered(const client::Props& props) { return registered_listener(props) != nullptr; }

void check_route_polling(config::EnvConfig& env, client::Props& props) {
  (void)env;
  std::lock_guard<std::mutex> lock(control_mutex(props));
  check_locked(props);
}

void start_route_polling(config::EnvConfig& env, client::Props& props) {
  std::lock_guard<std::mutex> lock(control_mutex(props));
  // Clears away the other kind of worker before one is started, so that listener and fetcher do
  // not both change routes.
  check_locked(props);
  auto logger = logutil::logger_for(env);
  if (route_listener_chosen(props)) {
    if (auto slot = registered_listener(props)) {
      logutil::debug(logger, "Resetting routes listener");
      // A registered listener is restarted in place: it keeps its slot and registration, and
      // fetch_routes is not called again.
      slot->agent->stop();
      slot->agent->start();
      return;
    }
    logutil::debug(logger, "Starting routes listener");
    auto agent = std::make_unique<RoutingAgent>(env, props);
    if (!agent->interface().addr.empty()) {
      auto slot = std::make_shared<ListenerSlot>(next_registration("route listener"), std::move(agent));
      auto previous = props.attach(ROUTING_AGENT, slot);
      previous.reset();  // a stale listener ends here
      props.set(ROUTING_AGENT, slot->registration);
      // Runs before the agent starts and still under the control lock, so a concurrent
      // stop_route_polling waits until it has returned.
      slot->agent->fetch_routes(client::get_current_vip(props, logger));
      slot->agent->start();
      return;
    }
    // Announcements come over IPv4 multicast only: without an IPv4 address
    // the interface never hears one, so the routes are fetched instead.
    const std::string name = agent->interface().name;
    logutil::warning(logger, "No IPv4 address on " + name +
                                 " to listen for route announcements; fetching routes instead");
    // Without this mark the next check would choose the listener again and remove the fetcher
    // started below.
    props.set(ROUTE_LISTENER_UNAVAILABLE, name);
    remove_listener(props);
  }
  // A working fetcher is left alone, so repeated starts do not interrupt its cycle.
  if (registered_fetcher(props)) return;
  logutil::debug(logger, "Starting routes fetcher");
  auto fetcher = std::make_shared<RouteFetcher>(env, props, next_registration("route fetcher"));
  // Must precede start(): the first cycle compares this text with its own registration and would
  // end the thread on a mismatch.
  props.set(ROUTE_FETCH_THREAD, fetcher->registration());
  auto previous = std::dynamic_pointer_cast<RouteFetcher>(props.attach(ROUTE_FETCH_THREAD, fetcher));
  // Joined before the new thread starts, so two fetchers do not work on the routes file and the
  // host's routes at the same time.
  if (previous) previous->stop();  // one that had ended or lost its registration
  fetcher->start();
}

void stop_route_polling(config::EnvConfig& env, client::Props& props) {
  (void)env;
  std::lock_guard<std::mutex> lock(control_mutex(props));
  // Both, whatever the current choice: a login since the start may have
  // changed it, and no worker may outlive the run.
  remove_listener(props);
  remove_fetcher(props);
}

// False tells the fetcher that its registration is gone and its thread should end. True only means
// that it is still registered, even if update_routes gave up early. The arguments are read from
// props on each call, so values changed by a new login are picked up.
bool route_fetch_timer_function(const config::EnvConfig& env, client::Props& props, const std::string& registration) {
  if (props.text(ROUTE_FETCH_THREAD) != registration) return false;
  update_routes(env, props, props.text("routes_file"), props.text("ControllerVIP"), props.text("ActiveInterface"),
                props.text("ClientpackId"), props.text("Address"));
  return true;
}

double route_polling_interval(const client::Props& props) {
  Record value = props.get("RoutePollingInterval");
  if (value.is_number() && value.get<double>() > 0) return value.get<double>();
  if (value.is_string()) {
    try {
      size_t used = 0;
      double seconds = std::stod(value.get<std::string>(), &used);
      // The whole text must be a number: "45" gives 45, while "45s" uses only two of its three
      // characters and falls back to the default.
      if (used == value.get<std::string>().size() && seconds > 0) return seconds;
    } catch (const std::exception&) {
    }
  }
  return DEFAULT_POLLING_INTERVAL;
}

void update_routes(const config::EnvConfig& env, client::Props& props, const std::string& routes_file,
                   const std::string& controller, const std::string& interface, const std::string& clientpack_id,
                   const std::string& overlay_address) {
  if (props.text("ConnectionStatus") != "up") return;
  auto logger = logutil::logger_for(env);
  const std::string source = overlay_address.substr(0, overlay_address.find('/'));
  std::optional<std::vector<net::RoutePair>> fetched = desc_connected_subnets(env, props, controller, clientpack_id);
  // A failed fetch changes nothing, whereas an empty list is a valid answer and leads to the
  // deletion of the recorded routes. The stop signal is checked again because the request may have
  // taken a while.
  if (!fetched || os_utils::stop_requested()) return;
  // Routes that would capture the way to the controller are neither applied
  // nor recorded, so each fetch judges them afresh.
  const std::vector<os_utils::IpAddress> underlay = underlay_addresses(env, props, logger);
  std::erase_if(*fetched, [&](const net::RoutePair& pair) {
    auto network = os_utils::try_parse_ip_network(pair.destination + "/" + pair.prefix, false);
    // A pair that cannot be parsed is kept here; wg_allowed_ips and is_valid_ip_route judge it
    // later.
    if (!network) return false;
    auto captured = captured_address(*network, underlay);
    if (captured) warn_capturing_route(logger, *network, *captured);
    return captured.has_value();
  });

  // Declared outside the try block so that the file stays locked from reading, through the route
  // commands, to the final write.
  std::optional<files::LockedFile> file;
  std::vector<net::RoutePair> previous;
  std::string previous_text;
  try {
    file.emplace(net::lock_routes_file(routes_file));
    previous_text = file->read_all();
    previous = net::parse_routes_file_text(previous_text, logger);
  } catch (const std::exception& e) {
    logutil::warning(logger, "Routes file " + routes_file + " cannot be read (" + e.what() +
                                 "); routes left unchanged");
    return;
  }

  // Compares position by position, which works because the fetched list is sorted, erase_if keeps
  // its order and the file is written in that order. The size test comes first since this form of
  // std::equal would read past the end of a shorter second list.
  bool same = previous.size() == fetched->size() &&
              std::equal(previous.begin(), previous.end(), fetched->begin(), pair_equal);
  if (!same) {
    std::vector<net::RoutePair> added = missing_from(*fetched, previous);
    std::vector<net::RoutePair> deleted = missing_from(previous, *fetched);
    logutil::info(logger, "Route change detected. Add=" + pair_list_text(added, "{", "}") +
                              " Del=" + pair_list_text(deleted, "{", "}"));
    // Comes before the route additions, because WireGuard sends a packet only to a peer whose
    // allowed IPs hold its destination. It gets the full list, as the command replaces the old
    // one. Should it throw, the file keeps its old text and the next cycle finds the same
    // difference again.
    wg_allowed_ips(env, fetched, props);
    for (const auto& pair : added) {
      if (net::is_valid_ip_route(pair, env)) net::add_route(env, pair, interface, source);
    }
    for (const auto& pair : deleted) {
      if (net::is_valid_ip_route(pair, env)) net::del_route(env, pair, interface);
    }
  }
  // The same text is not written again.
  const std::string text = net::routes_file_text(*fetched);
  // Compares texts and not `same`, so a file with equal pairs but different formatting is still
  // brought to the standard form.
  if (text != previous_text) file->replace_all(text);
}

std::optional<std::vector<net::RoutePair>> desc_connected_subnets(const config::EnvConfig& env,
                                                                  const client::Props& props,
                                                                  const std::string& controller,
                                                                  const std::string& clientpack_id,
                                                                  std::optional<double> timeout) {
  auto logger = logutil::logger_for(env);
  logutil::debug(logger, "Syncing routes from " + client::get_current_endpoint(props).value_or(""));
  try {
    client::CallOptions options = client::call_options(env);
    options.timeout = timeout;
    client::ControllerResponse response =
        client::controller_api().connected_subnets(controller, clientpack_id, env.get_text("OVERLAY_API_KEY"),
                                                   env.get_text("OVERLAY_API_SECRET"), options);
    // Goes to the handler below, which turns it into nullopt like the other errors; callers see no
    // exception from a failed request.
    if (!response.answered()) throw std::runtime_error(response.error);
    if (response.status != 200) {
      logutil::debug(logger, "Fetching routes failed (" + std::to_string(response.status) + "): " + response.body);
      return std::nullopt;
    }
    Record body = client::parse_controller_json(response.body);
    if (!body.is_object() || !body.contains("response") || !body["response"].is_array()) {
      throw std::invalid_argument("the answer holds no list of routes under 'response'");
    }
    std::vector<net::RoutePair> routes;
    for (const Record& entry : body["response"]) {
      // One malformed entry discards the whole answer. If it were merely skipped, update_routes
      // would take the missing route for a withdrawn one and delete it.
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) {
        throw std::invalid_argument("route entry is not an [address, netmask] pair: " + entry.dump());
      }
      const std::string address = entry[0].get<std::string>();
      const int prefix = net::netmask_to_cidr(entry[1].get<std::string>());
      net::validate_route(address, std::to_string(prefix));
      routes.emplace_back(address, prefix);
    }
    // update_routes relies on this order when it compares the list with the routes file.
    std::sort(routes.begin(), routes.end(), pair_less);
    logutil::debug(logger, "Fetched and validated routes: " + pair_list_text(routes, "[", "]"));
    return routes;
  } catch (const std::exception& e) {
    logutil::debug(logger, "Fetching routes failed. Controller=" + controller + " Exception=" + e.what());
    return std::nullopt;
  }
}

std::string wg_allowed_ips(const config::EnvConfig& env, const std::optional<std::vector<net::RoutePair>>& routes,
                           const client::Props& props) {
  auto logger = logutil::logger_for(env);
  const std::vector<net::RoutePair> list = routes.value_or(std::vector<net::RoutePair>{});
  logutil::debug(logger, "add allowed ips for " + pair_list_text(list, "[", "]"));

  std::set<std::string> networks;
  bool routes_ok = true;
  for (const auto& pair : list) {
    std::string network = pair.destination + "/" + pair.prefix;
    routes_ok = routes_ok && os_utils::is_ip_network(network) && network.find('/') == network.rfind('/');
    networks.insert(network);
  }
  std::string suffix;
  for (const std::string& n : networks) suffix += ", " + n;

  const std::string wg = env.get_text("WG_PATH");
  const std::string interface = props.text("ActiveInterface");
  const std::string public_key = props.text("PublicKey");
  const std::string allowed = props.text("AllowedIPs");
  logutil::debug(logger, "Adding allowed ips: " + wg + " set " + interface + " peer " + public_key + " allowed-ips '" +
                             allowed + suffix + "'");

  std::vector<std::string> entries;
  bool allowed_ok = true;
  for (const std::string& piece : text::split(allowed, ",")) {
    std::string entry = text::trim(piece);
    allowed_ok = allowed_ok && os_utils::is_ip_network(entry);
    entries.push_back(entry);
  }
  // Holds the first check that failed, in the order name, key, AllowedIPs, routes; empty means the
  // command may run. The values end up in one command text, so the checks must stay ahead of it.
  std::string refused;
  if (!os_utils::is_interface_name(interface)) {
    refused = "interface name '" + interface + "'";
  } else if (!os_utils::is_wireguard_key(public_key)) {
    refused = "public key '" + public_key + "'";
  } else if (!allowed_ok) {
    refused = "AllowedIPs '" + allowed + "'";
  } else if (!routes_ok) {
    refused = "routes " + pair_list_text(list, "[", "]");
  }
  if (!refused.empty()) {
    logutil::info(logger, "Allowed IPs not set: refused " + refused);
    return "";
  }

  const std::string command =
      wg + " set " + interface + " peer " + public_key + " allowed-ips \"" + text::join(entries, ", ") + suffix + "\"";
  if (env.is_windows()) {
    return os_utils::run_windows_failing_on_status_or_stderr(os_utils::Command({"powershell", command})).first;
  }
  return os_utils::run_failing_on_status(env, os_utils::Command(command)).first;
}

}  // namespace kestrel::routing_agent
