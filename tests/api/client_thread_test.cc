/*
 * Exercises ClientThread from creation to the end of its run: starting once, stopping directly, by
 * identifier or all together, and being found while alive. Each test passes a small function as
 * the run, often one that blocks on its stop signal, so the thread stays alive until the test ends
 * it. Results written by the run are read after wait_for or stop_all has returned, which is what
 * orders the two threads. The set of live threads is shared by the whole process, so a test must
 * let its threads end before the next one begins.
 */
#include "api/client_thread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "files/exception.h"
#include "launcher_fixture.h"

namespace kestrel::api::test {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// The kernel's thread id, a different value from std::thread::id or pthread_self, is what ident()
// is compared with.
long system_thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

// A run that waits for its stop request.
void until_stopped(config::EnvConfig&, const std::string&, const os_utils::StopSignal& stop) { stop.wait_for(60); }

TEST(ClientThread, StopAnswersTrueThenFalse) {
  ApiFixture f;
  auto t = ClientThread::create("c1", f.env(), until_stopped);
  ASSERT_TRUE(t->start());
  // A repeated start is answered with false and leaves the first run going.
  EXPECT_FALSE(t->start()) << "started once";
  EXPECT_TRUE(t->alive());
  EXPECT_TRUE(t->stop());
  // The request is already raised, so the second call has nothing to do, whether or not the run
  // has ended by now.
  EXPECT_FALSE(t->stop());
  EXPECT_TRUE(t->wait_for(5));
  EXPECT_FALSE(t->alive());
  EXPECT_EQ(t->error(), "");
}

TEST(ClientThread, IdentityIsTheSystemThreadIdAndKnownBeforeTheRunBegins) {
  ApiFixture f;
  // Atomic because the run writes them on its own thread while the test thread is active.
  std::atomic<long> seen_id{0};
  std::atomic<bool> found_itself{false};
  auto t = ClientThread::create("c1", f.env(), [&](config::EnvConfig&, const std::string&, const os_utils::StopSignal& stop) {
    seen_id = system_thread_id();
    // Looks itself up by the text form of the id; the test thread below uses the number, so both
    // forms are covered.
    found_itself = ClientThread::find_thread(std::to_string(system_thread_id())) != nullptr;
    stop.wait_for(60);
  });
  EXPECT_EQ(t->ident(), 0);
  t->start();
  // Read straight after start() with no wait, so start() may return only once the new thread's id
  // is known.
  EXPECT_NE(t->ident(), 0);
  EXPECT_NE(t->ident(), system_thread_id());
  EXPECT_EQ(ClientThread::find_thread(Record(t->ident())), t);
  t->stop();
  ASSERT_TRUE(t->wait_for(5));
  // The identifier outlives the run, although the lookup by it stops working once the thread has
  // ended.
  EXPECT_EQ(seen_id.load(), t->ident());
  EXPECT_TRUE(found_itself) << "registered before the run records itself";
  EXPECT_EQ(ClientThread::find_thread(Record(t->ident())), nullptr) << "only live threads are found";
}

TEST(ClientThread, ValidateIdentTakesDigitsOrWholeNumbers) {
  // Text must consist of digits alone: a sign, a blank or an empty string is refused with a log
  // line. The last row is all digits but too large for a long, and is refused without one.
  struct Row {
    Record ident;
    std::optional<long> expected;
    bool logged;
  } rows[] = {
      {"12345", 12345L, false},
      {"0", 0L, false},
      {Record(77), 77L, false},
      {"12a", std::nullopt, true},
      {"", std::nullopt, true},
      {" 12", std::nullopt, true},
      {"-5", std::nullopt, true},
      {Record(), std::nullopt, true},
      {"99999999999999999999999", std::nullopt, false},
  };
  for (const auto& row : rows) {
    PackageLog log;
    EXPECT_EQ(ClientThread::validate_ident(row.ident), row.expected) << row.ident.dump();
    // Strings appear in the log without quotes, while dump() would add them; other values go
    // through value_text.
    const std::string shown = row.ident.is_string() ? row.ident.get<std::string>() : value_text(row.ident);
    // Comparing with row.logged checks both directions, that the message is there when expected
    // and missing otherwise.
    EXPECT_EQ(log.has("debug Invalid thread identifier " + shown), row.logged) << row.ident.dump();
  }
}

TEST(ClientThread, StopById) {
  ApiFixture f;
  auto live = ClientThread::create("live", f.env(), until_stopped);
  auto ended = ClientThread::create("ended", f.env(), [](config::EnvConfig&, const std::string&, const os_utils::StopSignal&) {});
  live->start();
  ended->start();
  // Without this wait the thread might still be live, and the "ended" row could then stop it and
  // get true.
  ASSERT_TRUE(ended->wait_for(5));

  struct Row {
    std::string name;
    Record ident;
    bool stopped;
    std::string logged;  // "" for nothing
  } rows[] = {
      {"letters", "12a", false, "debug Invalid thread identifier 12a"},
      {"unknown", "999999999", false, "debug Failed to located thread for stop 999999999"},
      {"zero", "0", false, "debug Failed to located thread for stop 0"},
      {"ended", std::to_string(ended->ident()), false, ""},
      {"live", std::to_string(live->ident()), true, ""},
  };
  for (const auto& row : rows) {
    PackageLog log;
    EXPECT_EQ(ClientThread::stop_by_id(row.ident), row.stopped) << row.name;
    if (!row.logged.empty()) {
      EXPECT_TRUE(log.has(row.logged)) << row.name << ": " << log.text();
    }
    if (row.name == "letters") {
      // Text that is no identifier must be turned away before any search for a thread.
      EXPECT_EQ(log.text().find("Failed to located"), std::string::npos) << "no lookup";
    }
  }
  EXPECT_TRUE(live->wait_for(5)) << "the stop request ended the run";
  EXPECT_FALSE(live->stop()) << "raised by stop_by_id";
}

TEST(ClientThread, StopAllWaitsForEveryRunToEnd) {
  ApiFixture f;
  std::atomic<int> finished{0};
  // The delay after the stop request separates waiting from mere signalling: if stop_all returned
  // at once, finished would most likely still be below 2.
  auto slow_stop = [&](config::EnvConfig&, const std::string&, const os_utils::StopSignal& stop) {
    stop.wait_for(60);
    std::this_thread::sleep_for(100ms);  // a stop sequence that takes a while
    ++finished;
  };
  auto a = ClientThread::create("a", f.env(), slow_stop);
  auto b = ClientThread::create("b", f.env(), slow_stop);
  a->start();
  b->start();
  auto live = ClientThread::live_threads();
  EXPECT_EQ(std::count(live.begin(), live.end(), a), 1);
  EXPECT_EQ(std::count(live.begin(), live.end(), b), 1);
  EXPECT_NE(a->describe().find("<ClientThread(a, started " + std::to_string(a->ident())), std::string::npos)
      << a->describe();
  ClientThread::stop_all();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_FALSE(a->alive());
  EXPECT_FALSE(b->alive());
  // Holds only if earlier tests in this process have left no thread running.
  EXPECT_TRUE(ClientThread::live_threads().empty());
  EXPECT_NE(a->describe().find("stopped"), std::string::npos) << a->describe();
}

// An exception that leaves a thread's function ends the whole process, so ClientThread has to
// catch it, keep its text for error() and log it under the connection's name.
TEST(ClientThread, AFailedRunEndsTheThreadWithItsError) {
  ApiFixture f;
  PackageLog log;
  auto t = ClientThread::create("c1", f.env(), [](config::EnvConfig&, const std::string&, const os_utils::StopSignal&) {
    throw ClientException("connection name=c1 does not exist");
  });
  t->start();
  ASSERT_TRUE(t->wait_for(5));
  EXPECT_FALSE(t->alive());
  EXPECT_EQ(t->error(), "connection name=c1 does not exist");
  EXPECT_TRUE(log.has("error Connection thread c1 ended: connection name=c1 does not exist")) << log.text();
}

TEST(ClientThread, TheRunGetsItsOwnCopyOfTheSettings) {
  ApiFixture f;
  EnvConfig env = f.env("linux", {{"CONN_MONITOR_INTERVAL", 2}});
  LogCapture capture;
  // Logger and state file are set on purpose, so finding them absent in the run shows they were
  // cleared and not merely never there.
  env.logger = capture.logger;
  env.state_file = "/somewhere/else";
  std::string data_dir;
  long long interval = 0;
  // Both start as true, so the checks below fail if the run never reaches its assignments.
  bool has_logger = true, has_state_file = true;
  const EnvConfig* seen = nullptr;
  auto t = ClientThread::create("c1", env, [&](config::EnvConfig& e, const std::string& name, const os_utils::StopSignal&) {
    EXPECT_EQ(name, "c1");
    data_dir = e.data_dir();
    interval = e.get_int("CONN_MONITOR_INTERVAL");
    has_logger = e.logger != nullptr;
    has_state_file = e.state_file.has_value();
    seen = &e;
  });
  t->start();
  ASSERT_TRUE(t->wait_for(5));
  EXPECT_EQ(data_dir, f.data.path());
  EXPECT_EQ(interval, 2);
  EXPECT_FALSE(has_logger);
  EXPECT_FALSE(has_state_file);
  // Only the addresses are compared. The settings seen points to belong to the run, which is over,
  // so it must not be dereferenced.
  EXPECT_NE(seen, &env);
}

TEST(ClientThread, NoSecondRunOfAConnectionWhileItsThreadLives) {
  ApiFixture f;
  std::atomic<bool> release{false};
  // A run that outlives its stop request (a stop sequence still busy).
  auto slow = ClientThread::create("c1", f.env(), [&](config::EnvConfig&, const std::string&, const os_utils::StopSignal&) {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  ASSERT_TRUE(slow->start());
  // The run ignores the request, leaving a thread that is asked to stop yet still alive;
  // find_running must go on reporting it.
  slow->stop();
  EXPECT_EQ(ClientThread::find_running(f.env().conn_data_file("c1")), slow);

  auto second = ClientThread::create("c1", f.env(), until_stopped);
  try {
    // A clash with another thread throws, unlike a second start of the same object, which returns
    // false.
    second->start();
    FAIL() << "a second run started";
  } catch (const ClientException& e) {
    EXPECT_STREQ(e.what(), "Connection c1 is still running in a thread of this process");
  }
  // The refused start leaves the object unused, which is why the same one can be started further
  // down.
  EXPECT_FALSE(second->started());
  auto other = ClientThread::create("c2", f.env(), until_stopped);
  EXPECT_TRUE(other->start()) << "another connection is not held up";

  // Must come before the wait, as this flag is the only thing that ends the slow run.
  release = true;
  ASSERT_TRUE(slow->wait_for(5));
  EXPECT_EQ(ClientThread::find_running(f.env().conn_data_file("c1")), nullptr);
  EXPECT_TRUE(second->start()) << "started once the old run has ended";
  second->stop();
  other->stop();
  EXPECT_TRUE(second->wait_for(5));
  EXPECT_TRUE(other->wait_for(5));
}

}  // namespace
}  // namespace kestrel::api::test
