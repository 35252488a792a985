#include "api/interface_probe.h"

#include "files/text.h"
#include "os_utils/command.h"

namespace kestrel::api {

namespace {

// The tool run from its argument list, no shell in between.
os_utils::ProcessResult run_tool(const std::vector<std::string>& args) {
  return os_utils::command_runner().run(os_utils::Invocation{.command = os_utils::Command(args), .shell = false, .input = std::nullopt});
}

}  // namespace

std::set<std::string> parse_interface_list(const std::string& output) {
  std::set<std::string> names;
  std::string name;
  for (char c : output + " ") {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!name.empty()) names.insert(name);
      name.clear();
    } else {
      name += c;
    }
  }
  return names;
}

InterfaceProbe::Answer InterfaceProbe::details(config::EnvConfig& env, const std::string& interface) {
  const std::string wg_path = env.get_text("WG_PATH");
  if (!env.is_linux()) return wireguard::get_interface_details(env, wg_path, interface, 0);
  wireguard::validate_interface_name(interface);
  if (!asked_) {
    asked_ = true;
    try {
      os_utils::ProcessResult r = run_tool({wg_path, "show", "interfaces"});
      if (r.exit_code == 0 && text::trim(r.err).empty()) present_ = parse_interface_list(r.out);
    } catch (const std::exception&) {
      // Not told: each record is asked about on its own.
    }
  }
  if (!present_) return wireguard::get_interface_details(env, wg_path, interface, 0);
  if (!present_->count(interface)) {
    return {std::nullopt, text::format("%s [interface=%s] [wg=%s]",
                                       {wireguard::parse_show_error("Unable to access interface"), interface, wg_path})};
  }
  // As the general runner answers: an error text only for a failure that
  // said something.
  os_utils::ProcessResult r = run_tool({wg_path, "show", interface});
  const std::string out = text::trim(r.out);
  const std::string err = r.exit_code == 0 ? "" : text::trim(r.err);
  if (!out.empty() && text::contains(out, "latest handshake")) return {wireguard::parse_show_output(out), std::nullopt};
  return {std::nullopt, text::format("%s [interface=%s] [wg=%s]", {wireguard::parse_show_error(err), interface, wg_path})};
}

}  // namespace kestrel::api
