// A host program that uses kestrel as a library: it links only the CMake
// target kestrel::kestrel and includes only <kestrel/api.h>. It starts two
// connections as threads of its own, lists them, and stops them.
//
// The connections are real: wg-quick brings their userspace WireGuard
// interfaces up. So that nothing of the host is touched, the program first
// moves into a network namespace and a mount namespace of its own (an
// empty /tmp, its own /etc/hosts and /etc/resolv.conf, an uplink (one end
// of a veth pair) with a default route); everything it made ends with it. The controller never
// answers, so both runtimes stay "connecting" and keep retrying until they
// are stopped.
//
// Exit status: 0 passed, 1 failed, 77 skipped (not root, no /dev/net/tun,
// no wg-quick or wireguard-go).

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <atomic>
#include <chrono>
#include <future>
#include <kestrel/api.h>
#include <string>
#include <thread>

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "FAILED: " << what << "\n";
    ++failures;
  }
}

bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (::access((p.substr(start, end - start) + "/" + tool).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

int skip(const std::string& why) {
  std::cout << "SKIPPED: " << why << "\n";
  return 77;
}

bool write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path);
  out << content;
  return static_cast<bool>(out);
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A network namespace and a mount namespace of our own, with an empty /tmp
// and private /etc/hosts and /etc/resolv.conf.
std::string isolate() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
    return std::string("mount --make-rslave /: ") + std::strerror(errno);
  if (::mount("kestrel-library-use", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    return std::string("mount /tmp: ") + std::strerror(errno);
  for (const char* file : {"hosts", "resolv.conf"}) {
    const std::string own = std::string("/tmp/") + file;
    const std::string etc = std::string("/etc/") + file;
    write_file(own, file == std::string("hosts") ? "127.0.0.1\tlocalhost\n" : "nameserver 127.0.0.1\n");
    if (::mount(own.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "bind " + etc + ": " + std::strerror(errno);
  }
  if (!run("ip link set lo up && ip link add kuplink type veth peer name kuplinkpeer && "
           "ip addr add 10.200.0.2/24 dev kuplink && ip link set kuplink up && ip link set kuplinkpeer up && "
           "ip route add default via 10.200.0.1"))
    return "cannot set up the uplink";
  return "";
}

std::string clientpack(const std::string& address) {
  return "[Interface]\n"
         "PrivateKey = aGlkZGVuaGlkZGVuaGlkZGVuaGlkZGVuaGlkZGVuaGk=\n"
         "Address = " +
         address +
         "/32\n"
         "#ControllerVIP = 100.64.0.1\n"
         "#Secret = library-use\n"
         "#APItimeout = 2s\n"
         "\n"
         "[Peer]\n"
         "PublicKey = cHVibGljcHVibGljcHVibGljcHVibGljcHVibGljcHU=\n"
         "Endpoint = 203.0.113.9:51820\n"
         "AllowedIPs = 100.64.0.0/24\n";
}

bool interface_exists(const std::string& name) {
  struct stat st;
  return ::stat(("/sys/class/net/" + name).c_str(), &st) == 0;
}

}  // namespace

// Kept whole, like a test body: one scenario from the namespace set-up to
// the last stop, in the order a host program would run it.
int main() {
  if (::geteuid() != 0) return skip("needs root");
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return skip("no /dev/net/tun");
  for (const char* tool : {"wg", "wg-quick", "wireguard-go", "ip"})
    if (!on_path(tool)) return skip(std::string(tool) + " is not installed");
  if (std::string why = isolate(); !why.empty()) return skip("no namespaces of our own: " + why);
  ::setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);

  // Interface names are global through the WireGuard sockets: ours carry
  // the pid.
  const std::string tag = std::to_string(::getpid() % 100000);
  const std::string names[3] = {"klib" + tag + "a", "klib" + tag + "b", "klib" + tag + "c"};
  const std::string addresses[3] = {"100.64.0.2", "100.64.0.3", "100.64.0.4"};
  ::mkdir("/tmp/packs", 0700);

  try {
    kestrel::Api api({{"DATA_DIR", "/tmp/kestrel-data"},
                      {"STATE_DIR", "/tmp/kestrel-state"},
                      {"WG_DIR", "local"},
                      {"ALLOW_CUSTOM_INTERFACE", true},
                      {"LOGIN_RETRY_INTERVAL", 1},
                      {"CONN_MONITOR_INTERVAL", 2}});
    check(api.list_connections().empty(), "no connections at first");

    long idents[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      const std::string pack = "/tmp/packs/" + names[i] + ".conf";
      write_file(pack, clientpack(addresses[i]));
      kestrel::Record started = api.start_connection(names[i], pack, std::nullopt, {.thread = true});
      check(started.value("status", "") == "connecting", "start result of " + names[i] + ": " + started.dump());
      check(started.contains("thread") && started["thread"].is_number_integer(),
            "a thread start result: " + started.dump());
      idents[i] = started.value("thread", 0L);
      auto thread = kestrel::Api::find_connection_thread(started["thread"]);
      check(thread && thread->alive(), "the thread of " + names[i] + " runs");
    }

    kestrel::Record listed = api.list_connections();
    check(listed.is_array() && listed.size() == 2, "two connections listed: " + listed.dump());
    for (const auto& record : listed) {
      const std::string name = record.value("name", "");
      const int i = name == names[0] ? 0 : 1;
      check(record.value("runtime", "") == "thread", name + " runs as a thread: " + record.dump());
      check(record.value("pid", "") == std::to_string(idents[i]), name + " recorded its thread id");
      check(record.value("status", "") != "disconnected" && !record.contains("message"),
            name + " found alive by the status check: " + record.dump());
    }

    for (int i = 0; i < 2; ++i) {
      kestrel::Record stopped = api.stop_connection(names[i]);
      check(stopped.value("action", "") == "stopped", "stop of " + names[i] + ": " + stopped.dump());
      check(stopped.value("status", "") == "disconnected", names[i] + " disconnected");
      check(!stopped.contains("pid"), names[i] + " has no runtime");
      check(!kestrel::ClientThread::find_thread(idents[i]).has_value(), "the thread of " + names[i] + " ended");
      check(!interface_exists(names[i]), "the interface " + names[i] + " is gone");
    }
    kestrel::Record again = api.stop_connection(names[0]);
    check(again.value("action", "") == "noop", "a second stop has nothing to stop");

    // A runtime in a thread of the host's own, ended through its stop query.
    const std::string pack = "/tmp/packs/" + names[2] + ".conf";
    write_file(pack, clientpack(addresses[2]));
    api.save_connection(names[2], pack);
    std::atomic<bool> stop_requested{false};
    std::future<int> run = std::async(std::launch::async, [&] {
      return api.run_connection(names[2], std::nullopt, std::nullopt, [&] { return stop_requested.load(); });
    });
    bool recorded = false;
    kestrel::Record record;
    for (int i = 0; i < 300 && !recorded; ++i) {
      record = api.get_connection(names[2], false);
      recorded = record.value("runtime", "") == "thread" && record.contains("pid");
      if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    check(recorded, "the host's run of " + names[2] + " recorded itself: " + record.dump());
    stop_requested = true;
    if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      check(false, "the host's run of " + names[2] + " ended after its stop query answered true");
      std::_Exit(1);  // the run still uses this frame's objects
    }
    check(run.get() == 0, "the host's run of " + names[2] + " ended with status 0");
    kestrel::Record ended = api.get_connection(names[2], false);
    check(ended.value("status", "") == "disconnected", names[2] + " disconnected: " + ended.dump());
    check(!ended.contains("pid"), names[2] + " has no runtime");
    check(!interface_exists(names[2]), "the interface " + names[2] + " is gone");
  } catch (const kestrel::ClientException& e) {
    check(false, std::string("ClientException: ") + e.what());
  } catch (const std::exception& e) {
    check(false, std::string("failure: ") + e.what());
  }
  kestrel::ClientThread::stop_all();
  std::cout << (failures ? "FAILED\n" : "PASSED\n");
  return failures ? 1 : 0;
}
