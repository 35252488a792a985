#pragma once

// NetLab: network namespaces, veth links, userspace WireGuard interfaces and
// the stand-in controller program, for tests that run real programs on a
// real network stack. Everything a lab creates carries a name unique to the
// test program (its pid) and to the lab, and everything is removed when the
// lab is destroyed, also when a test fails or throws: the programs it
// started (by pid), every other process still inside its namespaces (a
// runtime and the WireGuard processes it spawned), the namespaces with their
// links, /etc/netns/<ns>, and the left-over sockets in /var/run/wireguard of
// interfaces that lived in its namespaces. What a killed test program left
// is removed by the next lab made on the machine.
//
// Names: namespaces are "klab-<pid>-<n>-<role>"; interfaces (at most 15
// characters, unique across namespaces because userspace WireGuard sockets
// are global) are "k<role><pid base 36><n base 36>".
//
// Tests that need a lab start with
//   if (auto why = netlab_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "files/record.h"
#include "support/temp_dir.h"

namespace kestrel::testing {

// Why this machine cannot run namespace tests, or "" when it can: not root,
// no /dev/net/tun, `ip netns` not usable, wireguard-go or wg missing, or one
// of `extra_tools` (looked up on PATH) missing.
std::string netlab_unavailable_reason(const std::vector<std::string>& extra_tools = {});

// Whether a program of that name is on PATH.
bool tool_installed(const std::string& tool);

// Polls `done` until it holds or `limit` has passed; true when it held. The
// condition is always tested once more at the deadline.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(50));

struct WgKeys {
  std::string private_key;
  std::string public_key;
};
// A fresh key pair from `wg genkey` and `wg pubkey`.
WgKeys make_wg_keys();
// A fresh pre-shared key from `wg genpsk`.
std::string make_wg_psk();

// The path of the stand-in controller program: $KESTREL_TEST_CONTROLLER when
// set, else the one built with the tests.
std::string test_controller_program();

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed; -1 when it could not start
  std::string out;
  std::string err;
  bool timed_out = false;
};

// A file descriptor closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class NetLab;

// The files a lab namespace gets in /etc/netns/<ns>.
struct NamespaceFiles {
  std::string hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
  std::string resolv_conf = "nameserver 127.0.0.1\n";
};

// One running stand-in controller program, owned by its lab. The control
// channel is a UNIX socket in the lab's folder: one JSON request per
// connection, one JSON answer (see tests/support/controller_main.cc for the
// commands).
class LabController {
 public:
  const std::string& ns() const { return ns_; }
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& control_socket() const { return socket_; }
  const std::string& log_file() const { return log_; }
  std::string log() const;

  // Sends a command; throws std::runtime_error when the program cannot be
  // reached or answers "ok": false.
  Record call(const Record& request) const;
  // The recorded requests, oldest first: method, path, query, headers
  // (names in lower case), remote_addr.
  std::vector<Record> requests() const;

  bool running() const;
  // SIGTERM, then waits (SIGKILL after `limit`); the exit status, or the
  // status already collected.
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  friend class NetLab;
  LabController(NetLab& lab, std::string ns, std::string address, int port, pid_t pid, std::string socket,
                std::string log)
      : lab_(&lab),
        ns_(std::move(ns)),
        address_(std::move(address)),
        port_(port),
        pid_(pid),
        socket_(std::move(socket)),
        log_(std::move(log)) {}
  NetLab* lab_;
  std::string ns_;
  std::string address_;
  int port_;
  pid_t pid_;
  std::string socket_;
  std::string log_;
};

class NetLab {
 public:
  // Sweeps what test programs that died left (a run that timed out or was
  // killed): namespaces of this form whose pid names no process that
  // started before them are emptied (every process in them, runtimes and
  // wireguard-go among them, ended: SIGTERM, then SIGKILL) and removed
  // with their /etc/netns folder, and the sockets of their WireGuard
  // interfaces that nobody serves go too. Labs of running programs are
  // left alone.
  NetLab();
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // Stops and removes everything; safe to call more than once. Errors are
  // collected in cleanup_problems() rather than thrown.
  void cleanup();
  const std::vector<std::string>& cleanup_problems() const { return problems_; }

  const std::string& id() const { return id_; }
  // A folder for the lab's files (keys, logs, clientpacks), removed at the end.
  const std::string& dir() const { return dir_.path(); }
  const TempDir& temp_dir() const { return dir_; }
  // An interface name: "k", role (1 to 5 letters or digits), pid and a
  // counter in base 36; at most 15 characters, fresh on every call. A
  // WireGuard socket of that name left in /var/run/wireguard (by a
  // program under test that was killed) is removed at cleanup.
  std::string unique_name(const std::string& role);

