/*
 * Keeps the process's time zone offset up to date and wraps the C library's time conversions with
 * error traces. AGX_GetTimeZoneOffset answers from one shared TimeZoneState and recomputes it
 * under the time zone lock once its recheck time has come, so most of the day needs no conversion.
 * The ZIL functions write into the caller's storage and leave it zeroed or empty when a conversion
 * fails.
 */
#include "framework/base/agx_time.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/base/framework.h"
#include "framework/base/time_zone_lock.h"
#include "platform/base/base.h"
#include "platform/trace/trace.h"

namespace {
constexpr int kDefaultAdjustHour = 2;
}  // namespace

int TimeZoneState::readDaylightAdjustHour() {
  const char* text = VEN1_GetEnv("AGX_DAYLIGHT_ADJUST_HOUR", nullptr);
  if (text == nullptr) return kDefaultAdjustHour;
  char* end = nullptr;
  long hour = std::strtol(text, &end, 10);
  while (end != nullptr && *end == ' ') ++end;
  // Trailing spaces are accepted: "3 " gives 3, while "3x" and "24" are traced and give the
  // default 2.
  if (end == text || end == nullptr || *end != '\0' || hour < 0 || hour > 23) {
    LOQ1_TRACE(loq1::kError, "AGX_DAYLIGHT_ADJUST_HOUR <%s> is not an hour 0 to 23; using %d", text,
               kDefaultAdjustHour);
    return kDefaultAdjustHour;
  }
  return static_cast<int>(hour);
}

void TimeZoneState::set(time_t t) {
  // A negative hour means that the environment has not been read yet. Later calls keep the first
  // value, so changing the variable afterwards has no effect on this state.
  if (adjustHour_ < 0) adjustHour_ = readDaylightAdjustHour();
  struct tm local;
  ZIL_localtime(&t, &local);  // zeroed on failure
  // tm_gmtoff counts seconds east of UTC and the offset counts them west: one hour east gives
  // -3600.
  offset_ = static_cast<int>(-local.tm_gmtoff);
  daylight_ = local.tm_isdst;
  struct tm adjust = local;
  adjust.tm_hour = adjustHour_;
  adjust.tm_min = 0;
  adjust.tm_sec = 0;
  recheck_ = std::mktime(&adjust);
  // The recheck must lie ahead, or each query would recompute. With hour 2, a call at 01:30
  // rechecks at 02:00 today; one at 02:00 or 14:00 adds 24 hours.
  if (local.tm_hour >= adjustHour_) recheck_ += 24 * 3600;
}

namespace {
TimeZoneState& processTimeZone() {
  static TimeZoneState state;
  return state;
}
}  // namespace

void AGX_SetTimeZoneOffset(const time_t* moment) {
  processTimeZone().set(moment != nullptr ? *moment : VEN1_GetTime());
}

int AGX_GetTimeZoneOffset() {
  AGX_INITIALIZE_FRAMEWORK();
  time_t now = VEN1_GetTime();
  VEN1_GetLock(timeZoneLock());
  TimeZoneState& state = processTimeZone();
  if (now >= state.recheckTime()) state.set(now);
  // Copied while the lock is held, since another thread may recompute the state right after the
  // release.
  int offset = state.offset();
  VEN1_ReleaseLock(timeZoneLock());
  return offset;
}

// Writes 16 digits and a zero, so the buffer needs 17 bytes. The age counts in whole seconds (1999
// takes off 1) and the last three digits are 000.
int AGX_GenerateTimeStamp(char* buffer, long ageMilliseconds) {
  time_t t = VEN1_GetTime() - ageMilliseconds / 1000;
  struct tm local;
  ZIL_localtime(&t, &local);
  // Years past 2899 need more digits than the stamp has: they are cut rather than overrun it.
  char text[64];
  // The year counts from 1900: 5 March 2024, 14:07:09 gives "1240305140709000". The minimum widths
  // add up to the 16 characters copied below.
  std::snprintf(text, sizeof(text), "%03d%02d%02d%02d%02d%02d%03d", local.tm_year,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, 0);
  std::memcpy(buffer, text, 16);
  buffer[16] = '\0';
  return 16;
}

namespace {
using Converter = struct tm* (*)(const time_t*, struct tm*);

struct tm* convertInto(Converter convert, const char* failureText, const time_t* moment,
                       struct tm* result) {
  if (result == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error, input struct tm pointer is NULL");
    return nullptr;
  }
  if (moment == nullptr || convert(moment, result) == nullptr) {
    LOQ1_TRACE(loq1::kError, "%s", failureText);
    // TimeZoneState::set and AGX_GenerateTimeStamp use the struct without looking at the answer,
    // so it must not stay uninitialized.
    std::memset(result, 0, sizeof(*result));
    return nullptr;
  }
  return result;
}
}  // namespace

struct tm* ZIL_localtime(const time_t* moment, struct tm* result) {
  return convertInto(localtime_r, "Error returned from C-lib localtime() routine", moment, result);
}

struct tm* ZIL_gmtime(const time_t* moment, struct tm* result) {
  return convertInto(gmtime_r, "Error returned from C-lib gmtime() routine", moment, result);
}

// asctime_r needs room for at least 26 bytes and ends its text with a line feed.
char* ZIL_asctime(const struct tm* time, char* buffer) {
  if (buffer == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error, input buffer pointer is NULL");
    return nullptr;
  }
  if (time == nullptr || asctime_r(time, buffer) == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error returned from C-lib asctime routine");
    buffer[0] = '\0';
    return nullptr;
  }
  return buffer;
}

char* ZIL_ctime(const time_t* moment, char* buffer) {
  if (buffer == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error, input buffer pointer is NULL");
    return nullptr;
  }
  struct tm local;
  // Calls localtime_r directly, so a failure traces the ctime message alone.
  if (moment == nullptr || localtime_r(moment, &local) == nullptr ||
      asctime_r(&local, buffer) == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error returned from C-lib ctime routine");
    buffer[0] = '\0';
    return nullptr;
  }
  return buffer;
}
