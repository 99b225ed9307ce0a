// Threads, mutexes and condition variables of the product line's threads library, as the agent
// uses them: plain mutexes, condition variables with a timed wait, and joinable or detached threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <pthread.h>

namespace zeg {

// A plain (non-recursive) mutex. Lockable, so std::lock_guard and std::unique_lock work with it.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// A condition variable used with a zeg::Mutex that the caller holds.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  // Waits until signalled (spurious wake-ups possible: callers loop on their predicate).
  void wait(Mutex& held) { cond_.wait(held); }
  // Waits until `predicate` holds or `timeout` passes; returns the predicate's last value.
  template <class Predicate>
  bool waitFor(Mutex& held, std::chrono::milliseconds timeout, Predicate predicate) {
    return cond_.wait_for(held, timeout, predicate);
  }
  template <class Predicate>
  void wait(Mutex& held, Predicate predicate) {
    cond_.wait(held, predicate);
  }
  void signal() { cond_.notify_one(); }
  void broadcast() { cond_.notify_all(); }

 private:
  std::condition_variable_any cond_;
};

// Starts `body` on a new thread. A joinable thread must be joined with joinThread by its creator
// before the objects it uses are destroyed. Returns 0 on success, the pthread error otherwise.
int createThread(std::function<void()> body, bool detached, pthread_t* threadId);
int joinThread(pthread_t threadId);

}  // namespace zeg
