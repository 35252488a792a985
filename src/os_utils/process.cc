#include "os_utils/process.h"


#include "os_utils/ip_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>

#include "cmdline/args.h"
#include "config/accounts.h"
#include "config/lib_config.h"
#include "files/exception.h"
#include "files/text.h"
#include "files/unique_fd.h"
#include "os_utils/clock.h"
#include "os_utils/run_command.h"
#include "os_utils/stop_signal.h"

namespace kestrel::os_utils {

namespace fs = std::filesystem;

namespace {

// The process a text of digits names, or nullopt when it names none
// (0 would address our own process group).
std::optional<pid_t> to_pid(const std::string& pid) {
  if (!text::is_digits(pid) || pid.size() > 10) return std::nullopt;
  long long n = std::stoll(pid);
  if (n <= 0 || n > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(n);
}

}  // namespace

ProcessState process_exists(config::EnvConfig& env, const std::string& pid) {
  if (!to_pid(pid)) return ProcessState::missing;
  return env.is_windows() ? process_exists_win(pid) : process_exists_posix(pid);
}

ProcessState process_exists_win(const std::string& pid) {
  if (!to_pid(pid)) return ProcessState::missing;
  try {
    // The general runner's rules for a Windows query (the list becomes one
    // command line by list2cmdline): only the output counts.
    Invocation inv{Command({"powershell", "Get-Process -Id " + pid}), true, std::nullopt, true, true};
    const std::string out = text::trim(command_runner().run(inv).out);
    return out.empty() ? ProcessState::missing : ProcessState::exists;
  } catch (const std::exception&) {
    return ProcessState::missing;
  }
}

std::vector<std::string> proc_stat_fields(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return {};
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields;
  for (const std::string& field : text::split(stat.substr(close + 1), " ")) {
    if (!field.empty()) fields.push_back(field);
  }
  return fields;
}

namespace {

// A process that has ended but is not yet collected by its parent; false
// where /proc cannot tell.
bool is_zombie(pid_t pid) {
  const std::vector<std::string> fields = proc_stat_fields(pid);
  return !fields.empty() && fields[0] == "Z";
}

}  // namespace

ProcessState process_exists_posix(const std::string& pid) {
  auto p = to_pid(pid);
  if (!p) return ProcessState::missing;
  // A zombie still answers signal 0, but it runs no more: a runtime killed
  // outright is dead from then on, whenever its parent collects it.
  if (::kill(*p, 0) == 0) return is_zombie(*p) ? ProcessState::missing : ProcessState::exists;
  // Another user's process the signal may not reach: a zombie all the
  // same (its state is readable by anyone).
  if (errno == EPERM) return is_zombie(*p) ? ProcessState::missing : ProcessState::unknown;
  return ProcessState::missing;
}

bool wait_for_process_killed(config::EnvConfig& env, const std::string& pid, int checks, double pause_seconds) {
  for (int i = 0; i < checks; ++i) {
    ProcessState state = process_exists(env, pid);
    if (state == ProcessState::missing) return true;
    if (state == ProcessState::unknown) throw ClientException("Permission error: cannot determine process state");
    sleep_seconds(pause_seconds);
  }
  return false;
}

bool poll_for_process_end(const std::function<ProcessState()>& state, double seconds, double step) {
  const TimePoint deadline =
      now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
  while (true) {
    const ProcessState s = state();
    if (s == ProcessState::missing) return true;
    if (s == ProcessState::unknown) throw ClientException("Permission error: cannot determine process state");
    const double left = std::chrono::duration<double>(deadline - now()).count();
    if (left <= 0) return false;
    if (!sleep_seconds(std::min(step, left))) return false;
  }
}

namespace {

// The pidfd of a process (closed with the object); none where the kernel
// has none; `gone` when the process no longer exists.
struct PidFd {
  files::UniqueFd fd;
  bool gone = false;
  explicit PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    fd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd && errno == ESRCH) gone = true;
#else
    (void)pid;
#endif
  }
};

// Waits on the pidfd (and the thread's stop signal) until the process ends:
// true when it ended, false at the deadline or on a stop request.
bool wait_on_pidfd(int fd, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const StopSignal* stop = current_stop();
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    // Rounded up, so that the deadline is not missed by less than a
    // millisecond.
    const int timeout = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "poll");
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0 || n == 0) return false;
  }
}

}  // namespace

