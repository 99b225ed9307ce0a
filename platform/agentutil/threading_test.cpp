/*
 * Starts real threads through both overloads and checks that each body receives its argument.
 * Joinable threads report through the shared atomic `seen`, read after the join; the detached one
 * reports through a Handshake guarded by its mutex.
 */
#include "platform/agentutil/threading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace {

std::atomic<int> seen{0};

void* pointerBody(void* argument) {
  seen.store(*static_cast<int*>(argument));
  return nullptr;
}

int integerBody(void* argument) {
  seen.store(*static_cast<int*>(argument));
  return 0;
}

TEST(Threading, JoinableThreadsRunTheirBodyWithTheArgument) {
  int value = 41;
  pthread_t thread{};
  seen = 0;
  ASSERT_EQ(ZOX0_CreateThread(pointerBody, &value, 0, &thread), 0);
  ASSERT_EQ(zeg::joinThread(thread), 0);
  EXPECT_EQ(seen.load(), 41);

  // Reusing `value` is free of a race because the first thread has been joined; the new number
  // shows that the second overload stored it.
  value = 42;
  ASSERT_EQ(ZOX0_CreateThread(integerBody, &value, 0, &thread), 0);
  ASSERT_EQ(zeg::joinThread(thread), 0);
  EXPECT_EQ(seen.load(), 42);
}

struct Handshake {
  zeg::Mutex mutex;
  zeg::CondVar done;
  bool finished = false;
};

void* detachedBody(void* argument) {
  auto* handshake = static_cast<Handshake*>(argument);
  std::lock_guard<zeg::Mutex> lock(handshake->mutex);
  handshake->finished = true;
  handshake->done.signal();
  return nullptr;
}

TEST(Threading, DetachedThreadRunsWithoutAJoin) {
  // Static: the detached thread may still be leaving the lock when the test ends.
  static Handshake handshake;
  ASSERT_EQ(ZOX0_InitializeMutex(handshake.mutex), 0);
  ASSERT_EQ(ZOX0_InitializeCondVar(handshake.done), 0);
  pthread_t thread{};
  ASSERT_EQ(ZOX0_CreateThread(detachedBody, &handshake, 1, &thread), 0);
  std::unique_lock<zeg::Mutex> lock(handshake.mutex);
  // The signal may come before this wait starts, and a condition variable does not remember it;
  // `finished` does.
  EXPECT_TRUE(handshake.done.waitFor(handshake.mutex, std::chrono::seconds(30),
                                     [&] { return handshake.finished; }));
}

TEST(Threading, NullArgumentsAreRefused) {
  pthread_t thread{};
  // The casts pick the overload; a bare nullptr would fit both and not compile.
  EXPECT_EQ(ZOX0_CreateThread(static_cast<void* (*)(void*)>(nullptr), nullptr, 0, &thread), EINVAL);
  EXPECT_EQ(ZOX0_CreateThread(static_cast<int (*)(void*)>(nullptr), nullptr, 0, &thread), EINVAL);
  EXPECT_NE(ZOX0_InitializeMutex(static_cast<zeg::Mutex*>(nullptr)), 0);
  EXPECT_NE(ZOX0_InitializeCondVar(static_cast<zeg::CondVar*>(nullptr)), 0);
}

}  // namespace
