/*
 * Raising throws, and the frame's catch turns that throw back into a status.
 */
#include "platform/base/fault.h"

void HOP1__Raise(uint32_t status) { throw HOP1_Fault(status); }

uint32_t HOP1_RunInFrame(const std::function<void()>& block) {
  try {
    block();
  } catch (const HOP1_Fault& fault) {
    return fault.status();
  }
  return 0;
}
