// The time probe: the current time in a dozen fixed-width text forms at once, for the framework's
// agents. Every text field is left-aligned and filled with blanks, without a terminating zero.
#pragma once

#include <cstddef>
#include <cstdint>

struct TimeProbeRow {
  char second[2];
  char minute[2];
  char hour[2];         // 00 to 23
  char day[2];          // of the month
  char month[2];        // 01 to 12
  char year[2];         // within the century
  char weekday[2];      // 01 Sunday to 07 Saturday
  char yearDay[3];      // 000 for 1 January
  char daylight[1];     // 1 daylight-saving time in effect, else 0
  char dayName[3];      // "Sun" ...
  char monthName[3];    // "Jan" ...
  char asctimeText[24];  // e.g. "Fri Mar 14 01:39:25 2008"
  int32_t zero;         // always 0
  char timeStamp[16];   // CYYMMDDHHMMSS000
  char blanks[32];
  char date[6];         // YYMMDD of the time stamp
  char time[6];         // HHMMSS of the time stamp
};
static_assert(sizeof(TimeProbeRow) == 112);
static_assert(offsetof(TimeProbeRow, asctimeText) == 24);
static_assert(offsetof(TimeProbeRow, zero) == 48);
static_assert(offsetof(TimeProbeRow, timeStamp) == 52);
static_assert(offsetof(TimeProbeRow, date) == 100);

// Fills `row` from the current time (VEN1_GetTime) in local time, or in UTC when `useUtc` is not 0.
// A failed conversion fills it from a zeroed time. Returns 0.
int ZIL_SetTimeProbeData(TimeProbeRow* row, int useUtc);
