/*
 * Exercises the event, the thread wrapper, the recursive mutex and the string's null handling,
 * using a small task that records its run and signals an event.
 */
#include "platform/qbrt/qbrt.h"

#include <atomic>

#include <gtest/gtest.h>

namespace {

TEST(QbrtEvent, ManualResetStaysSetUntilReset) {
  auto event = qbrt::IEvent::Create();
  EXPECT_FALSE(event->test());
  EXPECT_FALSE(event->waitFor(std::chrono::milliseconds(0)));
  event->set();
  EXPECT_TRUE(event->test());
  event->wait();  // passes at once: still set
  EXPECT_TRUE(event->test());
  event->reset();
  EXPECT_FALSE(event->test());
}

class SetterTask : public pqe::Task {
 public:
  explicit SetterTask(qbrt::IEvent* event) : event_(event) {}
  void run() override {
    ran = true;
    event_->set();
  }
  std::atomic<bool> ran{false};

 private:
  qbrt::IEvent* event_;
};

TEST(QbrtThread, RunsTheTaskOnceAndJoins) {
  auto event = qbrt::IEvent::Create();
  SetterTask task(event.get());
  auto thread = pqe::Thread::Create(&task);
  thread->start();
  // Returns only because the task ran on the new thread and set the event.
  event->wait();
  thread->join();
  EXPECT_TRUE(task.ran);
  // The join leaves no joinable thread, which is what started() reports.
  EXPECT_FALSE(thread->started());
}

TEST(QbrtMutex, RecursiveMutexLocksTwiceOnOneThread) {
  auto mutex = qbrt::IMutex::Create(true);
  mutex->lock();
  // A plain mutex must not be locked twice by its owner.
  mutex->lock();
  mutex->unlock();
  mutex->unlock();
  qbrt::CString text(nullptr);
  EXPECT_STREQ(text.c_str(), "");
}

}  // namespace
