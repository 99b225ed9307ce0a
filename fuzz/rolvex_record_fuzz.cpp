// Any bytes as a meta-file line followed by a history file: the first line is parsed as rolvex
// parses it, the rest is converted record by record. No field is read outside its record, and
// every record (a short last one included) gives exactly one line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "history/history_columns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  const char* text = reinterpret_cast<const char*>(data);
  const char* lineFeed = static_cast<const char*>(std::memchr(text, '\n', size));
  const size_t metaSize = lineFeed != nullptr ? static_cast<size_t>(lineFeed - text) : size;
  history::MetaFile meta;
  if (!history::ParseMetaLine(std::string(text, metaSize), nullptr, &meta, sink)) return 0;
  if (meta.recordLength > 4096) return 0;  // keeps each run quick; the bounds are the same
  const std::string records = lineFeed != nullptr ? std::string(lineFeed + 1, text + size) : "";

  history::RecordFormatter formatter(meta, "|");
  std::FILE* in = std::tmpfile();
  char* output = nullptr;
  size_t outputSize = 0;
  std::FILE* out = open_memstream(&output, &outputSize);
  if (in == nullptr || out == nullptr) std::abort();
  if (std::fwrite(records.data(), 1, records.size(), in) != records.size()) std::abort();
  std::rewind(in);
  if (history::ConvertRecords(in, out, formatter) != 0) std::abort();
  std::fclose(in);
  std::fclose(out);
  const size_t length = static_cast<size_t>(meta.recordLength);
  const size_t expected = (records.size() + length - 1) / length;
  size_t lines = 0;
  for (size_t i = 0; i < outputSize; ++i) lines += output[i] == '\n';
  // A text field may hold line feeds of its own; there are never fewer lines than records.
  if (lines < expected) std::abort();
  if (expected == 0 && outputSize != 0) std::abort();
  std::free(output);
  return 0;
}
