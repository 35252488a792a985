// The route listener for real: two network namespaces joined by a veth pair
// (and once by a WireGuard tunnel over it). The listener's side "a" holds
// the interface the listener watches; the controller's side "b" runs the
// HTTPS stand-in controller and sends the announcements. Work inside a
// namespace happens on a thread that entered it; threads it starts (the
// listening thread, the stand-in's server) stay there.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "client/controller_api.h"
#include "files/text.h"
#include "os_utils/stop_signal.h"
#include "routing_agent/route_polling.h"
#include "routing_agent/routing_agent.h"
#include "support/fake_controller.h"
#include "support/log_capture.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "routing_agent/test_values.h"

extern char** environ;

namespace kestrel::routing_agent {
namespace {

using testing::FakeController;
using testing::ProgramResult;
using testing::RecordingRunner;
using testing::TempDir;
using namespace std::chrono_literals;

using test_values::kKey;
using test_values::kListing;

ProgramResult sh(const std::string& line) { return testing::run_program({"sh", "-c", line}); }

template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Runs f on a thread inside the namespace and waits for it; its exceptions
// reach the caller.
void in_netns(const std::string& ns, const std::function<void()>& f) {
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "open namespace " + ns);
      int rc = ::setns(fd, CLONE_NEWNET);
      int saved = errno;
      ::close(fd);
      if (rc != 0) throw std::system_error(saved, std::generic_category(), "enter namespace " + ns);
      f();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

// Sends one datagram from the namespace: to the announcement group (leaving
// from `source`'s interface) or to a unicast address.
void send_datagram(const std::string& ns, const std::string& source, const std::string& destination,
                   const std::string& payload) {
  in_netns(ns, [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    in_addr from{};
    inet_pton(AF_INET, source.c_str(), &from);
    EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(MULTICAST_PORT);
    inet_pton(AF_INET, destination.c_str(), &to.sin_addr);
    ssize_t n = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_EQ(n, static_cast<ssize_t>(payload.size())) << std::strerror(errno);
    ::close(fd);
  });
}

class ListenerNetns : public ::testing::Test {
 protected:
  static constexpr const char* kAddrA = "10.231.0.1";
  static constexpr const char* kAddrB = "10.231.0.2";

  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // Recorded unless a test runs them for real; the runner outlives every
    // worker of the test.
    if (!real_commands_) runner_ = std::make_unique<RecordingRunner>();
    static std::atomic<int> counter{0};
    id_ = std::to_string(getpid()) + std::to_string(counter++ % 10);
    ns_a_ = "krla" + id_;
    ns_b_ = "krlb" + id_;
    veth_a_ = "krva" + id_;
    veth_b_ = "krvb" + id_;
    ProgramResult add = sh("ip netns add " + ns_a_);
    if (add.status != 0) GTEST_SKIP() << "ip netns is not available: " << add.err;
    created_.push_back(ns_a_);
    ASSERT_EQ(sh("ip netns add " + ns_b_).status, 0);
    created_.push_back(ns_b_);
    must("ip link add " + veth_a_ + " netns " + ns_a_ + " type veth peer name " + veth_b_ + " netns " + ns_b_);
    must("ip -n " + ns_a_ + " addr add " + kAddrA + "/24 dev " + veth_a_ + " && ip -n " + ns_a_ + " link set " +
         veth_a_ + " up && ip -n " + ns_a_ + " link set lo up");
    must("ip -n " + ns_b_ + " addr add " + kAddrB + "/24 dev " + veth_b_ + " && ip -n " + ns_b_ + " link set " +
         veth_b_ + " up && ip -n " + ns_b_ + " link set lo up");
    start_controller(kAddrB);
    env_.set("WG_PATH", "wg");
    env_.logger = log_.logger;
    props_ = std::make_unique<client::Props>(Record{{"ActiveInterface", veth_a_},
                                                    {"ControllerVIP", kAddrB},
                                                    {"Endpoint", std::string(kAddrB) + ":51820"},
                                                    {"PublicKey", kKey},
                                                    {"AllowedIPs", "10.231.0.0/24"},
                                                    {"ConnectionStatus", "up"}});
  }

