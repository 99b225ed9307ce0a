#include "agent/dch/registry/appl_handles.h"

namespace dch {

uint32_t handleBaseFromTime(int64_t secondsSince1970) {
  // Only the low 16 bits of the time survive the shift; unsigned arithmetic keeps it defined.
  uint32_t shifted = static_cast<uint32_t>(secondsSince1970) << 16;
  if (shifted & 0x80000000u) {
    // Negating a negative 32-bit number; 0x80000000 has no positive counterpart and stays.
    return shifted == 0x80000000u ? shifted : 0u - shifted;
  }
  return shifted;
}

HandleNumbering::HandleNumbering(zox::Clock& clock)
    : base_(handleBaseFromTime(clock.wallSeconds())) {}

}  // namespace dch
