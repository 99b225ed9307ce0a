// What the two static tables (Y6HUB.RMTFILE, ZOX.ZOXACT) share: filter values as texts, padded
// text columns and the hand-over of built rows to the framework.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>

#include "platform/framework/zil.h"

namespace static_table {

// The triplet's value as text: its value-length bytes (never more than the value holds), up to
// a zero byte, cut to `capacity`.
std::string filterText(const FLT1_FILTERINFO& triplet, size_t capacity);

// Writes `text` into the column of `length` bytes, cut to the column and padded with `pad`.
void putText(char* column, size_t length, const std::string& text, char pad = ' ');

// Passes each of `count` consecutive rows of the request's row size that the request's filter
// accepts (CheckForException) to InsertRow, and stops at the first non-zero InsertRow result,
// which it returns; 0 when every row was taken or passed over.
int addRows(qvagx& request, const char* rows, int count);

// One column of a static table's row, and the upper-case name its filter triplets use.
struct ColumnSpec {
  const char* name;
  const char* filterName;
  size_t offset;
  size_t length;
  uint16_t type;  // zil::kColumn*
};

// GetColumnInfo over the table's columns: 0 and the description, or zil::kColumnOutOfRange.
int describeColumn(std::span<const ColumnSpec> columns, ColumnInfo* info, int column);

// ColumnIsException by the columns' filter names: an integer column compares its 32-bit value,
// a text column its bytes; 0 for any other name.
int compareColumn(std::span<const ColumnSpec> columns, const void* row, const char* column, int op,
                  const char* value);

// Traces the request's identity and its thresholds (the first lines of PrintSelf).
void traceRequest(qvagx& request, const char* kind);

// Creates a Manager, registers it with the framework and, once registered, keeps it in `kept`.
// The registration's status, or zil::kManagerNotCreated when the manager cannot be created.
template <typename Manager>
int32_t createAndRegister(std::atomic<Manager*>& kept, const char* table);
int32_t registerKept(TableManager* manager, const char* table, bool* registered);

template <typename Manager>
int32_t createAndRegister(std::atomic<Manager*>& kept, const char* table) {
  auto* manager = new (std::nothrow) Manager();
  bool registered = false;
  // The framework owns the manager from here on; a refused one may be gone when the call returns.
  int32_t status = registerKept(manager, table, &registered);
  if (registered) kept.store(manager);
  return status;
}

}  // namespace static_table