  void TearDown() override {
    if (props_) stop_route_polling(env_, *props_);
    agent_.reset();
    props_.reset();
    scope_.reset();
    controller_.reset();
    runner_.reset();
    for (const std::string& ns : created_) sh("ip netns del " + ns);
  }

  void must(const std::string& line) {
    ProgramResult r = sh(line);
    ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
  }

  void start_controller(const std::string& host) {
    scope_.reset();
    controller_.reset();
    in_netns(ns_b_, [&] {
      controller_ = std::make_unique<FakeController>(dir_.path(), FakeController::Options{host, 0});
    });
    controller_->set_subnets({{"10.50.1.0", "24"}});
    api_ = std::make_unique<client::CurlControllerApi>(controller_->port());
    scope_ = std::make_unique<client::ScopedControllerApi>(api_.get());
    // One answered call: the stand-in's own threads are all up from then
    // on, so that counting threads counts ours.
    in_netns(ns_b_, [&] { EXPECT_EQ(api_->ping(host, {}).status, 200); });
    controller_->clear_requests();
  }

  // A listener for the props, created and started inside namespace a.
  void start_agent() {
    in_netns(ns_a_, [&] {
      if (!agent_) agent_ = std::make_unique<RoutingAgent>(env_, *props_);
      agent_->start();
    });
  }

  size_t fetches() const { return controller_->requests("GET", kListing).size(); }

  // Sends an announcement naming `server` to the group from side b.
  void announce(const std::string& server, const std::string& to = MULTICAST_GROUP) {
    send_datagram(ns_b_, kAddrB, to, "1 " + server + " 5d41402abc4b2a76");
  }

  // Sends one valid announcement and waits for its fetch; false when none
  // came.
  bool announce_and_wait(const std::string& to = MULTICAST_GROUP) {
    size_t before = fetches();
    announce(kAddrB, to);
    return wait_until([&] { return fetches() == before + 1; }, 5s);
  }