bool wait_for_process_end(config::EnvConfig& env, const std::string& pid, double seconds) {
  auto p = to_pid(pid);
  if (!p) return true;
  if (!env.is_windows()) {
    PidFd pidfd(*p);
    if (pidfd.gone) return true;
    if (pidfd.fd) {
      // A process that ended but is still a zombie leaves its pidfd
      // readable: ended.
      if (wait_on_pidfd(pidfd.fd.get(), seconds)) return true;
      const ProcessState s = process_exists(env, pid);
      if (s == ProcessState::unknown) throw ClientException("Permission error: cannot determine process state");
      return s == ProcessState::missing;
    }
  }
  // A Windows look starts a PowerShell: half a second apart.
  return poll_for_process_end([&] { return process_exists(env, pid); }, seconds,
                              env.is_windows() ? WINDOWS_PROCESS_END_POLL : PROCESS_END_POLL);
}

KillResult kill_process(const std::string& pid, int signal_number) {
  auto p = to_pid(pid);
  if (!p) return KillResult::failed;
  if (::kill(*p, signal_number) == 0) return KillResult::sent;
  return errno == EPERM ? KillResult::unknown : KillResult::failed;
}

KillResult kill_process_win(const std::string& pid) {
  try {
    KillResult r = kill_process(pid, SIGTERM);
    return r == KillResult::sent ? KillResult::sent : KillResult::failed;
  } catch (const std::exception&) {
    return KillResult::failed;
  }
}

KillResult kill_env_process(config::EnvConfig& env, const std::string& pid, bool force) {
  if (env.is_windows()) return kill_process_win(pid);
  return kill_process(pid, force ? SIGKILL : SIGTERM);
}

bool ensure_owner_posix(const std::string& path, const Record& user, const std::optional<std::string>& group,
                        bool allow_failure) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  std::string name;
  if (user.is_number_integer() || user.is_number_unsigned() || (user.is_string() && text::is_digits(user.get<std::string>()))) {
    uid_t id = static_cast<uid_t>(user.is_string() ? std::stoul(user.get<std::string>()) : user.get<unsigned long>());
    auto account = config::account_by_id(id);
    if (!account) throw std::runtime_error("getpwuid(): uid not found: " + std::to_string(id));
    name = account->name;
  } else {
    name = value_text(user);
  }
  auto account = config::account_by_name(name);
  if (!account) throw std::runtime_error("no such user: " + name);
  uid_t uid = account->uid;
  gid_t gid = static_cast<gid_t>(-1);
  if (group) {
    if (auto id = config::group_id_by_name(*group)) {
      gid = *id;
    } else if (text::is_digits(*group)) {
      gid = static_cast<gid_t>(std::stoul(*group));
    } else {
      throw std::runtime_error("no such group: " + *group);
    }
  }
  // A link itself changes owner, never what it points to: a user who may
  // write the folder must not get root to hand over another file.
  if (::lchown(path.c_str(), uid, gid) != 0) {
    int e = errno;
    if ((e == EPERM || e == EACCES) && allow_failure) return false;
    throw std::system_error(e, std::generic_category(), "lchown " + path);
  }
  return true;
}

std::optional<std::string> find_ip_interface(config::EnvConfig& env, const std::string& ip, int retries,
                                             double pause_seconds) {
  if (!env.is_macos()) throw ClientException("find ip by interface not supported!");
  if (!parse_ip_address(ip)) {
    throw ClientException("Failed to find ip interface. Error:'" + ip +
                          "' does not appear to be an IPv4 or IPv6 address");
  }
  while (true) {
    auto [count, err] = run_failing_on_status_with_stderr(text::format("ifconfig | grep %s | wc -l", {ip}));
    if (!err.empty()) throw ClientException(text::format("Failed to find ip interface. Error:%s", {err}));
    if (count == "1") break;
    if (retries <= 0) {
      throw ClientException(text::format("Could not determine interface for IP. Found %s interfaces.", {count}));
    }
    --retries;
    sleep_seconds(pause_seconds);
  }
  auto [out, err] = run_failing_on_status_with_stderr(text::format("ifconfig | grep -B 1 %s", {ip}));
  if (!err.empty()) throw ClientException("ifconfig not supported.");
  if (out.empty()) return std::nullopt;
  return out.substr(0, out.find(':'));
}

