// Any bytes as a meta-file line followed by a history file: the text up to the first line feed
// is read as the meta-file (through the line reader) and parsed for a fixed column list; the rest
// is the history file, read row by row. A successful parse must leave every listed column within
// the record and the row, and no read or copy may leave its buffers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/base/history.h"
#include "platform/trace/trace.h"

namespace {

constexpr int kRowLength = 96;
constexpr int32_t kLargestRecordRead = 1 << 20;

struct Wanted {
  const char* name;
  int rowOffset;
};
constexpr Wanted kColumns[] = {{"A", 0}, {"B", 8}, {"WRITETIME", 16}, {"USERID", 40},
                               {"XMLDATA", 60}, {"CPU_PCT", 90}};

FILE* openBytes(const uint8_t* data, size_t size) {
  if (size == 0) return nullptr;
  return fmemopen(const_cast<uint8_t*>(data), size, "rb");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LOQ1_Configure("none");
  const uint8_t* lineFeed = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
  size_t metaSize = lineFeed != nullptr ? static_cast<size_t>(lineFeed - data) + 1 : size;

  std::unique_ptr<LinkedList> columns(ZIL_NewHistColumnList());
  for (const Wanted& w : kColumns) columns->AppendEntry(new HistColumn(w.name, 0, w.rowOffset, 0, 0));
  ZIL_HistoryData history{};
  history.columnList = columns.get();
  history.rowLength = kRowLength;

  history.fpMetaFile = openBytes(data, metaSize);
  std::vector<char> line(kHistMetaLineSize);
  int status = ZIL_ReadMetafileRecord(&history, line.data(), kHistMetaLineSize);
  ZIL_CloseHistoryFiles(&history, kHistMetaFile);
  if (status != kHistOk) return 0;
  status = ZIL_parseMetaBuffer(line.data(), &history);
  if (status != kHistOk) {
    if (history.recordLength != 0) std::abort();
    return 0;
  }
  if (history.recordLength <= 0) std::abort();
  LinkedListIter check(columns.get());
  while (void* value = check.Next()) {
    auto* c = static_cast<HistColumn*>(value);
    if (c->length == 0) continue;
    if (c->mfoffset < 0 || c->length < 0 ||
        static_cast<int64_t>(c->mfoffset) + c->length > history.recordLength ||
        c->rowoffset + static_cast<int64_t>(c->length) > kRowLength) {
      std::abort();
    }
  }
  if (history.recordLength > kLargestRecordRead) return 0;

  history.fpSourceFile = openBytes(data + metaSize, size - metaSize);
  if (history.fpSourceFile == nullptr) return 0;
  std::vector<char> record(static_cast<size_t>(history.recordLength));
  std::vector<char> row(kRowLength);
  LinkedListIter iterator(columns.get());
  size_t records = 0;
  while ((status = ZIL_ReadHistoryRow(&history, row.data(), record.data(), record.size(),
                                      &iterator)) == kHistOk) {
    ++records;
  }
  if (status != kHistEndOfFile) std::abort();
  if (records != (size - metaSize) / static_cast<size_t>(history.recordLength)) std::abort();
  ZIL_CloseHistoryFiles(&history, kHistSourceFile);
  return 0;
}
