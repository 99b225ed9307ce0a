/*
 * Implements the runtime's events, mutexes and threads over the standard library, with the
 * concrete event and mutex classes reachable only through Create. An event is a flag under a
 * mutex, and its waits test the flag, so a set that comes before the wait is not lost.
 */
#include "platform/qbrt/qbrt.h"

namespace qbrt {
namespace {

class Event final : public IEvent {
 public:
  void set() override {
    std::lock_guard<std::mutex> hold(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  void reset() override {
    std::lock_guard<std::mutex> hold(mutex_);
    set_ = false;
  }
  void wait() override {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return set_; });
  }
  bool waitFor(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> hold(mutex_);
    // Returns the flag as it stands at the end, so a set event gives true even with a zero
    // timeout.
    return changed_.wait_for(hold, timeout, [this] { return set_; });
  }
  bool test() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

class PlainMutex final : public IMutex {
 public:
  void lock() override { mutex_.lock(); }
  void unlock() override { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class RecursiveMutex final : public IMutex {
 public:
  void lock() override { mutex_.lock(); }
  void unlock() override { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace

std::unique_ptr<IEvent> IEvent::Create() { return std::make_unique<Event>(); }

std::unique_ptr<IMutex> IMutex::Create(bool recursive) {
  if (recursive) return std::make_unique<RecursiveMutex>();
  return std::make_unique<PlainMutex>();
}

}  // namespace qbrt

namespace pqe {

std::unique_ptr<Thread> Thread::Create(Task* task) {
  return std::unique_ptr<Thread>(new Thread(task));
}

// Destroying a std::thread that is still joinable would terminate the process.
Thread::~Thread() { join(); }

void Thread::start() {
  // A second start before the join is ignored; after a join the task would run again.
  if (thread_.joinable() || task_ == nullptr) return;
  // The lambda copies the task pointer and does not use the Thread object.
  thread_ = std::thread([task = task_] { task->run(); });
}

void Thread::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace pqe
