// Handle numbering of the registry's attribute groups.
//
// A handle is an unsigned 32-bit number that names one (application, attribute group, source).
// The base is taken once from the start time so that handles change from one run of the agent to
// the next (a provider that kept a handle from an earlier run is not mistaken for a current one):
// the start time in seconds, as a signed 32-bit number, shifted left by 16 bits (its low 16 bits
// become the upper half), negated when that is negative (0x80000000 stays 0x80000000). Every new
// group takes base + counter after the counter was incremented, so the first group gets base + 1.
// Handles are never handed out twice by one numbering; the server keeps one registry, and so one
// numbering, for the whole run.
//
// Not thread-safe: used by the server's request thread only.
#pragma once

#include <cstdint>

#include "platform/agentutil/clock.h"

namespace dch {

// The handle base for a start time (seconds since 1970).
uint32_t handleBaseFromTime(int64_t secondsSince1970);

class HandleNumbering {
 public:
  // Reads the wall time of `clock` once, now (the server's clock; tests pass a manual one).
  explicit HandleNumbering(zox::Clock& clock);

  // Advances the counter and returns the new handle.
  uint32_t next() {
    ++counter_;
    return base_ + counter_;
  }
  uint32_t base() const { return base_; }
  uint32_t counter() const { return counter_; }

 private:
  uint32_t base_;
  uint32_t counter_ = 0;
};

}  // namespace dch
