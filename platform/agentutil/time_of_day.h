// Milliseconds of the wall clock for the agent's short intervals.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// The wall clock's milliseconds since 1970, kept to their low 32 bits: the count wraps about
// every 49.7 days, so callers compare two readings only by their unsigned difference
// (later - earlier), which stays right across a wrap. Any thread.
uint32_t ZOX0_GetTimeOfDay();

// Clock behind ZOX0_GetTimeOfDay, for tests. An empty function restores the system clock.
using TimeOfDayClock = std::function<std::chrono::system_clock::time_point()>;
void setTimeOfDayClock(TimeOfDayClock clock);
