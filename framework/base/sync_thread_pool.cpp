/*
 * Runs queued functions on worker threads, with tasks grouped into queues. Enqueue puts a task
 * into its queue and an entry for that queue into waiters_, then signals; a worker in work() takes
 * the next entry, dequeues a task, runs it with the mutex released, and puts the queue back if
 * more is left. One mutex guards the lists, counters and flags, and methods ending in Locked
 * expect it to be held. Shutdown is a flag plus a broadcast, after which the last worker to leave
 * deletes the pool.
 */
#include "framework/base/sync_thread_pool.h"

#include <sched.h>

#include <algorithm>
#include <new>

#include "framework/base/condition_codes.h"
#include "framework/base/failure_injection.h"
#include "platform/trace/trace.h"

SyncThreadPool::SyncThreadPool(int threads) { Init(threads); }

int SyncThreadPool::Init(int threads) {
  ThreadTask_InitializeClass();
  int status = pthread_mutex_init(&mutex_, nullptr);
  if (status != 0) LOQ1_TRACE(loq1::kError, "pthread_mutex_init returned error %d.", status);
  status = pthread_cond_init(&condition_, nullptr);
  if (status != 0) LOQ1_TRACE(loq1::kError, "pthread_cond_init returned error %d.", status);
  if (threads < 1) return status;

  // Room for the thread handles is obtained before any worker starts. A refusal leaves hasWorkers_
  // false, so tasks then run in the caller.
  if (!reserveThreadStorage(threads_, threads)) return status;
  for (int i = 0; i < threads; ++i) {
    pthread_t thread;
    // Counted before the worker can look at the count.
    Lock();
    ++threadCount_;
    Unlock();
    status = startWorkerThread([this] { work(); }, &thread);
    if (status != 0) {
      Lock();
      // The count must be taken back: otherwise it could never fall to 0, and no worker would see
      // itself as the last one and delete the pool.
      --threadCount_;
      Unlock();
      LOQ1_TRACE(loq1::kError, "Unable to create thread %d of %d, status = %d", i, threads, status);
      continue;
    }
    threads_.push_back(thread);
  }
  hasWorkers_ = !threads_.empty();
  return status;
}

// Only sets the limit; workers are started later, from Enqueue. A limit at or below the present
// thread count changes nothing.
void SyncThreadPool::AllowGrowth(int most) {
  Lock();
  if (hasWorkers_ && most > 0) growthLimit_ = static_cast<uint32_t>(most);
  Unlock();
}

// Starts at most one worker per call, when more queues could start a task than workers are
// waiting: 3 startable and 2 idle start one, 3 and 3 none. A worker already signalled still counts
// as idle until it wakes, and the queue it will serve still counts as startable, so the two
// balance.
void SyncThreadPool::growLocked() {
  if (done_ || threadCount_ >= growthLimit_) return;
  uint32_t startable = 0;
  for (uint32_t i = 0; i < queues_; ++i) {
    if (queueList_[i]->First() != nullptr && !queueList_[i]->Busy()) ++startable;
  }
  if (idle_ >= startable) return;
  pthread_t thread;
  // The caller holds the mutex, so the new worker blocks in its first Lock until the count and the
  // handle are recorded.
  ++threadCount_;
  int status = startWorkerThread([this] { work(); }, &thread);
  if (status != 0) {
    --threadCount_;
    LOQ1_TRACE(loq1::kError, "Unable to start one more worker, status = %d", status);
    return;
  }
  threads_.push_back(thread);
  LOQ1_TRACE(loq1::kFlow, "Every worker is busy: worker %u started.", threadCount_);
}

SyncThreadPool::~SyncThreadPool() {
  Lock();
  // Keeps workers that leave during the destructor from deleting the pool a second time.
  destroying_ = true;
  done_ = true;
  emptyQueuesLocked();
  pthread_cond_broadcast(&condition_);
  Unlock();
  // Must come before the queues and the mutex go: a worker may still be finishing a task or be on
  // its way out of work().
  joinWorkersButSelf(threads_);  // the last worker may be the one deleting the pool
  for (uint32_t i = 0; i < queues_; ++i) delete queueList_[i];
  queueList_.reset();
  pthread_cond_destroy(&condition_);
  pthread_mutex_destroy(&mutex_);
}

