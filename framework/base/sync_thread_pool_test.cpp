#include "framework/base/sync_thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/condition_codes.h"
#include "framework/base/failure_injection.h"
#include "framework/base/testsupport/pool_test_support.h"
#include "platform/trace/trace_capture.h"

namespace {

using namespace pooltest;

constexpr int kSync = SyncThreadPool::kSync;
constexpr int kPrio = SyncThreadPool::kPrio;

// A pool that tells when it is deleted (by its last worker) and lets tests reach its slots.
class ObservedPool : public SyncThreadPool {
 public:
  ObservedPool(int threads, EventLog* log) : SyncThreadPool(threads), log_(log) {}
  ~ObservedPool() override { log_->add("pool deleted"); }
  using SyncThreadPool::queueSlot;

 private:
  EventLog* log_;
};

class SyncThreadPoolTest : public ::testing::Test {
 protected:
  void TearDown() override { agx::setResourceRefusal(nullptr); }

  // Ends a pool with workers the way its owner does, and waits for its last worker to delete it.
  void finish(SyncThreadPool* pool) {
    pool->Done();
    ASSERT_TRUE(log.waitFor("pool deleted"));
  }
  int newQueue(SyncThreadPool& pool) {
    int index = -2;
    EXPECT_EQ(pool.CreateSyncTaskQueue(&index), 0);
    return index;
  }

  EventLog log;
};

TEST_F(SyncThreadPoolTest, WithoutThreadsTasksRunInTheCallerWhateverTheFlag) {
  auto pool = std::make_unique<SyncThreadPool>(0);
  int q = newQueue(*pool);
  Job sync{&log, "sync"}, prio{&log, "prio"};
  EXPECT_EQ(pool->Enqueue(runJob, &sync, q, kSync), 0);
  EXPECT_EQ(pool->Enqueue(runJob, &prio, q, kPrio), 0);
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{"start sync", "end sync", "start prio", "end prio"}));
  EXPECT_EQ(sync.ranOn, std::this_thread::get_id());
  Job bad{&log, "bad"};
  EXPECT_EQ(pool->Enqueue(runJob, &bad, q + 1, kSync), 2);
  pool->Done();  // not deleted by Done: its owner deletes it
  EXPECT_EQ(pool->Enqueue(runJob, &bad, q, kSync), static_cast<int>(agx::kNotSupported));
  EXPECT_FALSE(log.has("start bad"));
}

TEST_F(SyncThreadPoolTest, SyncTasksOfOneQueueRunInOrderOneAtATime) {
  auto* pool = new ObservedPool(4, &log);
  int q = newQueue(*pool);
  Gate gateA, gateB;
  Job a{&log, "A", &gateA}, b{&log, "B", &gateB}, c{&log, "C"};
  ASSERT_EQ(pool->Enqueue(runJob, &a, q, kSync), 0);
  ASSERT_EQ(pool->Enqueue(runJob, &b, q, kSync), 0);
  ASSERT_EQ(pool->Enqueue(runJob, &c, q, kSync), 0);
  ASSERT_TRUE(log.waitFor("start A"));
  EXPECT_EQ(pool->syncRequests(), 2u);
  gateA.open();
  ASSERT_TRUE(log.waitFor("start B"));
  gateB.open();
  ASSERT_TRUE(log.waitFor("end C"));
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{"start A", "end A", "start B", "end B", "start C", "end C"}));
  EXPECT_EQ(pool->syncRequests(), 0u);
  finish(pool);
}

TEST_F(SyncThreadPoolTest, TwoQueuesRunSideBySide) {
  auto* pool = new ObservedPool(2, &log);
  int q1 = newQueue(*pool), q2 = newQueue(*pool);
  Gate gate;
  Job one{&log, "one", &gate}, two{&log, "two", &gate};
  ASSERT_EQ(pool->Enqueue(runJob, &one, q1, kSync), 0);
  ASSERT_EQ(pool->Enqueue(runJob, &two, q2, kSync), 0);
  // Both start while neither can end.
  ASSERT_TRUE(log.waitFor("start one"));
  ASSERT_TRUE(log.waitFor("start two"));
  EXPECT_NE(one.ranOn, two.ranOn);
  gate.open();
  ASSERT_TRUE(log.waitFor("end one"));
  ASSERT_TRUE(log.waitFor("end two"));
  finish(pool);
}

