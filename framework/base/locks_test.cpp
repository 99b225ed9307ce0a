/*
 * Checks who gets in, who waits and who is woken for each lock class, and the order in which pools
 * hand out locks and memory. The blocking tests start a thread, poll the lock's waiting count
 * until that thread is known to be queued, and only then release, so the result does not depend on
 * how fast the thread starts. Atomic flags report what the threads saw, and final states are
 * checked after the joins.
 */
#include "framework/base/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "framework/base/mem_pool.h"

namespace {

using namespace std::chrono_literals;

// Waits until `condition` holds, at most `limit`; answers its last value.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the limit correct when the wall clock is changed.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the first sleep, so one that already holds costs no delay.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RWLockTest, ConstructedWriteHeldBlocksReadersUntilReleased) {
  QVAGX_RWLock lock(2);
  EXPECT_EQ(lock.state(), -1);
  std::atomic<bool> entered{false};
  std::thread reader([&] {
    lock.GetReaderLock();
    entered = true;
    lock.ReleaseReaderLock();
  });
  // The reader raises the count and goes to sleep under one hold of the mutex, so reading 1 here
  // means it is already inside its wait.
  ASSERT_TRUE(waitFor([&] { return lock.waitingReaders() == 1; }));
  EXPECT_FALSE(entered.load());
  lock.ReleaseWriterLock();
  EXPECT_TRUE(waitFor([&] { return entered.load(); }));
  // The flag is set while the reader still holds the lock, so the state is sure to be 0 only after
  // the join.
  reader.join();
  EXPECT_EQ(lock.state(), 0);
}

TEST(RWLockTest, ConstructorTypes) {
  QVAGX_RWLock free;
  EXPECT_EQ(free.state(), 0);
  // A type other than 1 or 2 takes neither branch of the constructor, so the lock starts free.
  QVAGX_RWLock other(7);
  EXPECT_EQ(other.state(), 0);
  QVAGX_RWLock read(1);
  EXPECT_EQ(read.state(), 1);
  read.ReleaseReaderLock();
  EXPECT_EQ(read.state(), 0);
}

TEST(RWLockTest, ReadersPassAWaitingWriterWhichEntersAfterTheLast) {
  QVAGX_RWLock lock;
  lock.GetReaderLock();
  lock.GetReaderLock();
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    lock.GetWriterLock();
    writerIn = true;
    lock.ReleaseWriterLock();
  });
  ASSERT_TRUE(waitFor([&] { return lock.waitingWriters() == 1; }));
  lock.GetReaderLock();  // a third reader enters although a writer waits
  EXPECT_EQ(lock.state(), 3);
  lock.ReleaseReaderLock();
  lock.ReleaseReaderLock();
  // Three readers less two leaves one, which is enough to keep the writer out.
  EXPECT_EQ(lock.state(), 1);
  EXPECT_FALSE(writerIn.load());
  lock.ReleaseReaderLock();
  EXPECT_TRUE(waitFor([&] { return writerIn.load(); }));
  writer.join();
  EXPECT_EQ(lock.waitingWriters(), 0);
}

TEST(RWLockTest, ALeavingWriterHandsOverToAWriterThenReadersEnterTogether) {
  QVAGX_RWLock lock(2);
  std::atomic<bool> secondWriterIn{false};
  std::atomic<bool> releaseSecondWriter{false};
  std::atomic<int> readersIn{0};
  std::atomic<int> readersSawAllThree{0};
  std::atomic<bool> readerBeforeWriter{false};

  std::thread writer([&] {
    lock.GetWriterLock();
    secondWriterIn = true;
    // Keeps the second writer inside until the main thread has looked at the state; otherwise the
    // -1 expected below could already be gone.
    waitFor([&] { return releaseSecondWriter.load(); });
    lock.ReleaseWriterLock();
  });
  ASSERT_TRUE(waitFor([&] { return lock.waitingWriters() == 1; }));
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      lock.GetReaderLock();
      // Recorded by the reader itself, since the main thread could not tell afterwards which of
      // them entered first.
      if (!secondWriterIn.load()) readerBeforeWriter = true;
      readersIn.fetch_add(1);
      // All three hold the lock at the same time.
      if (waitFor([&] { return readersIn.load() == 3; })) readersSawAllThree.fetch_add(1);
      lock.ReleaseReaderLock();
    });
  }
  ASSERT_TRUE(waitFor([&] { return lock.waitingReaders() == 3; }));

  // One writer and three readers are asleep at this point, so this release has to choose the
  // writer.
  lock.ReleaseWriterLock();
  ASSERT_TRUE(waitFor([&] { return secondWriterIn.load(); }));
  EXPECT_EQ(lock.state(), -1);
  EXPECT_EQ(readersIn.load(), 0);
  releaseSecondWriter = true;
  // The second writer leaves with no writer waiting, so its release broadcasts. A single signal
  // would wake one reader, which would then wait in vain for the count to reach 3.
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_FALSE(readerBeforeWriter.load());
  EXPECT_EQ(readersSawAllThree.load(), 3);
  EXPECT_EQ(lock.state(), 0);
}

