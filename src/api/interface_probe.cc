/*
 * Answers status questions about interfaces from a list read once, asking for details only where
 * an interface may exist.
 */
#include "api/interface_probe.h"

#include "files/text.h"
#include "wireguard/device.h"

namespace kestrel::api {

InterfaceProbe::Answer InterfaceProbe::details(config::EnvConfig& env, const std::string& interface) {
  const std::string wg_path = env.get_text("WG_PATH");
  if (!env.is_linux()) return wireguard::get_interface_details(env, wg_path, interface, 0);
  // Checked first, so an invalid name throws instead of being reported as absent.
  wireguard::validate_interface_name(interface);
  if (absent(env, interface)) {
    return {std::nullopt, text::format("%s [interface=%s] [wg=%s]",
                                       {wireguard::parse_show_error("Unable to access interface"), interface, wg_path})};
  }
  return wireguard::get_interface_details(env, wg_path, interface, 0);
}

bool InterfaceProbe::absent(config::EnvConfig& env, const std::string& interface) {
  if (!env.is_linux()) return false;
  if (!asked_) {
    // Set before the read, so a list that cannot be read is not asked for again.
    asked_ = true;
    if (auto names = wireguard::device_reader(env).interfaces()) present_ = std::set<std::string>(names->begin(), names->end());
  }
  return present_ && !present_->count(interface);
}

}  // namespace kestrel::api
