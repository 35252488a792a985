/*
 * Runs systemd-resolved for tests through a helper script, in a lab namespace with a mount
 * namespace of its own. The constructor fetches the programs, starts the script in the background
 * and waits for its ready file, which holds the pid used to get in. On failure it records a reason
 * in unavailable_ and returns early, so the other methods need a successful start. Commands enter
 * through nsenter, while logs and /proc paths are read from outside.
 */
#include "support/resolved_lab.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrel::testing {

namespace {

// A file that cannot be opened gives "", which the constructor relies on for ready and failed
// files that may not exist.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Without a newline find() gives npos, so the whole text is returned.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

ResolvedLab::ResolvedLab(NetLab& lab, const std::string& script, const std::string& cache, bool networkd)
    : lab_(lab) {
  RunResult fetched = lab.run("", {script, "fetch", cache}, {}, std::chrono::seconds(180));
  if (fetched.status != 0) {
    unavailable_ = "no systemd-resolved to run: " +
                   first_line(fetched.out.empty() ? fetched.err : fetched.out);
    return;
  }
  if (networkd && !std::filesystem::exists("/lib/systemd/systemd-networkd")) {
    unavailable_ = "systemd-networkd is not installed";
    return;
  }
  // Made absolute because enter() puts it on PATH, where a relative folder would depend on the
  // working directory.
  root_ = std::filesystem::absolute(cache).string() + "/root";
  work_ = lab.dir() + "/resolved";
  std::filesystem::create_directories(work_);
  if (networkd) std::filesystem::create_directories(network_dir());
  ns_ = lab.add_namespace("res");
  // Private propagation keeps the script's mounts from reaching the host. The lab owns the process
  // and stops it at cleanup.
  lab.spawn(ns_, {"unshare", "-m", "--propagation", "private", script, "serve", cache, work_}, {},
            work_ + "/serve.log");
  bool came = wait_until(
      [&] {
        // Either file ends the wait, so a reported failure does not take the full 20 seconds.
        return std::filesystem::exists(work_ + "/ready") || std::filesystem::exists(work_ + "/failed");
      },
      std::chrono::seconds(20));
  std::string ready = file_text(work_ + "/ready");
  if (!came || ready.empty()) {
    unavailable_ = "systemd-resolved did not come up: " + first_line(file_text(work_ + "/failed")) + " " +
                   first_line(file_text(work_ + "/serve.log"));
    return;
  }
  holder_ = static_cast<pid_t>(std::stol(ready));
}

std::string ResolvedLab::sys_class_net() const { return "/proc/" + std::to_string(holder_) + "/root/sys/class/net"; }

std::string ResolvedLab::log() const { return file_text(work_ + "/resolved.log"); }

std::string ResolvedLab::networkd_log() const { return file_text(work_ + "/networkd.log"); }

std::string ResolvedLab::netif_links() const {
  return "/proc/" + std::to_string(holder_) + "/root/run/systemd/netif/links";
}

// Joins the holder's mount and network namespaces, so run() passes "" as the lab namespace. The
// fetched /usr/bin comes first on PATH and wins over the system's programs of the same name.
std::vector<std::string> ResolvedLab::enter(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"nsenter", "--target", std::to_string(holder_), "--mount", "--net", "--",
                                   "env",     "PATH=" + root_ + "/usr/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

RunResult ResolvedLab::run(const std::vector<std::string>& argv) const { return lab_.run("", enter(argv)); }

std::string ResolvedLab::resolvectl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"resolvectl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv).out;
}

os_utils::ProcessResult ResolvedLab::Runner::run(const os_utils::Invocation& invocation) {
  // A shell text has no argument list to put behind nsenter, so it is refused with 127, the
  // shell's status for a command not found.
  if (!invocation.command.is_list) return {127, "", "only argument lists run inside the lab"};
  // A copy keeps the invocation's other settings; only the command and the shell flag change.
  os_utils::Invocation inside = invocation;
  inside.command = os_utils::Command(lab_.enter(invocation.command.args));
  inside.shell = false;
  os_utils::ProcessRunner real;
  return real.run(inside);
}

}  // namespace kestrel::testing
