#include "runtime/gateway_monitor.h"

#include "files/text.h"
#include "logutil/logging.h"
#include "net/connection_routes.h"
#include "net/route_commands.h"

namespace kestrel::runtime {

void check_local_gateway_change(const config::EnvConfig& env, client::Props& props) {
  if (props.text("ConnectionStatus") != "up") return;
  auto [gateway, error] = net::get_default_gateway(env, props);
  if (error || !gateway) return;
  if (!props.contains("local_gateway")) {
    props.set("local_gateway", *gateway);
    return;
  }
  const std::string stored = props.text("local_gateway");
  if (stored.empty() || stored == *gateway) return;
  logutil::info(logutil::logger_for(env), text::format("Local gateway change detected: %s", {*gateway}));
  net::add_controller_routes(env, props, gateway);
  props.set("local_gateway", *gateway);
}

std::unique_ptr<os_utils::PeriodicWorker> start_gateway_monitor(Run& run) {
  auto worker = std::make_unique<os_utils::PeriodicWorker>(
      [&run] { check_local_gateway_change(run.env, run.props); }, [] { return GATEWAY_MONITOR_INTERVAL; },
      &run.stop,
      [&run](const std::exception& e) {
        logutil::error(run.logger(), text::format("Gateway monitor error: %s", {e.what()}));
      });
  worker->start();
  return worker;
}

}  // namespace kestrel::runtime
