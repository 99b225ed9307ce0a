// Test helpers for the worker pools: a log of task starts and ends, gates that hold a task until
// the test opens them, and tasks that use both.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/base/failure_injection.h"

namespace pooltest {

constexpr std::chrono::seconds kPatience{20};

class EventLog {
 public:
  void add(const std::string& event) {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  bool has(const std::string& event) {
    std::lock_guard<std::mutex> hold(mutex_);
    return indexLocked(event) >= 0;
  }
  // Position of the event in the log, -1 when absent.
  long index(const std::string& event) {
    std::lock_guard<std::mutex> hold(mutex_);
    return indexLocked(event);
  }
  // Waits (bounded) until the event is in the log.
  bool waitFor(const std::string& event) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kPatience, [&] { return indexLocked(event) >= 0; });
  }
  bool waitForCount(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kPatience, [&] { return events_.size() >= count; });
  }

 private:
  long indexLocked(const std::string& event) {
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i] == event) return static_cast<long>(i);
    }
    return -1;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A count that tests wait on.
class Counter {
 public:
  void add() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++count_;
    changed_.notify_all();
  }
  int value() {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_;
  }
  bool waitFor(int count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kPatience, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitOpen() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A task that logs "start <name>" and "end <name>" (with the running thread), waiting at its gate
// in between when it has one.
struct Job {
  Job() = default;
  Job(EventLog* log, std::string name, Gate* gate = nullptr)
      : log(log), name(std::move(name)), gate(gate) {}
  EventLog* log = nullptr;
  std::string name;
  Gate* gate = nullptr;
  std::thread::id ranOn;
};

inline void runJob(void* argument) {
  Job* job = static_cast<Job*>(argument);
  job->ranOn = std::this_thread::get_id();
  job->log->add("start " + job->name);
  if (job->gate != nullptr) job->gate->waitOpen();
  job->log->add("end " + job->name);
}

// Refuses resources of one kind on the calls numbered in [from, to) of that kind, counted from
// the call of refuse; agx::setResourceRefusal(nullptr) ends it.
inline std::atomic<agx::Resource> refusedKind{agx::Resource::kThread};
inline std::atomic<int> refusalCalls{0};
inline std::atomic<int> refuseFrom{0};
inline std::atomic<int> refuseTo{0};
inline bool refuseSome(agx::Resource resource) {
  if (resource != refusedKind.load()) return false;
  int call = refusalCalls++;
  return call >= refuseFrom.load() && call < refuseTo.load();
}
inline void refuse(agx::Resource kind, int from, int to) {
  refusedKind = kind;
  refusalCalls = 0;
  refuseFrom = from;
  refuseTo = to;
  agx::setResourceRefusal(refuseSome);
}

}  // namespace pooltest
