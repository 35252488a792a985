/*
 * Tests a stop flag that threads can wait on, poll through a descriptor or inherit from a parent,
 * and the sleep and periodic worker that obey it. A StopScope makes a signal the current one of
 * its thread, and sleep_seconds returns false once that signal is requested. Waits of 30 s are
 * checked against a 5 s ceiling, so one that ignores the stop fails the test.
 */
#include "os_utils/stop_signal.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "os_utils/clock.h"
#include "os_utils/periodic_worker.h"

namespace kestrel::os_utils {
namespace {

using namespace std::chrono_literals;

// The steady clock keeps the measured span right when the wall clock is adjusted during a test.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(StopSignal, RequestIsOneWayAndReportsTheFirstCall) {
  StopSignal stop;
  EXPECT_FALSE(stop.requested());
  EXPECT_TRUE(stop.request());
  EXPECT_FALSE(stop.request());
  EXPECT_TRUE(stop.requested());
  EXPECT_TRUE(stop.wait_for(10));  // returns at once
}

TEST(StopSignal, ParentRequestReachesChildrenAlsoLateOnes) {
  StopSignal run;
  StopSignal worker(&run);
  run.request();
  EXPECT_TRUE(worker.requested());
  StopSignal late(&run);
  EXPECT_TRUE(late.requested());
  // A child's own request leaves the parent alone.
  StopSignal other_run;
  StopSignal child(&other_run);
  child.request();
  EXPECT_FALSE(other_run.requested());
}

TEST(StopSignal, WaitEndsWhenRequestedFromAnotherThread) {
  StopSignal stop;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    // The delay gives the main thread time to be blocked in wait_for when the request comes.
    std::this_thread::sleep_for(50ms);
    stop.request();
  });
  EXPECT_TRUE(stop.wait_for(30));
  t.join();
  EXPECT_LT(seconds_since(start), 5);
  // Nobody can request this temporary, so the wait runs out and gives false.
  EXPECT_FALSE(StopSignal().wait_for(0.01));
}

TEST(StopSignal, DescriptorBecomesReadable) {
  StopSignal stop;
  pollfd p{stop.fd(), POLLIN, 0};
  // A zero timeout makes poll report the present state without blocking: 0 descriptors ready
  // before the request, 1 after it.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  stop.request();
  EXPECT_EQ(poll(&p, 1, 0), 1);
}

TEST(StopSignal, SleepEndsEarlyForTheThreadsSignalOnly) {
  StopSignal stop;
  stop.request();
  {
    StopScope scope(&stop);
    EXPECT_EQ(current_stop(), &stop);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sleep_seconds(30));
    EXPECT_LT(seconds_since(start), 5);
  }
  EXPECT_EQ(current_stop(), nullptr);
  EXPECT_TRUE(sleep_seconds(0.001));
}

struct CountingSleeper : Sleeper {
  std::atomic<int> calls{0};
  void sleep(double) override { ++calls; }
};

TEST(StopSignal, TestSleeperIsNotCalledOnceStopped) {
  CountingSleeper sleeper;
  ScopedSleeper scoped(&sleeper);
  StopSignal stop;
  StopScope scope(&stop);
  EXPECT_TRUE(sleep_seconds(5));
  stop.request();
  EXPECT_FALSE(sleep_seconds(5));
  // The first sleep reached the fake; the second ended before it, so the count stays at 1.
  EXPECT_EQ(sleeper.calls, 1);
}

TEST(PeriodicWorker, RunsAtOnceThenAfterEachPauseAndStopsPromptly) {
  // Declared before the worker, so it is destroyed after it and the body's reference stays valid.
  std::atomic<int> runs{0};
  PeriodicWorker worker([&] { ++runs; }, [] { return 30.0; });
  EXPECT_TRUE(worker.start());
  EXPECT_FALSE(worker.start());
  // Waits at most 200 × 10 ms = 2 s, well inside the 30 s pause, so a second run cannot disturb
  // the count.
  for (int i = 0; i < 200 && runs == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs, 1);
  auto start = std::chrono::steady_clock::now();
  worker.stop();
  EXPECT_LT(seconds_since(start), 5);  // the 30 s pause ended at once
  EXPECT_FALSE(worker.running());
  // Started again, it runs again.
  EXPECT_TRUE(worker.start());
  for (int i = 0; i < 200 && runs < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs, 2);
}

TEST(PeriodicWorker, BodySeesItsStopAndErrorsDoNotEndIt) {
  StopSignal run;
  std::atomic<int> errors{0};
  std::atomic<bool> saw_stop_scope{false};
  PeriodicWorker worker(
      [&] {
        saw_stop_scope = current_stop() != nullptr;
        throw std::runtime_error("boom");
      },
      [] { return 0.001; }, &run, [&](const std::exception&) { ++errors; });
  worker.start();
  for (int i = 0; i < 500 && errors < 3; ++i) std::this_thread::sleep_for(10ms);
  // At least 3, as the worker may run again between the loop and this check.
  EXPECT_GE(errors, 3);
  EXPECT_TRUE(saw_stop_scope);
  // The run's stop ends the worker's loop.
  run.request();
  for (int i = 0; i < 500 && worker.running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(worker.running());
  worker.stop();
}

}  // namespace
}  // namespace kestrel::os_utils
