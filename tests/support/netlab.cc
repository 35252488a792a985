/*
 * Builds small networks out of Linux network namespaces, runs programs in them and takes
 * everything down again. A NetLab first sweeps what killed runs left behind, then makes
 * namespaces, veth pairs and userspace WireGuard interfaces, mostly by running ip and wg as root.
 * Processes started with spawn() are listed in children_ and reaped through that list; namespaces
 * and interface names are listed too, and cleanup() works from these lists. The topology builder
 * at the end joins a client, routers and controller sites, in an order where each step uses what
 * earlier ones made.
 */
#include "support/netlab.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "files/text.h"
#include "os_utils/process.h"
#include "support/build_tree.h"
#include "support/controller_control.h"

extern char** environ;

namespace kestrel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNetnsDir = "/var/run/netns";
constexpr const char* kWireguardSockets = "/var/run/wireguard";
// Marks the lab's namespaces; sweep_stale_labs() reads the owner's pid right after it, so the
// name's form and that parsing must change together.
constexpr const char* kNamePrefix = "klab-";

// Shared by all labs of the process and never set back, so two labs with the same pid still get
// different names.
std::atomic<unsigned> name_counter{0};

std::string base36(unsigned long v) {
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // A do-while, so that 0 gives "0". Digits come lowest first and go in at the front: 1295 gives
  // "zz".
  do {
    out.insert(out.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

bool on_path(const std::string& tool) {
  const char* path = getenv("PATH");
  for (const auto& dir : text::split(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin", ":")) {
    if (dir.empty()) continue;
    if (access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Exit status in the form RunResult uses.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // As a shell reports it: death by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> in_netns(const std::string& ns, const std::vector<std::string>& argv) {
  // An empty name means the host's own network, which is how the lab runs its own ip and wg
  // commands.
  if (ns.empty()) return argv;
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// The current environment with `extra` set on top.
std::vector<std::string> environment_with(const NetLab::Env& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    // An entry that extra sets is left out rather than repeated, since which of two equal names a
    // program reads is not fixed.
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return kv.first == key; });
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into v's strings, so v must stay alive and unchanged until the program has
// been started. The null at the end closes the list, as posix_spawn expects.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A process that is gone or only a zombie.
bool finished(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.empty()) return true;
  // The program name stands in parentheses and may itself hold spaces or ')', so the state letter
  // is found from the last one: in "12 (a) b) Z 1" it is the Z two places on.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Pids whose network namespace is one of (dev, ino).
std::vector<pid_t> pids_in(const std::vector<std::pair<dev_t, ino_t>>& spaces) {
  std::vector<pid_t> out;
  if (spaces.empty()) return out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (!text::is_digits(name)) continue;
    struct stat st;
    // stat follows the link to the namespace itself, so its device and inode can be compared. A
    // process that ended meanwhile is skipped.
    if (::stat((entry.path() / "ns" / "net").c_str(), &st) != 0) continue;
    for (const auto& [dev, ino] : spaces) {
      if (st.st_dev == dev && st.st_ino == ino) {
        pid_t pid = static_cast<pid_t>(std::stol(name));
        // The test's own pid is left out because callers send signals to the result.
        if (pid != getpid() && !finished(pid)) out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// A UNIX socket nobody serves any more (connecting is refused).
bool stale_socket(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has a fixed size and needs room for the closing zero; a longer path is reported as
  // not stale, so callers leave it in place.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Only a refusal shows that nobody listens; after any other error the socket counts as still in
  // use.
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
}

void check_role(const std::string& role, size_t max) {
  // Roles become part of file paths and interface names, and '-' separates the parts of a
  // namespace name, so only letters and digits pass.
  if (role.empty() || role.size() > max ||
      !std::all_of(role.begin(), role.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
    throw std::invalid_argument("lab role must be 1 to " + std::to_string(max) + " letters or digits: " + role);
}

// Writes the whole text into an existing or new file without replacing it.
void write_in_place(const std::string& path, const std::string& content, mode_t mode = 0644) {
  // Keeps the inode: a running program has its /etc files bind-mounted, and a new file renamed
  // over the path would not reach it. O_NOFOLLOW refuses a symlink as the last part, and mode
  // counts only for a new file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string must_run(NetLab& lab, const std::vector<std::string>& argv, const std::string& input = "") {
  // Runs outside any namespace unless argv names one. A command killed at the 30 s limit has
  // status 137 and so throws like any other failure.
  RunResult r = lab.run("", argv, {}, 30s, input);
  if (r.status != 0)
    throw std::runtime_error(text::join(argv, " ") + " failed (" + std::to_string(r.status) + "): " + r.err);
  return text::trim(r.out);
}

}  // namespace

// --- Free functions ----------------------------------------------------------

bool tool_installed(const std::string& tool) { return on_path(tool); }

std::string netlab_unavailable_reason(const std::vector<std::string>& extra_tools) {
  // An empty answer means the lab can be used. The cheap checks come first and run on every call;
  // the namespace probe below runs once per process.
  if (geteuid() != 0) return "network namespace tests need root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
  for (const std::string tool : {"ip", "wireguard-go", "wg"}) {
    if (!on_path(tool)) return tool + " is not installed";
  }
  for (const auto& tool : extra_tools) {
    if (!on_path(tool)) return tool + " is not installed";
  }
  // `ip netns` works only where namespaces can be made and mounted.
  static const std::string probe_result = [] {
    // Carries the pid like a lab's own namespaces, so a later sweep can remove it if the process
    // is killed in between.
    const std::string ns = kNamePrefix + std::to_string(getpid()) + "-probe";
    pid_t pid = -1;
    std::vector<std::string> argv = {"ip", "netns", "add", ns};
    auto args = c_strings(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid, "ip", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (rc == 0) waitpid(pid, &status, 0);
    if (rc != 0 || decode_status(status) != 0) return std::string("ip netns is not usable here");
    std::vector<std::string> del = {"ip", "netns", "del", ns};
    auto del_args = c_strings(del);
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, del_args.data(), environ) == 0) waitpid(pid, &status, 0);
    return std::string();
  }();
  return probe_result;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // One more look after the deadline, so that a condition met during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(interval);
  }
}

WgKeys make_wg_keys() {
  WgKeys keys;
  // wg prints keys with a newline; it is trimmed here and put back where a key file is written.
  ProgramResult priv = run_program({"wg", "genkey"});
  if (priv.status != 0) throw std::runtime_error("wg genkey failed: " + priv.err);
  keys.private_key = text::trim(priv.out);
  // The key goes in as an argument of the shell, never as part of its script.
  ProgramResult pub = run_program({"sh", "-c", "printf '%s\\n' \"$1\" | wg pubkey", "sh", keys.private_key});
  if (pub.status != 0) throw std::runtime_error("wg pubkey failed: " + pub.err);
  keys.public_key = text::trim(pub.out);
  return keys;
}

std::string make_wg_psk() {
  ProgramResult r = run_program({"wg", "genpsk"});
  if (r.status != 0) throw std::runtime_error("wg genpsk failed: " + r.err);
  return text::trim(r.out);
}

std::string test_controller_program() {
  if (const char* path = getenv("KESTREL_TEST_CONTROLLER"); path && *path) return path;
  return build_dir() + "/tests/kestrel-test-controller";
}

// --- UniqueFd ----------------------------------------------------------------

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// --- LabController -------------------------------------------------------------

std::string LabController::log() const { return read_file(log_); }

Record LabController::call(const Record& request) const {
  Record answer = control_call(socket_, request);
  // An answer without "ok" counts as refused, so callers get an answer back only when the
  // controller said ok.
  if (!answer.value("ok", false))
    throw std::runtime_error("stand-in controller refused " + request.dump() + ": " +
                             answer.value("error", std::string("no reason given")));
  return answer;
}

std::vector<Record> LabController::requests() const {
  Record answer = call({{"cmd", "requests"}});
  std::vector<Record> out;
  for (const auto& r : answer["requests"]) out.push_back(r);
  return out;
}

bool LabController::running() const { return lab_->running(pid_); }

int LabController::stop(std::chrono::milliseconds limit) { return lab_->stop_process(pid_, limit); }

// --- NetLab ------------------------------------------------------------------

NetLab::NetLab() {
  // The pid comes first because the sweep decides by it whether the owner still runs; the counter
  // separates labs of one process, as in "4321-0".
  id_ = std::to_string(getpid()) + "-" + std::to_string(name_counter++);
  sweep_stale_labs();
}

NetLab::~NetLab() { cleanup(); }

std::string NetLab::unique_name(const std::string& role) {
  check_role(role, 5);
  // For role "va", pid 4321 and counter 7 this gives "kva3c17". Linux allows 15 characters in an
  // interface name, which is why roles here have at most 5.
  std::string name = "k" + role + base36(static_cast<unsigned long>(getpid())) + base36(name_counter++);
  if (name.size() > 15) throw std::logic_error("interface name too long: " + name);
  // Recorded so that cleanup() can look for a socket of this name, even when the interface is gone
  // by then.
  wireguard_names_.push_back(name);
  return name;
}

std::string NetLab::etc_path(const std::string& ns, const std::string& file) const {
  return "/etc/netns/" + ns + "/" + file;
}

std::string NetLab::add_namespace(const std::string& role, const EtcFiles& files) {
  check_role(role, 12);
  const std::string ns = kNamePrefix + id_ + "-" + role;
  // The files exist before anything runs in the namespace: `ip netns exec`
  // bind-mounts what it finds when a program starts.
  fs::create_directories("/etc/netns/" + ns);
  write_in_place(etc_path(ns, "hosts"), files.hosts);
  write_in_place(etc_path(ns, "resolv.conf"), files.resolv_conf);
  RunResult add = run("", {"ip", "netns", "add", ns});
  if (add.status != 0) {
    // The namespace is not in namespaces_ yet, so cleanup() would not remove the folder.
    std::error_code ec;
    fs::remove_all("/etc/netns/" + ns, ec);
    throw std::runtime_error("ip netns add " + ns + " failed: " + add.err);
  }
  struct stat st;
  if (::stat((std::string(kNetnsDir) + "/" + ns).c_str(), &st) != 0)
    throw std::runtime_error("namespace " + ns + " has no mount");
  namespaces_.push_back({ns, st.st_dev, st.st_ino});
  ip(ns, {"link", "set", "lo", "up"});
  return ns;
}

void NetLab::write_etc_file(const std::string& ns, const std::string& file, const std::string& content) {
  // Written into the same file, so programs already running in the namespace see the change too.
  write_in_place(etc_path(ns, file), content);
}

std::string NetLab::read_etc_file(const std::string& ns, const std::string& file) const {
  return read_file(etc_path(ns, file));
}

NetLab::Veth NetLab::add_veth(const std::string& ns_a, const std::string& address_a, const std::string& ns_b,
                              const std::string& address_b) {
  Veth v{ns_a, unique_name("va"), ns_b, unique_name("vb")};
  // Both ends are made inside their namespaces in one step, so neither has to be moved there from
  // the host.
  must_run(*this, {"ip", "link", "add", v.if_a, "netns", ns_a, "type", "veth", "peer", "name", v.if_b, "netns", ns_b});
  if (!address_a.empty()) ip(ns_a, {"addr", "add", address_a, "dev", v.if_a});
  if (!address_b.empty()) ip(ns_b, {"addr", "add", address_b, "dev", v.if_b});
  ip(ns_a, {"link", "set", v.if_a, "up"});
  ip(ns_b, {"link", "set", v.if_b, "up"});
  return v;
}

void NetLab::ip(const std::string& ns, const std::vector<std::string>& args) {
  // `ip -n` works in the namespace without starting a program there as `ip netns exec` does, so
  // the namespace's /etc files play no part. Throws on failure, unlike ip_output().
  std::vector<std::string> argv = {"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  must_run(*this, argv);
}

std::string NetLab::ip_output(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run("", argv);
  // A failed command reads as no output, so links() can be asked during cleanup and sweeps without
  // throwing for it.
  return r.status == 0 ? r.out : std::string();
}

void NetLab::set_forwarding(const std::string& ns, bool on) {
  // /proc/sys/net follows the network namespace of the thread that opens it.
  in_namespace(ns, [&] {
    write_in_place("/proc/sys/net/ipv4/ip_forward", on ? "1\n" : "0\n");
    // Hosts without IPv6 have no such setting.
    if (access("/proc/sys/net/ipv6/conf/all/forwarding", W_OK) == 0)
      write_in_place("/proc/sys/net/ipv6/conf/all/forwarding", on ? "1\n" : "0\n");
  });
}

void NetLab::set_default_route(const std::string& ns, const std::string& via) {
  // replace works whether or not there is a default route, so the same call sets the first router
  // and switches to another.
  ip(ns, {"route", "replace", "default", "via", via});
}

void NetLab::set_link(const std::string& ns, const std::string& interface, bool up) {
  ip(ns, {"link", "set", interface, up ? "up" : "down"});
}

std::vector<std::string> NetLab::links(const std::string& ns) {
  std::vector<std::string> out;
  for (const auto& line : text::split(ip_output(ns, {"-o", "link", "show"}), "\n")) {
    // "2: name@peer: <FLAGS> ..."
    auto parts = text::split(line, ": ");
    if (parts.size() < 2) continue;
    std::string name = parts[1];
    // A veth end shows as "name@peer"; without an '@' find gives npos and the whole name stays.
    name = name.substr(0, name.find('@'));
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

NetLab::WgInterface NetLab::add_wireguard(const std::string& ns, const std::string& role, const WgKeys& keys,
                                          const std::string& address, int listen_port) {
  WgInterface wg;
  wg.ns = ns;
  wg.name = unique_name(role);
  wg.keys = keys;
  wg.address = address;
  wg.listen_port = listen_port;
  const std::string socket = std::string(kWireguardSockets) + "/" + wg.name + ".sock";
  // A socket of this name that nobody serves was left by a killed program
  // whose pid this one now has.
  if (stale_socket(socket)) ::unlink(socket.c_str());
  // In the foreground, so that the lab holds its pid. Some builds refuse to
  // run on Linux unless the user says that userspace is wanted.
  wg.pid = spawn(ns, {"wireguard-go", "-f", wg.name}, {{"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}},
                 dir() + "/" + wg.name + ".log");
  // Up once its socket takes connections (a file alone may be a leftover
  // it is about to replace).
  bool up = wait_until(
      [&] { return (access(socket.c_str(), F_OK) == 0 && !stale_socket(socket)) || !running(wg.pid); }, 10s);
  // The wait ends on success, at the time limit or when the program has ended, so both are tested;
  // its log goes into the message.
  if (!up || !running(wg.pid))
    throw std::runtime_error("wireguard-go did not start for " + wg.name + ": " +
                             read_file(dir() + "/" + wg.name + ".log"));
  const std::string key_file = dir() + "/" + wg.name + ".key";
  // wg takes the key from a file, readable by the owner only, which keeps it out of the process
  // list.
  write_in_place(key_file, keys.private_key + "\n", 0600);
  // Needs no namespace: wg finds the interface through its socket, and that lies in a folder
  // shared with the host. The ip commands below do need it.
  must_run(*this, {"wg", "set", wg.name, "private-key", key_file, "listen-port", std::to_string(listen_port)});
  ip(ns, {"addr", "add", address, "dev", wg.name});
  ip(ns, {"link", "set", wg.name, "up"});
  return wg;
}

void NetLab::set_wireguard_peer(const WgInterface& interface, const WgPeer& peer) {
  std::vector<std::string> argv = {"wg", "set", interface.name, "peer", peer.public_key};
  if (!peer.preshared_key.empty()) {
    const std::string psk_file = dir() + "/" + interface.name + "-" + std::to_string(name_counter++) + ".psk";
    write_in_place(psk_file, peer.preshared_key + "\n", 0600);
    argv.insert(argv.end(), {"preshared-key", psk_file});
  }
  if (!peer.endpoint.empty()) argv.insert(argv.end(), {"endpoint", peer.endpoint});
  if (peer.persistent_keepalive > 0)
    argv.insert(argv.end(), {"persistent-keepalive", std::to_string(peer.persistent_keepalive)});
  // wg replaces the peer's whole list with this one; an empty list becomes an empty argument,
  // which clears it.
  argv.insert(argv.end(), {"allowed-ips", text::join(peer.allowed_ips, ",")});
  must_run(*this, argv);
}

long NetLab::latest_handshake(const std::string& interface, const std::string& peer_public_key) {
  RunResult r = run("", {"wg", "show", interface, "latest-handshakes"});
  for (const auto& line : text::split(r.out, "\n")) {
    auto fields = text::split(text::trim(line), "\t");
    // Each line is the peer's key, a tab and seconds since the epoch. The result is 0 for a peer
    // without a handshake, for an unknown peer and when wg fails.
    if (fields.size() == 2 && fields[0] == peer_public_key && text::is_digits(fields[1]))
      return std::stol(fields[1]);
  }
  return 0;
}

namespace {

// Reads a program's output until both pipes close, or, once it has
// exited, until output stops coming (a daemon it started may hold the
// pipes open). A program still running at the end of `limit` is killed.
// Its exit status when it was seen to end.
std::optional<int> collect_output(pid_t pid, int out_fd, int err_fd, std::chrono::milliseconds limit,
                                  RunResult& result) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<int> status;
  bool out_open = true, err_open = true;
  // After the program has exited, output is read only while it keeps
  // coming: a daemon it started may hold the pipes open.
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  char buf[8192];
  while (out_open || err_open) {
    auto now = std::chrono::steady_clock::now();
    // After the SIGKILL the waitpid below may block, because the program is about to end; before
    // that it only looks.
    if (!status && now >= deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
    }
    if (!status) {
      int st = 0;
      pid_t w = waitpid(pid, &st, result.timed_out ? 0 : WNOHANG);
      if (w == pid) {
        status = decode_status(st);
        drain_until = std::chrono::steady_clock::now() + 200ms;
      }
    }
    if (drain_until && std::chrono::steady_clock::now() >= *drain_until) break;
    // poll skips an entry whose descriptor is -1, so a closed pipe no longer wakes the loop.
    pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    // The 50 ms cap brings the loop back to look at the program and the deadline even when nothing
    // is printed.
    int ready = ::poll(fds, 2, 50);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
        if (drain_until) drain_until = std::chrono::steady_clock::now() + 200ms;
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  // Still nullopt when both pipes closed before the program was seen to end; run() then waits for
  // it.
  return status;
}

}  // namespace

RunResult NetLab::run(const std::string& ns, const std::vector<std::string>& argv, const Env& env,
                      std::chrono::milliseconds limit, const std::string& input) {
  RunResult result;
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of other programs started meanwhile; this one gets copies on
  // 0 to 2, which dup2 makes without the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    return result;
  }
  std::vector<std::string> full = in_netns(ns, argv);
  std::vector<std::string> envs = environment_with(env);
  auto args = c_strings(full);
  auto envp = c_strings(envs);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // This process has closed the child's ends by now; a write end left open here would keep the
  // reads from ever seeing end of file.
  if (rc != 0) {
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) ::close(fd);
    // posix_spawnp returns its error instead of setting errno. In a namespace it is ip that gets
    // started, so a missing program shows up as ip's status and error text.
    result.err = std::string("cannot start ") + args[0] + ": " + std::strerror(rc);
    return result;
  }
  // Small inputs fit the pipe; the tools read all of it.
  if (!input.empty() && ::write(in_pipe[1], input.data(), input.size()) < 0) {
  }
  ::close(in_pipe[1]);

  std::optional<int> status = collect_output(pid, out_pipe[0], err_pipe[0], limit, result);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (!status) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    status = decode_status(st);
  }
  result.status = *status;
  return result;
}

NetLab::PrivateTmp NetLab::add_private_tmp(const std::string& ns) {
  PrivateTmp place;
  place.ns = ns;
  // The file is made only after the mount, so seeing it through the holder's root shows that the
  // tmpfs is in place. exec lets sleep keep the shell's pid, which is the holder's.
  const std::string ready = ".kestrel-lab-private-tmp";
  const std::string log = dir() + "/private-tmp-" + std::to_string(name_counter++) + ".log";
  // `ip netns exec` gives the holder a mount namespace of its own (with the
  // namespace's /etc files bound in); the tmpfs is mounted there only.
  place.holder = spawn(ns,
                       {"/bin/sh", "-c",
                        "mount -t tmpfs -o mode=1777,size=512m kestrel-lab-tmp /tmp && : > /tmp/" + ready +
                            " && exec sleep infinity"},
                       {}, log);
  const std::string marker = tmp_path(place, ready);
  bool up = wait_until([&] { return access(marker.c_str(), F_OK) == 0 || !running(place.holder); }, 10s);
  if (!up || !running(place.holder))
    throw std::runtime_error("no private /tmp in " + ns + ": " + read_file(log));
  ::unlink(marker.c_str());
  return place;
}

RunResult NetLab::run(const PrivateTmp& place, const std::vector<std::string>& argv, const Env& env,
                      std::chrono::milliseconds limit, const std::string& input) {
  // Joins the holder's mount and network namespaces, so the program sees the private /tmp and the
  // bound /etc files. The namespace name passed on is empty because nsenter already does the
  // entering.
  std::vector<std::string> full = {"nsenter", "--target", std::to_string(place.holder), "--mount", "--net", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return run("", full, env, limit, input);
}

std::string NetLab::tmp_path(const PrivateTmp& place, const std::string& name) const {
  // The holder's /tmp as seen from the host; it can be reached only while the holder runs.
  std::string path = "/proc/" + std::to_string(place.holder) + "/root/tmp";
  return name.empty() ? path : path + "/" + name;
}

pid_t NetLab::spawn(const std::string& ns, const std::vector<std::string>& argv, const Env& env,
                    const std::string& log_file) {
  std::vector<std::string> full = in_netns(ns, argv);
  std::vector<std::string> envs = environment_with(env);
  auto args = c_strings(full);
  auto envp = c_strings(envs);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = log_file.empty() ? "/dev/null" : log_file;
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("cannot start ") + args[0] + ": " + std::strerror(rc));
  // From here the lab owns the pid: it is reaped through this entry, and wait_process() and
  // stop_process() accept only pids listed here.
  children_.push_back({pid, std::nullopt});
  return pid;
}

std::optional<int> NetLab::collected_status(pid_t pid) const {
  for (const auto& c : children_)
    if (c.pid == pid) return c.status;
  return std::nullopt;
}

bool NetLab::running(pid_t pid) {
  for (auto& c : children_) {
    if (c.pid != pid) continue;
    if (c.status) return false;
    int st = 0;
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      // waitpid hands out a status only once, so it is kept for later callers.
      c.status = decode_status(st);
      return false;
    }
    return w == 0;
  }
  // Not a process listed by this lab, so /proc is asked instead of waitpid.
  return !finished(pid);
}

std::optional<int> NetLab::wait_process(pid_t pid, std::chrono::milliseconds limit) {
  // nullopt from collected_status() can mean unknown or not yet ended, so the list is searched
  // too. After this test, nullopt as the result means that no exit was seen within the limit.
  if (!collected_status(pid) && std::none_of(children_.begin(), children_.end(), [&](const Child& c) { return c.pid == pid; }))
    throw std::logic_error("not a process of this lab: " + std::to_string(pid));
  wait_until([&] { return !running(pid); }, limit, 20ms);
  return collected_status(pid);
}

int NetLab::stop_process(pid_t pid, std::chrono::milliseconds limit) {
  Child* child = nullptr;
  for (auto& c : children_)
    if (c.pid == pid) child = &c;
  if (!child) throw std::logic_error("not a process of this lab: " + std::to_string(pid));
  // An ended child has been reaped and its pid may belong to another process by now, so it gets no
  // signal.
  if (child->status) return *child->status;
  ::kill(pid, SIGTERM);
  wait_until([&] { return !running(pid); }, limit, 20ms);
  // A program that outlives SIGTERM gets SIGKILL, which it cannot catch, so the wait after it may
  // block.
  if (!child->status) {
    ::kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    child->status = decode_status(st);
  }
  return *child->status;
}

void NetLab::in_namespace_void(const std::string& ns, const std::function<void()>& body) {
  std::exception_ptr error;
  // setns changes only the calling thread, so a thread made for this enters the namespace and the
  // test's own thread stays where it is.
  std::thread worker([&] {
    try {
      UniqueFd fd(::open((std::string(kNetnsDir) + "/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) throw std::runtime_error("cannot open namespace " + ns + ": " + std::strerror(errno));
      if (::setns(fd.get(), CLONE_NEWNET) != 0)
        throw std::runtime_error("cannot enter namespace " + ns + ": " + std::strerror(errno));
      body();
    } catch (...) {
      // An exception leaving a thread's function would end the whole process; it is carried over
      // and thrown again after the join.
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
}

std::vector<std::string> NetLab::namespaces() const {
  std::vector<std::string> out;
  for (const auto& n : namespaces_) out.push_back(n.name);
  return out;
}

std::vector<pid_t> NetLab::processes_in_lab() const {
  std::vector<std::pair<dev_t, ino_t>> spaces;
  for (const auto& n : namespaces_) spaces.emplace_back(n.dev, n.ino);
  return pids_in(spaces);
}

std::vector<pid_t> NetLab::processes_in_namespace(const std::string& ns) const {
  for (const auto& n : namespaces_)
    if (n.name == ns) return pids_in({{n.dev, n.ino}});
  return {};
}

LabController& NetLab::start_controller(const std::string& ns, const std::string& address, int port) {
  const std::string stem = dir() + "/controller-" + std::to_string(controllers_.size() + 1);
  const std::string socket = stem + ".sock", log = stem + ".log", ready = stem + ".ready";
  pid_t pid = spawn(ns,
                    {test_controller_program(), "serve", "--listen", address, "--port", std::to_string(port),
                     "--control", socket, "--log", log, "--ready", ready, "--dir", stem + ".d"},
                    {}, log);
  // Listed before the wait, so the lab holds it even if it fails to come up. As the list keeps
  // pointers, the returned reference stays valid when it grows.
  controllers_.push_back(std::unique_ptr<LabController>(new LabController(*this, ns, address, port, pid, socket, log)));
  LabController& controller = *controllers_.back();
  bool ready_seen = wait_until([&] { return access(ready.c_str(), F_OK) == 0 || !running(pid); }, 20s);
  if (!ready_seen || !running(pid))
    throw std::runtime_error("the stand-in controller did not come up on " + address + ":" + std::to_string(port) +
                             " in " + ns + ": " + read_file(log));
  Record ping = controller.call({{"cmd", "ping"}});
  controller.port_ = ping.value("port", port);
  return controller;
}

void NetLab::stop_lab_processes() {
  // Processes that live in the lab's namespaces without being its children
  // (a runtime started through the program under test, and the userspace
  // WireGuard processes it started): asked to stop, then forced.
  for (int round = 0; round < 3; ++round) {
    // Read anew each round, because a process may have started others while it was being ended.
    std::vector<pid_t> pids = processes_in_lab();
    if (pids.empty()) return;
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    // These need not be our children, so /proc is asked; a zombie counts as gone, as it no longer
    // runs anything.
    bool gone = wait_until(
        [&] { return std::all_of(pids.begin(), pids.end(), [](pid_t p) { return finished(p); }); }, 5s, 20ms);
    if (!gone) {
      for (pid_t pid : pids)
        if (!finished(pid)) ::kill(pid, SIGKILL);
      wait_until([&] { return std::all_of(pids.begin(), pids.end(), [](pid_t p) { return finished(p); }); }, 3s,
                 20ms);
    }
    // Children of ours among them are collected now.
    for (auto& c : children_) running(c.pid);
  }
  std::vector<pid_t> left = processes_in_lab();
  for (pid_t pid : left) problems_.push_back("process " + std::to_string(pid) + " outlived the lab");
}

void NetLab::cleanup() {
  if (cleaned_) return;
  // Set before the work, so the destructor does nothing after an explicit cleanup.
  cleaned_ = true;
  // Our own programs first, newest first (the controllers before the
  // WireGuard interfaces they may use).
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    if (!it->status) stop_process(it->pid);
  }
  stop_lab_processes();

  // Every link of the lab's namespaces may be a userspace WireGuard
  // interface with a socket of its name.
  std::set<std::string> names(wireguard_names_.begin(), wireguard_names_.end());
  // Collected while the namespaces still exist; links() finds nothing once they are deleted.
  for (const auto& n : namespaces_)
    for (const auto& link : links(n.name)) names.insert(link);

  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    RunResult del = run("", {"ip", "netns", "del", it->name});
    // Failures are gathered and printed, not thrown, since this also runs in the destructor.
    if (del.status != 0) problems_.push_back("ip netns del " + it->name + ": " + del.err);
    std::error_code ec;
    fs::remove_all("/etc/netns/" + it->name, ec);
    if (ec) problems_.push_back("cannot remove /etc/netns/" + it->name + ": " + ec.message());
  }
  for (const auto& name : names) {
    const std::string socket = std::string(kWireguardSockets) + "/" + name + ".sock";
    // Comes after the processes were stopped: a socket left by one of them now refuses connections
    // and can go, while one still served is kept.
    if (stale_socket(socket)) ::unlink(socket.c_str());
  }
  for (const auto& problem : problems_) std::fprintf(stderr, "netlab cleanup: %s\n", problem.c_str());
}

namespace {

// Seconds since the epoch at which a process started; nullopt when it is
// gone or cannot be read.
std::optional<double> process_start(pid_t pid) {
  const std::vector<std::string> fields = os_utils::proc_stat_fields(pid);
  // fields[19] is the start in clock ticks after boot, and btime the boot time in seconds: btime
  // 1700000000 and 12345 ticks at 100 a second give 1700000123.45.
  if (fields.size() < 20 || !text::is_digits(fields[19])) return std::nullopt;
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (text::starts_with(line, "btime ")) {
      return std::stod(line.substr(6)) + std::stod(fields[19]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return std::nullopt;
}

// Whether the program that made a lab thing at `made` (seconds since the
// epoch) as `owner` still runs: a process of that pid that started before
// it (a pid taken over by a later process is not the owner).
bool owner_runs(pid_t owner, double made) {
  if (owner == getpid()) return true;
  if (::kill(owner, 0) != 0 && errno == ESRCH) return false;
  if (finished(owner)) return false;
  const std::optional<double> started = process_start(owner);
  // A start that cannot be read counts as the owner running, so nothing is swept in doubt. The
  // extra second allows for btime's whole seconds: for a lab made at 1000, a start at 990 is the
  // owner and one at 1500 a later process.
  return !started || *started <= made + 1;
}

// Ends every process in the namespace (dev, ino): SIGTERM, then SIGKILL to
// those that outlive it. The ones still there after that.
std::vector<pid_t> end_processes_in(dev_t dev, ino_t ino) {
  // The list is read again for SIGKILL, so processes started since the first pass are included.
  for (int signal_number : {SIGTERM, SIGKILL}) {
    std::vector<pid_t> pids = pids_in({{dev, ino}});
    if (pids.empty()) return {};
    for (pid_t pid : pids) ::kill(pid, signal_number);
    wait_until([&] { return std::all_of(pids.begin(), pids.end(), [](pid_t p) { return finished(p); }); },
               signal_number == SIGTERM ? 5s : 3s, 20ms);
  }
  return pids_in({{dev, ino}});
}

}  // namespace

void NetLab::sweep_stale_labs() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kNetnsDir, ec)) {
    const std::string name = entry.path().filename();
    if (!text::starts_with(name, kNamePrefix)) continue;
    // "klab-4321-0-client" gives "4321" as its first part. A number of up to nine digits fits a
    // pid_t; names of another form are skipped.
    auto parts = text::split(name.substr(std::string(kNamePrefix).size()), "-");
    if (parts.empty() || !text::is_digits(parts[0]) || parts[0].size() > 9) continue;
    pid_t owner = static_cast<pid_t>(std::stol(parts[0]));
    // The folder of its /etc files was made just before the namespace.
    struct stat made;
    if (::stat(("/etc/netns/" + name).c_str(), &made) != 0 && ::stat(entry.path().c_str(), &made) != 0) continue;
    // Labs of this process are skipped here too, as owner_runs() answers true for its own pid.
    if (owner_runs(owner, static_cast<double>(made.st_mtime))) continue;
    struct stat st;
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    // Its owner is gone: the runtimes, wireguard-go and programs it left
    // there are the lab's own, and end with it. Its links are read first:
    // a userspace WireGuard interface goes with its process, its socket
    // stays.
    const std::vector<std::string> interfaces = links(name);
    if (!end_processes_in(st.st_dev, st.st_ino).empty()) {
      std::fprintf(stderr, "netlab: %s is left from pid %d and its processes cannot be ended; left alone\n",
                   name.c_str(), owner);
      continue;
    }
    run("", {"ip", "netns", "del", name});
    fs::remove_all("/etc/netns/" + name, ec);
    for (const auto& interface : interfaces) {
      const std::string socket = std::string(kWireguardSockets) + "/" + interface + ".sock";
      if (stale_socket(socket)) ::unlink(socket.c_str());
    }
  }
}

// --- Topology ----------------------------------------------------------------

void LabTopology::use_router(NetLab& lab, size_t i) const { lab.set_default_route(client_ns, router_ips.at(i)); }

std::string LabTopology::endpoint(size_t i) const { return controllers.at(i).endpoint_ip + ":" + std::to_string(wg_port); }

std::string LabTopology::client_config(size_t i, const std::vector<std::string>& interface_lines,
                                       const std::vector<std::string>& peer_lines) const {
  std::ostringstream out;
  out << "[Interface]\nPrivateKey = " << client_keys.private_key << "\nAddress = " << client_overlay_ip << "/32\n";
  // These lines must come before the [Peer] heading to count for the interface; the peer lines go
  // last for the same reason.
  for (const auto& line : interface_lines) out << line << "\n";
  out << "\n[Peer]\nPublicKey = " << controller_keys.public_key << "\nAllowedIPs = " << overlay_network
      << "\nEndpoint = " << endpoint(i) << "\nPersistentKeepalive = 1\n";
  for (const auto& line : peer_lines) out << line << "\n";
  return out.str();
}

namespace {

// Router r between the client (198.18.r.0/24) and the wan bridge.
void add_router(NetLab& lab, LabTopology& t, int r) {
  const std::string rs = std::to_string(r);
  std::string ns = lab.add_namespace("router" + rs);
  lab.set_forwarding(ns, true);
  NetLab::Veth inside = lab.add_veth(t.client_ns, "198.18." + rs + ".2/24", ns, "198.18." + rs + ".1/24");
  NetLab::Veth wan = lab.add_veth(ns, "198.18.0." + rs + "/24", t.wan_ns, "");
  // The wan end has no address of its own: as a port of br0 it only passes frames on.
  lab.ip(t.wan_ns, {"link", "set", wan.if_b, "master", "br0"});
  // Four lists are filled together, so index r - 1 means the same router in all of them.
  t.router_ns.push_back(ns);
  t.router_ips.push_back("198.18." + rs + ".1");
  t.client_ips.push_back("198.18." + rs + ".2");
  t.client_links.push_back(inside.if_a);
}

// Controller site c on the wan bridge, with its WireGuard interface and
// the client as its peer.
LabSite add_controller_site(NetLab& lab, const LabTopology& t, int c, const LabTopologyOptions& options) {
  LabSite site;
  site.ns = lab.add_namespace("ctrl" + std::to_string(c));
  site.endpoint_ip = "198.18.0." + std::to_string(10 + c);
  NetLab::Veth wan = lab.add_veth(site.ns, site.endpoint_ip + "/24", t.wan_ns, "");
  lab.ip(t.wan_ns, {"link", "set", wan.if_b, "master", "br0"});
  site.wan_interface = wan.if_a;
  // Answers to the client go back through the router it came from.
  for (int r = 1; r <= options.routers; ++r)
    lab.ip(site.ns, {"route", "add", "198.18." + std::to_string(r) + ".0/24", "via", "198.18.0." + std::to_string(r)});
  // Every site uses the same keys and overlay address, so a client can move to another site by
  // changing only the endpoint.
  site.wg = lab.add_wireguard(site.ns, "c" + std::to_string(c), t.controller_keys, t.controller_overlay_ip + "/24",
                              options.wg_port);
  NetLab::WgPeer client;
  client.public_key = t.client_keys.public_key;
  // WireGuard picks the peer for an outgoing packet by these addresses, so packets to
  // ANNOUNCE_GROUP go to the client as well.
  client.allowed_ips = {t.client_overlay_ip + "/32", std::string(ANNOUNCE_GROUP) + "/32"};
  lab.set_wireguard_peer(site.wg, client);
  return site;
}

}  // namespace

LabTopology build_lab_topology(NetLab& lab, const LabTopologyOptions& options) {
  if (options.routers < 1 || options.routers > 2) throw std::invalid_argument("routers: 1 or 2");
  if (options.controllers < 1 || options.controllers > 9) throw std::invalid_argument("controllers: 1 to 9");
  LabTopology t;
  t.wg_port = options.wg_port;
  t.client_ns = lab.add_namespace("client");
  t.wan_ns = lab.add_namespace("wan");
  // The bridge joins routers and sites in one network; it must exist before add_router() and
  // add_controller_site() attach ports to it.
  lab.ip(t.wan_ns, {"link", "add", "br0", "type", "bridge"});
  lab.ip(t.wan_ns, {"link", "set", "br0", "up"});

  for (int r = 1; r <= options.routers; ++r) add_router(lab, t, r);
  t.use_router(lab, 0);

  t.controller_keys = make_wg_keys();
  t.client_keys = make_wg_keys();
  for (int c = 1; c <= options.controllers; ++c) t.controllers.push_back(add_controller_site(lab, t, c, options));

  if (options.client_tunnel) {
    NetLab::WgInterface wg =
        lab.add_wireguard(t.client_ns, "cl", t.client_keys, t.client_overlay_ip + "/24", options.wg_port);
    NetLab::WgPeer controller;
    controller.public_key = t.controller_keys.public_key;
    controller.allowed_ips = {t.overlay_network};
    // The client starts on the first site, so the sites must be in t already.
    controller.endpoint = t.endpoint(0);
    controller.persistent_keepalive = 1;
    lab.set_wireguard_peer(wg, controller);
    t.client_wg = wg;
  }
  if (options.start_controllers) {
    for (auto& site : t.controllers) {
      // The controller listens on the overlay address, which add_controller_site() has already put
      // on the site's WireGuard interface.
      site.controller = &lab.start_controller(site.ns, t.controller_overlay_ip, options.controller_port);
      site.controller->call(
          {{"cmd", "wireguard"}, {"interface", site.wg.name}, {"peer", t.client_keys.public_key}});
    }
  }
  return t;
}

}  // namespace kestrel::testing
