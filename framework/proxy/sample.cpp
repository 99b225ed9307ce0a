/*
 * Turns row samples sent by agents into rows laid out for the requester's table. readSampleRequest
 * takes the message apart and checks that the claimed rows fit the bytes received.
 * AGX_NCS_Sample_Data_t_from_xmit_rep then finds the per-node request by the handle in the header,
 * widens short rows to the table's row length and bounds the row count. Rows in another data
 * representation go through AGX_NCS_TranslateSample, which works column by column; the others are
 * copied. Samples that cannot be used are presented with no rows.
 */
#include "framework/proxy/sample.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "framework/base/ffdc.h"
#include "framework/proxy/marshal.h"
#include "framework/proxy/proxy_request.h"
#include "framework/proxy/request_imp.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc_repr.h"
#include "platform/rpc/rpc_status.h"
#include "platform/trace/trace.h"

namespace {

struct Conversion {
  int kind;
  bool wholeColumn;  // elements: the column length, else one element of the column's length
};

bool isBlankFilled(int32_t type) {
  switch (type) {
    case 448: case 449: case 452: case 453: case 1018: case 1019: case 1022: case 1023:
      return true;
    default:
      return false;
  }
}

Conversion conversionFor(int32_t type, const DSTable* table, const DSColumn& column, bool raw) {
  switch (type) {
    case 0: case 3:
      return {convert_kind::kBytes, true};
    case 1008:
      // Another length is only traced; the column is still taken as bytes.
      if (column.length != 1) {
        LOQ1_Printf(loq1::kError, "Unsupported bitstring type %d, length %d, in %s.%s", type, column.length,
                    table->Name().c_str(), column.name);
      }
      return {convert_kind::kBytes, true};
    case 448: case 449: case 452: case 453:
      return {convert_kind::kCharacters, true};
    case 1018: case 1019: case 1022: case 1023:
      // Only these four types heed `raw`: their bytes are then taken over without character
      // conversion.
      return {raw ? convert_kind::kBytes : convert_kind::kCharacters, true};
    case 2: case 500: case 501:
      return {convert_kind::kInt16, false};
    case 4: case 456: case 457: case 496: case 497:
      return {convert_kind::kInt32, false};
    case 480: case 481:
      return {convert_kind::kWide, false};
    case 460: case 461:
      return {convert_kind::kWide2, false};
    default:
      LOQ1_Printf(loq1::kError, "Unsupported type %d in %s.%s", type, table->Name().c_str(), column.name);
      return {convert_kind::kBytes, true};
  }
}

// Bytes of one element of a single-element kind.
uint32_t elementBytes(int kind, uint32_t columnLength) {
  if (kind == convert_kind::kInt16) return 2;
  if (kind == convert_kind::kInt32) return 4;
  // For the two wide kinds the single element is as long as the column itself.
  return columnLength;
}

void noRows(const AGX_NCS_Sample_Data_xmit_t* xmit, AGX_NCS_Sample_Data_t* presented) {
  presented->handle = xmit->header[1];
  presented->rowLength = xmit->header[2];
  presented->rowCount = 0;
  presented->totalLength = 0;
  presented->rows.clear();
}

}  // namespace

