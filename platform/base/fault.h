// Fault frames of the base library. A fault is a 32-bit status raised on the calling thread that
// unwinds to the innermost frame the thread has set. Here a raise throws HOP1_Fault, and a frame
// is HOP1_RunInFrame: it runs a block and gives back the status raised in it (0 when none was).
// Destructors run on the way out, as for any C++ exception.
//
// Rule for every thread this system starts: its top function runs its work inside a frame, so a
// raised status never leaves the thread (which would end the process).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

class HOP1_Fault : public std::exception {
 public:
  explicit HOP1_Fault(uint32_t status) : status_(status) {}
  uint32_t status() const { return status_; }
  const char* what() const noexcept override { return "HOP1 fault raised"; }

 private:
  uint32_t status_;
};

// Raises `status` on the calling thread. Status 0 means "no fault" to a frame, so never raise it.
[[noreturn]] void HOP1__Raise(uint32_t status);

// Runs `block`; returns 0 when it returns normally, or the status raised in it. Other exceptions
// pass through unchanged.
uint32_t HOP1_RunInFrame(const std::function<void()>& block);
