/*
 * Reads the wall clock, or an injected one, and cuts its milliseconds to 32 bits.
 */
#include "platform/agentutil/time_of_day.h"

#include <mutex>

namespace {

std::mutex clockMutex;
TimeOfDayClock& clockHook() {
  static TimeOfDayClock* hook = new TimeOfDayClock();  // never destroyed: used until exit
  return *hook;
}

}  // namespace

uint32_t ZOX0_GetTimeOfDay() {
  std::chrono::system_clock::time_point now;
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    const TimeOfDayClock& hook = clockHook();
    // The hook runs with clockMutex held, so it must not call ZOX0_GetTimeOfDay or
    // setTimeOfDayClock: one thread cannot take a std::mutex twice.
    now = hook ? hook() : std::chrono::system_clock::now();
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

void setTimeOfDayClock(TimeOfDayClock clock) {
  std::lock_guard<std::mutex> lock(clockMutex);
  clockHook() = std::move(clock);
}
