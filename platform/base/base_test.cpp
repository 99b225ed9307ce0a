/*
 * Exercises the once gate, the lock, the clock hook and fault frames. The gate and lock tests use
 * real threads and check their shared counts after the joins. Raised statuses are caught by
 * HOP1_RunInFrame, whose answer the tests compare, with 0 for a body that raised nothing.
 */
#include "platform/base/base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/testsupport/base_testing.h"
#include "platform/base/fault.h"

namespace {

struct OnceProbe {
  std::atomic<int> runs{0};
  std::atomic<int> arrived{0};
  std::atomic<bool> done{false};
  // Needs no atomic because it is set before the threads start.
  int expectedCallers = 0;
};

void slowRoutine(void* data) {
  auto* probe = static_cast<OnceProbe*>(data);
  probe->runs.fetch_add(1);
  // Hold the routine until every caller has reached the gate, so that they really wait on it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline keeps a thread that never arrives from hanging the routine and the callers
  // waiting on the gate.
  while (probe->arrived.load() < probe->expectedCallers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  probe->done.store(true);
}

TEST(InitializeOnceTest, ConcurrentFirstCallersRunTheRoutineOnceAndWaitForIt) {
  static VEN1_Once gate;
  OnceProbe probe;
  probe.expectedCallers = 32;
  std::atomic<int> sawDone{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      probe.arrived.fetch_add(1);
      VEN1_InitializeOnce(&gate, slowRoutine, &probe, "base_test", __LINE__);
      // Counted by each caller just after its return, so 32 means that none left the gate before
      // the routine had set `done`.
      if (probe.done.load()) sawDone.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_EQ(sawDone.load(), 32);
  EXPECT_LT(gate.state.load(), 0);
  VEN1_InitializeOnce(&gate, slowRoutine, &probe, "base_test", __LINE__);
  EXPECT_EQ(probe.runs.load(), 1);
}

void raisingRoutine(void* data) {
  auto* calls = static_cast<int*>(data);
  // The count goes up first, so only the first call raises; the retry sees 2 and returns normally.
  if (++*calls == 1) HOP1__Raise(0x21020002);
}

TEST(InitializeOnceTest, ARaisedRoutineLeavesTheGateOpenForTheNextCaller) {
  static VEN1_Once gate;
  int calls = 0;
  uint32_t status = HOP1_RunInFrame([&] { VEN1_InitializeOnce(&gate, raisingRoutine, &calls, "t", 1); });
  EXPECT_EQ(status, 0x21020002u);
  // A gate left at 1 would make the next call below wait forever.
  EXPECT_EQ(gate.state.load(), 0);
  EXPECT_EQ(HOP1_RunInFrame([&] { VEN1_InitializeOnce(&gate, raisingRoutine, &calls, "t", 2); }), 0u);
  EXPECT_EQ(calls, 2);
  EXPECT_LT(gate.state.load(), 0);
}

TEST(LockTest, GuardsACounterAcrossThreads) {
  VEN1_Lock lock;
  VEN1_InitializeLock(&lock);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        VEN1_GetLock(&lock);
        // The counter is a plain long: without the lock, increments of the 8 threads could be lost
        // and the sum fall short of 80000.
        ++counter;
        VEN1_ReleaseLock(&lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  VEN1_DestroyLock(&lock);
  EXPECT_EQ(counter, 80000);
}

TEST(ClockTest, HookAnswersUntilRemoved) {
  {
    ScopedClock clock(1205455165);
    time_t out = 0;
    EXPECT_EQ(VEN1_GetTime(&out), 1205455165);
    EXPECT_EQ(out, 1205455165);
    clock.advance(61);
    EXPECT_EQ(VEN1_GetTime(), 1205455226);
  }
  // The system time is read on both sides of the call, so the test holds even when a second turns
  // over.
  time_t before = std::time(nullptr);
  time_t now = VEN1_GetTime();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::time(nullptr));
}

struct DestructionMark {
  bool* destroyed;
  ~DestructionMark() { *destroyed = true; }
};

TEST(FaultFrameTest, RaiseUnwindsToTheInnermostFrameRunningDestructors) {
  bool destroyed = false;
  bool afterRaise = false;
  uint32_t inner = 0;
  uint32_t outer = HOP1_RunInFrame([&] {
    inner = HOP1_RunInFrame([&] {
      DestructionMark mark{&destroyed};
      // The inner frame takes the status, so the outer one ends normally with 0, and the line
      // after the raise is not reached.
      HOP1__Raise(0x1C010003);
      afterRaise = true;
    });
  });
  EXPECT_EQ(inner, 0x1C010003u);
  EXPECT_EQ(outer, 0u);
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(afterRaise);
}

TEST(FaultFrameTest, OtherExceptionsPassThrough) {
  EXPECT_EQ(HOP1_RunInFrame([] {}), 0u);
  EXPECT_THROW(HOP1_RunInFrame([] { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(FaultFrameTest, AStatusRaisedOnAnotherThreadStaysInThatThreadsFrame) {
  uint32_t seen = 0;
  std::thread worker([&] { seen = HOP1_RunInFrame([] { HOP1__Raise(0x21020000); }); });
  worker.join();
  EXPECT_EQ(seen, 0x21020000u);
}

}  // namespace
