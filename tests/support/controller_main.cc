// kestrel-test-controller: the stand-in controller as a program of its own,
// for end-to-end runs and the demo. It serves the controller's HTTPS API
// (FakeController) on one address and port and is driven through a control
// socket, so that a test or a script outside its network namespace can
// change its answers while it runs.
//
//   kestrel-test-controller serve --listen ADDRESS [--port 8000]
//       --control SOCKET [--log FILE] [--ready FILE] [--dir DIR]
//   kestrel-test-controller ctl SOCKET COMMAND [key=value ...]
//   kestrel-test-controller ctl SOCKET '{"cmd": "...", ...}'
//
// serve: listens (HTTPS, self-signed certificate made at start-up in DIR, a
// fresh temporary folder by default) and opens the control socket; then
// writes "<address>:<port>" into the ready file. Logs one line per request
// and per command to FILE (standard error by default). SIGTERM or SIGINT
// ends it with status 0, removing the socket and the ready file.
//
// ctl: sends one command and prints the answer as JSON; for "requests" it
// prints one JSON line per recorded request. A value given as key=value is
// read as JSON when it parses as JSON, else as text. Exit status 1 when the
// command fails.
//
// Commands ("cmd" and its fields):
//   ping                   -> "address", "port", "pid"
//   connect_response       response: the "response" object of the 200 connect
//                          answer (psk, controller_vip, refresh_token, auth,
//                          and optionally meshgate_version), replaced whole.
//                          The program starts with every field "" and
//                          meshgate_version "6.7.0".
//   login                  mode: "token" (default) or "browser"; api_token;
//                          message (default "user must login"),
//                          oidc_redirect_host, oidc_provider,
//                          oidc_provider_ip; pending: "page" (default) or
//                          "error" (the unauthorized error text)
//   completed_logins       -> "states": the states whose login address was fetched
//   subnets                subnets: [[address, mask], ...], served both as
//                          the JSON listing (with ?cp=) and the YAML one
//                          (Accept: text/plain)
//   overlay_credentials    user, secret (HTTP Basic of the subnet listings)
//   reply                  method, path, status, body, content_type, delay
//                          (seconds), close (send headers, then hang up),
//                          once (answer only the next such request),
//                          repeat (the body repeated that many times, for
//                          large answers; at most 64 MiB in all)
//   clear_replies
//   stop_answering         mode: "hang" (requests are held unanswered) or
//                          "close" (the listening socket is closed)
//   resume
//   announce               source (default: the listen address), interface,
//                          group, port, message (default "1 <listen address>
//                          <random hash>"), ttl, count (datagrams to send,
//                          default 1, at most 100000)
//   requests               -> "requests": [{method, path, query, headers, remote_addr}]
//   clear_requests
//   wireguard              interface, peer: on every accepted connect the
//                          answer's psk is set on that peer of that userspace
//                          WireGuard interface (`wg set`), "" removing it;
//                          interface "" ends this

#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "files/text.h"
#include "support/controller_control.h"
#include "support/fake_controller.h"

extern char** environ;

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;

class Log {
 public:
  explicit Log(const std::string& path) {
    if (!path.empty()) file_ = std::fopen(path.c_str(), "a");
    if (!file_) file_ = stderr;
  }
  ~Log() {
    if (file_ != stderr) std::fclose(file_);
  }
  void line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::fprintf(file_, "[%s] %s\n", stamp, text.c_str());
    std::fflush(file_);
  }

 private:
  std::mutex mu_;
  FILE* file_ = nullptr;
};

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Runs a program (no shell) and waits; its exit status, -1 when it did not start.
int run_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A copy of a command for the log, with secrets hidden.
Record redacted(Record r) {
  for (const char* key : {"psk", "secret", "api_token", "refresh_token"}) {
    if (r.contains(key)) r[key] = "<hidden>";
    if (r.contains("response") && r["response"].is_object() && r["response"].contains(key))
      r["response"][key] = "<hidden>";
  }
  return r;
}

