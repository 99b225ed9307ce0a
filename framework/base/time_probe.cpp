/*
 * Takes the clock once, breaks it down into local or UTC fields and writes each as fixed-width
 * text into the caller's row. The numbers and names go through fill, which cuts or pads to the
 * field's size, and the date and time fields are copied out of the finished time stamp.
 */
#include "framework/base/time_probe.h"

#include <cstdio>
#include <cstring>

#include "framework/base/agx_time.h"
#include "platform/base/base.h"

namespace {
// Copies `text` up to the field's length (stopping at its zero) and fills the rest with blanks.
template <size_t N>
void fill(char (&field)[N], const char* text) {
  // The bound drops what does not fit: of the 25 characters of an asctime text, the 24-byte field
  // takes all but the final newline.
  size_t length = strnlen(text, N);
  std::memcpy(field, text, length);
  std::memset(field + length, ' ', N - length);
}

template <size_t N>
void fillNumber(char (&field)[N], const char* format, int value) {
  char text[16];
  std::snprintf(text, sizeof(text), format, value);
  fill(field, text);
}

const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

int ZIL_SetTimeProbeData(TimeProbeRow* row, int useUtc) {
  time_t now = VEN1_GetTime();
  struct tm t;
  if (useUtc != 0) {
    ZIL_gmtime(&now, &t);
  } else {
    ZIL_localtime(&now, &t);
  }
  row->zero = 0;
  fillNumber(row->second, "%02d", t.tm_sec);
  fillNumber(row->minute, "%02d", t.tm_min);
  fillNumber(row->hour, "%02d", t.tm_hour);
  fillNumber(row->day, "%02d", t.tm_mday);
  fillNumber(row->month, "%02d", t.tm_mon + 1);
  fillNumber(row->year, "%02d", t.tm_year % 100);
  fillNumber(row->weekday, "%02d", t.tm_wday + 1);
  fillNumber(row->yearDay, "%03d", t.tm_yday);
  fillNumber(row->daylight, "%d", t.tm_isdst > 0 ? 1 : 0);
  // The range test guards the table index; a day outside 0 to 6 leaves the field blank.
  fill(row->dayName, t.tm_wday >= 0 && t.tm_wday < 7 ? kDayNames[t.tm_wday] : "");
  fill(row->monthName, t.tm_mon >= 0 && t.tm_mon < 12 ? kMonthNames[t.tm_mon] : "");
  char asctimeText[32];
  fill(row->asctimeText, ZIL_asctime(&t, asctimeText) != nullptr ? asctimeText : "");

  char stamp[64];
  // Years count from 1900, so 2008 gives 108, whose first digit is the century.
  std::snprintf(stamp, sizeof(stamp), "%03d%02d%02d%02d%02d%02d000", t.tm_year, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  fill(row->timeStamp, stamp);
  std::memset(row->blanks, ' ', sizeof(row->blanks));
  // In 1080314013925000, offset 1 gives 080314 and offset 7 gives 013925.
  std::memcpy(row->date, stamp + 1, sizeof(row->date));
  std::memcpy(row->time, stamp + 7, sizeof(row->time));
  return 0;
}
