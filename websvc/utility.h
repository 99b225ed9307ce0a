// The server's small utility unit: the case-blind compare of at most n characters, the
// identifier reduction of attribute names, the date-time variable that a file name may carry, and
// the 16-character time stamp.
//
// Every function here keeps no state and may be called from any thread. The ones that read the
// time take it from the clock they are given (the server's injectable clock) and convert it with
// the thread-safe localtime_r.
#pragma once

#include <cstdint>
#include <string>

namespace zox {
class Clock;
}

// Compares at most n characters of a and b after upper-casing each (toupper); the difference of
// the first unequal pair, 0 when n characters were equal or both texts ended together, 0 for n 0.
int caseCompareN(const char* a, const char* b, size_t n);

// Keeps only the letters, digits and "_" of text, then drops leading characters until it begins
// with a letter (an empty text stays empty). Changes text in place; answers 0.
int toIdentifier(std::string& text);