Record request_json(const RecordedRequest& r) {
  Record headers = Record::object();
  for (const auto& [k, v] : r.headers) {
    const std::string name = text::lower(k);
    // The HTTP library files the connection's addresses among the headers.
    if (name == "remote_addr" || name == "remote_port" || name == "local_addr" || name == "local_port") continue;
    headers[name] = v;
  }
  return Record{{"method", r.method},
                {"path", r.path},
                {"query", r.query},
                {"headers", headers},
                {"remote_addr", r.remote_addr}};
}

std::string text_field(const Record& r, const std::string& key, const std::string& fallback = "") {
  if (!r.contains(key) || r[key].is_null()) return fallback;
  if (r[key].is_string()) return r[key].get<std::string>();
  return r[key].dump();
}

class Service {
 public:
  Service(FakeController& controller, Log& log, std::string address, std::string dir)
      : controller_(controller), log_(log), address_(std::move(address)), dir_(std::move(dir)) {
    controller_.set_connect_response(Record{{"psk", ""},
                                            {"controller_vip", ""},
                                            {"refresh_token", ""},
                                            {"auth", ""},
                                            {"meshgate_version", "6.7.0"}});
    controller_.set_request_observer([this](const RecordedRequest& r, const FakeReply& reply) {
      std::string line = r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query) + " from " +
                         r.remote_addr + " -> " + std::to_string(reply.status);
      if (reply.delay_seconds > 0) line += " after " + std::to_string(reply.delay_seconds) + "s";
      if (reply.close_connection) line += " (connection closed)";
      log_.line(line);
    });
    controller_.set_accept_observer([this](const Record& response) { apply_psk(response); });
  }

  // One row per command of the control socket.
  Record handle(const Record& req) {
    using Handler = Record (Service::*)(const Record&);
    static const std::pair<const char*, Handler> kCommands[] = {
        {"ping", &Service::on_ping},
        {"connect_response", &Service::on_connect_response},
        {"login", &Service::on_login},
        {"completed_logins", &Service::on_completed_logins},
        {"subnets", &Service::on_subnets},
        {"overlay_credentials", &Service::on_overlay_credentials},
        {"reply", &Service::on_reply},
        {"clear_replies", &Service::on_clear_replies},
        {"stop_answering", &Service::on_stop_answering},
        {"resume", &Service::on_resume},
        {"announce", &Service::on_announce},
        {"requests", &Service::on_requests},
        {"clear_requests", &Service::on_clear_requests},
        {"wireguard", &Service::on_wireguard},
    };
    const std::string cmd = text_field(req, "cmd");
    for (const auto& [name, handler] : kCommands) {
      if (cmd == name) return (this->*handler)(req);
    }
    return error("unknown command: " + cmd);
  }

 private:
  Record on_ping(const Record&) {
    return {{"ok", true}, {"address", address_}, {"port", controller_.port()}, {"pid", static_cast<int>(getpid())}};
  }

  Record on_connect_response(const Record& req) {
    if (!req.contains("response") || !req["response"].is_object()) return error("response must be an object");
    controller_.set_connect_response(req["response"]);
    return ok();
  }

  Record on_login(const Record& req) {
    LoginSimulation login;
    const std::string mode = text_field(req, "mode", "token");
    if (mode == "browser") login.mode = LoginSimulation::Mode::browser;
    else if (mode != "token") return error("login mode must be token or browser");
    login.api_token = text_field(req, "api_token");
    login.message = text_field(req, "message", login.message);
    login.redirect_host = text_field(req, "oidc_redirect_host");
    login.provider = text_field(req, "oidc_provider");
    login.provider_ip = text_field(req, "oidc_provider_ip");
    const std::string pending = text_field(req, "pending", "page");
    if (pending != "page" && pending != "error") return error("pending must be page or error");
    login.pending_as_error = pending == "error";
    controller_.set_login(login);
    return ok();
  }

  Record on_completed_logins(const Record&) {
    return {{"ok", true}, {"states", controller_.completed_logins()}};
  }

  Record on_subnets(const Record& req) {
    if (!req.contains("subnets") || !req["subnets"].is_array()) return error("subnets must be a list");
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& item : req["subnets"]) {
      if (!item.is_array() || item.size() != 2) return error("each subnet is [address, mask]");
      list.emplace_back(text_field(Record{{"v", item[0]}}, "v"), text_field(Record{{"v", item[1]}}, "v"));
    }
    controller_.set_subnets(list);
    return ok();
  }

  Record on_overlay_credentials(const Record& req) {
    controller_.set_overlay_credentials(text_field(req, "user"), text_field(req, "secret"));
    return ok();
  }

  Record on_reply(const Record& req) {
    const std::string method = text_field(req, "method", "GET");
    const std::string path = text_field(req, "path");
    if (path.empty()) return error("reply needs a path");
    FakeReply reply;
    reply.status = req.value("status", 200);
    reply.body = text_field(req, "body");
    const long repeat = req.value("repeat", 1L);
    if (repeat < 1 || static_cast<double>(repeat) * static_cast<double>(reply.body.size()) > 64.0 * 1024 * 1024)
      return error("repeat must be at least 1 and the body at most 64 MiB");
    if (repeat > 1) {
      std::string one = reply.body;
      reply.body.reserve(one.size() * static_cast<size_t>(repeat));
      for (long i = 1; i < repeat; ++i) reply.body += one;
    }
    reply.content_type = text_field(req, "content_type", reply.content_type);
    reply.delay_seconds = req.value("delay", 0.0);
    reply.close_connection = req.value("close", false);
    if (req.value("once", false)) controller_.push_reply(method, path, reply);
    else controller_.set_reply(method, path, reply);
    return ok();
  }

  Record on_clear_replies(const Record&) {
    controller_.clear_replies();
    return ok();
  }

  Record on_stop_answering(const Record& req) {
    const std::string mode = text_field(req, "mode", "hang");
    if (mode == "hang") controller_.set_outage(Outage::hang);
    else if (mode == "close") controller_.set_outage(Outage::refuse);
    else return error("mode must be hang or close");
    return ok();
  }

  Record on_resume(const Record&) {
    controller_.set_outage(Outage::none);
    return ok();
  }

  Record on_announce(const Record& req) {
    Announcement a;
    a.source = text_field(req, "source", address_);
    a.interface = text_field(req, "interface");
    a.group = text_field(req, "group", a.group);
    a.port = req.value("port", a.port);
    a.ttl = req.value("ttl", a.ttl);
    a.message = text_field(req, "message", announcement_text("1", address_, random_hex(16)));
    const long count = req.value("count", 1L);
    if (count < 1 || count > 100000) return error("count must be 1 to 100000");
    for (long i = 0; i < count; ++i) send_announcement(a);
    return {{"ok", true}, {"message", a.message}, {"sent", count}};
  }

  Record on_requests(const Record&) {
    Record list = Record::array();
    for (const auto& r : controller_.requests()) list.push_back(request_json(r));
    return {{"ok", true}, {"requests", list}};
  }

  Record on_clear_requests(const Record&) {
    controller_.clear_requests();
    return ok();
  }

  Record on_wireguard(const Record& req) {
    std::lock_guard<std::mutex> lock(wg_mu_);
    wg_interface_ = text_field(req, "interface");
    wg_peer_ = text_field(req, "peer");
    if (!wg_interface_.empty() && wg_peer_.empty()) return error("wireguard needs a peer");
    return ok();
  }
  static Record ok() { return {{"ok", true}}; }
  static Record error(const std::string& text) { return {{"ok", false}, {"error", text}}; }

  void apply_psk(const Record& response) {
    std::lock_guard<std::mutex> lock(wg_mu_);
    if (wg_interface_.empty()) return;
    const std::string psk = text_field(response, "psk");
    std::string key_file = "/dev/null";
    if (!psk.empty()) {
      key_file = dir_ + "/peer.psk";
      int fd = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0 || ::write(fd, (psk + "\n").data(), psk.size() + 1) != static_cast<ssize_t>(psk.size() + 1)) {
        if (fd >= 0) ::close(fd);
        log_.line("could not write the pre-shared key file");
        return;
      }
      ::close(fd);
    }
    int rc = run_quiet({"wg", "set", wg_interface_, "peer", wg_peer_, "preshared-key", key_file});
    log_.line(std::string("pre-shared key ") + (psk.empty() ? "removed from" : "set on") + " peer of " +
              wg_interface_ + (rc == 0 ? "" : " failed (status " + std::to_string(rc) + ")"));
  }

  FakeController& controller_;
  Log& log_;
  std::string address_;
  std::string dir_;
  std::mutex wg_mu_;
  std::string wg_interface_;  // REQUIRES: wg_mu_ held
  std::string wg_peer_;       // REQUIRES: wg_mu_ held
};

