// The runtime as systemd runs it: the ExecStart command line of
// kestrel@.service, taken from the unit file as written, in the foreground
// with its standard error as the journal stream, its readiness told to a
// notify socket of the test, stopped by SIGTERM as `systemctl stop` does;
// and what it writes, seen by strace, within what the unit lets it write.

#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "e2e/kestrel_lab.h"
#include "support/notify_socket.h"
#include "support/temp_dir.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;

// The words of the unit's ExecStart= line (plain words: the line uses no
// quoting), with the program path and the instance name put in.
std::vector<std::string> exec_start(const std::string& unit_file, const std::string& program,
                                    const std::string& instance) {
  std::ifstream in(unit_file);
  std::string line;
  while (std::getline(in, line)) {
    if (!text::starts_with(line, "ExecStart=")) continue;
    std::vector<std::string> words;
    std::istringstream split(line.substr(std::string("ExecStart=").size()));
    for (std::string word; split >> word;) {
      word = text::replace_all(word, "@KESTREL_BINARY@", program);
      word = text::replace_all(word, "%i", instance);
      words.push_back(word);
    }
    return words;
  }
  ADD_FAILURE() << "no ExecStart= in " << unit_file;
  return {};
}

// The values of every line `key=` of the unit file, split at blanks.
std::vector<std::string> unit_values(const std::string& unit_file, const std::string& key) {
  std::ifstream in(unit_file);
  std::vector<std::string> values;
  for (std::string line; std::getline(in, line);) {
    if (!text::starts_with(line, key + "=")) continue;
    std::istringstream split(line.substr(key.size() + 1));
    for (std::string word; split >> word;) values.push_back(word);
  }
  return values;
}

std::string template_unit() { return source_dir() + "/systemd/kestrel@.service.in"; }

class SystemdUnit : public KestrelEndToEnd {
 protected:
  void SetUp() override {
    KestrelEndToEnd::SetUp();
    if (IsSkipped()) return;
    for (const auto& site : t_.controllers) site.controller->call({{"cmd", "login"}, {"api_token", kE2eToken}});
  }

  // The unit's ExecStart= in the client's place, as systemd starts it
  // (from "/", standard error to `journal`), with `prefix` before it and
  // the extra variables; its pid.
  pid_t start_as_unit(const std::string& journal, const NetLab::Env& extra = {},
                      const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = {"nsenter", "--target", std::to_string(place_.holder), "--mount", "--net", "--",
                                     "sh", "-c", "cd / && exec \"$@\"", "sh"};
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    for (const auto& word : exec_start(template_unit(), "/tmp/kestrel/bin/kestrel", "office")) argv.push_back(word);
    NetLab::Env env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    started_.push_back("office");
    return lab_->spawn("", argv, env, journal);
  }
};

// Two controllers, the second the first's secondary endpoint.
class SystemdUnitFailover : public SystemdUnit {
 protected:
  LabTopologyOptions topology() const override {
    LabTopologyOptions options = SystemdUnit::topology();
    options.controllers = 2;
    options.routers = 2;
    return options;
  }
};