int SyncThreadPool::Lock() {
  int status = pthread_mutex_lock(&mutex_);
  if (status != 0) LOQ1_TRACE(loq1::kError, "pthread_mutex_lock error status %d.", status);
  return status;
}

int SyncThreadPool::Unlock() {
  int status = pthread_mutex_unlock(&mutex_);
  if (status != 0) LOQ1_TRACE(loq1::kError, "pthread_mutex_unlock error status %d.", status);
  return status;
}

int SyncThreadPool::CreateSyncTaskQueue(int* index) {
  Lock();
  int result = 1;
  if (growQueueListLocked() == 0) {
    SyncTaskQueue* queue = nullptr;
    if (!agx::resourceRefused(agx::Resource::kSyncTaskQueue))
      queue = new (std::nothrow) SyncTaskQueue();
    if (queue == nullptr) {
      LOQ1_TRACE(loq1::kError, "Unable to allocate SyncTaskQueue object.");
    } else {
      // Indexes are handed out densely from 0 and stay valid, since queues are deleted only with
      // the pool.
      queueList_[queues_] = queue;
      *index = static_cast<int>(queues_);
      ++queues_;
      result = 0;
    }
  }
  if (result != 0) *index = -1;
  Unlock();
  return result;
}

int SyncThreadPool::GrowQueueList() {
  Lock();
  int result = growQueueListLocked();
  Unlock();
  return result;
}

int SyncThreadPool::growQueueListLocked() {
  if (queues_ < slots_) return 0;
  uint32_t size = slots_ + kQueueListIncrement;
  SyncTaskQueue** grown = nullptr;
  // The comparison fails if the 32-bit size wrapped around. Normally the list goes from 0 to 50 to
  // 100 slots, the second step with the 51st queue.
  if (size > slots_ && !agx::resourceRefused(agx::Resource::kQueueList)) {
    grown = new (std::nothrow) SyncTaskQueue*[size]();
  }
  if (grown == nullptr) {
    LOQ1_TRACE(loq1::kError, "Unable to allocate new SyncTaskQueue array of size %u.", size);
    return 1;
  }
  // Copied before the reset, which frees the old array. Only the pointers move; the queues stay
  // where they are.
  if (slots_ != 0) std::copy(queueList_.get(), queueList_.get() + slots_, grown);
  queueList_.reset(grown);
  slots_ = size;
  return 0;
}

// Here 1 means sound and 0 damaged, the reverse of the other int results. A pool without queues is
// sound.
int SyncThreadPool::CheckQueueList() {
  Lock();
  int result = 1;
  for (uint32_t i = 0; i < queues_; ++i) {
    if (queueList_[i] == nullptr) {
      LOQ1_TRACE(loq1::kError, "Found 0 pointer in _queue_list @%p, #queues:%u, qlist_size:%u",
                 static_cast<void*>(queueList_.get()), queues_, slots_);
      LOQ1_Dump("Dumping _queue_list memory: ", queueList_.get(), slots_ * sizeof(SyncTaskQueue*));
      result = 0;
      break;
    }
  }
  Unlock();
  return result;
}

bool SyncThreadPool::validIndexLocked(int queueIndex) {
  if (queueIndex >= 0 && static_cast<uint32_t>(queueIndex) < queues_) return true;
  LOQ1_TRACE(loq1::kError, "Queue index %d was never given; the pool has %u queues.", queueIndex,
             queues_);
  return false;
}