// A pool allowed to grow starts a worker for a queue whose task would wait behind busy workers, up
// to its most; the queue that is busy itself still runs its tasks one at a time.
TEST_F(SyncThreadPoolTest, APoolAllowedToGrowServesOtherQueuesBesideBusyWorkers) {
  auto* pool = new ObservedPool(1, &log);
  pool->AllowGrowth(3);
  int q1 = newQueue(*pool), q2 = newQueue(*pool), q3 = newQueue(*pool), q4 = newQueue(*pool);
  Gate gate;
  Job one{&log, "one", &gate}, behind{&log, "behind"}, two{&log, "two", &gate}, three{&log, "three", &gate},
      four{&log, "four"};
  ASSERT_EQ(pool->Enqueue(runJob, &one, q1, kSync), 0);
  ASSERT_TRUE(log.waitFor("start one"));
  ASSERT_EQ(pool->Enqueue(runJob, &behind, q1, kSync), 0);
  ASSERT_EQ(pool->Enqueue(runJob, &two, q2, kSync), 0);
  ASSERT_EQ(pool->Enqueue(runJob, &three, q3, kSync), 0);
  ASSERT_TRUE(log.waitFor("start two"));
  ASSERT_TRUE(log.waitFor("start three"));
  EXPECT_EQ(pool->threadCount(), 3);
  ASSERT_EQ(pool->Enqueue(runJob, &four, q4, kSync), 0);
  EXPECT_FALSE(log.has("start behind")) << "its queue is busy";
  EXPECT_EQ(pool->threadCount(), 3) << "no more than the most";
  gate.open();
  ASSERT_TRUE(log.waitFor("end four"));
  ASSERT_TRUE(log.waitFor("end behind"));
  finish(pool);
}

TEST_F(SyncThreadPoolTest, APrioTaskGoesBeforeTheWaitingSyncTasks) {
  // One worker, so that the order in which tasks are taken is the order in which they start.
  auto* pool = new ObservedPool(1, &log);
  int q = newQueue(*pool);
  Gate gateA;
  Job a{&log, "A", &gateA}, b{&log, "B"}, c{&log, "C"}, p{&log, "P"}, p2{&log, "P2"};
  ASSERT_EQ(pool->Enqueue(runJob, &a, q, kSync), 0);
  ASSERT_TRUE(log.waitFor("start A"));
  ASSERT_EQ(pool->Enqueue(runJob, &b, q, kSync), 0);
  ASSERT_EQ(pool->Enqueue(runJob, &c, q, kSync), 0);
  ASSERT_EQ(pool->Enqueue(runJob, &p, q, kPrio), 0);
  ASSERT_EQ(pool->Enqueue(runJob, &p2, q, kPrio), 0);  // the newest PRIO task goes first
  EXPECT_EQ(pool->prioRequests(), 2u);
  EXPECT_FALSE(log.has("start P"));  // it waits while A holds the queue
  gateA.open();
  ASSERT_TRUE(log.waitFor("end C"));
  ASSERT_TRUE(log.waitFor("end P"));
  ASSERT_TRUE(log.waitFor("end P2"));
  EXPECT_LT(log.index("end A"), log.index("start P2"));
  EXPECT_LT(log.index("start P2"), log.index("start P"));
  EXPECT_LT(log.index("start P"), log.index("start B"));
  EXPECT_LT(log.index("end B"), log.index("start C"));
  EXPECT_EQ(pool->prioRequests(), 0u);
  finish(pool);
}

