/*
 * Parses a leading signed decimal number from a setting text, saturating it to 32 bits, and offers
 * a strict variant with a range check.
 */
#include "platform/agentutil/setting_number.h"

#include <algorithm>
#include <climits>

namespace zox {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

SettingNumber readSettingNumber(const char* text) {
  SettingNumber result;
  if (text == nullptr) return result;
  const char* p = text;
  while (isBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (*p < '0' || *p > '9') return result;
  // Widened before negating, because 2147483648 does not fit in 32 bits.
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  int64_t magnitude = 0;
  // Clamping at each digit keeps the product small enough for 64 bits however long the text is;
  // "99999999999" stays at 2147483647.
  for (; *p >= '0' && *p <= '9'; ++p) magnitude = std::min(magnitude * 10 + (*p - '0'), limit);
  result.value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  result.found = true;
  while (isBlank(*p)) ++p;
  result.whole = *p == '\0';
  return result;
}

std::optional<int32_t> readSettingNumberInRange(const char* text, int32_t low, int32_t high) {
  SettingNumber number = readSettingNumber(text);
  // Whole is set only after a digit was found, so null, empty and "abc" are refused here too.
  if (!number.whole || number.value < low || number.value > high) return std::nullopt;
  return number.value;
}

}  // namespace zox