  std::string id_, ns_a_, ns_b_, veth_a_, veth_b_;
  std::vector<std::string> created_;
  TempDir dir_;
  testing::LogCapture log_;
  config::EnvConfig env_{{{"PLATFORM", "linux"}, {"DATA_DIR", dir_.path()}}};
  std::unique_ptr<FakeController> controller_;
  std::unique_ptr<client::CurlControllerApi> api_;
  std::unique_ptr<client::ScopedControllerApi> scope_;
  bool real_commands_ = false;
  std::unique_ptr<RecordingRunner> runner_;
  std::unique_ptr<client::Props> props_;
  std::unique_ptr<RoutingAgent> agent_;
};

TEST_F(ListenerNetns, EachAnnouncementFetchesOnce) {
  start_agent();
  EXPECT_EQ(agent_->interface().addr, kAddrA);
  EXPECT_TRUE(log_.has("debug Routing agent listening for " + veth_a_)) << log_.text();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(announce_and_wait()) << "announcement " << i;
  // The requests leave from the interface address.
  for (const auto& request : controller_->requests("GET", kListing)) EXPECT_EQ(request.remote_addr, kAddrA);
  // The route was added once; the allowed IPs were set at every fetch.
  size_t adds = 0, sets = 0;
  auto count = [&] {
    adds = sets = 0;
    for (const auto& c : runner_->commands()) {
      adds += c == "ip route add 10.50.1.0/24 dev " + veth_a_;
      sets += text::starts_with(c, "wg set " + veth_a_ + " peer ");
    }
    return sets == 3;
  };
  EXPECT_TRUE(wait_until(count, 5s));
  EXPECT_EQ(adds, 1u);
  EXPECT_EQ(sets, 3u);

  // Malformed and foreign datagrams change nothing; the valid one sent
  // after them shows they were all read.
  const std::string junk[] = {"1 " + std::string(kAddrB), "1 " + std::string(kAddrB) + " h extra",
                              "\xff " + std::string(kAddrB) + " h", "1 10.231.0.9 h", "", std::string(3000, 'x')};
  for (const auto& datagram : junk) send_datagram(ns_b_, kAddrB, MULTICAST_GROUP, datagram);
  ASSERT_TRUE(announce_and_wait());
  EXPECT_EQ(fetches(), 4u);
  // All but the foreign one are malformed: one line for the first, the
  // rest counted, and the count written when the listener stops.
  // (A stop may abort the last fetch, whose errors are not counted here.)
  auto junk_errors = [&] {
    std::vector<std::string> out;
    for (const auto& line : log_.at("error")) {
      if (text::starts_with(line, "Invalid message format")) out.push_back(line);
    }
    return out;
  };
  EXPECT_EQ(junk_errors(), std::vector<std::string>{"Invalid message format"}) << log_.text();
  agent_->stop();
  const auto errors = junk_errors();
  ASSERT_EQ(errors.size(), 2u) << log_.text();
  EXPECT_TRUE(text::starts_with(errors[1], "Invalid message format: 4 more in ")) << errors[1];
}

// A local user who can send to the group floods the listener: the requests
// stay at one per gap, and the last announcement still leads to a fetch of
// the listing as it is then.
TEST_F(ListenerNetns, AFloodOfAnnouncementsStaysAFewFetches) {
  start_agent();
  ASSERT_TRUE(announce_and_wait());
  const size_t before = fetches();
  controller_->set_subnets({{"10.50.7.0", "24"}});
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) announce(kAddrB);
  const double sending = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto applied = [&] {
    for (const auto& c : runner_->commands()) {
      if (c == "ip route add 10.50.7.0/24 dev " + veth_a_) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(applied, 5s)) << log_.text();
  std::this_thread::sleep_for(1500ms);
  // One fetch per gap while the datagrams came in, and one after them.
  EXPECT_GE(fetches(), before + 1);
  EXPECT_LE(fetches(), before + 2 + static_cast<size_t>(sending / ANNOUNCEMENT_FETCH_GAP)) << sending;
  EXPECT_EQ(recorded_routes(*props_).size(), 1u);
  EXPECT_EQ(recorded_routes(*props_).front().network_text(), "10.50.7.0/24");
}

TEST_F(ListenerNetns, StopThenStartListensAgain) {
  start_agent();
  ASSERT_TRUE(announce_and_wait());
  start_agent();  // running already: nothing
  auto asked = std::chrono::steady_clock::now();
  agent_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
  EXPECT_FALSE(agent_->running());
  agent_->stop();
  announce(kAddrB);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fetches(), 1u);
  for (int round = 0; round < 3; ++round) {
    start_agent();
    ASSERT_TRUE(announce_and_wait()) << "round " << round;
    agent_->stop();
  }
}

TEST_F(ListenerNetns, SocketFormsPerPlatform) {
  // With Linux sockets the windows form, bound to the interface address,
  // hears only datagrams sent to that address; the darwin form hears both.
  struct Case {
    std::string platform;
    bool group;
    bool unicast;
  };
  const Case cases[] = {{"linux", true, false}, {"darwin", true, true}, {"windows", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    config::EnvConfig env({{"PLATFORM", c.platform}, {"DATA_DIR", dir_.path()}, {"WG_PATH", "wg"}});
    env.logger = log_.logger;
    runner_->always("netsh", {0, " 17  5  1420  connected  " + veth_a_ + "\n", ""});
    std::unique_ptr<RoutingAgent> agent;
    in_netns(ns_a_, [&] {
      agent = std::make_unique<RoutingAgent>(env, *props_);
      agent->start();
    });
    EXPECT_EQ(agent->interface().indx, c.platform == "windows" ? "17" : "");
    if (c.group) {
      EXPECT_TRUE(announce_and_wait(MULTICAST_GROUP));
    }
    if (c.unicast) {
      EXPECT_TRUE(announce_and_wait(kAddrA));
    }
    agent->stop();
  }
}

TEST_F(ListenerNetns, SetUpFailuresReachTheCaller) {
  // The port is held by a socket that does not share it.
  int holder = -1;
  in_netns(ns_a_, [&] {
    holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(MULTICAST_PORT);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  });
  props_->set("meshgate_version", "6.7.0");
  try {
    in_netns(ns_a_, [&] { start_route_polling(env_, *props_); });
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EADDRINUSE);
    EXPECT_NE(std::string(e.what()).find("Cannot bind to 0.0.0.0:30216 for route announcements on " + veth_a_),
              std::string::npos)
        << e.what();
  }
  ::close(holder);
  // Registered all the same, as the first fetch was made; stopping clears it.
  EXPECT_TRUE(props_->contains(ROUTING_AGENT));
  stop_route_polling(env_, *props_);
  EXPECT_FALSE(props_->contains(ROUTING_AGENT));

  // An interface without an IPv4 address (an IPv6-only overlay) hears no
  // announcement: the fetcher takes over, and the run goes on.
  must("ip -n " + ns_a_ + " link add krxa" + id_ + " type veth peer name krxb" + id_ + " && ip -n " + ns_a_ +
       " link set krxa" + id_ + " up");
  if (HasFatalFailure()) return;
  props_->set("ActiveInterface", "krxa" + id_);
  EXPECT_NO_THROW(in_netns(ns_a_, [&] { start_route_polling(env_, *props_); }));
  EXPECT_FALSE(props_->contains(ROUTING_AGENT));
  EXPECT_TRUE(route_fetcher_registered(*props_));
  EXPECT_TRUE(log_.has("warning No IPv4 address on krxa" + id_ +
                       " to listen for route announcements; fetching routes instead"))
      << log_.text();
  stop_route_polling(env_, *props_);
  EXPECT_FALSE(route_fetcher_registered(*props_));
}

