// MemPool: one alloc and one unalloc cost the same whatever the number of elements handed out.
#include <benchmark/benchmark.h>

#include <vector>

#include "framework/base/mem_pool.h"

// Times one alloc and unalloc pair on a MemPool, first with 0, 1,000 or 100,000 elements already
// handed out, then with one or four threads on a shared pool.
static void BM_AllocUnallocWithOutstanding(benchmark::State& state) {
  MemPool pool(32, 400);
  std::vector<void*> outstanding;
  for (int64_t i = 0; i < state.range(0); ++i) outstanding.push_back(pool.alloc());
  for (auto _ : state) {
    void* element = pool.alloc();
    benchmark::DoNotOptimize(element);
    pool.unalloc(element);
  }
  // Hands the held elements back outside the timed loop, before the pool is destroyed.
  for (void* element : outstanding) pool.unalloc(element);
}
BENCHMARK(BM_AllocUnallocWithOutstanding)->Arg(0)->Arg(1000)->Arg(100000);

static void BM_ContendedAllocUnalloc(benchmark::State& state) {
  // Static, so all threads use one pool.
  static MemPool* pool = new MemPool(32, 400);
  for (auto _ : state) {
    void* element = pool->alloc();
    benchmark::DoNotOptimize(element);
    pool->unalloc(element);
  }
}
BENCHMARK(BM_ContendedAllocUnalloc)->Threads(1)->Threads(4);
