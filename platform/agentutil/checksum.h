// Checksums of the agent utility library.
#pragma once

#include <cstddef>
#include <cstdint>

// 16-bit checksum over exactly `length` bytes at `text` (zero bytes included): CRC-16 with the
// polynomial 0x1021, initial value 0xFFFF, no reflection and no final xor ("123456789" gives
// 0x29B1). Work files keep these sums between runs, so the algorithm never changes. A null text
// counts as no bytes (0xFFFF). `reserved` is not used (callers pass 0).
uint16_t ZOX0_ComputeCheckSum(const void* text, size_t length, int reserved);