void AGX_NCS_TranslateSample(uint32_t drep, const uint8_t* source, uint8_t* destination, uint32_t rowCount,
                             uint32_t sourceRowLength, const DSTable* table, bool raw) {
  if (table == nullptr) return;
  const uint32_t tableLength = static_cast<uint32_t>(std::max(table->RowLength(), 0));
  // Must equal the row length the caller sized the destination with, which is also the larger of
  // the two. With source rows of 80 bytes and a table of 100, rows are read 80 apart and written
  // 100 apart.
  const uint32_t destinationRowLength = std::max(sourceRowLength, tableLength);
  const bool nulPadded = table->Name() == "RNODESTS";
  struct Plan {
    const DSColumn* column;
    Conversion conversion;
    uint8_t fill;
  };
  std::vector<Plan> plans;
  for (const DSColumn& column : table->Columns()) {
    // Offset and length are cast to unsigned below, where a negative value would become a huge
    // one.
    if (column.offset < 0 || column.length <= 0) continue;
    uint8_t fill = isBlankFilled(column.type) ? ' ' : 0;
    // Types from 1000 up keep their blank fill even in this table.
    if (nulPadded && fill == ' ' && column.type < 1000) {
      LOQ1_Printf(loq1::kDetail, "Padding RNODESTS with '\\0' char");
      fill = 0;
    }
    plans.push_back({&column, conversionFor(column.type, table, column, raw), fill});
  }
  for (uint32_t row = 0; row < rowCount; ++row) {
    for (const Plan& plan : plans) {
      const uint32_t offset = static_cast<uint32_t>(plan.column->offset);
      const uint32_t length = static_cast<uint32_t>(plan.column->length);
      uint8_t* out = destination + offset;
      uint32_t converted = 0;  // bytes of the column taken from the source row
      // A column starting at or past the end of the source row takes nothing from it; the test
      // also keeps the subtraction below from wrapping.
      if (offset < sourceRowLength) {
        // For a column at offset 70 of length 20 in an 80-byte source row, 10 bytes lie inside:
        // those are converted and the other 10 are filled.
        const uint32_t inside = std::min(length, sourceRowLength - offset);
        if (plan.conversion.wholeColumn) {
          if (ZOBR1_ConvertArray(drep, plan.conversion.kind, source + offset, out, inside) == 0) converted = inside;
        } else if (elementBytes(plan.conversion.kind, length) <= inside) {
          // A number cut by the row's end cannot be read; it is filled as a column beyond the row.
          if (ZOBR1_ConvertArray(drep, plan.conversion.kind, source + offset, out, 1, length) == 0) {
            converted = elementBytes(plan.conversion.kind, length);
          }
        }
      }
      // Covers a column that is missing, cut short or failed to convert; after a failure
      // `converted` is still 0, so the whole column is overwritten with the fill.
      if (converted < length) std::memset(out + converted, plan.fill, length - converted);
    }
    source += sourceRowLength;
    destination += destinationRowLength;
  }
}

