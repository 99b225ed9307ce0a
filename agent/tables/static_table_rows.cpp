/*
 * Turns filter values into text, fills fixed-width columns, hands finished rows to a request and
 * registers table managers. Rows are flat memory laid out by a table's ColumnSpec list. Describing
 * a column by index and comparing it by filter name both read that list, so its offsets and
 * lengths must match the rows that are built. No state is kept between calls.
 */
#include "agent/tables/static_table_rows.h"

#include <algorithm>
#include <cstring>

#include "platform/trace/trace.h"

namespace static_table {

// A negative value length counts as 0. With the value "AB", a zero byte, "CD", length 5 and
// capacity 4, four bytes are taken and the result is "AB".
std::string filterText(const FLT1_FILTERINFO& triplet, size_t capacity) {
  size_t length = triplet.valueLength > 0 ? static_cast<size_t>(triplet.valueLength) : 0;
  length = std::min({length, triplet.value.size(), capacity});
  std::string text = triplet.value.substr(0, length);
  size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

// Adds no terminating zero: "ab" in a column of 4 becomes "ab" and two pads, and a text of 4 or
// more fills it completely.
void putText(char* column, size_t length, const std::string& text, char pad) {
  size_t used = std::min(length, text.size());
  std::memcpy(column, text.data(), used);
  std::memset(column + used, pad, length - used);
}

int addRows(qvagx& request, const char* rows, int count) {
  int size = request.RowSize();
  for (int i = 0; i < count; ++i) {
    // Widened before multiplying, so that a large row offset does not overflow int.
    const char* row = rows + static_cast<size_t>(i) * static_cast<size_t>(size);
    if (!request.CheckForException(row)) continue;
    if (int result = request.InsertRow(row); result != 0) return result;
  }
  return 0;
}

int describeColumn(std::span<const ColumnSpec> columns, ColumnInfo* info, int column) {
  if (info == nullptr || column < 0 || static_cast<size_t>(column) >= columns.size()) {
    return zil::kColumnOutOfRange;
  }
  const ColumnSpec& spec = columns[static_cast<size_t>(column)];
  info->name = spec.name;
  info->offset = static_cast<uint16_t>(spec.offset);
  info->length = static_cast<uint16_t>(spec.length);
  info->type = spec.type;
  return 0;
}

int compareColumn(std::span<const ColumnSpec> columns, const void* row, const char* column, int op,
                  const char* value) {
  if (row == nullptr || column == nullptr || value == nullptr) return 0;
  const char* bytes = static_cast<const char*>(row);
  for (const ColumnSpec& spec : columns) {
    if (std::strcmp(column, spec.filterName) != 0) continue;
    if (spec.type == zil::kColumnInteger) {
      int32_t number;
      // Copied rather than read through a pointer, because the offset need not be aligned for an
      // int32_t.
      std::memcpy(&number, bytes + spec.offset, sizeof(number));
      return qvagx::IsException(op, number, value);
    }
    return qvagx::IsException(op, bytes + spec.offset, value, static_cast<int>(spec.length));
  }
  return 0;
}

void traceRequest(qvagx& request, const char* kind) {
  LOQ1_Printf(loq1::kError, "%s request handle %u application <%s> table <%s> situation <%s>",
              kind, request.Handle(), request.ApplicationName(), request.TableName(),
              request.SituationName());
  FLT1_FILTERINFO* triplet = nullptr;
  while (request.GetFilterInfo(&triplet) != zil::kNoMoreFilters) {
    LOQ1_Printf(loq1::kError, "  threshold <%s> op %d <%.*s>", triplet->columnName.c_str(),
                triplet->compareOperator, static_cast<int>(triplet->value.size()),
                triplet->value.c_str());
  }
}

int32_t registerKept(TableManager* manager, const char* table, bool* registered) {
  *registered = false;
  if (manager == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: allocating the manager of %s", table);
    return zil::kManagerNotCreated;
  }
  // The manager is not touched after this call, since a refused one may be gone; `registered`
  // tells the template whether to keep the pointer.
  int32_t status = TableManager::RegisterWithManager(manager);
  *registered = status == 0;
  LOQ1_TRACE(loq1::kFlow, "%s registered, status %d", table, status);
  return status;
}

}  // namespace static_table
