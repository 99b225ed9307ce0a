/*
 * Computes the checksum with a table of 256 entries built at compile time, so that each input byte
 * costs one lookup instead of eight bit steps.
 */
#include "platform/agentutil/checksum.h"

#include <array>

namespace {

// The CRC of each byte value, one byte at a time instead of one bit.
constexpr std::array<uint16_t, 256> makeTable() {
  std::array<uint16_t, 256> table{};
  for (int value = 0; value < 256; ++value) {
    uint16_t crc = static_cast<uint16_t>(value << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<uint16_t>(crc << 1);
    }
    table[static_cast<size_t>(value)] = crc;
  }
  return table;
}
constexpr std::array<uint16_t, 256> kTable = makeTable();

}  // namespace

uint16_t ZOX0_ComputeCheckSum(const void* text, size_t length, int /*reserved*/) {
  uint16_t crc = 0xFFFF;
  if (text == nullptr) return crc;
  const auto* bytes = static_cast<const uint8_t*>(text);
  for (size_t i = 0; i < length; ++i) {
    // The top byte of the sum, mixed with the input byte, picks the entry: a first byte 0x31 gives
    // 0xFF ^ 0x31 = 0xCE.
    crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
  }
  return crc;
}