TEST_F(SystemdUnit, TheTemplateUnitsRuntimeRunsInTheForegroundAndLeavesNothingAfterSigterm) {
  const std::vector<std::string> command =
      exec_start(source_dir() + "/systemd/kestrel@.service.in", "/tmp/kestrel/bin/kestrel", "office");
  ASSERT_EQ(command, (std::vector<std::string>{"/tmp/kestrel/bin/kestrel", "run", "--name", "office"}));

  const std::string clientpack = write_clientpack(t_.client_config(
      0, {"#ControllerVIP = " + t_.controller_overlay_ip, std::string("#Secret = ") + kE2eToken, "#APItimeout = 3s",
          "#HandshakeTimeout = 150s", "#LocalRoutes = 198.51.100.0/24"}));
  RunResult saved = kestrel({"save", "-cp", clientpack, "-n", "office", "-p", "reconnect=true"});
  ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
  EXPECT_EQ(data("office").value("reconnect", ""), "true");
  const HostState before = host_state();

  // Standard error goes to a file that JOURNAL_STREAM names, as systemd
  // names the journal's stream.
  const std::string journal = lab_->temp_dir().file("journal");
  std::ofstream(journal).close();
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  NetLab::Env env = env_;
  env.emplace_back("JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  std::vector<std::string> argv = {"nsenter", "--target", std::to_string(place_.holder), "--mount", "--net", "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  started_.push_back("office");
  const pid_t pid = lab_->spawn("", argv, env, journal);

  ASSERT_TRUE(wait_for_status("office", "connected", 60s)) << "never connected: " << data("office").dump();
  Record record = data("office");
  EXPECT_EQ(record.value("pid", ""), std::to_string(pid)) << "the foreground runtime records itself";
  EXPECT_EQ(record.value("runtime", ""), "subprocess");
  EXPECT_TRUE(lab_->running(pid));
  RunResult listed = kestrel({"list"});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  Record list = json(listed);
  ASSERT_TRUE(list.is_array() && list.size() == 1) << listed.out;
  EXPECT_EQ(list[0].value("status", ""), "connected") << "list sees a running runtime";
  EXPECT_TRUE(wait_until([&] { return ping(t_.controller_overlay_ip); }, 10s, 200ms));

  // systemctl stop: SIGTERM, the stop sequence, exit status 0.
  EXPECT_EQ(lab_->stop_process(pid, 20s), 0);
  EXPECT_FALSE(interface_exists()) << "interface left";
  expect_host_state(before, "after SIGTERM");
  EXPECT_TRUE(wait_until([&] { return client_processes().empty(); }, 5s))
      << "processes left: " << ::testing::PrintToString(client_processes());
  record = data("office");
  EXPECT_EQ(record.value("status", ""), "disconnected");
  EXPECT_FALSE(record.contains("pid"));
  EXPECT_FALSE(record.contains("runtime"));
  EXPECT_TRUE(record.contains("last_disconnect"));

  // The journal got the runtime's lines, each with its priority.
  std::ifstream in(journal);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty()) << "nothing reached the journal";
  for (const auto& line : lines) {
    EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[1] >= '2' && line[1] <= '7' && line[2] == '>') << line;
  }
  const std::string all = text::join(lines, "\n");
  EXPECT_THAT(all, HasSubstr("<6>")) << "info lines";
  EXPECT_THAT(all, HasSubstr("<7>")) << "debug lines at the debug level of the test";
}

// Type=notify: systemd hears READY=1 once the record says "connected", a
// status line as the connection fails over, and STOPPING=1 at SIGTERM.
TEST_F(SystemdUnitFailover, TheServiceManagerHearsReadyFailoverAndStopping) {
  constexpr int kTimeout = 10;  // the least HandshakeTimeout a clientpack may ask for
  constexpr int kApi = 3;
  const std::string clientpack = write_clientpack(t_.client_config(
      0, {"#ControllerVIP = " + t_.controller_overlay_ip, std::string("#Secret = ") + kE2eToken,
          "#APItimeout = " + std::to_string(kApi) + "s", "#HandshakeTimeout = " + std::to_string(kTimeout) + "s",
          "#SecondaryEndpoints = " + t_.controllers[1].endpoint_ip}));
  RunResult saved = kestrel({"save", "-cp", clientpack, "-n", "office"});
  ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
  const HostState before = host_state();
  NotifySocket manager(lab_->tmp_path(place_, "kestrel/notify"));
  const pid_t pid = start_as_unit("", {{"NOTIFY_SOCKET", "/tmp/kestrel/notify"}});

  ASSERT_TRUE(manager.wait_for("READY=1", 60s)) << ::testing::PrintToString(manager.messages());
  EXPECT_EQ(data("office").value("status", ""), "connected") << "ready only once connected";
  const std::string first = "STATUS=Connecting through endpoint " + t_.controllers[0].endpoint_ip;
  const std::string ready = "READY=1\nSTATUS=Connected through endpoint " + t_.controllers[0].endpoint_ip;
  EXPECT_THAT(manager.messages(), ::testing::ElementsAre(first, ready));

  // The first controller goes silent (as in the failover test): the next
  // reset fails over to the second.
  t_.controllers[0].controller->call({{"cmd", "stop_answering"}, {"mode", "hang"}});
  lab_->set_link(t_.controllers[0].ns, t_.controllers[0].wg.name, false);
  const auto limit = std::chrono::seconds(kTimeout + 2 * 2 + kApi + 2 * 5 + kApi + 2);
  const std::string failing = "STATUS=Failing over: connecting through endpoint ";
  EXPECT_TRUE(manager.wait_for(failing, limit)) << ::testing::PrintToString(manager.messages());
  EXPECT_TRUE(manager.wait_for("STATUS=Connected through endpoint " + t_.controllers[1].endpoint_ip, limit))
      << ::testing::PrintToString(manager.messages());
  EXPECT_EQ(data("office").value("status", ""), "connected");

  EXPECT_EQ(lab_->stop_process(pid, 20s), 0);
  const std::vector<std::string> all = manager.messages();
  EXPECT_EQ(all.back(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& m) { return text::contains(m, "READY=1"); }),
            1);
  EXPECT_EQ(data("office").value("status", ""), "disconnected");
  expect_host_state(before, "after SIGTERM");
}

