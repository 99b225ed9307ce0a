#include "platform/agentutil/checksum.h"

uint16_t ZOX0_ComputeCheckSum(const void* text, size_t length, int /*reserved*/) {
  uint16_t crc = 0xFFFF;
  if (text == nullptr) return crc;
  const auto* bytes = static_cast<const uint8_t*>(text);
  for (size_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}