TEST_F(SyncThreadPoolTest, TheEndOfAPrioTaskDoesNotReleaseARunningSyncTask) {
  // Two workers: one runs P, then S1 starts beside it on the other (P does not hold the queue).
  auto* pool = new ObservedPool(2, &log);
  int q = newQueue(*pool), other = newQueue(*pool);
  Gate gateP, gateS1;
  Job p{&log, "P", &gateP}, s1{&log, "S1", &gateS1}, s2{&log, "S2"}, x{&log, "X"}, y{&log, "Y"};
  ASSERT_EQ(pool->Enqueue(runJob, &p, q, kPrio), 0);
  ASSERT_TRUE(log.waitFor("start P"));
  ASSERT_EQ(pool->Enqueue(runJob, &s1, q, kSync), 0);
  ASSERT_TRUE(log.waitFor("start S1"));
  ASSERT_EQ(pool->Enqueue(runJob, &s2, q, kSync), 0);
  gateP.open();
  ASSERT_TRUE(log.waitFor("end P"));
  // P's worker is the only free one and serves queues in the order work arrived: once X and then
  // Y (queued after X ran) have run, it has looked at the queue of S2 and passed it over.
  ASSERT_EQ(pool->Enqueue(runJob, &x, other, kSync), 0);
  ASSERT_TRUE(log.waitFor("end X"));
  ASSERT_EQ(pool->Enqueue(runJob, &y, other, kSync), 0);
  ASSERT_TRUE(log.waitFor("end Y"));
  EXPECT_FALSE(log.has("start S2"));
  gateS1.open();
  ASSERT_TRUE(log.waitFor("end S2"));
  EXPECT_LT(log.index("end S1"), log.index("start S2"));
  finish(pool);
}

TEST_F(SyncThreadPoolTest, FiftyOneQueuesGrowTheListOnce) {
  TraceCapture trace("all");
  auto* pool = new ObservedPool(1, &log);
  EXPECT_EQ(pool->slotCount(), 0u);
  for (int i = 0; i < 51; ++i) {
    int index = -2;
    ASSERT_EQ(pool->CreateSyncTaskQueue(&index), 0);
    EXPECT_EQ(index, i);
    EXPECT_EQ(pool->slotCount(), i < 50 ? 50u : 100u);
  }
  EXPECT_EQ(pool->queueCount(), 51u);
  EXPECT_EQ(pool->CheckQueueList(), 1);
  EXPECT_EQ(pool->GrowQueueList(), 0);  // room enough: nothing to do
  EXPECT_EQ(pool->slotCount(), 100u);
  // Every queue works: one task on each, in parallel order of arrival.
  std::vector<Job> jobs(51);
  for (int i = 0; i < 51; ++i) {
    jobs[i] = Job{&log, std::to_string(i)};
    ASSERT_EQ(pool->Enqueue(runJob, &jobs[i], i, kSync), 0);
  }
  ASSERT_TRUE(log.waitFor("end 50"));
  for (int i = 0; i < 50; ++i)
    EXPECT_LT(log.index("end " + std::to_string(i)), log.index("start " + std::to_string(i + 1)));

  // A lost queue pointer is found and the list dumped.
  pool->Lock();
  SyncTaskQueue* saved = pool->queueSlot(7);
  pool->queueSlot(7) = nullptr;
  pool->Unlock();
  EXPECT_EQ(pool->CheckQueueList(), 0);
  EXPECT_TRUE(trace.contains("Found 0 pointer in _queue_list @"));
  EXPECT_TRUE(trace.contains("#queues:51, qlist_size:100"));
  EXPECT_TRUE(trace.contains("Dumping _queue_list memory: "));
  pool->Lock();
  pool->queueSlot(7) = saved;
  pool->Unlock();
  finish(pool);
}

TEST_F(SyncThreadPoolTest, QueuesThatCannotBeHad) {
  TraceCapture trace("error");
  auto pool = std::make_unique<SyncThreadPool>(0);
  int index = 5;
  refuse(agx::Resource::kQueueList, 0, 1);
  EXPECT_EQ(pool->CreateSyncTaskQueue(&index), 1);
  EXPECT_EQ(index, -1);
  EXPECT_TRUE(trace.contains("Unable to allocate new SyncTaskQueue array of size 50."));
  EXPECT_EQ(pool->slotCount(), 0u);
  refuse(agx::Resource::kSyncTaskQueue, 0, 1);
  index = 5;
  EXPECT_EQ(pool->CreateSyncTaskQueue(&index), 1);
  EXPECT_EQ(index, -1);
  EXPECT_TRUE(trace.contains("Unable to allocate SyncTaskQueue object."));
  agx::setResourceRefusal(nullptr);
  EXPECT_EQ(pool->queueCount(), 0u);
  EXPECT_EQ(pool->CreateSyncTaskQueue(&index), 0);
  EXPECT_EQ(index, 0);
}