void AGX_NCS_Sample_Data_t_from_xmit_rep(uint32_t drep, const AGX_NCS_Sample_Data_xmit_t* xmit,
                                         AGX_NCS_Sample_Data_t* presented) {
  const uint32_t handle = xmit->header[1];
  const uint32_t sentLength = xmit->header[2];
  const uint32_t sentCount = xmit->header[3];
  // Done before any check, so that each early return below leaves an empty sample that still
  // carries its handle.
  noRows(xmit, presented);
  if (sentCount == 0) return;
  // Multiplied in 64 bits: 65536 rows of 65536 bytes would wrap to 0 in 32 bits and pass the
  // check.
  const uint64_t sentBytes = static_cast<uint64_t>(sentLength) * sentCount;
  if (sentBytes > static_cast<uint64_t>(xmit->blockCount) * kSampleBlockBytes || xmit->blocks == nullptr) {
    LOQ1_Printf(loq1::kError, "Sample <%u> of %u rows of %u bytes holds only %u blocks", handle, sentCount,
                sentLength, xmit->blockCount);
    return;
  }
  // Held to the end of the function; the owner, whose table description is read below, outlives
  // its per-node requests.
  RequestUse use(handle);
  RequestImp* request = use.get();
  if (request == nullptr) return;
  ProxyRequest* owner = request->Owner();
  const DSTable* table = owner != nullptr ? owner->tableDescription : nullptr;
  const uint32_t expected = table != nullptr ? static_cast<uint32_t>(std::max(table->RowLength(), 0)) : 0;
  uint32_t rowLength = sentLength;
  if (sentLength < expected) {
    LOQ1_Printf(loq1::kDetail, "Rcvd sz %d less than requested sz %d zero filling difference.",
                static_cast<int>(sentLength), static_cast<int>(expected));
    rowLength = expected;
  }
  // What is presented is bounded by what the sample carries (a row of no bytes carries nothing)
  // and by the cap on the presented bytes, padding included, so that no claimed count can size
  // the rows beyond what the message justifies.
  uint32_t rowCount = sentLength == 0 ? 0 : sentCount;
  if (static_cast<uint64_t>(rowLength) * rowCount > kSampleCapBytes) {
    // A row longer than the cap's base leaves no row at all.
    const uint32_t whole = kSampleCapBase / rowLength;
    rowCount = whole > 0 ? whole - 1 : 0;
  }
  if (rowCount != sentCount) {
    LOQ1_Printf(loq1::kError, "*ERROR: Tranmission data truncated from %d rows to %d rows",
                static_cast<int>(sentCount), static_cast<int>(rowCount));
    if (owner != nullptr && owner->situation[0] != '\0') {
      LOQ1_Printf(loq1::kError, "<%u> Table %s Situation %s", handle, owner->table, owner->situation);
    } else {
      LOQ1_Printf(loq1::kError, "<%u> Table %s", handle, owner != nullptr ? owner->table : "");
    }
    if (rowCount == 0) return;
  }
  const uint64_t total = static_cast<uint64_t>(rowLength) * rowCount;
  // The rows can be taken in one block only if they need neither conversion nor widening.
  const bool asSent = drep == ZOBR1_StaticData && rowLength == sentLength;
  try {
    if (asSent) {
      // Stays within the blocks checked above, since the row length is the sent one and the count
      // can only have shrunk.
      presented->rows.assign(xmit->blocks, xmit->blocks + total);
    } else {
      // Zeroed up front, because the steps below write only columns or the sent part of each row;
      // gaps and padding keep these zeros.
      presented->rows.assign(static_cast<size_t>(total), 0);
    }
  } catch (const std::bad_alloc&) {
    LOQ1_Printf(loq1::kError, "Can't allocate char array");
    // The use is given back before the raise; drop clears its pointer, so the destructor cannot
    // drop it twice.
    use.drop();
    qvagx_ras_throw_sa(static_cast<int>(proxy_code::kNotAvailable), "zunrpcx", __LINE__);
  }
  presented->rowLength = rowLength;
  presented->rowCount = rowCount;
  presented->totalLength = static_cast<uint32_t>(total);
  uint8_t* out = presented->rows.data();
  if (drep != ZOBR1_StaticData) {
    AGX_NCS_TranslateSample(drep, xmit->blocks, out, rowCount, sentLength, table,
                            (request->Flags() & RequestImp::kUtf8Target) != 0);
  } else if (!asSent) {
    // Same representation but wider rows: each row is copied to its new position and its tail
    // stays zero. With 80 bytes sent and 100 expected, row 2 moves from offset 160 to 200.
    for (uint32_t row = 0; row < rowCount; ++row) {
      std::memcpy(out + static_cast<size_t>(row) * rowLength, xmit->blocks + static_cast<size_t>(row) * sentLength,
                  sentLength);
    }
  }
}

// Nothing to do by hand: the presented rows sit in a container that frees its own storage.
void AGX_NCS_Sample_Data_t_free(AGX_NCS_Sample_Data_t*) {}

// The reads follow the order of the fields in the message, so they cannot be rearranged.
void readSampleRequest(StubReader& reader, SampleRequest* request) {
  request->requestHandle = reader.u32();
  request->agentHandle = reader.u32();
  const uint16_t maximum = reader.u16();
  // The fields so far take 10 bytes, so from an aligned start 2 bytes are skipped to reach the
  // header words.
  reader.align(4);
  for (uint32_t& word : request->xmit.header) word = reader.u32();
  const uint16_t count = reader.u16();
  checkArrayBound(count, maximum);
  const size_t bytes = static_cast<size_t>(count) * kSampleBlockBytes;
  // Checked before the blocks are taken, so a count larger than the rest of the message is
  // refused.
  if (reader.remaining() < bytes) HOP1__Raise(rpc_status::kInvalidBound);
  // Despite its name this is a byte total, row length times row count, computed in 64 bits so that
  // it cannot wrap.
  const uint64_t rows = static_cast<uint64_t>(request->xmit.header[2]) * request->xmit.header[3];
  if (rows > bytes) HOP1__Raise(rpc_status::kInvalidBound);
  request->xmit.blockCount = count;
  request->xmit.blocks = reader.take(bytes);
}
