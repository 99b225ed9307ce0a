/*
 * Checks ThreadPool with tasks that log their start and end, so that a test reads from one
 * EventLog what ran and in which order. Gates hold a worker inside a task while the test queues
 * more or ends the pool, and refusals make chosen requests for threads, storage, tasks or list
 * elements fail. Tests wait for a logged event before they rely on what a worker has done.
 */
#include "framework/base/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/condition_codes.h"
#include "framework/base/failure_injection.h"
#include "framework/base/testsupport/pool_test_support.h"
#include "platform/base/fault.h"
#include "platform/trace/trace_capture.h"

namespace {

using namespace pooltest;

class ThreadPoolTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a refusal left in force does not reach the next test.
  void TearDown() override { agx::setResourceRefusal(nullptr); }
  EventLog log;
};

TEST_F(ThreadPoolTest, WithoutThreadsTasksRunInTheCaller) {
  ThreadPool pool(0);
  EXPECT_EQ(pool.threadCount(), 0);
  Job job{&log, "a"};
  EXPECT_EQ(pool.Enqueue(runJob, &job), 0);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"start a", "end a"}));
  EXPECT_EQ(job.ranOn, std::this_thread::get_id());
  pool.Done();
  EXPECT_EQ(pool.Enqueue(runJob, &job), static_cast<int>(agx::kNotSupported));
  EXPECT_EQ(log.events().size(), 2u);
}

TEST_F(ThreadPoolTest, ThreeWorkersRunTenTasksOnceEach) {
  std::vector<Job> jobs(10);
  {
    ThreadPool pool(3);
    EXPECT_EQ(pool.threadCount(), 3);
    for (int i = 0; i < 10; ++i) {
      jobs[i] = Job{&log, std::to_string(i)};
      ASSERT_EQ(pool.Enqueue(runJob, &jobs[i]), 0);
    }
    // Ten tasks log two events each, hence 20. The wait must come before Done, which would leave
    // tasks still queued unrun.
    ASSERT_TRUE(log.waitForCount(20));
    pool.Done();
  }
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto events = log.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "start " + std::to_string(i)), 1);
    EXPECT_NE(jobs[i].ranOn, std::this_thread::get_id());
  }
  EXPECT_EQ(log.events().size(), 20u);
}

TEST_F(ThreadPoolTest, TasksStillQueuedAtTheEndNeverRun) {
  Gate gate;
  Job blocker{&log, "blocker", &gate};
  std::vector<Job> waiting(5);
  auto pool = std::make_unique<ThreadPool>(1);
  ASSERT_EQ(pool->Enqueue(runJob, &blocker), 0);
  // Once the blocker has started it is out of the queue and holds the only worker, so the count
  // below is exactly 5 and not 6.
  ASSERT_TRUE(log.waitFor("start blocker"));
  for (int i = 0; i < 5; ++i) {
    waiting[i] = Job{&log, std::to_string(i)};
    ASSERT_EQ(pool->Enqueue(runJob, &waiting[i]), 0);
  }
  EXPECT_EQ(pool->queuedTasks(), 5u);
  pool->Done();
  Job late{&log, "late"};
  EXPECT_EQ(pool->Enqueue(runJob, &late), static_cast<int>(agx::kNotSupported));
  EXPECT_EQ(pool->queuedTasks(), 5u);  // nothing more was queued
  // Opened after Done, so the worker finds the flag set when the blocker returns and takes none of
  // the five; opened before reset, which joins that worker.
  gate.open();
  pool.reset();  // waits for the blocker to end
  EXPECT_EQ(log.events(), (std::vector<std::string>{"start blocker", "end blocker"}));
}

ThreadPool* selfDeleting = nullptr;
// Runs on a worker of the pool it deletes. After the delete it uses just the log, which belongs to
// the test.
void deletePool(void* argument) {
  static_cast<EventLog*>(argument)->add("deleting");
  delete selfDeleting;
  static_cast<EventLog*>(argument)->add("deleted");
}

