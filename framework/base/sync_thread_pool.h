// SyncThreadPool: one task queue per key (the request manager keeps one per node). The SYNC tasks
// of one queue run one at a time and in the order of their Enqueue calls, while the workers serve
// many queues in parallel, in the order in which work arrived. A PRIO task goes to the front of
// its queue: it waits while a SYNC task of the queue runs, but does not itself hold the queue, so
// the next SYNC task may start beside it.
//
// Life: the owner creates the pool, creates queues, enqueues, and ends it with Done; after Done
// the last worker deletes the pool, and the owner forgets it. A pool without workers (threads < 1,
// or none could be started) runs every task in the caller of Enqueue and is not deleted by Done:
// its owner deletes it. After Done only the pool's own running tasks may still call it.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/base/thread_task.h"

class SyncThreadPool {
 public:
  // Flags of Enqueue.
  static constexpr int kPrio = 0;
  static constexpr int kSync = 1;
  // _queue_list grows by this many slots.
  static constexpr uint32_t kQueueListIncrement = 50;

  // Starts `threads` workers (see Init). Raises 0x21020002 when the thread-task pool cannot be had.
  explicit SyncThreadPool(int threads);
  // Frees the tasks still queued without running them, ends and waits for the workers other than
  // the calling thread, and deletes every queue. Called by the last worker after Done, or by the
  // owner of a pool without workers.
  virtual ~SyncThreadPool();
  SyncThreadPool(const SyncThreadPool&) = delete;
  SyncThreadPool& operator=(const SyncThreadPool&) = delete;

  // A new queue; its index goes to *index. 0, or 1 with the index -1 when the queue or a larger
  // queue list could not be had (traced).
  int CreateSyncTaskQueue(int* index);
  // Queues function(argument) on queue `queueIndex`: a non-zero flag makes a SYNC task at the
  // end of the queue, 0 a PRIO task at its front. Without workers the function runs here before
  // Enqueue returns. 0; 0x21020002 when no task object was to be had; 1 when no list element was
  // to be had; 2 for an index that CreateSyncTaskQueue never gave; 0x21020001 after Done. Except
  // for 0, nothing is queued.
  int Enqueue(ThreadFunction function, void* argument, int queueIndex, int flag);
  // Frees every queued task without running it and ends the workers; the last one deletes the
  // pool.
  void Done();
  // Lets the pool start more workers, up to `most` in all, whenever work for a queue arrives while
  // fewer workers wait than queues could start a task: a task that waits long (a call to a peer
  // that does not answer) then holds up only its own queue. Workers started so are kept until
  // Done. Ignored for a pool without workers.
  void AllowGrowth(int most);

  // The pool mutex: 0, or the thread layer's status (traced).
  int Lock();
  int Unlock();
  // Makes room for one more queue: 0 (also when there was room), or 1 when a larger list could
  // not be had (traced).
  int GrowQueueList();
  // 1 when every slot below the number of queues holds a queue; else traced with a dump, 0.
  int CheckQueueList();

  // Snapshots for diagnostics and tests.
  int threadCount();
  uint32_t queueCount();
  uint32_t slotCount();
  uint32_t prioRequests();
  uint32_t syncRequests();

 protected:
  // Sets the pool up and starts the workers; the status of the last thread-layer call. Run once,
  // by the constructor.
  int Init(int threads);
  // Slot `index` of _queue_list (index < slotCount()); for consistency tests. Lock held.
  SyncTaskQueue*& queueSlot(uint32_t index) { return queueList_[index]; }

 private:
  void work();
  void growLocked();
  int growQueueListLocked();
  void emptyQueuesLocked();
  bool validIndexLocked(int queueIndex);
  template <class T>
  T snapshot(const T& field);

  SyncWaiterList waiters_;
  std::unique_ptr<SyncTaskQueue*[]> queueList_;  // _queue_list: the queues, by index
  std::vector<pthread_t> threads_;               // the workers started
  pthread_cond_t condition_;
  pthread_mutex_t mutex_;  // guards everything in the pool and in its queues
  uint32_t threadCount_ = 0;
  bool hasWorkers_ = false;  // set once by Init: tasks run on workers, never in the caller
  uint32_t growthLimit_ = 0;
  uint32_t idle_ = 0;        // workers waiting for work
  bool done_ = false;
  bool destroying_ = false;  // the destructor runs: no worker deletes the pool
  uint32_t queues_ = 0;
  uint32_t slots_ = 0;
  uint32_t prioRequests_ = 0;
  uint32_t syncRequests_ = 0;
};
