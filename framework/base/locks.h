// Lock classes of the framework: a plain lock and its scoped guard, a reader/writer lock, a
// recursive lock, and pools that hand out their locks in turn. Lists, registries, requests and the
// timer service of the framework are guarded by these.
//
// None of the operations report failures: the status results of the thread layer are not looked
// at, as a lock that cannot be taken is a broken process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/base/base.h"
#include "platform/threads/threads.h"

class MemPool;

// A plain mutual-exclusion lock over the base library's lock. A thread never takes it twice.
// Constructing one runs the framework initialisation when it has not run (it may raise what the
// initialisation raises). Objects made with new come from the lock pool; new answers null when
// the pool has no element to give.
class QVAGX_Lock {
 public:
  QVAGX_Lock() { InitLock(); }
  ~QVAGX_Lock();
  QVAGX_Lock(const QVAGX_Lock&) = delete;
  QVAGX_Lock& operator=(const QVAGX_Lock&) = delete;

  void Lock() { VEN1_GetLock(&lock_); }
  void Unlock() { VEN1_ReleaseLock(&lock_); }

  static void* operator new(size_t size) noexcept;
  static void operator delete(void* object) noexcept;

  // The lock pool, created by the framework initialisation; never destroyed.
  static MemPool* _pool;

 private:
  void InitLock();
  VEN1_Lock lock_;
};

// Holds a QVAGX_Lock for its own lifetime: locks it on construction, unlocks it on destruction.
class QVAGX_LockMutex {
 public:
  explicit QVAGX_LockMutex(QVAGX_Lock* lock) : lock_(lock) { lock_->Lock(); }
  ~QVAGX_LockMutex() { lock_->Unlock(); }
  QVAGX_LockMutex(const QVAGX_LockMutex&) = delete;
  QVAGX_LockMutex& operator=(const QVAGX_LockMutex&) = delete;

 private:
  QVAGX_Lock* lock_;
};

// Holds any object with Lock() and Unlock() (a per-node request, the request manager, ...) for its
// own lifetime.
template <class Lockable>
class LockHolder {
 public:
  explicit LockHolder(Lockable* object) : object_(object) { object_->Lock(); }
  ~LockHolder() { object_->Unlock(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  Lockable* object_;
};

// Any number of readers or one writer. Readers are preferred: a reader enters whenever no writer
// holds the lock, even while writers wait; a leaving writer hands the lock to the next waiting
// writer before any reader, and wakes all waiting readers only when no writer waits.
// Threads of this system are never cancelled, so the waits need no cleanup handlers.
class QVAGX_RWLock {
 public:
  // Type 1 returns holding the reader lock, type 2 holding the writer lock; others leave it free.
  explicit QVAGX_RWLock(int type = 0);
  QVAGX_RWLock(const QVAGX_RWLock&) = delete;
  QVAGX_RWLock& operator=(const QVAGX_RWLock&) = delete;

  void GetReaderLock();
  void ReleaseReaderLock();
  void GetWriterLock();
  void ReleaseWriterLock();

  // Snapshots for diagnostics and tests: readers holding it (> 0), -1 write-held, 0 free; and the
  // writers and readers now waiting.
  int state();
  int waitingWriters();
  int waitingReaders();

 private:
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

  zeg::CondVar readers_;
  zeg::CondVar writers_;
  zeg::Mutex mutex_;  // guards the counters below
  int32_t state_ = 0;
  int32_t waitingWriters_ = 0;
  int32_t waitingReaders_ = 0;
};

// A lock its owner may take again; it is free when the owner has unlocked it as often as it
// locked it. Each Unlock must match a Lock of the same thread.
class QVAGX_RecursiveLock {
 public:
  QVAGX_RecursiveLock() = default;
  QVAGX_RecursiveLock(const QVAGX_RecursiveLock&) = delete;
  QVAGX_RecursiveLock& operator=(const QVAGX_RecursiveLock&) = delete;

  void Lock();
  void Unlock();

  // Snapshots for diagnostics and tests.
  int depth();
  int waiters();

 private:
  zeg::Mutex mutex_;  // guards the fields below
  zeg::CondVar free_;
  std::thread::id owner_;
  uint16_t depth_ = 0;
  uint16_t waiters_ = 0;
};

// A fixed set of n locks handed out in turn (1, 2, ..., n - 1, 0, 1, ...), so that unrelated users
// share a few locks instead of each owning one. The locks belong to the pool and live as long as
// it; the guard is held only while the index moves. A pool created with n < 1, or whose locks could
// not be had, hands out null.
template <class LockType>
class RotatingLockPool {
 public:
  explicit RotatingLockPool(short n);
  RotatingLockPool(const RotatingLockPool&) = delete;
  RotatingLockPool& operator=(const RotatingLockPool&) = delete;

  LockType* AcquireLock();
  short size() const { return size_; }

 private:
  short size_;
  short last_ = 0;
  QVAGX_Lock guard_;
  std::unique_ptr<LockType[]> locks_;
};

extern template class RotatingLockPool<QVAGX_Lock>;
extern template class RotatingLockPool<QVAGX_RecursiveLock>;

class QVAGX_LockPool : public RotatingLockPool<QVAGX_Lock> {
 public:
  using RotatingLockPool::RotatingLockPool;
};

class QVAGX_RecursiveLockPool : public RotatingLockPool<QVAGX_RecursiveLock> {
 public:
  using RotatingLockPool::RotatingLockPool;
};