// Reads one line from a control connection (at most 1 MiB, 5 seconds).
bool read_line(int fd, std::string& line) {
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || line.size() > (1u << 20)) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
    line.append(buf, static_cast<size_t>(n));
  }
  line.resize(line.find('\n'));
  return true;
}

void write_all(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

int usage() {
  std::cerr << "usage: kestrel-test-controller serve --listen ADDRESS [--port 8000] --control SOCKET"
               " [--log FILE] [--ready FILE] [--dir DIR]\n"
               "       kestrel-test-controller ctl SOCKET COMMAND [key=value ...]\n"
               "       kestrel-test-controller ctl SOCKET '{\"cmd\": ...}'\n";
  return 2;
}

struct ServeOptions {
  std::string address, control, log_path, ready, dir;
  int port = 8000;
};

ServeOptions serve_options(const std::vector<std::string>& args) {
  ServeOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument(args[i] + " needs a value");
      return args[++i];
    };
    if (args[i] == "--listen") o.address = value();
    else if (args[i] == "--port") o.port = std::stoi(value());
    else if (args[i] == "--control") o.control = value();
    else if (args[i] == "--log") o.log_path = value();
    else if (args[i] == "--ready") o.ready = value();
    else if (args[i] == "--dir") o.dir = value();
    else throw std::invalid_argument("unknown option " + args[i]);
  }
  return o;
}