void reverse_readline(const std::string& path, const std::function<bool(const std::string&)>& visit,
                      size_t block_size, std::optional<size_t> read_limit) {
  // Opened without blocking (a FIFO would wait for a writer) and checked
  // before reading, so that a failure names the real reason.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) throw std::system_error(errno, std::generic_category(), path);
  reverse_readline(fd.get(), path, visit, block_size, read_limit);
}

void reverse_readline(int fd, const std::string& path, const std::function<bool(const std::string&)>& visit,
                      size_t block_size, std::optional<size_t> read_limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), path);
  if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), path);
  if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), path + " is not a regular file");
  if (block_size == 0) block_size = 1;
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t limit = read_limit.value_or(size + 100);

  // A piece followed by a line feed in the file loses one carriage return
  // before it.
  auto line_of = [](const std::string& piece, bool terminated) {
    if (terminated && !piece.empty() && piece.back() == '\r') return piece.substr(0, piece.size() - 1);
    return piece;
  };

  std::optional<std::string> held;  // the first piece of the block read last
  bool held_terminated = false;
  size_t remaining = size;
  size_t offset = 0;
  std::string block;
  while (remaining > 0 && offset < limit) {
    offset = std::min(size, offset + block_size);
    size_t n = std::min(remaining, block_size);
    block.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, block.data() + got, n - got, static_cast<off_t>(size - offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw std::system_error(errno, std::generic_category(), path);
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    block.resize(got);
    remaining = remaining > block_size ? remaining - block_size : 0;
    if (block.empty()) break;

    std::vector<std::string> pieces = text::split(block, "\n");
    bool last_terminated = false;  // at the end of the file nothing follows
    if (held) {
      if (block.back() != '\n') {
        pieces.back() += *held;
        last_terminated = held_terminated;
      } else if (!visit(line_of(*held, held_terminated))) {
        return;
      }
    }
    held = pieces.front();
    held_terminated = pieces.size() > 1 || last_terminated;
    for (size_t i = pieces.size() - 1; i >= 1; --i) {
      std::string line = line_of(pieces[i], i + 1 < pieces.size() || last_terminated);
      if (!line.empty() && !visit(line)) return;
    }
  }
  if (held) visit(line_of(*held, held_terminated));
}

namespace {

std::mutex& resolve_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::string>& address_cache() {
  static std::map<std::string, std::string> cache;
  return cache;
}

Resolver& current_resolver() {
  static Resolver r;
  return r;
}

}  // namespace

std::vector<std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) throw ResolveError("[Errno " + std::to_string(rc) + "] " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) out.push_back(buf);
  }
  freeaddrinfo(res);
  if (out.empty()) throw ResolveError("[Errno " + std::to_string(EAI_NONAME) + "] " + gai_strerror(EAI_NONAME));
  return out;
}

Resolver set_resolver(Resolver resolver) {
  std::lock_guard<std::mutex> lock(resolve_mutex());
  Resolver previous = std::move(current_resolver());
  current_resolver() = std::move(resolver);
  return previous;
}

std::vector<std::string> resolve_addresses(const std::string& host) {
  if (parse_ip_address(host)) return {host};
  Resolver resolver;
  {
    std::lock_guard<std::mutex> lock(resolve_mutex());
    resolver = current_resolver();
  }
  return resolver ? resolver(host) : system_resolve(host);
}

