/*
 * Puts threads to sleep and wakes them for the framework's locks. The reader/writer and recursive
 * locks are counters behind a mutex that is held only while the counters change, not while the
 * caller owns the lock. A thread that cannot enter counts itself as waiting and sleeps on a
 * condition variable, and a release reads those counts to decide whom to wake. Plain locks made
 * with new take their memory from a ClassPool instead.
 */
#include "framework/base/locks.h"

#include <new>

#include "framework/base/failure_injection.h"
#include "framework/base/framework.h"
#include "framework/base/mem_pool.h"
#include "platform/base/fault.h"
#include "platform/trace/trace.h"

MemPool* QVAGX_Lock::_pool = nullptr;

void QVAGX_Lock::InitLock() {
  VEN1_InitializeLock(&lock_);
  AGX_INITIALIZE_FRAMEWORK();
}

QVAGX_Lock::~QVAGX_Lock() { VEN1_DestroyLock(&lock_); }


namespace {
constinit ClassPool lockPool([] { return QVAGX_Lock::_pool; }, [] { AGX_INITIALIZE_FRAMEWORK(); });
}  // namespace

void* QVAGX_Lock::operator new(size_t size) noexcept {
  // Because this operator is noexcept, a null answer makes the new expression skip the constructor
  // and yield null.
  if (agx::resourceRefused(agx::Resource::kLock)) return nullptr;
  return lockPool.alloc(size);
}

void QVAGX_Lock::operator delete(void* object) noexcept { lockPool.unalloc(object); }

QVAGX_RWLock::QVAGX_RWLock(int type) {
  if (type == 1) {
    GetReaderLock();
  } else if (type == 2) {
    GetWriterLock();
  }
}

void QVAGX_RWLock::GetReaderLock() {
  Lock();
  ++waitingReaders_;
  while (state_ < 0) readers_.wait(mutex_);
  --waitingReaders_;
  ++state_;
  Unlock();
}

void QVAGX_RWLock::ReleaseReaderLock() {
  Lock();
  // Going from 3 to 2 wakes nobody; going from 1 to 0 wakes one writer. Readers need no signal
  // here, since they sleep only while state_ is negative.
  if (--state_ == 0) writers_.signal();
  Unlock();
}

void QVAGX_RWLock::GetWriterLock() {
  Lock();
  ++waitingWriters_;
  while (state_ != 0) writers_.wait(mutex_);
  state_ = -1;
  --waitingWriters_;
  Unlock();
}

void QVAGX_RWLock::ReleaseWriterLock() {
  Lock();
  state_ = 0;
  if (waitingWriters_ > 0) {
    writers_.signal();
  } else {
    readers_.broadcast();
  }
  Unlock();
}

int QVAGX_RWLock::state() {
  std::lock_guard<zeg::Mutex> hold(mutex_);
  return state_;
}
int QVAGX_RWLock::waitingWriters() {
  std::lock_guard<zeg::Mutex> hold(mutex_);
  return waitingWriters_;
}
int QVAGX_RWLock::waitingReaders() {
  std::lock_guard<zeg::Mutex> hold(mutex_);
  return waitingReaders_;
}

void QVAGX_RecursiveLock::Lock() {
  std::lock_guard<zeg::Mutex> hold(mutex_);
  std::thread::id self = std::this_thread::get_id();
  // The depth is tested as well because Unlock leaves owner_ unchanged, so a free lock still names
  // its last owner.
  if (depth_ != 0 && owner_ == self) {
    ++depth_;
    return;
  }
  if (depth_ != 0) {
    ++waiters_;
    while (depth_ != 0) free_.wait(mutex_);
    --waiters_;
  }
  owner_ = self;
  depth_ = 1;
}

void QVAGX_RecursiveLock::Unlock() {
  std::lock_guard<zeg::Mutex> hold(mutex_);
  if (depth_ == 0) {
    // An unmatched Unlock would wrap the depth and leave the lock held for ever.
    LOQ1_TRACE(loq1::kError, "Error: unlock of a recursive lock that is not held");
    return;
  }
  if (--depth_ == 0 && waiters_ > 0) free_.signal();
}

int QVAGX_RecursiveLock::depth() {
  std::lock_guard<zeg::Mutex> hold(mutex_);
  return depth_;
}
int QVAGX_RecursiveLock::waiters() {
  std::lock_guard<zeg::Mutex> hold(mutex_);
  return waiters_;
}

template <class LockType>
RotatingLockPool<LockType>::RotatingLockPool(short n) : size_(n) {
  if (n >= 1) locks_.reset(new (std::nothrow) LockType[static_cast<size_t>(n)]);
  if (!locks_) size_ = 0;
}

template <class LockType>
LockType* RotatingLockPool<LockType>::AcquireLock() {
  // Also keeps the modulo below from dividing by zero. size_ is fixed after construction, so it is
  // read without the guard.
  if (size_ < 1) return nullptr;
  QVAGX_LockMutex hold(&guard_);
  last_ = static_cast<short>((last_ + 1) % size_);
  return &locks_[static_cast<size_t>(last_)];
}

template class RotatingLockPool<QVAGX_Lock>;
template class RotatingLockPool<QVAGX_RecursiveLock>;
