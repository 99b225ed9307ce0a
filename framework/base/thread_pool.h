// ThreadPool: n workers take tasks from one shared queue in order of arrival. Agent discovery and
// the persist scans run on it. A pool without workers runs each task in the caller of Enqueue.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/base/thread_task.h"

class ThreadPool {
 public:
  // Starts `threads` workers. Workers that fail to start are traced and not counted; when none
  // starts (or threads < 1, or the thread storage cannot be had) the pool is in single-thread
  // mode. Raises 0x21020002 when the thread-task pool cannot be had.
  explicit ThreadPool(int threads);
  // Ends the workers (a task still running finishes first) and frees the tasks still queued
  // without running them. It may run on one of the pool's own workers, inside a task: that worker
  // then ends on its own once the task returns.
  virtual ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues function(argument) for a worker, or in single-thread mode runs it here before
  // returning. 0; 0x21020002 (reported) when no task object was to be had; 1 when the queue had no
  // element for it; 0x21020001 after Done. Except for 0, nothing is queued.
  int Enqueue(ThreadFunction function, void* argument);
  // Workers end at their next look at the queue; tasks still queued are not run.
  void Done();

  // Workers still running, and tasks waiting (for diagnostics and tests).
  int threadCount();
  size_t queuedTasks();

 protected:
  // Frees every queued task without running it. Called with the pool mutex held.
  void Clear();

 private:
  // What the workers use. Each worker holds it too, so that a pool deleted by its own worker
  // leaves that worker a mutex and a queue to finish with.
  struct State {
    ThreadTaskQueue queue;
    pthread_cond_t condition;
    pthread_mutex_t mutex;  // guards queue, threadCount and done
    uint32_t threadCount = 0;
    bool done = false;
    State();
    ~State();
  };
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::vector<pthread_t> threads_;  // the workers started
};
