/*
 * Checks createThread, joinThread, Mutex and CondVar with real threads: a joined one, a detached
 * one that reports through a condition, a wait that nobody signals, and eight that share a
 * counter.
 */
#include "platform/threads/threads.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

TEST(Threads, JoinableThreadRunsAndJoins) {
  std::atomic<int> ran{0};
  pthread_t id;
  ASSERT_EQ(zeg::createThread([&] { ran = 42; }, false, &id), 0);
  ASSERT_EQ(zeg::joinThread(id), 0);
  EXPECT_EQ(ran.load(), 42);
}

TEST(Threads, DetachedThreadSignalsThroughCondition) {
  zeg::Mutex mutex;
  zeg::CondVar cond;
  bool done = false;
  ASSERT_EQ(zeg::createThread(
                [&] {
                  std::lock_guard<zeg::Mutex> lock(mutex);
                  done = true;
                  cond.broadcast();
                },
                true, nullptr),
            0);
  // If the thread has already run by now, the predicate is true at once and waitFor returns
  // without needing the broadcast.
  std::unique_lock<zeg::Mutex> lock(mutex);
  EXPECT_TRUE(cond.waitFor(mutex, std::chrono::seconds(10), [&] { return done; }));
}

TEST(Threads, TimedWaitTimesOutWithoutSignal) {
  zeg::Mutex mutex;
  zeg::CondVar cond;
  std::unique_lock<zeg::Mutex> lock(mutex);
  EXPECT_FALSE(cond.waitFor(mutex, std::chrono::milliseconds(20), [] { return false; }));
}

TEST(Threads, MutexExcludesAcrossThreads) {
  zeg::Mutex mutex;
  // A plain long, so only the mutex keeps increments from being lost: 8 threads times 10000 gives
  // 80000.
  long counter = 0;
  std::vector<pthread_t> ids(8);
  for (auto& id : ids) {
    ASSERT_EQ(zeg::createThread(
                  [&] {
                    for (int i = 0; i < 10000; ++i) {
                      std::lock_guard<zeg::Mutex> lock(mutex);
                      ++counter;
                    }
                  },
                  false, &id),
              0);
  }
  for (auto id : ids) zeg::joinThread(id);
  EXPECT_EQ(counter, 80000);
}

}  // namespace
