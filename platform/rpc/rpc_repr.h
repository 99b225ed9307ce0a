// Data representation: the 4-byte word every frame carries, the stub data record, the code page 37
// (EBCDIC) tables and the conversions the stubs use to read a packet written in another
// representation.
//
// Representation word: integer representation in bits 0-3 (0 big-endian, 1 little-endian),
// character representation in bits 4-7 (0 ASCII, 1 EBCDIC), floating point in bits 8-15 (0 IEEE).
// Senders always write in their own representation; the receiver converts.
#pragma once

#include <cstdint>

namespace drep {
constexpr uint32_t kIntBigEndian = 0;
constexpr uint32_t kIntLittleEndian = 1;
constexpr uint32_t kCharAscii = 0;
constexpr uint32_t kCharEbcdic = 1;
constexpr uint32_t kFloatIeee = 0;
constexpr uint32_t make(uint32_t integers, uint32_t characters, uint32_t floats = kFloatIeee) {
  return (integers & 0xF) | ((characters & 0xF) << 4) | ((floats & 0xFF) << 8);
}
constexpr uint32_t integers(uint32_t word) { return word & 0xF; }
constexpr uint32_t characters(uint32_t word) { return (word >> 4) & 0xF; }
constexpr uint32_t floats(uint32_t word) { return (word >> 8) & 0xFF; }
}  // namespace drep

// The local representation: little-endian, ASCII, IEEE.
extern const uint32_t ZOBR1_StaticData;

// Stub data record: 80 bytes, the first word 80; ZOBR1_InitData fills the rest. Run it once per
// stub unit (VEN1_InitializeOnce); the tables it points to live as long as the process.
struct ZOBR1_StubData {
  uint32_t size;  // 80
  uint32_t localDrep;
  const uint8_t* asciiToEbcdic;  // 256 bytes, code page 37
  const uint8_t* ebcdicToAscii;  // 256 bytes, code page 37
  uint8_t reserved[80 - 8 - 2 * sizeof(void*)];
};
static_assert(sizeof(ZOBR1_StubData) == 80);
void ZOBR1_InitData(ZOBR1_StubData* data);

// The two code page 37 tables (ISO-8859-1 <-> EBCDIC 37, a one-to-one mapping of 256 bytes),
// built from ICU's converter on first use; thread-safe.
const uint8_t* rpcAsciiToEbcdic();
const uint8_t* rpcEbcdicToAscii();

// Copies the NUL-terminated string `source` (NUL included) to `destination`, translating each byte
// when the character representations of the two words differ. The caller sizes `destination`.
void rpc__cvt_string(uint32_t sourceDrep, uint32_t destinationDrep, const char* source,
                     char* destination);

// Element kinds of ZOBR1_ConvertArray.
namespace convert_kind {
constexpr int kBytes = 1;       // copied
constexpr int kCharacters = 2;  // translated when the character representations differ
constexpr int kInt16 = 5;       // reversed when the integer orders differ
constexpr int kInt32 = 7;
constexpr int kWide = 12;       // elements of elementLength bytes (2, 4 or 8), reversed or copied
constexpr int kWide2 = 13;      // the same as kWide
}  // namespace convert_kind

// Converts `count` elements of `kind` from the representation `sourceDrep` into the local one,
// from `source` to `destination` (which may be the same; otherwise they do not overlap). Kinds 12
// and 13 need elementLength (2, 4 or 8); other kinds ignore it. Answers 0, or
// rpc_status::kInvalidArgument for an unknown kind or element length (nothing written).
uint32_t ZOBR1_ConvertArray(uint32_t sourceDrep, int kind, const void* source, void* destination,
                            uint32_t count, uint32_t elementLength = 0);
