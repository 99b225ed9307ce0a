// The framework base's containers and worker pools, each beside its baseline from the same run:
//   MemPool alloc + unalloc            against malloc + free
//   LinkedList AppendEntry + RemoveFirst against a std::deque under a std::mutex
//   SyncThreadPool, short SYNC tasks over 100 queues, against a plain mutex-and-condition queue
//   served by the same number of workers.
// The multi-threaded figures (8 and 16 threads) share one pool, one list or one deque.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/base/linked_list.h"
#include "framework/base/mem_pool.h"
#include "framework/base/sync_thread_pool.h"

namespace {

void BM_MemPool_AllocUnalloc(benchmark::State& state) {
  static MemPool* pool = new MemPool(32, 400);
  for (auto _ : state) {
    void* element = pool->alloc();
    benchmark::DoNotOptimize(element);
    pool->unalloc(element);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemPool_AllocUnalloc)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

void BM_Baseline_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* element = std::malloc(32);
    benchmark::DoNotOptimize(element);
    std::free(element);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_MallocFree)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

void BM_LinkedList_AppendRemoveFirst(benchmark::State& state) {
  static LinkedList* list = new LinkedList();
  int value = 0;
  for (auto _ : state) {
    list->AppendEntry(&value);
    benchmark::DoNotOptimize(list->RemoveFirst());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinkedList_AppendRemoveFirst)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

void BM_Baseline_DequeUnderMutex(benchmark::State& state) {
  static std::mutex* mutex = new std::mutex;
  static std::deque<void*>* deque = new std::deque<void*>;
  int value = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> hold(*mutex);
      deque->push_back(&value);
    }
    void* taken;
    {
      std::lock_guard<std::mutex> hold(*mutex);
      taken = deque->front();
      deque->pop_front();
    }
    benchmark::DoNotOptimize(taken);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_DequeUnderMutex)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

// Counts finished tasks of one batch; the benchmark thread waits for the whole batch.
struct Batch {
  std::atomic<int> finished{0};
  int size = 0;
  std::mutex mutex;
  std::condition_variable allDone;
  void finishOne() {
    if (finished.fetch_add(1) + 1 == size) {
      std::lock_guard<std::mutex> hold(mutex);
      allDone.notify_one();
    }
  }
  void wait() {
    std::unique_lock<std::mutex> hold(mutex);
    allDone.wait(hold, [&] { return finished.load() == size; });
  }
  void reset(int n) {
    finished = 0;
    size = n;
  }
};

void shortTask(void* argument) { static_cast<Batch*>(argument)->finishOne(); }

constexpr int kQueues = 100;
constexpr int kBatch = 2000;

void BM_SyncThreadPool_SyncTasks(benchmark::State& state) {
  auto* pool = new SyncThreadPool(static_cast<int>(state.range(0)));
  std::vector<int> queues(kQueues);
  for (int& q : queues) pool->CreateSyncTaskQueue(&q);
  Batch batch;
  for (auto _ : state) {
    batch.reset(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      pool->Enqueue(shortTask, &batch, queues[static_cast<size_t>(i % kQueues)],
                    SyncThreadPool::kSync);
    }
    batch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  pool->Done();  // its last worker deletes it
}
BENCHMARK(BM_SyncThreadPool_SyncTasks)->Arg(16)->Arg(8)->UseRealTime();

// The plain queue: one deque of tasks under one mutex, workers woken by one condition.
class PlainQueue {
 public:
  explicit PlainQueue(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void enqueue(void (*function)(void*), void* argument) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      tasks_.push_back({function, argument});
    }
    ready_.notify_one();
  }

 private:
  struct Task {
    void (*function)(void*);
    void* argument;
  };
  void work() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      ready_.wait(hold, [&] { return done_ || !tasks_.empty(); });
      if (done_) return;
      Task task = tasks_.front();
      tasks_.pop_front();
      hold.unlock();
      task.function(task.argument);
      hold.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

void BM_Baseline_PlainQueue(benchmark::State& state) {
  PlainQueue queue(static_cast<int>(state.range(0)));
  Batch batch;
  for (auto _ : state) {
    batch.reset(kBatch);
    for (int i = 0; i < kBatch; ++i) queue.enqueue(shortTask, &batch);
    batch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Baseline_PlainQueue)->Arg(16)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
