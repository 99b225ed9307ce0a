#include "agent/tables/static_table_rows.h"

#include <algorithm>
#include <cstring>

namespace static_table {

std::string filterText(const FLT1_FILTERINFO& triplet, size_t capacity) {
  size_t length = triplet.valueLength > 0 ? static_cast<size_t>(triplet.valueLength) : 0;
  length = std::min({length, triplet.value.size(), capacity});
  std::string text = triplet.value.substr(0, length);
  size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

void putText(char* column, size_t length, const std::string& text, char pad) {
  size_t used = std::min(length, text.size());
  std::memcpy(column, text.data(), used);
  std::memset(column + used, pad, length - used);
}

int addRows(qvagx& request, const char* rows, int count) {
  int size = request.RowSize();
  for (int i = 0; i < count; ++i) {
    const char* row = rows + static_cast<size_t>(i) * static_cast<size_t>(size);
    if (!request.CheckForException(row)) continue;
    if (int result = request.InsertRow(row); result != 0) return result;
  }
  return 0;
}

}  // namespace static_table
