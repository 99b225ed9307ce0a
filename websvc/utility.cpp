/*
 * Small helpers for text and local time. The date-time functions work in two steps:
 * parseDateTimeVariable records the offsets and component codes of a variable, and
 * insertDateTimeValue rebuilds a text from that record and the current time. Case-blind
 * comparisons share upper(), while insertDateTimeValue and genTimeStamp both get their time
 * through localNow().
 */
#include "websvc/utility.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {

// toupper is undefined for negative values other than EOF, so the character is made unsigned
// first.
int upper(char c) { return std::toupper(static_cast<unsigned char>(c)); }

// Local time of the clock's wall time; false when it cannot be represented.
bool localNow(zox::Clock& clock, std::tm& local) {
  const std::time_t now = static_cast<std::time_t>(clock.wallSeconds());
  return localtime_r(&now, &local) != nullptr;
}

}  // namespace

int caseCompareN(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int left = upper(a[i]);
    const int right = upper(b[i]);
    if (left != right) return left - right;
    // Both characters are zero here, so going on would read past both ends. If only one text had
    // ended, the line above would have returned already.
    if (left == 0) return 0;
  }
  return 0;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

int toIdentifier(std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') kept.push_back(c);
  }
  // Works on the kept characters, not on the input: "12 Free %" becomes "12Free" and then "Free".
  // Without any letter, first reaches the size and the result is empty.
  size_t first = 0;
  while (first < kept.size() && !std::isalpha(static_cast<unsigned char>(kept[first]))) ++first;
  text = kept.substr(first);
  return 0;
}

int parseDateTimeVariable(std::string_view text, DateTimeVariable& variable) {
  variable = DateTimeVariable{};
  const size_t open = text.find('$');
  if (open == std::string_view::npos) return 5;
  const size_t close = text.find('$', open + 1);
  if (close == std::string_view::npos) return 5;
  // Offsets are ints; a text too long for them holds no variable we could place.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return 5;
  // Set before the components are read, so a later result of 6 leaves a partly filled record;
  // callers must go by the result, not by start.
  variable.start = static_cast<int>(open);
  variable.end = static_cast<int>(close + 1);

  size_t at = open + 1;
  uint8_t previous = DateTimeVariable::kUnknown;
  // Reads pairs until a "$" stands where a pair would begin, or until six are read. After six, end
  // keeps the value set above, so in "$yymmddhhmissss$" the seventh pair lies inside the variable
  // without a code and vanishes on insertion.
  for (int i = 0; i < DateTimeVariable::kMaxComponents; ++i) {
    // A pair can take in the closing "$": "$yyy$" reads "yy", then "y$" as unknown, and arrives
    // here at offset 5 of 5.
    if (at >= text.size()) return 6;
    if (text[at] == '$') {
      variable.end = static_cast<int>(at + 1);
      break;
    }
    if (at + 1 >= text.size()) return 6;
    const char pair[3] = {text[at], text[at + 1], '\0'};
    uint8_t code = DateTimeVariable::kUnknown;
    if (caseCompareN(pair, "yy", 2) == 0) {
      code = DateTimeVariable::kYear;
    } else if (caseCompareN(pair, "mo", 2) == 0) {
      code = DateTimeVariable::kMonth;
    } else if (caseCompareN(pair, "mm", 2) == 0) {
      // The component directly before decides: "$hhmm$" gives codes 4 and 5, "$yymm$" gives 1 and
      // 2, "$ddmm$" fails.
      if (i > 0 && previous == DateTimeVariable::kYear) {
        code = DateTimeVariable::kMonth;
      } else if (i > 0 && previous == DateTimeVariable::kHour) {
        code = DateTimeVariable::kMinute;
      } else {
        return 6;
      }
    } else if (caseCompareN(pair, "dd", 2) == 0) {
      code = DateTimeVariable::kDay;
    } else if (caseCompareN(pair, "hh", 2) == 0) {
      code = DateTimeVariable::kHour;
    } else if (caseCompareN(pair, "mi", 2) == 0) {
      code = DateTimeVariable::kMinute;
    } else if (caseCompareN(pair, "ss", 2) == 0) {
      code = DateTimeVariable::kSecond;
    }
    variable.codes[i] = code;
    variable.count = i + 1;
    // An unknown pair counts as the previous one too, so "mm" after "yyxx" is malformed.
    previous = code;
    at += 2;
  }
  return 0;
}

std::string insertDateTimeValue(std::string_view text, const DateTimeVariable& variable,
                                zox::Clock& clock) {
  if (variable.start < 0 || static_cast<size_t>(variable.start) >= text.size()) {
    return std::string(text);
  }
  const size_t start = static_cast<size_t>(variable.start);
  // The record may come from a longer text. With start 4 and end 12 applied to "long$yy", end is
  // cut to 7 and nothing follows the date.
  const size_t end = std::min(text.size(), static_cast<size_t>(std::max(variable.end, variable.start)));
  std::string result(text.substr(0, start));

  std::tm local{};
  const bool haveTime = localNow(clock, local);
  const int count = std::min(variable.count, DateTimeVariable::kMaxComponents);
  for (int i = 0; i < count; ++i) {
    int field = -1;
    switch (variable.codes[i]) {
      // tm_year counts from 1900: 2008 is held as 108 and comes out as 8, printed "08".
      case DateTimeVariable::kYear: field = (local.tm_year + 1900) % 100; break;
      case DateTimeVariable::kMonth: field = local.tm_mon + 1; break;
      case DateTimeVariable::kDay: field = local.tm_mday; break;
      case DateTimeVariable::kHour: field = local.tm_hour; break;
      case DateTimeVariable::kMinute: field = local.tm_min; break;
      case DateTimeVariable::kSecond: field = local.tm_sec; break;
      default: break;
    }
    if (field < 0) {
      // An unknown component keeps the letters it was written with.
      const size_t letters = start + 1 + 2 * static_cast<size_t>(i);
      if (letters < end) result.append(text.substr(letters, std::min<size_t>(2, end - letters)));
      continue;
    }
    char digits[16];
    // Without a local time the known components become "00", which keeps the length of the result
    // the same.
    std::snprintf(digits, sizeof digits, "%02d", haveTime ? field : 0);
    result.append(digits);
  }
  result.append(text.substr(end));
  return result;
}

std::string genTimeStamp(zox::Clock& clock) {
  std::tm local{};
  if (!localNow(clock, local)) return std::string(16, '0');
  const int year = local.tm_year + 1900;
  const int century = year / 100 - 19;
  // The century has a single digit, which covers the years 1900 to 2899; other years get the zeros
  // so that the length stays 16.
  if (century < 0 || century > 9) return std::string(16, '0');
  char stamp[32];
  // One digit, six pairs and three zeros make the 16 characters.
  std::snprintf(stamp, sizeof stamp, "%1d%02d%02d%02d%02d%02d%02d000", century, year % 100,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return stamp;
}

bool isXmlName(std::string_view name) {
  if (name.empty()) return false;
  // Spelled-out ranges keep the answer independent of the locale, unlike isalpha; bytes outside
  // ASCII are refused.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}
