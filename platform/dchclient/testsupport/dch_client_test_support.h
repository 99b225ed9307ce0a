// What the client tests wait on instead of real time: a manual clock that counts how often the
// code under test has looked at it, and a thread found asleep in the kernel. Tests only.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/agentutil/clock.h"
#include "platform/agentutil/testsupport/manual_clock.h"

namespace dchtest {

// A ManualClock whose reads are counted. A client with a deadline looks at its clock every few
// milliseconds while it waits, so "the clock was read twice more" shows that it went on waiting
// after whatever happened before; a call that ended reads it no more.
class ReadCountingClock final : public zox::Clock {
 public:
  TimePoint now() override {
    TimePoint value = manual_.now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++reads_;
    }
    read_.notify_all();
    return value;
  }
  int64_t wallSeconds() override { return manual_.wallSeconds(); }
  void sleepFor(std::chrono::milliseconds duration) override { manual_.sleepFor(duration); }
  void advance(std::chrono::steady_clock::duration by) { manual_.advance(by); }

  uint64_t reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  // True once the clock has been read `more` times after this call; false after `bound` of
  // real time without them.
  bool waitForReads(uint64_t more, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t target = reads_ + more;
    return read_.wait_for(lock, bound, [&] { return reads_ >= target; });
  }

 private:
  zox::ManualClock manual_;
  std::mutex mutex_;
  std::condition_variable read_;
  uint64_t reads_ = 0;
};

// The thread that makes a call, as the call's first step records it.
class CallingThread {
 public:
  void record() { tid_.store(static_cast<pid_t>(::syscall(SYS_gettid))); }
  // True once the thread has recorded itself and sleeps in the kernel (state S: a poll, a
  // read), which is where a call blocks that only its socket or a cancel can wake; false after
  // `bound`.
  bool waitUntilAsleep(std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  std::atomic<pid_t> tid_{0};
};

inline bool CallingThread::waitUntilAsleep(std::chrono::milliseconds bound) const {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t tid = tid_.load();
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses.
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling a condition
  }
  return false;
}

}  // namespace dchtest
