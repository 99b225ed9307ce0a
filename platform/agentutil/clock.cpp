/*
 * Implements the real clock on the standard library's steady clock, calendar time and thread
 * sleep, and hands out one shared instance by reference.
 */
#include "platform/agentutil/clock.h"

#include <ctime>
#include <thread>

namespace zox {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  int64_t wallSeconds() override { return static_cast<int64_t>(std::time(nullptr)); }
  void sleepFor(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  bool isReal() const override { return true; }
};

}  // namespace

Clock& systemClock() {
  // Built on the first call; C++ makes that initialisation thread-safe.
  static SystemClock clock;
  return clock;
}

}  // namespace zox
