#include "agent/dch/registry/appl_handles.h"

#include <ctime>

namespace dch {

int64_t systemSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

uint32_t handleBaseFromTime(int64_t secondsSince1970) {
  // Only the low 16 bits of the time survive the shift; unsigned arithmetic keeps it defined.
  uint32_t shifted = static_cast<uint32_t>(secondsSince1970) << 16;
  if (shifted & 0x80000000u) {
    // Negating a negative 32-bit number; 0x80000000 has no positive counterpart and stays.
    return shifted == 0x80000000u ? shifted : 0u - shifted;
  }
  return shifted;
}

HandleNumbering::HandleNumbering(const SecondsClock& clock)
    : base_(handleBaseFromTime(clock ? clock() : systemSeconds())) {}

}  // namespace dch