TEST_F(ListenerNetns, RoutePollingRunsTheListener) {
  props_->set("meshgate_version", "6.7.0");
  in_netns(ns_a_, [&] { start_route_polling(env_, *props_); });
  // The first fetch was made in the calling thread, before listening.
  EXPECT_EQ(fetches(), 1u);
  EXPECT_TRUE(route_listener_registered(*props_));
  EXPECT_FALSE(props_->contains(ROUTE_FETCH_THREAD));
  EXPECT_TRUE(log_.has("debug Starting routes listener"));
  ASSERT_TRUE(announce_and_wait());
  // Started again: the same listener restarts and hears again.
  const std::string registration = props_->text(ROUTING_AGENT);
  in_netns(ns_a_, [&] { start_route_polling(env_, *props_); });
  EXPECT_TRUE(log_.has("debug Resetting routes listener"));
  EXPECT_EQ(props_->text(ROUTING_AGENT), registration);
  EXPECT_EQ(fetches(), 2u);
  ASSERT_TRUE(announce_and_wait());
  // A login to an older controller: the listener goes, the fetcher comes.
  props_->set("meshgate_version", "6.6.0");
  props_->set("routes_file", dir_.file("routes.c1"));
  props_->set("ClientpackId", "cp1");
  in_netns(ns_a_, [&] { start_route_polling(env_, *props_); });
  EXPECT_FALSE(props_->contains(ROUTING_AGENT));
  EXPECT_TRUE(route_fetcher_registered(*props_));
  size_t before = fetches();
  announce(kAddrB);
  // The fetcher asks once at start (JSON); the announcement is not heard.
  ASSERT_TRUE(wait_until([&] { return fetches() == before + 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fetches(), before + 1);
  EXPECT_EQ(controller_->requests("GET", kListing).back().param("cp"), "cp1");
  stop_route_polling(env_, *props_);
  EXPECT_FALSE(props_->contains(ROUTE_FETCH_THREAD));
}

// Workers started and stopped over and over, runs ended while they work:
// nothing may outlive its run, nothing may touch what is gone. Worth running
// under the sanitizers now and then, in a build folder of their own:
//   cmake -S . -B build-tsan -DCMAKE_CXX_FLAGS=-fsanitize=thread
//         -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread        (one line)
//   cmake --build build-tsan -j2 --target routing_agent_tests
//   build-tsan/tests/routing_agent_tests
// (likewise with -fsanitize=address,undefined in build-asan).
TEST_F(ListenerNetns, WorkersComeAndGoWithTheirRuns) {
  props_->set("routes_file", dir_.file("routes.c1"));
  props_->set("ClientpackId", "cp1");
  props_->set("RoutePollingInterval", 0.05);
  controller_->set_reply("GET", kListing, {200, "- [10.50.1.0, 24]\n", "text/plain", 0.05});
  const int baseline = thread_count();
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    // One thread in namespace b sends all along.
    in_netns(ns_b_, [&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(MULTICAST_PORT);
      inet_pton(AF_INET, MULTICAST_GROUP, &to.sin_addr);
      const std::string payload = std::string("1 ") + kAddrB + " 5d41402abc4b2a76";
      while (sending) {
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(5ms);
      }
      ::close(fd);
    });
  });
  ASSERT_TRUE(wait_until([&] { return thread_count() == baseline + 2; }));  // the sender and its worker
  std::mt19937 random(12345);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto run = std::make_unique<os_utils::StopSignal>();
    auto props = std::make_unique<client::Props>(props_->snapshot());
    props->set("meshgate_version", round % 3 == 0 ? "6.6.0" : "6.7.0");
    in_netns(ns_a_, [&] {
      os_utils::StopScope scope(run.get());
      start_route_polling(env_, *props);
      for (int again = 0; again < static_cast<int>(random() % 3); ++again) start_route_polling(env_, *props);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
    switch (round % 4) {
      case 0:  // the run ends first, then its teardown
        run->request();
        stop_route_polling(env_, *props);
        break;
      case 1:  // the teardown while everything works
        stop_route_polling(env_, *props);
        break;
      case 2:  // the run ends; props goes with its workers
        run->request();
        break;
      default:  // the choice changes under a running worker
        props->set("meshgate_version", props->contains("meshgate_version") ? "5.0.0" : "7.0.0");
        in_netns(ns_a_, [&] { check_route_polling(env_, *props); });
        break;
    }
    props.reset();
    run.reset();
    EXPECT_EQ(thread_count(), baseline + 2);  // the sender only
  }
  sending = false;
  sender.join();
  EXPECT_GT(fetches(), 0u);
}

// Over a WireGuard tunnel between the namespaces, with the real route and
// allowed-IPs commands: the announcement crosses the tunnel only because
// side b's peer lists the group among its allowed IPs and b's sender leaves
// through the tunnel.
class ListenerOverTunnel : public ListenerNetns {
 protected:
  static constexpr const char* kTunA = "10.232.0.1";
  static constexpr const char* kTunB = "10.232.0.2";

  void SetUp() override {
    real_commands_ = true;
    ListenerNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    if (sh("command -v wireguard-go && command -v wg").status != 0) GTEST_SKIP() << "wireguard-go or wg is missing";
    wg_a_ = "krwa" + id_;
    wg_b_ = "krwb" + id_;
    priv_a_ = key("wg genkey");
    priv_b_ = key("wg genkey");
    pub_a_ = key("printf '%s\\n' '" + priv_a_ + "' | wg pubkey");
    pub_b_ = key("printf '%s\\n' '" + priv_b_ + "' | wg pubkey");
    start_wireguard(ns_a_, wg_a_);
    start_wireguard(ns_b_, wg_b_);
    if (HasFatalFailure()) return;
    const std::string ka = dir_.write("a.key", priv_a_ + "\n", 0600), kb = dir_.write("b.key", priv_b_ + "\n", 0600);
    must("wg set " + wg_a_ + " private-key " + ka + " listen-port 51830 peer " + pub_b_ + " endpoint " + kAddrB +
         ":51831 allowed-ips " + kTunB + "/32 persistent-keepalive 1");
    must("wg set " + wg_b_ + " private-key " + kb + " listen-port 51831 peer " + pub_a_ + " endpoint " + kAddrA +
         ":51830 allowed-ips " + kTunA + "/32," + MULTICAST_GROUP + "/32 persistent-keepalive 1");
    must("ip -n " + ns_a_ + " addr add " + kTunA + "/24 dev " + wg_a_ + " && ip -n " + ns_a_ + " link set " + wg_a_ +
         " multicast on up");
    must("ip -n " + ns_b_ + " addr add " + kTunB + "/24 dev " + wg_b_ + " && ip -n " + ns_b_ + " link set " + wg_b_ +
         " multicast on up");
    start_controller(kTunB);
    props_->set("ActiveInterface", wg_a_);
    props_->set("ControllerVIP", kTunB);
    props_->set("PublicKey", pub_b_);
    props_->set("AllowedIPs", std::string(kTunB) + "/32");
  }

  void TearDown() override {
    ListenerNetns::TearDown();
    for (pid_t pid : daemons_) {
      ::kill(pid, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + 3s;
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    for (const std::string& name : {wg_a_, wg_b_}) {
      if (!name.empty()) ::unlink(("/var/run/wireguard/" + name + ".sock").c_str());
    }
  }

  std::string key(const std::string& line) {
    ProgramResult r = sh(line);
    EXPECT_EQ(r.status, 0) << line << r.err;
    return text::trim(r.out);
  }

  // wireguard-go in the foreground, as our own child inside the namespace.
  void start_wireguard(const std::string& ns, const std::string& name) {
    std::vector<std::string> args = {"ip", "netns", "exec", ns, "wireguard-go", "-f", name};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    daemons_.push_back(pid);
    ASSERT_TRUE(wait_until([&] { return sh("ip -n " + ns + " link show " + name).status == 0; }, 5s))
        << "wireguard-go did not create " << name;
    ASSERT_TRUE(wait_until([&] { return ::access(("/var/run/wireguard/" + name + ".sock").c_str(), F_OK) == 0; }, 5s));
  }

  std::string wg_a_, wg_b_, priv_a_, priv_b_, pub_a_, pub_b_;
  std::vector<pid_t> daemons_;
};

TEST_F(ListenerOverTunnel, AnnouncementOverTheTunnelAppliesTheListing) {
  // The real commands: routes in namespace a, allowed IPs on the tunnel.
  controller_->set_subnets({{"10.60.1.0", "24"}, {"10.60.2.7", "255.255.255.0"}});
  props_->set("meshgate_version", "7.0.0");
  in_netns(ns_a_, [&] { start_route_polling(env_, *props_); });
  ASSERT_EQ(fetches(), 1u) << log_.text();
  EXPECT_EQ(controller_->requests("GET", kListing).front().remote_addr, kTunA);

  auto allowed = [&] { return key("wg show " + wg_a_ + " allowed-ips"); };
  auto routes = [&] { return key("ip -n " + ns_a_ + " route show dev " + wg_a_); };
  EXPECT_NE(allowed().find("10.60.1.0/24"), std::string::npos) << allowed();
  EXPECT_NE(allowed().find("10.60.2.0/24"), std::string::npos) << allowed();
  EXPECT_NE(routes().find("10.60.1.0/24"), std::string::npos) << routes();

  // The controller's set changes and it says so over the tunnel.
  controller_->set_subnets({{"10.60.2.0", "24"}, {"10.60.3.0", "24"}});
  size_t before = fetches();
  send_datagram(ns_b_, kTunB, MULTICAST_GROUP, std::string("2 ") + kTunB + " c0ffee");
  ASSERT_TRUE(wait_until([&] { return fetches() == before + 1; }, 10s)) << log_.text();
  ASSERT_TRUE(wait_until([&] { return routes().find("10.60.3.0/24") != std::string::npos; }, 5s)) << routes();
  EXPECT_EQ(routes().find("10.60.1.0/24"), std::string::npos) << routes();
  EXPECT_EQ(allowed().find("10.60.1.0/24"), std::string::npos) << allowed();
  EXPECT_NE(allowed().find("10.60.3.0/24"), std::string::npos) << allowed();
  EXPECT_NE(allowed().find(std::string(kTunB) + "/32"), std::string::npos) << allowed();

  // A listing that is no YAML withdraws nothing.
  controller_->set_reply("GET", kListing, {200, "- [10.60.2.0, 24\n", "text/plain"});
  before = fetches();
  send_datagram(ns_b_, kTunB, MULTICAST_GROUP, std::string("3 ") + kTunB + " beef");
  ASSERT_TRUE(wait_until([&] { return fetches() == before + 1; }, 10s));
  ASSERT_TRUE(wait_until([&] { return log_.has("error Failed to get updated routes from API"); }, 5s));
  EXPECT_NE(routes().find("10.60.3.0/24"), std::string::npos) << routes();
  EXPECT_NE(allowed().find("10.60.3.0/24"), std::string::npos) << allowed();
  stop_route_polling(env_, *props_);
}

}  // namespace
}  // namespace kestrel::routing_agent