int SyncThreadPool::Enqueue(ThreadFunction function, void* argument, int queueIndex, int flag) {
  // Read without the lock, since Init sets it once. The function runs after Unlock, so it may call
  // Enqueue itself.
  if (!hasWorkers_) {
    Lock();
    int result = done_                          ? static_cast<int>(agx::kNotSupported)
                 : validIndexLocked(queueIndex) ? 0
                                                : 2;
    Unlock();
    if (result == 0) function(argument);
    return result;
  }
  bool sync = flag != 0;
  ThreadTask* task = new ThreadTask(function, argument, sync ? 1 : 0);
  if (task == nullptr) {
    LOQ1_TRACE(loq1::kError, "Unable to allocate ThreadTask object!");
    return static_cast<int>(agx::kNotAvailable);
  }
  Lock();
  int result = 0;
  if (done_) {
    result = static_cast<int>(agx::kNotSupported);
  } else if (!validIndexLocked(queueIndex)) {
    result = 2;
  } else {
    SyncTaskQueue* queue = queueList_[queueIndex];
    result = sync ? queue->AppendEntry(task) : queue->AddEntry(task);
    if (result == 0) {
      if (waiters_.EnqueueWaiter(queue) == 0) {
        ++(sync ? syncRequests_ : prioRequests_);
        pthread_cond_signal(&condition_);
        growLocked();
      } else {
        // Without a waiter entry no worker would look for the task: take it back.
        queue->RemoveEntry(task);
        result = 1;
      }
    }
  }
  Unlock();
  // On success the task belongs to the queue and then to the worker that runs it; in the other
  // cases it was not queued and is freed here.
  if (result != 0) delete task;
  return result;
}

// Lowers the counter of each dropped task's kind, so the request counts stay true.
void SyncThreadPool::emptyQueuesLocked() {
  for (uint32_t i = 0; i < queues_; ++i) {
    while (ThreadTask* task = static_cast<ThreadTask*>(queueList_[i]->RemoveFirst())) {
      --(task->Sync() == 1 ? syncRequests_ : prioRequests_);
      delete task;
    }
  }
}

// Does not wait for running tasks. Once the mutex is released the last worker may delete the pool,
// so the caller must not use it again.
void SyncThreadPool::Done() {
  Lock();
  done_ = true;
  emptyQueuesLocked();
  pthread_cond_broadcast(&condition_);
  Unlock();
}

// With SYNC tasks A and B in one queue there are two waiter entries. One worker runs A; another
// takes the second entry, finds the queue busy and drops it. The first worker must therefore enter
// the queue again after A, or B would never run.
void SyncThreadPool::work() {
  Lock();
  while (!done_) {
    SyncTaskQueue* queue = waiters_.NextWaiter();
    ThreadTask* task = nullptr;
    // An empty queue stood in the list more than once; a busy one is put back by the worker
    // that runs its SYNC task.
    if (queue != nullptr && !queue->Busy()) task = queue->Dequeue();
    if (task == nullptr) {
      ++idle_;
      while (!done_ && waiters_.First() == nullptr) pthread_cond_wait(&condition_, &mutex_);
      --idle_;
      continue;
    }
    --(task->Sync() == 1 ? syncRequests_ : prioRequests_);
    // Remembered now because the task is deleted before the flag is needed.
    bool sync = task->Sync() == 1;
    Unlock();
    runTaskInWorker(task);
    delete task;
    sched_yield();
    Lock();
    // Only the end of a SYNC task frees the queue: a PRIO task never held it.
    if (sync) queue->ClearBusy();
    if (queue->First() != nullptr && waiters_.EnqueueWaiter(queue) == 0) {
      pthread_cond_signal(&condition_);
    }
  }
  bool last = --threadCount_ == 0 && !destroying_;
  // From here a worker that is not the last may touch only its local flag, as another one may
  // already be deleting the pool.
  Unlock();
  if (last) delete this;
}

// Takes the field by reference so that it is read under the lock; a value parameter would be
// copied before Lock.
template <class T>
T SyncThreadPool::snapshot(const T& field) {
  Lock();
  T value = field;
  Unlock();
  return value;
}

int SyncThreadPool::threadCount() { return static_cast<int>(snapshot(threadCount_)); }

uint32_t SyncThreadPool::queueCount() { return static_cast<uint32_t>(snapshot(queues_)); }

uint32_t SyncThreadPool::slotCount() { return static_cast<uint32_t>(snapshot(slots_)); }

uint32_t SyncThreadPool::prioRequests() { return static_cast<uint32_t>(snapshot(prioRequests_)); }

uint32_t SyncThreadPool::syncRequests() { return static_cast<uint32_t>(snapshot(syncRequests_)); }
