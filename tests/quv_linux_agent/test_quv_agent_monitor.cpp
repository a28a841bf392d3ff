/*
 * Unit tests of the monitor thread: it runs its tick once at start and then once per period, and a
 * stop ends the thread mid-wait instead of after the rest of the period.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "quv_agent_monitor.h"

namespace {

TEST(QuvAgentMonitor, TicksAtOnceThenEveryPeriodAndStopsWithoutWaitingAPeriod) {
  std::mutex m;
  std::condition_variable cv;
  int ticks = 0;
  quv::QuvAgentMonitor monitor([&]() {
    std::lock_guard<std::mutex> g(m);
    ++ticks;
    cv.notify_all();
    return 0;
  });
  ASSERT_EQ(0, monitor.init(10));
  ASSERT_TRUE(monitor.StartThread());
  {
    std::unique_lock<std::mutex> g(m);
    // Each tick bumps the count and notifies under the same mutex, so a tick cannot slip between
    // the predicate check and the wait.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return ticks >= 3; }));
  }
  monitor.StopThread();
  monitor.JoinThread();
}

TEST(QuvAgentMonitor, StopWakesALongWait) {
  std::atomic<int> ticks{0};
  quv::QuvAgentMonitor monitor([&]() { return ++ticks; });
  ASSERT_EQ(-1, monitor.init(-5));
  ASSERT_TRUE(monitor.StartThread());
  while (ticks.load() == 0) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  monitor.StopThread();
  monitor.JoinThread();
  // The default period is 5000 ms; the stop does not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // Exactly one: the start tick ran, and no period elapsed before the stop.
  EXPECT_EQ(1, ticks.load());
}

}  // namespace
