// Time texts of the agent utility library.
//
// A time text has 16 characters "CYYMMDDHHMMSSmmm" in local time: C the century (0 for 19xx,
// 1 for 20xx, and so on), then the two-digit year, month, day, hour, minute, second and three
// digits of milliseconds. It sorts in time order as plain text. Files and rows keep it, so the
// layout never changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>

// Length of a time text, without its terminator.
constexpr size_t kBriskTimeLength = 16;
// Size of the buffer ZOX0_BriskTimeToString writes into.
constexpr size_t kBriskTimeStringSize = 64;

// A new time text of the current time, allocated with malloc: the caller releases it with free
// (or holds it in a BriskTimeText). nullptr when the time cannot be represented (a year before
// 1900 or after 2899) or memory is short. `reserved` is not used (callers pass 0).
char* ZOX0_GetBriskTime(int reserved);

// Releases a time text with free.
struct BriskTimeFree {
  void operator()(char* text) const { std::free(text); }
};
using BriskTimeText = std::unique_ptr<char, BriskTimeFree>;

// Writes the printable form "MM/DD/YY HH:MM:SS" of `briskTime` into `buffer` of
// kBriskTimeStringSize bytes (terminated). Returns non-zero on success; 0 when an argument is
// null or the text does not start with 16 digits (the buffer then holds the empty text).
int ZOX0_BriskTimeToString(const char* briskTime, char* buffer);

// Clock behind ZOX0_GetBriskTime, for tests. An empty function restores the system clock.
using BriskTimeClock = std::function<std::chrono::system_clock::time_point()>;
void setBriskTimeClock(BriskTimeClock clock);
