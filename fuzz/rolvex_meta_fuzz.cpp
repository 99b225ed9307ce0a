// Any bytes as a history meta-file for rolvex: read through the file reader and parsed. A parse
// that succeeds keeps every limit (names, types, record length) and every column within the
// record; one that fails keeps nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "history/history_columns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  history::MetaFile meta;
  if (size == 0) {  // fmemopen refuses an empty buffer; an empty line is what the file would give
    if (history::ParseMetaLine("", nullptr, &meta, sink)) std::abort();
    return 0;
  }
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::FILE* file = fmemopen(bytes.data(), bytes.size(), "r");
  if (file == nullptr) std::abort();
  const bool parsed = history::ReadMetaFile(file, nullptr, &meta, sink);
  std::fclose(file);
  if (!parsed) {
    if (!meta.columns.empty() || meta.recordLength != 0) std::abort();
    return 0;
  }
  if (meta.columns.empty() || meta.recordLength <= 0 || meta.recordLength > history::kMaxRecordLength) {
    std::abort();
  }
  for (const history::ColumnDescriptor& c : meta.columns) {
    if (c.name.size() > history::kMaxName || c.type.size() > history::kMaxType) std::abort();
    if (c.offset < 0 || c.length < 0 || c.offset + c.length > meta.recordLength) std::abort();
    if (c.writeTime && c.length < 5) std::abort();
  }
  return 0;
}
