/*
 * Converts stub data between representations: integers by reversing their bytes, characters
 * through a pair of ASCII/EBCDIC tables. The tables are built from ICU once, on first use, and are
 * read-only afterwards, so the conversions share them without locking. Each conversion compares
 * one field of two representation words and copies the data unchanged when that field agrees. The
 * floating point field is not looked at.
 */
#include "platform/rpc/rpc_repr.h"

#include <unicode/ucnv.h>

#include <bit>
#include <cstring>
#include <mutex>

#include "platform/rpc/rpc_status.h"

// A constant expression, so the value is in place before dynamic initializers of other units run.
// On a little-endian machine it is 1 | 0 << 4 | 0 << 8 = 1.
const uint32_t ZOBR1_StaticData = drep::make(
    std::endian::native == std::endian::little ? drep::kIntLittleEndian : drep::kIntBigEndian,
    drep::kCharAscii);

namespace {

struct CodePageTables {
  uint8_t asciiToEbcdic[256];
  uint8_t ebcdicToAscii[256];
};

// Code page 37 maps its 256 bytes one to one onto U+0000..U+00FF, so both tables follow from
// decoding each EBCDIC byte once.
const CodePageTables& tables() {
  // The function-local static makes concurrent first callers wait for one build. The tables are
  // never freed, so pointers to them can be kept.
  static CodePageTables* built = [] {
    auto* t = new CodePageTables{};
    UErrorCode error = U_ZERO_ERROR;
    UConverter* converter = ucnv_open("ibm-37", &error);
    bool complete = U_SUCCESS(error);
    for (int b = 0; b < 256 && complete; ++b) {
      char in = static_cast<char>(b);
      UChar out[4];
      error = U_ZERO_ERROR;
      int32_t n = ucnv_toUChars(converter, out, 4, &in, 1, &error);
      // The decoded value becomes an index into a 256-entry table, so anything above 0xFF has to
      // stop here. For example, byte 0xC1 decodes to U+0041, which sets ebcdicToAscii[0xC1] = 0x41
      // and asciiToEbcdic[0x41] = 0xC1.
      if (U_FAILURE(error) || n != 1 || out[0] > 0xFF) {
        // One failing byte gives up the whole build; a half-filled table would turn the remaining
        // characters into NUL.
        complete = false;
        break;
      }
      t->ebcdicToAscii[b] = static_cast<uint8_t>(out[0]);
      t->asciiToEbcdic[out[0]] = static_cast<uint8_t>(b);
    }
    if (converter) ucnv_close(converter);
    if (!complete) {
      // Without ICU's table the runtime cannot translate characters; identity keeps bytes intact.
      for (int b = 0; b < 256; ++b) t->asciiToEbcdic[b] = t->ebcdicToAscii[b] = static_cast<uint8_t>(b);
    }
    return t;
  }();
  return *built;
}

// Goes through a local copy, so source and destination may be the same element. Width is at most
// 8, the size of that copy.
void reverseCopy(const uint8_t* source, uint8_t* destination, uint32_t width) {
  uint8_t element[8];
  std::memcpy(element, source, width);
  for (uint32_t i = 0; i < width; ++i) destination[i] = element[width - 1 - i];
}

}  // namespace

const uint8_t* rpcAsciiToEbcdic() { return tables().asciiToEbcdic; }
const uint8_t* rpcEbcdicToAscii() { return tables().ebcdicToAscii; }

void ZOBR1_InitData(ZOBR1_StubData* data) {
  data->size = sizeof(ZOBR1_StubData);
  data->localDrep = ZOBR1_StaticData;
  data->asciiToEbcdic = rpcAsciiToEbcdic();
  data->ebcdicToAscii = rpcEbcdicToAscii();
  std::memset(data->reserved, 0, sizeof(data->reserved));
}

// Null means the character representations agree and bytes are to be copied as they are.
static const uint8_t* characterTable(uint32_t sourceDrep, uint32_t destinationDrep) {
  uint32_t from = drep::characters(sourceDrep);
  uint32_t to = drep::characters(destinationDrep);
  if (from == to) return nullptr;
  return from == drep::kCharEbcdic ? rpcEbcdicToAscii() : rpcAsciiToEbcdic();
}

void rpc__cvt_string(uint32_t sourceDrep, uint32_t destinationDrep, const char* source,
                     char* destination) {
  const uint8_t* table = characterTable(sourceDrep, destinationDrep);
  size_t i = 0;
  do {
    uint8_t b = static_cast<uint8_t>(source[i]);
    // NUL bypasses the table, so the terminator stays a terminator whatever the table holds.
    destination[i] = static_cast<char>(table && b ? table[b] : b);
  } while (source[i++] != '\0');
}

uint32_t ZOBR1_ConvertArray(uint32_t sourceDrep, int kind, const void* source, void* destination,
                            uint32_t count, uint32_t elementLength) {
  const auto* in = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(destination);
  bool swap = drep::integers(sourceDrep) != drep::integers(ZOBR1_StaticData);
  uint32_t width;
  switch (kind) {
    case convert_kind::kBytes:
      // memmove, because callers may convert in place.
      std::memmove(out, in, count);
      return 0;
    case convert_kind::kCharacters: {
      const uint8_t* table = characterTable(sourceDrep, ZOBR1_StaticData);
      if (!table) {
        std::memmove(out, in, count);
      } else {
        for (uint32_t i = 0; i < count; ++i) out[i] = table[in[i]];
      }
      return 0;
    }
    case convert_kind::kInt16:
      width = 2;
      break;
    case convert_kind::kInt32:
      width = 4;
      break;
    case convert_kind::kWide:
    case convert_kind::kWide2:
      // Checked before anything is written; it also keeps the width within reverseCopy's 8-byte
      // buffer.
      if (elementLength != 2 && elementLength != 4 && elementLength != 8) {
        return rpc_status::kInvalidArgument;
      }
      width = elementLength;
      break;
    default:
      return rpc_status::kInvalidArgument;
  }
  if (!swap) {
    std::memmove(out, in, static_cast<size_t>(count) * width);
    return 0;
  }
  for (uint32_t i = 0; i < count; ++i) reverseCopy(in + i * width, out + i * width, width);
  return 0;
}
