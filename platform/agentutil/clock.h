// The one clock and sleeper a server or program reads for every deadline, time-out, expiry and
// pause, so that tests can drive time instead of waiting it out.
//
// The owner (a server, a program's main) holds one Clock and hands a reference to every part it
// builds; the clock must outlive them. Every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace zox {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time, for deadlines and intervals.
  virtual TimePoint now() = 0;
  // Seconds since 1970 (wall time), for what is stamped or numbered from the date.
  virtual int64_t wallSeconds() = 0;
  // Pauses the calling thread for `duration`. A caller that must stay stoppable waits on its own
  // condition with a deadline from now() instead (see isReal).
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;
  // True when the clock is the real one: a caller may then wait on a condition variable until a
  // deadline of now(); an injected clock moves only when the test moves it, so such a caller
  // polls its condition and calls sleepFor instead.
  virtual bool isReal() const { return false; }
};

// The process's real clock (steady clock, system clock, a real sleep).
Clock& systemClock();

}  // namespace zox
