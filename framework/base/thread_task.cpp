/*
 * Supplies the worker pools with tasks taken from one shared memory pool, with the queues the
 * tasks wait in, and with helpers to start, guard and join worker threads. Creating a ThreadTask
 * goes through its operator new to taskClassPool, which finds the memory pool through a callback
 * and has the class initializer at hand to build it. A dequeued task belongs to the caller;
 * runTaskInWorker runs it but does not free it.
 */
#include "framework/base/thread_task.h"

#include <atomic>
#include <cerrno>
#include <new>

#include "framework/base/condition_codes.h"
#include "framework/base/failure_injection.h"
#include "framework/base/ffdc.h"
#include "framework/base/mem_pool.h"
#include "platform/base/base.h"
#include "platform/base/fault.h"
#include "platform/threads/threads.h"
#include "platform/trace/trace.h"

namespace {
const char kUnit[] = "zilbthrq";
VEN1_Once taskClassOnce;
std::atomic<MemPool*> taskPool{nullptr};  // set once by the initialisation, never destroyed

void initializeTaskClass(void*) {
  if (taskPool.load() != nullptr) return;
  MemPool* pool = new (std::nothrow) MemPool(sizeof(ThreadTask), 20);
  if (pool == nullptr) qvagx_ras_throw_sa(static_cast<int>(agx::kNotAvailable), kUnit, __LINE__);
  taskPool.store(pool);
}
}  // namespace

void ThreadTask_InitializeClass() {
  if (taskClassOnce.state.load(std::memory_order_acquire) < 0) return;
  VEN1_InitializeOnce(&taskClassOnce, initializeTaskClass, nullptr, kUnit, __LINE__);
}

namespace {
constinit ClassPool taskClassPool([] { return taskPool.load(); }, ThreadTask_InitializeClass);
}  // namespace

// Being noexcept, a null answer makes the new expression skip the constructor and yield null, so
// callers must test the result.
void* ThreadTask::operator new(size_t size) noexcept {
  if (agx::resourceRefused(agx::Resource::kThreadTask)) return nullptr;
  return taskClassPool.alloc(size);
}

void ThreadTask::operator delete(void* task) noexcept { taskClassPool.unalloc(task); }

// The list is built with null arguments and so has no deleter for tasks; they are given back to
// the pool here, while the queue still exists.
ThreadTaskQueue::~ThreadTaskQueue() {
  while (ThreadTask* task = static_cast<ThreadTask*>(RemoveFirst())) delete task;
}

ThreadTask* ThreadTaskQueue::Dequeue() { return static_cast<ThreadTask*>(RemoveFirst()); }

ThreadTask* SyncTaskQueue::Dequeue() {
  ThreadTask* task = ThreadTaskQueue::Dequeue();
  // The flag is set in the same call that takes the task, so under the pool's mutex no other
  // worker sees the queue idle in between.
  if (task != nullptr && task->Sync() == 1) busy_ = 1;
  return task;
}

int SyncWaiterList::EnqueueWaiter(SyncTaskQueue* queue) {
  if (queue == nullptr) {
    LOQ1_TRACE(loq1::kError, "Input parm queue pointer is NULL!");
    return 1;
  }
  if (AppendEntry(queue) != 0) {
    LOQ1_TRACE(loq1::kError, "Unable to add queue: 0x%p to wait list.", static_cast<void*>(queue));
    return 1;
  }
  return 0;
}

int startWorkerThread(std::function<void()> body, pthread_t* thread) {
  if (agx::resourceRefused(agx::Resource::kThread)) return EAGAIN;
  return zeg::createThread(std::move(body), false, thread);
}

bool reserveThreadStorage(std::vector<pthread_t>& identifiers, int threads) {
  bool storage = !agx::resourceRefused(agx::Resource::kThreadStorage);
  if (storage) {
    try {
      // Reserving now lets up to `threads` identifiers be appended later without reallocation, so
      // storing one cannot fail once its thread runs.
      identifiers.reserve(static_cast<size_t>(threads));
    } catch (const std::bad_alloc&) {
      storage = false;
    }
  }
  if (!storage) {
    LOQ1_TRACE(loq1::kError, "Unable to allocate thread storage, going to single thread mode.");
  }
  return storage;
}

void runTaskInWorker(ThreadTask* task) {
  uint32_t status = HOP1_RunInFrame([task] { task->Run(); });
  if (status != 0) {
    LOQ1_TRACE(loq1::kError, "Task %p raised status 0x%08x; the worker goes on.",
               static_cast<void*>(task), status);
  }
}

void joinUnlessSelf(pthread_t thread) {
  if (pthread_equal(thread, pthread_self())) {
    // A detached thread releases its resources when it ends; its identifier must not be joined
    // afterwards.
    pthread_detach(thread);
  } else {
    pthread_join(thread, nullptr);
  }
}

void joinWorkersButSelf(const std::vector<pthread_t>& workers) {
  for (pthread_t worker : workers) joinUnlessSelf(worker);
}
