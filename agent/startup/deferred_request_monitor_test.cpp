/*
 * Checks the monitor's pacing and its end, with ManualClock for the three-second steps and the
 * real clock for the wake-up in stop(). The passes run on the monitor's thread, so the counters
 * are atomic and the tests wait for a count, for about ten seconds at most, before stopping.
 * Counts read after stop() are final, since stop() joins the thread.
 */
#include "agent/startup/deferred_request_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/agentutil/testsupport/manual_clock.h"

namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(DeferredRequestMonitor, PassesEveryThreeSecondsOfItsClockUntilStopped) {
  zox::ManualClock clock;
  std::atomic<int> passes{0};
  std::atomic<bool> inPass{false};
  DeferredRequestMonitor monitor(
      [&] {
        inPass = true;
        ++passes;
        inPass = false;
        return true;
      },
      clock);
  ASSERT_EQ(monitor.start(), 0);
  ASSERT_TRUE(waitUntil([&] { return passes.load() >= 3; }));
  monitor.stop();
  // No pass runs once stop() returned, and each pass came after three more seconds.
  EXPECT_FALSE(inPass.load());
  int after = passes.load();
  // Each pass follows one sleep, and stop() may land in one more sleep that gets no pass: 3 passes
  // mean 9 to 12 s elapsed.
  EXPECT_GE(clock.elapsed(), std::chrono::seconds(3) * after);
  EXPECT_LE(clock.elapsed(), std::chrono::seconds(3) * (after + 1));
  monitor.stop();
  EXPECT_EQ(passes.load(), after);
}

TEST(DeferredRequestMonitor, EndsByItselfOnceTheListIsGoneAndStopsAtOnceOnTheRealClock) {
  zox::ManualClock clock;
  std::atomic<int> passes{0};
  // The first pass compares 1 < 2 and goes on; the second compares 2 < 2, which ends the thread.
  DeferredRequestMonitor ending([&] { return ++passes < 2; }, clock);
  ASSERT_EQ(ending.start(), 0);
  ASSERT_TRUE(waitUntil([&] { return passes.load() == 2; }));
  ending.stop();
  EXPECT_EQ(passes.load(), 2);

  // On the real clock stop() wakes the three-second wait instead of waiting it out.
  std::atomic<int> realPasses{0};
  DeferredRequestMonitor real([&] { return ++realPasses > 0; });
  ASSERT_EQ(real.start(), 0);
  auto before = std::chrono::steady_clock::now();
  real.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(realPasses.load(), 0);
}

}  // namespace
