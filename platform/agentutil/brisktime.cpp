#include "platform/agentutil/brisktime.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/trace/trace.h"

namespace {
std::mutex clockMutex;
BriskTimeClock& clockHook() {
  static BriskTimeClock* hook = new BriskTimeClock();  // never destroyed: used until exit
  return *hook;
}

std::chrono::system_clock::time_point now() {
  std::lock_guard<std::mutex> lock(clockMutex);
  const BriskTimeClock& hook = clockHook();
  return hook ? hook() : std::chrono::system_clock::now();
}
}  // namespace

void setBriskTimeClock(BriskTimeClock clock) {
  std::lock_guard<std::mutex> lock(clockMutex);
  clockHook() = std::move(clock);
}

char* ZOX0_GetBriskTime(int /*reserved*/) {
  using namespace std::chrono;
  system_clock::time_point time = now();
  auto seconds = floor<std::chrono::seconds>(time);
  auto millis = duration_cast<milliseconds>(time - seconds).count();
  std::time_t whole = system_clock::to_time_t(seconds);
  std::tm local{};
  if (localtime_r(&whole, &local) == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: local time of %lld not available",
               static_cast<long long>(whole));
    return nullptr;
  }
  // tm_year counts from 1900, so its hundreds are the century digit.
  if (local.tm_year < 0 || local.tm_year > 999) {
    LOQ1_TRACE(loq1::kError, "Error: year %d cannot be written as a time text",
               local.tm_year + 1900);
    return nullptr;
  }
  // Every field is in range here, so the text has exactly 16 characters; the roomy buffer only
  // keeps the compiler's worst case of out-of-range fields inside it.
  char formatted[80];
  int written = std::snprintf(formatted, sizeof formatted, "%01d%02d%02d%02d%02d%02d%02d%03d",
                              local.tm_year / 100, local.tm_year % 100, local.tm_mon + 1,
                              local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                              static_cast<int>(millis));
  if (written != static_cast<int>(kBriskTimeLength)) return nullptr;
  char* text = static_cast<char*>(std::malloc(kBriskTimeLength + 1));
  if (text == nullptr) return nullptr;
  std::memcpy(text, formatted, kBriskTimeLength + 1);
  return text;
}

int ZOX0_BriskTimeToString(const char* briskTime, char* buffer) {
  if (buffer == nullptr) return 0;
  buffer[0] = '\0';
  if (briskTime == nullptr) return 0;
  for (size_t i = 0; i < kBriskTimeLength; ++i) {
    if (briskTime[i] < '0' || briskTime[i] > '9') return 0;  // also stops at a short text's end
  }
  const char* t = briskTime;
  std::snprintf(buffer, kBriskTimeStringSize, "%.2s/%.2s/%.2s %.2s:%.2s:%.2s", t + 3, t + 5,
                t + 1, t + 7, t + 9, t + 11);
  return 1;
}