TEST(RecursiveLockTest, OwnerTakesItThreeTimesAndNeedsThreeUnlocks) {
  QVAGX_RecursiveLock lock;
  lock.Lock();
  lock.Lock();
  lock.Lock();
  EXPECT_EQ(lock.depth(), 3);
  std::atomic<bool> otherIn{false};
  std::thread other([&] {
    lock.Lock();
    otherIn = true;
    lock.Unlock();
  });
  // The other thread must be queued before the unlocks start, or the check that it stayed out
  // would prove nothing.
  ASSERT_TRUE(waitFor([&] { return lock.waiters() == 1; }));
  lock.Unlock();
  lock.Unlock();
  EXPECT_EQ(lock.depth(), 1);
  EXPECT_FALSE(otherIn.load());
  // The third unlock takes the depth from 1 to 0, and only that step signals the waiter.
  lock.Unlock();
  EXPECT_TRUE(waitFor([&] { return otherIn.load(); }));
  other.join();
  EXPECT_EQ(lock.depth(), 0);
  EXPECT_EQ(lock.waiters(), 0);
}

TEST(RecursiveLockTest, AnUnmatchedUnlockLeavesTheLockFree) {
  QVAGX_RecursiveLock lock;
  // The depth is already 0, so the call returns before the decrement, which would turn the 16-bit
  // count into 65535.
  lock.Unlock();
  EXPECT_EQ(lock.depth(), 0);
  std::atomic<bool> otherIn{false};
  std::thread other([&] {
    lock.Lock();
    otherIn = true;
    lock.Unlock();
  });
  other.join();
  EXPECT_TRUE(otherIn.load());
}

// Shared by both pool classes; the addresses are kept as void pointers so that one body serves
// either lock type.
template <class Pool>
void expectRotation() {
  Pool three(3);
  std::vector<void*> handed;
  for (int i = 0; i < 6; ++i) handed.push_back(three.AcquireLock());
  // Locks 1, 2, 0, 1, 2, 0: lock 0 is the lowest address of the array.
  EXPECT_LT(handed[2], handed[0]);
  EXPECT_LT(handed[0], handed[1]);
  EXPECT_EQ(handed[3], handed[0]);
  EXPECT_EQ(handed[4], handed[1]);
  EXPECT_EQ(handed[5], handed[2]);

  // With one lock the index is (0 + 1) % 1 = 0 on every call, so the same address comes back.
  Pool one(1);
  void* only = one.AcquireLock();
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(one.AcquireLock(), only);
  EXPECT_EQ(one.AcquireLock(), only);

  Pool none(0);
  EXPECT_EQ(none.AcquireLock(), nullptr);
  Pool negative(-2);
  EXPECT_EQ(negative.AcquireLock(), nullptr);
}

TEST(LockPoolTest, HandsOutLocksInTurn) { expectRotation<QVAGX_LockPool>(); }
TEST(LockPoolTest, RecursivePoolHandsOutLocksInTurn) { expectRotation<QVAGX_RecursiveLockPool>(); }

TEST(LockPoolTest, HandedOutLocksWork) {
  QVAGX_LockPool pool(2);
  long counter = 0;
  std::vector<std::thread> threads;
  // Taken once, outside the threads: calls made inside them would alternate between the two locks
  // and leave the counter unguarded.
  QVAGX_Lock* shared = pool.AcquireLock();
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5000; ++k) {
        QVAGX_LockMutex hold(shared);
        // The counter is a plain long, so a lock that failed to exclude could lose increments and
        // end below 8 * 5000 = 40000.
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(LockTest, LockMutexReleasesItsLockAtTheEndOfItsScope) {
  QVAGX_Lock lock;
  std::atomic<bool> otherIn{false};
  // Declared outside the block so that the join comes after the lock is released; a join inside it
  // would wait for ever.
  std::thread other;
  {
    QVAGX_LockMutex hold(&lock);
    other = std::thread([&] {
      lock.Lock();
      otherIn = true;
      lock.Unlock();
    });
    // Holds whether or not the thread has started yet, as the lock is still held here.
    EXPECT_FALSE(otherIn.load());
  }
  EXPECT_TRUE(waitFor([&] { return otherIn.load(); }));
  other.join();
}

TEST(LockTest, NewTakesLocksFromTheLockPool) {
  QVAGX_Lock* first = new QVAGX_Lock();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(QVAGX_Lock::_pool, nullptr);
  // Greater is allowed because a pool rounds its element size up to its alignment.
  EXPECT_GE(QVAGX_Lock::_pool->elementSize(), sizeof(QVAGX_Lock));
  first->Lock();
  first->Unlock();
  delete first;
  QVAGX_Lock* second = new QVAGX_Lock();
  EXPECT_EQ(second, first);  // the element given back is the next handed out
  delete second;
}

}  // namespace
