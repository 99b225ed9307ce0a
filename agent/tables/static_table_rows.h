// What the two static tables (Y6HUB.RMTFILE, ZOX.ZOXACT) share: filter values as texts, padded
// text columns and the hand-over of built rows to the framework.
#pragma once

#include <cstddef>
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

}  // namespace static_table
