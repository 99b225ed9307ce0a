// A clock that moves only when a test moves it (advance), or when code under test sleeps on it
// (sleepFor moves it by the pause at once). Safe from any thread. Tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/agentutil/clock.h"

namespace zox {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t wallStart = 1'700'000'000) : wallStart_(wallStart) {}

  TimePoint now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return TimePoint{} + elapsed_;
  }
  int64_t wallSeconds() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return wallStart_ + std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count();
  }
  void sleepFor(std::chrono::milliseconds duration) override { advance(duration); }

  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard<std::mutex> lock(mutex_);
    elapsed_ += by;
  }
  // Total pause time asked of sleepFor and advance together.
  std::chrono::steady_clock::duration elapsed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return elapsed_;
  }

 private:
  std::mutex mutex_;
  int64_t wallStart_;
  std::chrono::steady_clock::duration elapsed_{};
};

}  // namespace zox
