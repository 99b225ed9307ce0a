// Any bytes as the one ATR file of rolvex's attribute directory: the table keeps its limits
// (attribute names of at most 64 characters, values cut at 65), every key finds an attribute
// name, and building again from the same file gives the same table.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "history/attribute_names.h"
#include "platform/base/testsupport/temp_dir.h"

namespace {

const std::string& fuzzDirectory() {
  static const testsupport::TempDir directory("rolvex_atr_fuzz");
  return directory.path().native();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  static std::FILE* sink = std::fopen("/dev/null", "w");
  const std::string& directory = fuzzDirectory();
  std::FILE* file = std::fopen((directory + "/FUZZ.ATR").c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  history::AttributeNameTable first;
  first.Build(directory.c_str(), sink);
  const auto entries = first.Entries();
  constexpr size_t kMaxKey = 2 * history::AttributeNameTable::kMaxValue + 1;
  for (const auto& [key, attribute] : entries) {
    if (attribute.empty() || attribute.size() > history::AttributeNameTable::kMaxAttribute) std::abort();
    if (key.size() > kMaxKey || key.find('.') == std::string::npos) std::abort();
    if (first.Find(key) == nullptr) std::abort();
  }
  history::AttributeNameTable second;
  second.Build(directory.c_str(), sink);
  if (second.Entries() != entries) std::abort();
  return 0;
}
