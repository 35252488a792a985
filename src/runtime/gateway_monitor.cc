#include "runtime/gateway_monitor.h"

#include "files/text.h"
#include "logutil/logging.h"
#include "net/connection_routes.h"
#include "net/route_commands.h"
#include "net/route_reads.h"
#include "os_utils/stop_signal.h"

namespace kestrel::runtime {

void check_local_gateway_change(const config::EnvConfig& env, client::Props& props) {
  if (props.text("ConnectionStatus") != "up") return;
  // The gateway the controller endpoints were routed through; without one
  // no endpoint route follows a gateway.
  if (!props.contains("local_gateway")) return;
  const std::string stored = props.text("local_gateway");
  auto [gateway, error] = net::get_default_gateway(env, props);
  // No answer, or no default route for now (between two networks): the
  // routes stay until a gateway is there again.
  if (error || !gateway || gateway->empty()) return;
  if (stored.empty() || stored == *gateway) return;
  logutil::info(logutil::logger_for(env), text::format("Local gateway change detected: %s", {*gateway}));
  net::add_controller_routes(env, props, gateway);
  props.set("local_gateway", *gateway);
}

std::unique_ptr<os_utils::PeriodicWorker> start_gateway_monitor(Run& run) {
  // Subscribed before the first check, so that no change after it is
  // missed.
  std::shared_ptr<net::DefaultRouteWatch> watch = net::route_reader().watch_default_routes();
  auto worker = std::make_unique<os_utils::PeriodicWorker>(
      [&run, watch] {
        check_local_gateway_change(run.env, run.props);
        watch->wait(GATEWAY_MONITOR_INTERVAL, os_utils::current_stop());
      },
      [] { return 0.0; }, &run.stop,
      [&run](const std::exception& e) {
        logutil::error(run.logger(), text::format("Gateway monitor error: %s", {e.what()}));
      });
  worker->start();
  return worker;
}

}  // namespace kestrel::runtime
