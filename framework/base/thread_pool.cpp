/*
 * Runs queued tasks on workers that share one State: a queue, a mutex, a condition and a done
 * flag. Enqueue appends a task and signals; a worker takes it out under the mutex, runs it with
 * the mutex released and deletes it. Done sets the flag that Enqueue and the workers check, so
 * nothing is queued after it. The destructor calls Done, joins the workers, then frees what is
 * left.
 */
#include "framework/base/thread_pool.h"

#include <sched.h>

#include <new>

#include "framework/base/condition_codes.h"
#include "framework/base/failure_injection.h"
#include "framework/base/ffdc.h"
#include "platform/trace/trace.h"

namespace {
const char kUnit[] = "zilbthrp";
}  // namespace

ThreadPool::State::State() {
  pthread_mutex_init(&mutex, nullptr);
  pthread_cond_init(&condition, nullptr);
}

ThreadPool::State::~State() {
  while (ThreadTask* task = queue.Dequeue()) delete task;
  pthread_cond_destroy(&condition);
  pthread_mutex_destroy(&mutex);
}

ThreadPool::ThreadPool(int threads) {
  ThreadTask_InitializeClass();
  state_ = std::make_shared<State>();
  if (threads < 1) return;
  if (!reserveThreadStorage(threads_, threads)) return;
  for (int i = 0; i < threads; ++i) {
    std::shared_ptr<State> state = state_;
    pthread_t thread;
    int status = startWorkerThread([state] { work(state); }, &thread);
    if (status != 0) {
      LOQ1_TRACE(loq1::kError, "Unable to create thread %d of %d, status = %d", i, threads, status);
      continue;
    }
    // Counted here and not by the worker, so threadCount() is right once the constructor returns.
    threads_.push_back(thread);
    pthread_mutex_lock(&state_->mutex);
    ++state_->threadCount;
    pthread_mutex_unlock(&state_->mutex);
  }
}

ThreadPool::~ThreadPool() {
  Done();
  joinWorkersButSelf(threads_);
  pthread_mutex_lock(&state_->mutex);
  Clear();
  pthread_mutex_unlock(&state_->mutex);
}

void ThreadPool::work(const std::shared_ptr<State>& state) {
  pthread_mutex_lock(&state->mutex);
  // done is checked before the queue, so tasks still waiting after Done stay there unrun.
  while (!state->done) {
    ThreadTask* task = state->queue.Dequeue();
    if (task == nullptr) {
      pthread_cond_wait(&state->condition, &state->mutex);
      continue;
    }
    // The task runs without the mutex, so other workers can take tasks meanwhile and the task
    // itself may call Enqueue or delete the pool, which lock it too.
    pthread_mutex_unlock(&state->mutex);
    runTaskInWorker(task);
    delete task;
    sched_yield();
    pthread_mutex_lock(&state->mutex);
  }
  --state->threadCount;
  pthread_mutex_unlock(&state->mutex);
}

int ThreadPool::Enqueue(ThreadFunction function, void* argument) {
  // Tests the threads started, not those still running: after Done a pool with workers must not
  // switch to running tasks here.
  if (threads_.empty()) {
    pthread_mutex_lock(&state_->mutex);
    bool done = state_->done;
    pthread_mutex_unlock(&state_->mutex);
    if (done) return static_cast<int>(agx::kNotSupported);
    function(argument);
    return 0;
  }
  ThreadTask* task = new ThreadTask(function, argument);
  if (task == nullptr) {
    qvagx_ras_no_throw_sa(static_cast<int>(agx::kNotAvailable), kUnit, __LINE__);
    return static_cast<int>(agx::kNotAvailable);
  }
  pthread_mutex_lock(&state_->mutex);
  int result = 0;
  if (state_->done) {
    result = static_cast<int>(agx::kNotSupported);
  } else if (state_->queue.AppendEntry(task) != 0) {
    result = 1;
  } else {
    pthread_cond_signal(&state_->condition);
  }
  pthread_mutex_unlock(&state_->mutex);
  if (result != 0) delete task;
  return result;
}

void ThreadPool::Done() {
  pthread_mutex_lock(&state_->mutex);
  state_->done = true;
  // Every idle worker must wake to see done; a single signal could leave one waiting, and the
  // destructor's join with it.
  pthread_cond_broadcast(&state_->condition);
  pthread_mutex_unlock(&state_->mutex);
}

void ThreadPool::Clear() {
  while (ThreadTask* task = state_->queue.Dequeue()) delete task;
}

int ThreadPool::threadCount() {
  pthread_mutex_lock(&state_->mutex);
  int n = static_cast<int>(state_->threadCount);
  pthread_mutex_unlock(&state_->mutex);
  return n;
}

size_t ThreadPool::queuedTasks() {
  pthread_mutex_lock(&state_->mutex);
  size_t n = state_->queue.size();
  pthread_mutex_unlock(&state_->mutex);
  return n;
}
