// The server's small utility unit: the case-blind compare of at most n characters, the
// identifier reduction of attribute names, the date-time variable that a file name may carry, and
// the 16-character time stamp.
//
// Every function here keeps no state and may be called from any thread. The ones that read the
// time take it from the clock they are given (the server's injectable clock, the real one by
// default) and convert it to local time with the thread-safe localtime_r.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/agentutil/clock.h"

// Compares at most n characters of a and b after upper-casing each (toupper); the difference of
// the first unequal pair, 0 when n characters were equal or both texts ended together, 0 for n 0.
int caseCompareN(const char* a, const char* b, size_t n);

// True when a and b have the same length and equal characters after upper-casing (toupper).
bool equalIgnoringCase(std::string_view a, std::string_view b);

// Keeps only the letters, digits and "_" of text, then drops leading characters until it begins
// with a letter (an empty text stays empty). Changes text in place; answers 0.
int toIdentifier(std::string& text);

// A date-time variable in a text such as "export$yymmdd$.xml": two "$" with up to six two-letter
// components between them.
struct DateTimeVariable {
  enum Code : uint8_t { kUnknown = 0, kYear = 1, kMonth = 2, kDay = 3, kHour = 4, kMinute = 5, kSecond = 6 };
  static constexpr int kMaxComponents = 6;

  int count = 0;   // components read
  int start = -1;  // offset of the opening "$"; -1 when the text holds none
  int end = 0;     // offset just after the closing "$"
  uint8_t codes[kMaxComponents] = {};
};

// Reads the variable of `text` into `variable` (cleared first): 0 when one was found and read, 5
// when the text holds no variable (start -1), 6 when it is malformed. Components, compared
// ignoring case: "yy" year, "mo" month, "mm" month after a year and minute after an hour (6
// anywhere else), "dd" day, "hh" hour, "mi" minute, "ss" second; other letters are kept as
// unknown (code 0).
int parseDateTimeVariable(std::string_view text, DateTimeVariable& variable);

// `text` with its variable (as read by parseDateTimeVariable) replaced by the current local date
// and time, two digits per component (year of the century, month 1 to 12, day, hour, minute,
// second); an unknown component keeps its two letters. With start -1 the text unchanged.
std::string insertDateTimeValue(std::string_view text, const DateTimeVariable& variable,
                                zox::Clock& clock = zox::systemClock());

// The current local time as a 16-character time stamp "CYYMMDDHHMMSS000": the century digit (0 for
// 19xx, 1 for 20xx), year of the century, month, day, hour, minute, second, and "000" for the
// milliseconds; sixteen zeros when the local time is not available.
std::string genTimeStamp(zox::Clock& clock = zox::systemClock());

// True for a name that may stand as an XML element name as it is: an ASCII letter or "_", then
// letters, digits, "_", "-" and "."; no namespace colon.
bool isXmlName(std::string_view name);