  // --- Namespaces and links -------------------------------------------
  using EtcFiles = NamespaceFiles;
  // A namespace with loopback up, and /etc/netns/<ns>/hosts and resolv.conf
  // written before anything runs in it, so that programs run through
  // `ip netns exec` see (and change) these instead of the host's files.
  std::string add_namespace(const std::string& role, const EtcFiles& files = EtcFiles());
  // Rewrites /etc/netns/<ns>/<file> in place: the file keeps its inode, so
  // running programs see the change through their bind mount.
  void write_etc_file(const std::string& ns, const std::string& file, const std::string& content);
  std::string read_etc_file(const std::string& ns, const std::string& file) const;
  std::string etc_path(const std::string& ns, const std::string& file) const;

  struct Veth {
    std::string ns_a, if_a, ns_b, if_b;
  };
  // A veth pair between two namespaces; each end gets its address (CIDR,
  // "" for none) and is brought up.
  Veth add_veth(const std::string& ns_a, const std::string& address_a, const std::string& ns_b,
                const std::string& address_b);
  // `ip -n <ns> <args...>`; throws std::runtime_error with the error output
  // when it fails.
  void ip(const std::string& ns, const std::vector<std::string>& args);
  // The output of `ip -n <ns> <args...>` ("" on failure).
  std::string ip_output(const std::string& ns, const std::vector<std::string>& args);
  void set_forwarding(const std::string& ns, bool on);
  void set_default_route(const std::string& ns, const std::string& via);
  void set_link(const std::string& ns, const std::string& interface, bool up);
  // Names of the links in a namespace (lo included).
  std::vector<std::string> links(const std::string& ns);

  // --- WireGuard ---------------------------------------------------------
  struct WgInterface {
    std::string ns;
    std::string name;
    WgKeys keys;
    std::string address;  // CIDR
    int listen_port = 0;
    pid_t pid = -1;
  };
  struct WgPeer {
    std::string public_key;
    std::vector<std::string> allowed_ips;
    std::string endpoint;       // "host:port", "" for none (learned from the peer)
    std::string preshared_key;  // "" for none
    int persistent_keepalive = 0;
  };
  // Runs wireguard-go for a new interface in the namespace, sets its key
  // and port with `wg set`, gives it the address and brings it up.
  WgInterface add_wireguard(const std::string& ns, const std::string& role, const WgKeys& keys,
                            const std::string& address, int listen_port);
  // Adds or replaces a peer (its allowed IPs replace the previous ones).
  void set_wireguard_peer(const WgInterface& interface, const WgPeer& peer);
  // Seconds since the epoch of the peer's latest handshake; 0 when none.
  long latest_handshake(const std::string& interface, const std::string& peer_public_key);

  // --- Processes ---------------------------------------------------------
  using Env = std::vector<std::pair<std::string, std::string>>;
  // Runs a program to completion inside the namespace ("" for the host's)
  // through `ip netns exec`, with extra environment variables, standard
  // input and a time limit (killed when it passes).
  RunResult run(const std::string& ns, const std::vector<std::string>& argv, const Env& env = {},
                std::chrono::milliseconds limit = std::chrono::seconds(30), const std::string& input = "");
  // Starts a program in the background inside the namespace, output
  // appended to `log_file` ("" for /dev/null). Stopped at cleanup.
  pid_t spawn(const std::string& ns, const std::vector<std::string>& argv, const Env& env = {},
              const std::string& log_file = "");
  bool running(pid_t pid);
  // Waits for a process of the lab to end by itself; its exit status, or
  // nullopt when it still runs after `limit`.
  std::optional<int> wait_process(pid_t pid, std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after `limit`; collects and returns the exit
  // status (128 + signal when killed), or the status collected before.
  int stop_process(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5));

  // --- A /tmp of its own ----------------------------------------------------
  // A place to run programs in: the network namespace `ns` with the
  // namespace's hosts and resolv.conf bound in (as `ip netns exec` does) and
  // an empty tmpfs on /tmp, in a mount namespace of its own that a process
  // of the lab holds open. Programs run there, and everything they start (a
  // runtime and its WireGuard processes), share that /tmp and no other
  // program sees it: files kept at fixed paths in /tmp (the DNS registry
  // and snapshot) are private to the place, and they vanish with the lab.
  struct PrivateTmp {
    std::string ns;
    pid_t holder = -1;
  };
  PrivateTmp add_private_tmp(const std::string& ns);
  // run() inside the place (nsenter into the holder's mount and network
  // namespaces).
  RunResult run(const PrivateTmp& place, const std::vector<std::string>& argv, const Env& env = {},
                std::chrono::milliseconds limit = std::chrono::seconds(30), const std::string& input = "");
  // The path from outside of a file in the place's /tmp ("" for /tmp
  // itself): /proc/<holder>/root/tmp/<name>.
  std::string tmp_path(const PrivateTmp& place, const std::string& name = "") const;

