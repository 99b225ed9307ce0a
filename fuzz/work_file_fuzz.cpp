// Feeds arbitrary bytes to the work-file reader: a file it accepts is written again and read back
// with the same records and version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/core/definition_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  udl::WorkFile first;
  if (!udl::parseWorkFile(text, "zoxawABC", 8, first).empty()) return 0;
  if (first.groups.empty() || first.groups.size() > 8 || first.version.size() != 8) abort();
  std::string again = udl::formatWorkFile(first.groups, first.version, "help");
  udl::WorkFile second;
  if (!udl::parseWorkFile(again, "zoxawABC", 8, second).empty()) abort();
  if (second.groups.size() != first.groups.size() || second.version != first.version) abort();
  for (size_t i = 0; i < first.groups.size(); ++i) {
    const udl::checksumInfo& a = first.groups[i];
    const udl::checksumInfo& b = second.groups[i];
    if (udl::lineSafe(a.attrInfo) != b.attrInfo || a.checksum != b.checksum || a.length != b.length ||
        a.atomicOffsets != b.atomicOffsets || a.unicodeOffsets != b.unicodeOffsets)
      abort();
  }
  return 0;
}