TEST_F(SyncThreadPoolTest, BadQueueIndexesAndMissingResourcesQueueNothing) {
  TraceCapture trace("error");
  auto* pool = new ObservedPool(2, &log);
  int q = newQueue(*pool);
  Job job{&log, "refused"};
  const struct {
    const char* name;
    int index;
    agx::Resource refused;
    int refuseFrom;  // the refused call of that kind; -1 refuses nothing
    int expected;
  } cases[] = {
      {"index -1", -1, agx::Resource::kThread, -1, 2},
      {"index past the last queue", 1, agx::Resource::kThread, -1, 2},
      {"no task object", 0, agx::Resource::kThreadTask, 0, static_cast<int>(agx::kNotAvailable)},
      {"no element for the queue", 0, agx::Resource::kListElement, 0, 1},
      {"no element for the waiter list", 0, agx::Resource::kListElement, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int flag : {kSync, kPrio}) {
      if (c.refuseFrom >= 0) refuse(c.refused, c.refuseFrom, c.refuseFrom + 1);
      EXPECT_EQ(pool->Enqueue(runJob, &job, c.index, flag), c.expected) << "flag " << flag;
      agx::setResourceRefusal(nullptr);
      EXPECT_EQ(pool->syncRequests() + pool->prioRequests(), 0u);
    }
  }
  EXPECT_TRUE(trace.contains("Queue index -1 was never given"));
  EXPECT_TRUE(trace.contains("Unable to allocate ThreadTask object!"));
  EXPECT_TRUE(trace.contains("Unable to add queue: 0x"));
  // Nothing refused ever runs: the next task is the first.
  Job next{&log, "next"};
  ASSERT_EQ(pool->Enqueue(runJob, &next, q, kSync), 0);
  ASSERT_TRUE(log.waitFor("end next"));
  EXPECT_FALSE(log.has("start refused"));
  finish(pool);
}

TEST_F(SyncThreadPoolTest, DoneFreesQueuedTasksAndTheLastWorkerDeletesThePool) {
  auto* pool = new ObservedPool(3, &log);
  int q = newQueue(*pool);
  Gate gate;
  Job running{&log, "running", &gate};
  std::vector<Job> waiting(4);
  ASSERT_EQ(pool->Enqueue(runJob, &running, q, kSync), 0);
  ASSERT_TRUE(log.waitFor("start running"));
  for (int i = 0; i < 4; ++i) {
    waiting[i] = Job{&log, std::to_string(i)};
    ASSERT_EQ(pool->Enqueue(runJob, &waiting[i], q, i % 2 == 0 ? kSync : kPrio), 0);
  }
  pool->Done();
  gate.open();
  ASSERT_TRUE(log.waitFor("pool deleted"));
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{"start running", "end running", "pool deleted"}));
}

// A task that, running after Done, enqueues into its own pool.
struct LateEnqueue {
  SyncThreadPool* pool;
  int queue;
  Gate* gate;
  EventLog* log;
  std::atomic<int> result{-1};
};
void enqueueLate(void* argument) {
  auto* late = static_cast<LateEnqueue*>(argument);
  late->log->add("late task running");
  late->gate->waitOpen();
  static Job never;
  never = Job{late->log, "never"};
  late->result = late->pool->Enqueue(runJob, &never, late->queue, kSync);
}

TEST_F(SyncThreadPoolTest, EnqueueAfterDoneIsRefused) {
  auto* pool = new ObservedPool(2, &log);
  int q = newQueue(*pool);
  Gate gate;
  LateEnqueue late{pool, q, &gate, &log};
  ASSERT_EQ(pool->Enqueue(enqueueLate, &late, q, kPrio), 0);
  ASSERT_TRUE(log.waitFor("late task running"));
  pool->Done();
  gate.open();
  ASSERT_TRUE(log.waitFor("pool deleted"));
  EXPECT_EQ(late.result.load(), static_cast<int>(agx::kNotSupported));
  EXPECT_FALSE(log.has("start never"));
}