  // Runs `body` on a thread whose network namespace is `ns` (the files seen
  // stay the host's); sockets made there stay in that namespace. Exceptions
  // are passed on.
  void in_namespace_void(const std::string& ns, const std::function<void()>& body);
  template <class F>
  auto in_namespace(const std::string& ns, F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
      in_namespace_void(ns, std::forward<F>(fn));
    } else {
      std::optional<R> result;
      in_namespace_void(ns, [&] { result.emplace(fn()); });
      return std::move(*result);
    }
  }

  // The pids of processes (zombies excepted) whose network namespace is one
  // of this lab's.
  std::vector<pid_t> processes_in_lab() const;
  // The same for one namespace of the lab (empty for a name it does not own).
  std::vector<pid_t> processes_in_namespace(const std::string& ns) const;
  // The lab's namespaces, in creation order.
  std::vector<std::string> namespaces() const;

  // --- Stand-in controller -------------------------------------------------
  // Starts the controller program inside the namespace, listening on the
  // address and port, and waits until it answers its control channel.
  // Throws std::runtime_error (with the program's log) when it does not come
  // up. The program is stopped at cleanup.
  LabController& start_controller(const std::string& ns, const std::string& address, int port = 8000);

 private:
  friend class LabController;
  struct Namespace {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  struct Child {
    pid_t pid;
    std::optional<int> status;
  };
  std::optional<int> collected_status(pid_t pid) const;
  void stop_lab_processes();
  void sweep_stale_labs();

  std::string id_;
  TempDir dir_;
  std::vector<Namespace> namespaces_;
  std::vector<std::string> wireguard_names_;
  std::vector<Child> children_;
  std::vector<std::unique_ptr<LabController>> controllers_;
  std::vector<std::string> problems_;
  bool cleaned_ = false;
};

// A standard layout for end-to-end runs:
//
//   client ──(198.18.1.0/24)── router 1 ──┐
//          └─(198.18.2.0/24)── router 2 ──┴─ wan bridge (198.18.0.0/24) ─ controller 1 .. n
//
// Router i is 198.18.i.1 on the client's side and 198.18.0.i on the wan;
// the client is 198.18.i.2 toward router i; controller j is 198.18.0.(10+j)
// (its WireGuard endpoint). The client's default gateway is router 1 at
// first; use_router() moves it. The controllers share one WireGuard key
// pair and the overlay address 100.64.0.1/24 (one peer identity behind
// several endpoints); the client's overlay address is 100.64.0.2. Each
// controller's WireGuard interface lists the client as a peer with the
// allowed IPs 100.64.0.2/32 and the announcement group 224.99.102.116/32.
struct LabTopologyOptions {
  int routers = 1;       // 1 or 2
  int controllers = 1;   // 1 to 9
  int wg_port = 51820;   // the controllers' WireGuard port
  // Also set up the client's side of the tunnel by hand (a WireGuard
  // interface with the controller 1 endpoint), for tests without kestrel.
  bool client_tunnel = false;
  // Start the stand-in controller on each controller's overlay address.
  bool start_controllers = false;
  int controller_port = 8000;
};

struct LabSite {
  std::string ns;
  std::string endpoint_ip;      // underlay address, the WireGuard endpoint host
  std::string wan_interface;    // its link to the wan bridge
  NetLab::WgInterface wg;
  LabController* controller = nullptr;  // when started
};

struct LabTopology {
  std::string client_ns;
  std::string wan_ns;
  std::vector<std::string> router_ns;
  std::vector<std::string> router_ips;       // the client's gateway address toward each router
  std::vector<std::string> client_ips;       // the client's address toward each router
  std::vector<std::string> client_links;     // the client's interface toward each router
  std::vector<LabSite> controllers;
  WgKeys controller_keys;
  WgKeys client_keys;
  std::string overlay_network = "100.64.0.0/24";
  std::string controller_overlay_ip = "100.64.0.1";
  std::string client_overlay_ip = "100.64.0.2";
  int wg_port = 51820;
  std::optional<NetLab::WgInterface> client_wg;  // with client_tunnel

  // Moves the client's default route to router i (0-based).
  void use_router(NetLab& lab, size_t i) const;
  // "<endpoint_ip>:<wg_port>" of controller i.
  std::string endpoint(size_t i) const;
  // A WireGuard configuration for the client with controller i as its peer:
  // [Interface] PrivateKey, Address (overlay /32), extra interface lines;
  // [Peer] PublicKey, AllowedIPs (the overlay network), Endpoint,
  // PersistentKeepalive 1, extra peer lines.
  std::string client_config(size_t i = 0, const std::vector<std::string>& interface_lines = {},
                            const std::vector<std::string>& peer_lines = {}) const;
};

LabTopology build_lab_topology(NetLab& lab, const LabTopologyOptions& options = LabTopologyOptions());

}  // namespace kestrel::testing
