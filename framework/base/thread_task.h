// Tasks of the worker pools (thread_pool.h, sync_thread_pool.h) and the lists they wait in.
// Queues and the waiter list have no lock of their own: the pool's mutex guards them.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "framework/base/linked_list.h"

using ThreadFunction = void (*)(void* argument);

// One piece of work: a function and its argument. Objects made with new come from the
// thread-task pool (ThreadTask_InitializeClass); new answers null when the pool has no element.
class ThreadTask {
 public:
  ThreadTask(ThreadFunction function, void* argument, uint16_t sync = 0)
      : function_(function), argument_(argument), sync_(sync) {}

  void Run() { function_(argument_); }
  // 1 for a SYNC task of a SyncThreadPool, 0 otherwise.
  uint16_t Sync() const { return sync_; }

  static void* operator new(size_t size) noexcept;
  static void operator delete(void* task) noexcept;

 private:
  ThreadFunction function_;
  void* argument_;
  uint16_t sync_;
};

// Creates the thread-task pool once per process (20 tasks per block). Raises 0x21020002 when the
// pool cannot be had; the next call tries again. Every pool's constructor calls it.
void ThreadTask_InitializeClass();

// Tasks waiting for a worker, oldest first. Tasks still queued when the queue is destroyed are
// freed without running.
class ThreadTaskQueue : public LinkedList {
 public:
  ThreadTaskQueue() : LinkedList(nullptr, nullptr) {}
  ~ThreadTaskQueue() override;
  // The first task, now the caller's; null when the queue is empty.
  virtual ThreadTask* Dequeue();
};

// The queue of one key of a SyncThreadPool. Taking a SYNC task makes the queue busy until that
// task has ended; a busy queue gives no task.
class SyncTaskQueue : public ThreadTaskQueue {
 public:
  ThreadTask* Dequeue() override;
  bool Busy() const { return busy_ != 0; }
  void ClearBusy() { busy_ = 0; }

 private:
  uint16_t busy_ = 0;
};

// The queues that have work for a worker, in order of arrival; a queue may stand in it more than
// once.
class SyncWaiterList : public LinkedList {
 public:
  SyncWaiterList() : LinkedList(nullptr, nullptr) {}
  // 0, or 1 (traced) for a null queue or when no list element was to be had.
  int EnqueueWaiter(SyncTaskQueue* queue);
  // The oldest waiting queue, or null.
  SyncTaskQueue* NextWaiter() { return static_cast<SyncTaskQueue*>(RemoveFirst()); }
};

// For the pools: starts one joinable worker thread (0, or the thread layer's status), and runs a
// task inside a fault frame of the worker, so that a status the task raises is traced and the
// worker goes on.
int startWorkerThread(std::function<void()> body, pthread_t* thread);
// Makes room for `threads` identifiers; false (traced: the pool goes to single-thread mode) when
// the storage cannot be had.
bool reserveThreadStorage(std::vector<pthread_t>& identifiers, int threads);
// Joins `thread`, or detaches it when it is the calling thread, which cannot join itself: a task
// or callback that ends its own pool or task lets its thread end by itself afterwards.
void joinUnlessSelf(pthread_t thread);
// joinUnlessSelf for every worker of a pool being destroyed.
void joinWorkersButSelf(const std::vector<pthread_t>& workers);
void runTaskInWorker(ThreadTask* task);