TEST_F(ThreadPoolTest, APoolDeletedByItsOwnWorker) {
  selfDeleting = new ThreadPool(2);
  Gate gate;
  Job other{&log, "other", &gate};
  ASSERT_EQ(selfDeleting->Enqueue(runJob, &other), 0);
  // With one of the two workers held at the gate, the deleting task must go to the other one.
  ASSERT_TRUE(log.waitFor("start other"));
  ASSERT_EQ(selfDeleting->Enqueue(deletePool, &log), 0);
  ASSERT_TRUE(log.waitFor("deleting"));
  gate.open();  // the destructor waits for the other worker's task
  ASSERT_TRUE(log.waitFor("deleted"));
  EXPECT_LT(log.index("end other"), log.index("deleted"));
  // The deleting worker ends on its own; AddressSanitizer reports any touch of the freed pool.
}

TEST_F(ThreadPoolTest, WorkersThatFailToStartAreNotCounted) {
  TraceCapture trace("error");
  {
    // Calls are numbered from 0 and the end is exclusive: call 0 is refused, calls 1 and 2
    // succeed, and two workers remain.
    refuse(agx::Resource::kThread, 0, 1);  // the first of three fails
    ThreadPool pool(3);
    agx::setResourceRefusal(nullptr);
    EXPECT_TRUE(trace.contains("Unable to create thread 0 of 3, status = 11"));
    EXPECT_EQ(pool.threadCount(), 2);
    Job job{&log, "a"};
    ASSERT_EQ(pool.Enqueue(runJob, &job), 0);
    ASSERT_TRUE(log.waitFor("end a"));
    EXPECT_NE(job.ranOn, std::this_thread::get_id());
  }
  // None starts, or no storage for them: the caller runs the tasks.
  const struct {
    agx::Resource refused;
    const char* traced;
  } cases[] = {
      {agx::Resource::kThread, "Unable to create thread 1 of 2, status = 11"},
      {agx::Resource::kThreadStorage,
       "Unable to allocate thread storage, going to single thread mode."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.traced);
    refuse(c.refused, 0, 100);
    ThreadPool pool(2);
    agx::setResourceRefusal(nullptr);
    EXPECT_TRUE(trace.contains(c.traced));
    EXPECT_EQ(pool.threadCount(), 0);
    // The traced text serves as the job's name, so the two rounds leave different events in the
    // shared log.
    Job job{&log, c.traced};
    EXPECT_EQ(pool.Enqueue(runJob, &job), 0);
    EXPECT_TRUE(log.has(std::string("end ") + c.traced));
    EXPECT_EQ(job.ranOn, std::this_thread::get_id());
  }
}

TEST_F(ThreadPoolTest, EnqueueWithoutATaskOrAListElement) {
  TraceCapture trace("error");
  ThreadPool pool(1);
  Job job{&log, "a"};
  refuse(agx::Resource::kThreadTask, 0, 1);
  EXPECT_EQ(pool.Enqueue(runJob, &job), static_cast<int>(agx::kNotAvailable));
  EXPECT_TRUE(trace.contains("file zilbthrp"));
  // 553779202 is 0x21020002 in decimal, the status Enqueue returns when it gets no task object.
  EXPECT_TRUE(trace.contains("detected the error condition: 553779202"));
  // This replaces the refusal above and restarts the count, so the task object is now granted and
  // the append to the queue fails instead.
  refuse(agx::Resource::kListElement, 0, 1);
  EXPECT_EQ(pool.Enqueue(runJob, &job), 1);
  agx::setResourceRefusal(nullptr);
  EXPECT_EQ(pool.queuedTasks(), 0u);
  // Neither ran: the next task is the first to run.
  Job next{&log, "next"};
  ASSERT_EQ(pool.Enqueue(runJob, &next), 0);
  ASSERT_TRUE(log.waitFor("end next"));
  // The single worker takes tasks in order of arrival, so a refused job that had been queued after
  // all would show up before "next".
  EXPECT_EQ(log.events(), (std::vector<std::string>{"start next", "end next"}));
}

void raiseStatus(void*) { HOP1__Raise(0x21020000); }

TEST_F(ThreadPoolTest, ARaisingTaskLeavesItsWorkerServing) {
  TraceCapture trace("error");
  ThreadPool pool(1);
  ASSERT_EQ(pool.Enqueue(raiseStatus, nullptr), 0);
  // The pool has one worker, so this job can end only if that worker outlived the raise.
  Job after{&log, "after"};
  ASSERT_EQ(pool.Enqueue(runJob, &after), 0);
  ASSERT_TRUE(log.waitFor("end after"));
  EXPECT_TRUE(trace.contains("raised status 0x21020000"));
  EXPECT_EQ(pool.threadCount(), 1);
}

}  // namespace