// Termination signals are received by the main loop, not by a handler:
// a descriptor that reads them, or -1.
int termination_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &signals, SFD_CLOEXEC);
}

// The listening control socket, or -1 (said in the log). Only a socket
// left by an earlier run is replaced, never another file.
int open_control_socket(const std::string& control, Log& log) {
  struct stat st;
  if (::lstat(control.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(control.c_str());
  int ctl_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (ctl_fd < 0 || control.size() >= sizeof addr.sun_path) {
    log.line("cannot open the control socket " + control);
    if (ctl_fd >= 0) ::close(ctl_fd);
    return -1;
  }
  std::memcpy(addr.sun_path, control.c_str(), control.size() + 1);
  mode_t old_mask = ::umask(077);
  int bound = ::bind(ctl_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (bound != 0 || ::listen(ctl_fd, 16) != 0) {
    log.line("cannot listen on the control socket " + control + ": " + std::strerror(errno));
    ::close(ctl_fd);
    return -1;
  }
  return ctl_fd;
}

// Reads one request line from a control connection and writes the answer.
void answer_control(int conn, Service& service, Log& log) {
  std::string line;
  Record answer;
  if (!read_line(conn, line)) {
    answer = {{"ok", false}, {"error", "no request line"}};
  } else {
    Record req = Record::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object()) {
      answer = {{"ok", false}, {"error", "request is not a JSON object"}};
    } else {
      log.line("control: " + redacted(req).dump());
      try {
        answer = service.handle(req);
      } catch (const std::exception& e) {
        answer = {{"ok", false}, {"error", e.what()}};
      }
      if (!answer.value("ok", false)) log.line("control failed: " + text_field(answer, "error"));
    }
  }
  write_all(conn, answer.dump() + "\n");
}

// Answers control connections until a termination signal: 0, or 1 when
// waiting failed.
int control_loop(int ctl_fd, int sig_fd, Service& service, Log& log) {
  for (;;) {
    pollfd fds[2] = {{ctl_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(sig_fd, &info, sizeof info) > 0)
        log.line(std::string("stopping on ") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
      return 0;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(ctl_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    answer_control(conn, service, log);
    ::close(conn);
  }
}

// The controller's folder: the given one (made when missing), else a
// temporary one of its own; false when none could be made.
bool make_dir(std::string& dir, Log& log) {
  if (!dir.empty()) {
    fs::create_directories(dir);
    return true;
  }
  char tmpl[] = "/tmp/kestrel-test-controller-XXXXXX";
  if (!mkdtemp(tmpl)) {
    log.line("cannot make a temporary folder");
    return false;
  }
  dir = tmpl;
  return true;
}

int serve(const std::vector<std::string>& args) {
  ServeOptions o = serve_options(args);
  const std::string &address = o.address, &control = o.control, &ready = o.ready;
  std::string& dir = o.dir;
  if (address.empty() || control.empty()) return usage();
  int sig_fd = termination_signals();
  if (sig_fd < 0) {
    std::perror("signalfd");
    return 1;
  }

  Log log(o.log_path);
  const bool own_dir = dir.empty();
  if (!make_dir(dir, log)) return 1;
  struct RemoveOwnDir {
    bool own;
    std::string dir;
    ~RemoveOwnDir() {
      std::error_code ec;
      if (own) fs::remove_all(dir, ec);
    }
  } remove_own_dir{own_dir, dir};

  int status = 0;
  {
    std::unique_ptr<FakeController> controller;
    try {
      controller = std::make_unique<FakeController>(dir, FakeControllerOptions{address, o.port});
    } catch (const std::exception& e) {
      log.line(std::string("cannot start: ") + e.what());
      return 1;
    }
    Service service(*controller, log, address, dir);

    int ctl_fd = open_control_socket(control, log);
    if (ctl_fd < 0) return 1;
    log.line("listening on " + address + ":" + std::to_string(controller->port()) + ", control " + control);
    if (!ready.empty()) {
      std::string tmp = ready + ".tmp";
      std::ofstream(tmp) << address << ":" << controller->port() << "\n";
      fs::rename(tmp, ready);
    }

    status = control_loop(ctl_fd, sig_fd, service, log);
    ::close(ctl_fd);
    ::unlink(control.c_str());
    controller->stop();
  }
  if (!ready.empty()) ::unlink(ready.c_str());
  log.line("stopped");
  return status;
}

int ctl(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage();
  Record request;
  if (!args[1].empty() && args[1][0] == '{') {
    request = Record::parse(args[1], nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      std::cerr << "not a JSON object: " << args[1] << "\n";
      return 2;
    }
  } else {
    request = {{"cmd", args[1]}};
    for (size_t i = 2; i < args.size(); ++i) {
      auto eq = args[i].find('=');
      if (eq == std::string::npos) {
        std::cerr << "expected key=value: " << args[i] << "\n";
        return 2;
      }
      std::string value = args[i].substr(eq + 1);
      Record parsed = Record::parse(value, nullptr, false);
      request[args[i].substr(0, eq)] = parsed.is_discarded() ? Record(value) : parsed;
    }
  }
  Record answer = control_call(args[0], request);
  if (!answer.value("ok", false)) {
    std::cerr << text_field(answer, "error", answer.dump()) << "\n";
    return 1;
  }
  if (request.value("cmd", "") == "requests") {
    for (const auto& r : answer["requests"]) std::cout << r.dump() << "\n";
  } else {
    std::cout << answer.dump() << "\n";
  }
  return 0;
}

}  // namespace
}  // namespace kestrel::testing

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return kestrel::testing::usage();
  std::string mode = args.front();
  args.erase(args.begin());
  try {
    if (mode == "serve") return kestrel::testing::serve(args);
    if (mode == "ctl") return kestrel::testing::ctl(args);
  } catch (const std::exception& e) {
    std::cerr << "kestrel-test-controller: " << e.what() << "\n";
    return 1;
  }
  return kestrel::testing::usage();
}