// What a runtime and the tools it runs did, from start to "connected" to
// the end of the stop sequence, seen by strace.
struct TracedWrite {
  std::string call;
  std::string path;
};
struct Trace {
  // Every successful call that creates, changes or removes a file (opens
  // for writing included).
  std::vector<TracedWrite> writes;
  // The names of all calls made.
  std::set<std::string> calls;
  // Memory mapped writable and executable at once, or made executable
  // afterwards: what MemoryDenyWriteExecute= refuses.
  std::vector<std::string> write_execute;
};

// The paths a traced call changes: each string argument (a rename or a link
// changes both names; a symbolic link only the name it makes), or the socket
// path of a bind; relative to the folder of the descriptor argument before it,
// shown as `3</path>` (strace -y), or to "/" (where the unit runs, and no
// traced process changes folder).
std::vector<std::string> traced_paths(const std::string& call, const std::string& args) {
  static const std::regex kSocket(R"re(sun_path="([^"]*)")re");
  static const std::regex kNamed(R"re((?:\d+<([^>]*)>, )?"((?:[^"\\]|\\.)*)")re");
  std::smatch m;
  if (std::regex_search(args, m, kSocket)) return {m[1].str()};
  std::vector<std::string> paths;
  for (auto it = std::sregex_iterator(args.begin(), args.end(), kNamed); it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[2].str();
    if (!path.empty() && path[0] == '/') {
      paths.push_back(path);
    } else {
      paths.push_back(((*it)[1].matched ? (*it)[1].str() : std::string("/")) + "/" + path);
    }
    const bool names_more = call == "rename" || call == "renameat" || call == "renameat2" || call == "link" ||
                            call == "linkat" || call == "symlink" || call == "symlinkat";
    if (!names_more) break;
  }
  if ((call == "symlink" || call == "symlinkat") && !paths.empty()) paths.erase(paths.begin());
  return paths;
}

Trace read_trace(const std::string& file) {
  static const std::regex kCall(R"re(^\d+\s+(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)(.*)\) += (-?\d+))re");
  static const std::set<std::string> kChanging = {
      "creat",   "mkdir",  "mkdirat",   "rename",  "renameat", "renameat2", "unlink", "unlinkat", "rmdir",
      "link",    "linkat", "symlink",   "symlinkat", "chmod", "fchmodat", "chown",  "lchown",   "fchownat",
      "truncate", "mknod", "mknodat", "bind"};
  Trace trace;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, kCall)) continue;
    const std::string call = m[1].str();
    trace.calls.insert(call);
    const std::string args = m[2].str();
    const bool made_executable = (call == "mprotect" || call == "pkey_mprotect") && text::contains(args, "PROT_EXEC");
    if (made_executable || (text::contains(args, "PROT_WRITE") && text::contains(args, "PROT_EXEC"))) {
      trace.write_execute.push_back(line);
    }
    if (std::stoll(m[3].str()) < 0) continue;
    const bool opens_to_write = (call == "open" || call == "openat" || call == "openat2") &&
                                std::regex_search(args, std::regex("O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND"));
    if (!opens_to_write && !kChanging.count(call)) continue;
    if (call == "bind" && !text::contains(args, "AF_UNIX")) continue;
    for (auto& path : traced_paths(call, args)) trace.writes.push_back({call, std::move(path)});
  }
  return trace;
}

// Whether the unit lets its runtime write `path`: its ReadWritePaths= (with
// root's data folder standing for the test's), state and runtime folders,
// allowed devices and the pseudo devices of DevicePolicy=closed, and /proc
// outside what ProtectKernelTunables= keeps read-only.
bool unit_may_write(const std::string& path, const std::vector<std::string>& writable) {
  const std::string p = std::filesystem::path(path).lexically_normal().string();
  auto below = [&p](const std::string& folder) { return p == folder || text::starts_with(p, folder + "/"); };
  for (const auto& folder : writable) {
    if (below(folder)) return true;
  }
  if (below("/proc")) {
    for (const char* kept : {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/fs", "/proc/acpi"}) {
      if (below(kept)) return false;
    }
    return true;
  }
  return false;
}

std::vector<std::string> unit_write_list(const std::string& data_dir) {
  const std::string unit = template_unit();
  std::vector<std::string> writable;
  for (std::string entry : unit_values(unit, "ReadWritePaths")) {
    if (!entry.empty() && (entry[0] == '-' || entry[0] == '+')) entry = entry.substr(1);
    writable.push_back(entry == "/root/.tarnwick" ? data_dir : entry);
  }
  for (const auto& folder : unit_values(unit, "StateDirectory")) writable.push_back("/var/lib/" + folder);
  for (const auto& folder : unit_values(unit, "RuntimeDirectory")) writable.push_back("/run/" + folder);
  const std::vector<std::string> devices = unit_values(unit, "DeviceAllow");
  if (!devices.empty()) writable.push_back(devices.front());
  for (const char* pseudo : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"}) {
    writable.push_back(pseudo);
  }
  return writable;
}

// The system calls of a SystemCallFilter= group, its groups expanded
// (systemd-analyze syscall-filter); empty when the tool is missing.
std::set<std::string> syscall_group(const std::string& group, std::set<std::string>& seen) {
  std::set<std::string> calls;
  if (!seen.insert(group).second) return calls;
  const ProgramResult r = run_program({"systemd-analyze", "syscall-filter", group});
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string word = text::trim(line);
    if (word.empty() || word[0] == '#' || word == group) continue;
    if (word[0] == '@') {
      for (const auto& call : syscall_group(word, seen)) calls.insert(call);
    } else {
      calls.insert(word);
    }
  }
  return calls;
}

TEST_F(SystemdUnit, ALabRunWritesOnlyWhatTheUnitLetsItWrite) {
  if (!tool_installed("strace")) GTEST_SKIP() << "strace is not installed (package strace)";
  const std::string clientpack = write_clientpack(t_.client_config(
      0, {"#ControllerVIP = " + t_.controller_overlay_ip, std::string("#Secret = ") + kE2eToken, "#APItimeout = 3s",
          "DNS = 100.64.0.53", "#LocalRoutes = 198.51.100.0/24"}));
  RunResult saved = kestrel({"save", "-cp", clientpack, "-n", "office"});
  ASSERT_EQ(saved.status, 0) << saved.out << saved.err;

  const pid_t tracer = start_as_unit("", {}, {"strace", "-f", "-qq", "-y", "-s", "512", "-o", "/tmp/kestrel/trace"});
  ASSERT_TRUE(wait_for_status("office", "connected", 90s)) << "never connected: " << data("office").dump();
  const std::string runtime = data("office").value("pid", "");
  ASSERT_FALSE(runtime.empty());
  ASSERT_EQ(::kill(std::stoi(runtime), SIGTERM), 0);
  ASSERT_TRUE(lab_->wait_process(tracer, 60s).has_value()) << "the traced runtime did not end";
  EXPECT_EQ(data("office").value("status", ""), "disconnected");

  const Trace trace = read_trace(lab_->tmp_path(place_, "kestrel/trace"));
  const std::vector<TracedWrite>& writes = trace.writes;
  ASSERT_FALSE(writes.empty()) << "nothing traced";
  const std::vector<std::string> writable = unit_write_list("/tmp/kestrel/data");
  std::set<std::string> outside;
  for (const auto& write : writes) {
    // /var/run is /run.
    std::string path = write.path;
    if (text::starts_with(path, "/var/run/")) path = path.substr(4);
    if (!unit_may_write(path, writable)) outside.insert(write.call + " " + write.path);
  }
  EXPECT_TRUE(outside.empty()) << "written outside the unit's write list "
                               << ::testing::PrintToString(writable) << ":\n"
                               << text::join(std::vector<std::string>(outside.begin(), outside.end()), "\n");
  // Some of what it wrote, to show the trace saw it.
  std::set<std::string> paths;
  for (const auto& write : writes) paths.insert(write.path);
  EXPECT_TRUE(paths.count("/etc/resolv.conf")) << "the tunnel's DNS went elsewhere";
  EXPECT_TRUE(paths.count("/tmp/kestrel/data/connection.office"));

  EXPECT_TRUE(trace.write_execute.empty()) << "writable and executable memory:\n"
                                          << text::join(trace.write_execute, "\n");

  // And no system call outside the unit's filter.
  std::set<std::string> seen;
  std::set<std::string> allowed;
  for (const auto& group : unit_values(template_unit(), "SystemCallFilter")) {
    for (const auto& call : syscall_group(group, seen)) allowed.insert(call);
  }
  if (allowed.empty()) GTEST_SKIP() << "systemd-analyze is not installed: the system calls are not compared";
  std::vector<std::string> refused;
  for (const auto& call : trace.calls) {
    if (!allowed.count(call)) refused.push_back(call);
  }
  EXPECT_TRUE(refused.empty()) << "outside SystemCallFilter=: " << text::join(refused, ", ");
}

}  // namespace
}  // namespace kestrel::testing
