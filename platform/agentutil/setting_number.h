// The one reader of numbers in settings (environment variables and product-specification items)
// for the agent, the DCH server, its transport and the DCH client library.
//
// The rule: blanks (space, tab, carriage return, line feed) may stand before and after; then an
// optional sign ('+' or '-'); then at least one decimal digit. A number beyond the
// 32-bit range is saturated at INT32_MIN or INT32_MAX, so it is still out of any range a caller
// checks. Each caller then applies its own range and its own fallback (the next source of the
// setting, or the default with a warning); the ranges are listed where each setting is read.
#pragma once

#include <cstdint>
#include <optional>

namespace zox {

struct SettingNumber {
  int32_t value = 0;   // the number the text starts with (after blanks and a sign); 0 without one
  bool found = false;  // the text starts with a number
  bool whole = false;  // ... and nothing but blanks follows it
};

// Reads `text` (null reads as empty) by the rule above. The agent's own settings take `value`
// whatever follows it, as the agent always has ("42 rows" is 42, "abc" is 0); the DCH settings
// of the transport and the client take only a whole number (readSettingNumberInRange).
SettingNumber readSettingNumber(const char* text);

// The number when `text` is a whole number within [low, high]; nullopt otherwise.
std::optional<int32_t> readSettingNumberInRange(const char* text, int32_t low, int32_t high);

}  // namespace zox