TEST_F(SyncThreadPoolTest, WorkersThatFailToStart) {
  TraceCapture trace("error");
  {
    refuse(agx::Resource::kThread, 1, 2);
    auto* pool = new ObservedPool(3, &log);
    agx::setResourceRefusal(nullptr);
    EXPECT_TRUE(trace.contains("Unable to create thread 1 of 3, status = 11"));
    EXPECT_EQ(pool->threadCount(), 2);
    finish(pool);  // the two that started end, and the last deletes the pool
  }
  for (agx::Resource refused : {agx::Resource::kThread, agx::Resource::kThreadStorage}) {
    refuse(refused, 0, 100);
    auto pool = std::make_unique<SyncThreadPool>(2);
    agx::setResourceRefusal(nullptr);
    EXPECT_EQ(pool->threadCount(), 0);
    int q = newQueue(*pool);
    Job job{&log, "inline"};
    EXPECT_EQ(pool->Enqueue(runJob, &job, q, kSync), 0);
    EXPECT_EQ(job.ranOn, std::this_thread::get_id());
    pool->Done();  // single-thread mode: its owner deletes it
  }
  EXPECT_TRUE(trace.contains("Unable to allocate thread storage, going to single thread mode."));
}

// Many queues, producers and workers; PRIO tasks mixed in. Every task runs once; the SYNC tasks
// of a queue never overlap and run in the order of their Enqueue calls.
struct QueueState {
  std::atomic<int> inside{0};
  std::atomic<int> lastSequence{-1};
  std::atomic<int> overlaps{0};
  std::atomic<int> outOfOrder{0};
};
struct StressTask {
  QueueState* queue;
  int sequence;  // of SYNC tasks within the queue; -1 for PRIO
  std::atomic<int> runs{0};
  pooltest::Counter* finished;
};
void runStressTask(void* argument) {
  auto* task = static_cast<StressTask*>(argument);
  if (task->sequence >= 0) {
    if (task->queue->inside.fetch_add(1) != 0) ++task->queue->overlaps;
    if (task->queue->lastSequence.exchange(task->sequence) != task->sequence - 1) {
      ++task->queue->outOfOrder;
    }
    std::this_thread::yield();
    task->queue->inside.fetch_sub(1);
  }
  ++task->runs;
  task->finished->add();
}

TEST_F(SyncThreadPoolTest, ManyQueuesUnderLoad) {
  constexpr int kProducers = 4, kQueuesEach = 5, kTasksEach = 1500, kWorkers = 8;
  auto* pool = new ObservedPool(kWorkers, &log);
  std::vector<QueueState> queues(kProducers * kQueuesEach);
  std::vector<int> indexes(queues.size());
  for (size_t i = 0; i < queues.size(); ++i) indexes[i] = newQueue(*pool);
  std::vector<std::unique_ptr<StressTask>> tasks;
  pooltest::Counter finished;
  for (int p = 0; p < kProducers; ++p) {
    std::vector<int> nextSequence(kQueuesEach, 0);
    std::mt19937 random(static_cast<unsigned>(p));
    for (int i = 0; i < kTasksEach; ++i) {
      int k = static_cast<int>(random() % kQueuesEach);
      bool prio = random() % 8 == 0;
      tasks.push_back(std::make_unique<StressTask>());
      StressTask& t = *tasks.back();
      t.queue = &queues[static_cast<size_t>(p * kQueuesEach + k)];
      t.sequence = prio ? -1 : nextSequence[static_cast<size_t>(k)]++;
      t.finished = &finished;
    }
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kTasksEach; ++i) {
        StressTask* t = tasks[static_cast<size_t>(p * kTasksEach + i)].get();
        size_t queue = static_cast<size_t>(t->queue - queues.data());
        ASSERT_EQ(pool->Enqueue(runStressTask, t, indexes[queue], t->sequence >= 0 ? kSync : kPrio),
                  0);
      }
    });
  }
  for (auto& producer : producers) producer.join();
  ASSERT_TRUE(finished.waitFor(static_cast<int>(tasks.size())));
  EXPECT_EQ(finished.value(), static_cast<int>(tasks.size()));
  for (const auto& t : tasks) ASSERT_EQ(t->runs.load(), 1);
  for (const auto& q : queues) {
    EXPECT_EQ(q.overlaps.load(), 0);
    EXPECT_EQ(q.outOfOrder.load(), 0);
  }
  finish(pool);
}

}  // namespace