std::string resolve_ip(const std::string& host) {
  if (parse_ip_address(host)) {
    std::lock_guard<std::mutex> lock(resolve_mutex());
    address_cache()[host] = host;
    return host;
  }
  Resolver resolver;
  {
    std::lock_guard<std::mutex> lock(resolve_mutex());
    resolver = current_resolver();
  }
  try {
    std::vector<std::string> addresses = resolver ? resolver(host) : system_resolve(host);
    if (addresses.empty()) {
      throw ResolveError("[Errno " + std::to_string(EAI_NONAME) + "] " + gai_strerror(EAI_NONAME));
    }
    std::lock_guard<std::mutex> lock(resolve_mutex());
    address_cache()[host] = addresses.front();
    return addresses.front();
  } catch (const std::exception&) {
    std::lock_guard<std::mutex> lock(resolve_mutex());
    auto it = address_cache().find(host);
    if (it != address_cache().end()) return it->second;
    throw;
  }
}

namespace {

std::vector<std::string> split_arguments(const std::string& cmdline) {
  std::vector<std::string> args;
  std::string arg;
  for (char c : cmdline) {
    if (c == '\0') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += c;
    }
  }
  if (!arg.empty()) args.push_back(arg);
  return args;
}

// The argument list of a process; nullopt, with errno telling why, when it
// cannot be read (a process that ends while it is read fails with ESRCH).
std::optional<std::string> read_command_line(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::string> runtime_name_of_command_line(const std::string& cmdline) {
  return cmdline::runtime_connection_name(split_arguments(cmdline));
}

bool is_runtime_of_command_line(const std::string& cmdline, const std::string& cleaned_name) {
  auto name = runtime_name_of_command_line(cmdline);
  return name && config::clean_connection_name(*name) == cleaned_name;
}

namespace {

// Whether the process runs this very program (the file of /proc/<pid>/exe
// is ours); nullopt when that cannot be read.
std::optional<bool> runs_our_program(pid_t pid) {
  struct stat ours {}, theirs {};
  if (::stat("/proc/self/exe", &ours) != 0) return std::nullopt;
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &theirs) != 0) {
    return errno == ENOENT || errno == ESRCH ? std::optional<bool>(false) : std::nullopt;
  }
  return ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

}  // namespace

std::optional<bool> is_connection_runtime(config::EnvConfig& env, const std::string& pid,
                                          const std::string& cleaned_name) {
  if (!env.is_linux()) return std::nullopt;
  auto p = to_pid(pid);
  if (!p) return false;
  errno = 0;
  auto cmdline = read_command_line(*p);
  // Gone is gone; an entry that cannot be read is no answer.
  if (!cmdline) return errno == ENOENT || errno == ESRCH ? std::optional<bool>(false) : std::nullopt;
  if (cmdline->find_first_not_of('\0') != std::string::npos) return is_runtime_of_command_line(*cmdline, cleaned_name);
  // No arguments: a zombie (ended), a kernel thread, or a process that
  // wiped them out. One of this program may be any connection's runtime.
  if (is_zombie(*p)) return false;
  const std::optional<bool> ours = runs_our_program(*p);
  return ours == false ? std::optional<bool>(false) : std::nullopt;
}

std::vector<RuntimeProcess> find_connection_runtimes(config::EnvConfig& env) {
  std::vector<RuntimeProcess> found;
  if (!env.is_linux()) return found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    auto p = to_pid(entry);
    if (!p || *p == ::getpid()) continue;
    auto cmdline = read_command_line(*p);
    if (!cmdline) continue;
    auto name = runtime_name_of_command_line(*cmdline);
    if (!name) continue;
    RuntimeProcess runtime{static_cast<long>(*p), config::clean_connection_name(*name), {}, {}};
    std::error_code fd_ec;
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      std::string target = fs::read_symlink(fd->path(), link_ec).string();
      if (link_ec || target.empty() || target[0] != '/') continue;
      const std::string deleted = " (deleted)";
      if (text::ends_with(target, deleted)) target.resize(target.size() - deleted.size());
      runtime.open_files.push_back(target);
      struct stat st {};
      if (::stat(fd->path().c_str(), &st) == 0) runtime.open_file_ids.emplace_back(st.st_dev, st.st_ino);
    }
    found.push_back(std::move(runtime));
  }
  return found;
}

}  // namespace kestrel::os_utils
