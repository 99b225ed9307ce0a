// Time functions of the framework base: the local time-zone offset with its daily re-check, the
// 16-character time stamp "CYYMMDDHHMMSSmmm" and caller-buffer forms of the C time conversions.
//
// Time stamp: C is the century digit ((year - 1900) / 100: 0 for 1900-1999, 1 for 2000-2099),
// then year within the century, month 01-12, day, hour 00-23, minute, second, milliseconds; the
// first three characters are the year minus 1900 (108 for 2008). Built from local time.
#pragma once

#include <ctime>

// Offset state for one process: the seconds to add to local time to obtain UTC, the local time's
// daylight-saving flag, and when to look again. One instance is process-wide (below); tests make
// their own. Not thread-safe by itself: the process-wide one is guarded by the time-zone lock.
class TimeZoneState {
 public:
  // `adjustHour` 0 to 23 is the local hour of the daily re-check; -1 reads AGX_DAYLIGHT_ADJUST_HOUR
  // on the first set (see readDaylightAdjustHour).
  explicit TimeZoneState(int adjustHour = -1) : adjustHour_(adjustHour) {}

  // Recomputes offset, flag and re-check time for the moment t. The offset is the local time's
  // own distance from UTC, to the second (zones half or a quarter hour off included).
  void set(time_t t);

  int offset() const { return offset_; }
  int daylight() const { return daylight_; }
  time_t recheckTime() const { return recheck_; }
  int adjustHour() const { return adjustHour_; }

  // AGX_DAYLIGHT_ADJUST_HOUR as an hour 0 to 23; unset, not a number or out of range gives 2.
  static int readDaylightAdjustHour();

 private:
  int offset_ = 0;
  int daylight_ = 0;
  time_t recheck_ = 0;
  int adjustHour_;
};

// The process-wide state. AGX_SetTimeZoneOffset takes no lock (the initialisation and
// AGX_GetTimeZoneOffset call it under the time-zone lock); a null moment means now.
void AGX_SetTimeZoneOffset(const time_t* moment);
// The offset in seconds, recomputed first when the re-check time has come. Runs the framework
// initialisation first when it has not run.
int AGX_GetTimeZoneOffset();

// Writes the time stamp of the moment `ageMilliseconds` back from now (age / 1000 whole seconds,
// truncated toward zero; a negative age lies in the future) and a terminating zero into `buffer`,
// which holds at least 17 bytes; milliseconds are always 000. Returns 16.
int AGX_GenerateTimeStamp(char* buffer, long ageMilliseconds);

// The C library conversions into the caller's storage. With a null result pointer: error trace
// "Error, input struct tm pointer is NULL" (or "Error, input buffer pointer is NULL") and null.
// When the conversion fails: its error trace, the caller's struct zeroed (or empty text), and null.
// `buffer` holds at least 26 bytes.
struct tm* ZIL_localtime(const time_t* moment, struct tm* result);
struct tm* ZIL_gmtime(const time_t* moment, struct tm* result);
char* ZIL_asctime(const struct tm* time, char* buffer);
char* ZIL_ctime(const time_t* moment, char* buffer);
