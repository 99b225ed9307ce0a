// Feeds arbitrary bytes to the ATR reader as one attribute file: whatever the bytes, every table
// and column it adds keeps the reader's limits and shapes, and reading the same file again gives
// the same catalogue.
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/base/testsupport/temp_dir.h"
#include "platform/trace/trace.h"
#include "websvc/attribute_file_parser.h"
#include "websvc/testsupport/catalog_text.h"

namespace {

const std::string& fuzzDirectory() {
  static const testsupport::TempDir directory([] {
    LOQ1_Configure("none");  // unknown types are traced at every level; keep the run quiet
    return "atr_fuzz";
  }());
  return directory.path().native();
}

bool identifier(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

bool noLowerCase(const std::string& text) {
  for (char c : text) {
    if (c >= 'a' && c <= 'z') return false;
  }
  return true;
}

void check(const WSQL_Catalog& catalog) {
  for (const WSQL_Table* table : catalog.tables()) {
    // APPLICATION.TABLE, both parts present (neither is checked for points of its own), within
    // their limits, upper case.
    const std::string& name = table->GetName();
    if (name.find('.') == std::string::npos) abort();
    if (name.size() < 3 || name.size() > AttributeFileParser::kMaxApplication + 1 + AttributeFileParser::kMaxTable) abort();
    if (!noLowerCase(name)) abort();
    if (table->GetObjectName().size() > AttributeFileParser::kMaxName) abort();
    if (table->GetFileName() != "FUZZATR" || table->IsDynamic()) abort();
    if (table->GetColumns().empty()) abort();
    for (const auto& column : table->GetColumns()) {
      const std::string& columnName = column->GetName();
      if (columnName.empty() || columnName.size() > AttributeFileParser::kMaxColumn) abort();
      if (!noLowerCase(columnName)) abort();
      if (column->GetAttribute() == nullptr) abort();
      const std::string attribute = column->GetAttribute();
      if (!identifier(attribute) || attribute.size() > AttributeFileParser::kMaxName) abort();
      const int32_t type = column->GetType();
      if (type != 0 && type != kSqlTypeInteger && type != kSqlTypeChar && type != kSqlTypeUnicode) {
        abort();
      }
      for (const WSQL_Enum& e : column->GetEnumerations()) {
        if (!e.complete()) abort();
        if (e.GetName().size() > AttributeFileParser::kMaxName) abort();
        if (e.GetValue().size() > AttributeFileParser::kMaxName) abort();
        if (column->GetEnumeration(e.GetValue()).empty()) abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  const std::string& directory = fuzzDirectory();
  const std::string path = directory + "/FUZZATR";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) abort();
  std::fclose(file);

  WSQL_Catalog first;
  AttributeFileParser reader(first);
  if (reader.parseFile(directory.c_str(), "FUZZATR") != 0) abort();
  check(first);

  WSQL_Catalog second;
  AttributeFileParser again(second);
  if (again.parseDir(directory.c_str()) != 0) abort();
  if (catalogText(first) != catalogText(second)) abort();
  return 0;
}
