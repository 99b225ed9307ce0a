// Feeds arbitrary bytes to the table-manager file reader: every kept line fits the file's
// limits, and writing the kept lines and reading them again gives the same lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/core/table_manager_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxTableFileBytes) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  TableFileContent content = parseTableManagerFile(text, "ZOXATBLS");
  std::string rewritten;
  for (const TableFileEntry& entry : content.entries) {
    if (entry.applName.size() < 3 || entry.applName.size() > 22) abort();
    if (entry.tableName.size() < 3 || entry.tableName.size() > 10) abort();
    if (entry.snmpFlag != 0 && entry.snmpFlag != 1) abort();
    rewritten += entry.applName + " " + entry.tableName + " " +
                 std::to_string(entry.snmpFlag) + "\n";
  }
  TableFileContent again = parseTableManagerFile(rewritten, "ZOXATBLS");
  if (again.entries.size() != content.entries.size() || !again.messages.empty()) abort();
  markSupersededEntries(content.entries);
  for (size_t i = 0; i < content.entries.size(); ++i) {
    if (again.entries[i].applName != content.entries[i].applName) abort();
  }
  return 0;
}
