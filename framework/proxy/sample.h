// Sample rows that agents deliver to the proxy: the transmit form of the proxy interface's sample
// operation, the presented form its manager routine receives, and the conversion between them
// (rows fitted to the row length of the request's table, very large samples capped, columns
// translated when the agent's data representation differs from ours).
#pragma once

#include <cstdint>
#include <vector>

class DSTable;
class StubReader;

// Rows are capped so that a sample stays below this many bytes.
constexpr uint32_t kSampleCapBytes = 0xFFFFFF;
// The count of a capped sample is this over the row length, minus one.
constexpr uint32_t kSampleCapBase = 0xFFFE00;
// Rows travel in blocks of this many bytes.
constexpr uint32_t kSampleBlockBytes = 512;

// Presented form. `rows` holds rowCount rows of rowLength bytes (totalLength bytes).
struct AGX_NCS_Sample_Data_t {
  uint32_t handle = 0;
  uint32_t rowLength = 0;
  uint32_t rowCount = 0;
  uint32_t totalLength = 0;
  std::vector<uint8_t> rows;
};

// Transmit form: five header words {unused, handle, row length, row count, unused}, then the rows
// as sent in `blockCount` blocks of 512 bytes at `blocks` (already converted to our byte order for
// the header words only; the rows are as the sender wrote them).
struct AGX_NCS_Sample_Data_xmit_t {
  uint32_t header[5] = {};
  uint32_t blockCount = 0;
  const uint8_t* blocks = nullptr;
};

// Fills `presented` from the transmit form sent in the representation `drep`. No rows for a row
// count of 0, an unknown handle, a sample whose rows would not fit their blocks, rows of no bytes,
// or a row so long that the cap leaves none. The presented rows (padded to the table's row) never
// exceed kSampleCapBytes: a count beyond that is truncated with a trace. Raises 0x21020002 when
// the rows cannot be allocated.
void AGX_NCS_Sample_Data_t_from_xmit_rep(uint32_t drep, const AGX_NCS_Sample_Data_xmit_t* xmit,
                                         AGX_NCS_Sample_Data_t* presented);
// Does nothing: the rows belong to whoever received the presented form.
void AGX_NCS_Sample_Data_t_free(AGX_NCS_Sample_Data_t* presented);

// Translates `rowCount` rows of `sourceRowLength` bytes, written in the representation `drep`,
// into `destination` (rows of the larger of the source row length and the table's row length,
// zero-filled by the caller), column by column. `raw` copies the second character set's columns
// as they are.
void AGX_NCS_TranslateSample(uint32_t drep, const uint8_t* source, uint8_t* destination,
                             uint32_t rowCount, uint32_t sourceRowLength, const DSTable* table,
                             bool raw);

// The request of the sample operation: the two handles and the transmit form, whose blocks point
// into the reader's data (no copy: valid as long as the request's stub data).
struct SampleRequest {
  uint32_t requestHandle = 0;
  uint32_t agentHandle = 0;
  AGX_NCS_Sample_Data_xmit_t xmit;
};

// Reads {u32 request handle, u32 agent handle, u16 maximum (blocks), align 4, five u32 header
// words, u16 count (blocks), count blocks of 512 bytes} into `request`. Raises 0x1C000007 for a
// count above its maximum, fewer bytes than the count announces, or rows (length x count in the
// header) beyond the blocks.
void readSampleRequest(StubReader& reader, SampleRequest* request);
