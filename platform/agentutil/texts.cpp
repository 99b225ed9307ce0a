/*
 * Splits, checks and rewrites texts in the caller's own buffers without allocating. The in-place
 * functions never make a text longer, which is why several of them need no buffer size. The
 * tokenizer's per-thread position is the only state kept between calls and ties successive
 * ZOX0_strtok calls together. A command is checked sequence by sequence with utf8SequenceLength
 * and copied only when the whole of it passes.
 */
#include "platform/agentutil/texts.h"

#include <cstdint>
#include <cstring>

#include "platform/trace/trace.h"

namespace {
// Where the calling thread's scan goes on; nullptr once its text is used up.
thread_local char* tokenizerNext = nullptr;

// Length of the well-formed UTF-8 sequence starting at `p` (at most `available` bytes), 0 when
// it is malformed.
size_t utf8SequenceLength(const unsigned char* p, size_t available) {
  // At least one byte must be available; the calling loop ensures this by running only while i <
  // actual.
  unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t minimum = 0;
  uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    minimum = 0x80;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    minimum = 0x800;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    minimum = 0x10000;
    code = lead & 0x07;
  } else {
    return 0;  // continuation byte, 0xC0/0xC1 (always overlong) or above 0xF4
  }
  // Tested before the loop, so a sequence cut off by the end of the text is refused without
  // reading past it.
  if (available < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3F);
  }
  // A code below the minimum for its length is an overlong form. Surrogates decode normally and
  // need their own test: ED A0 80 gives 0xD800.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}
}  // namespace

char* ZOX0_strtok(char* text, const char* delimiters) {
  // A text given here replaces the thread's unfinished scan, so two scans cannot be nested on one
  // thread.
  char* start = text != nullptr ? text : tokenizerNext;
  if (start == nullptr || *start == '\0') {
    tokenizerNext = nullptr;
    return nullptr;
  }
  if (delimiters == nullptr || *delimiters == '\0') {
    tokenizerNext = nullptr;
    return start;
  }
  // Leading delimiters are not skipped: for ",a" the span is 0, which yields an empty token and
  // keeps field positions.
  size_t span = std::strcspn(start, delimiters);
  if (start[span] == '\0') {
    tokenizerNext = nullptr;
  } else {
    start[span] = '\0';
    tokenizerNext = start + span + 1;
  }
  return start;
}

int ZOX0_IsThisAddressString(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return 0;
      ++p;
    }
    int digits = 0;
    int value = 0;
    while (*p >= '0' && *p <= '9') {
      // Stopping at the fourth digit also bounds value at 999, so it cannot overflow on a long run
      // of digits.
      if (++digits > 3) return 0;
      value = value * 10 + (*p - '0');
      ++p;
    }
    if (digits == 0 || value > 255) return 0;
  }
  return *p == '\0' ? 3 : 0;
}

int ZOX0_ConvertStringToUpper(char* text, int /*reserved*/) {
  if (text == nullptr) return 0;
  for (char* p = text; *p != '\0'; ++p) {
    // A plain range test keeps the result independent of the locale, unlike toupper.
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  }
  return 1;
}

int ZOX0_TruncateFromLeft(char* text, size_t length, size_t n) {
  if (text == nullptr) return 0;
  size_t actual = strnlen(text, length);
  // From here on actual is greater than n, so text[n] lies within the old text and the terminator
  // has room.
  if (actual <= n) return 1;
  // The two ranges overlap when n is more than half of actual, which memcpy does not allow.
  std::memmove(text, text + (actual - n), n);
  text[n] = '\0';
  return 1;
}

int ZOX0_SubValidNameCharacter(char* text) {
  if (text == nullptr) return 0;
  int replaced = 0;
  for (char* p = text; *p != '\0'; ++p) {
    char c = *p;
    bool valid = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_';
    if (!valid) {
      *p = '_';
      ++replaced;
    }
  }
  return replaced;
}

int ZOX0_RemoveCRandLF(char* line, int /*reserved*/) {
  if (line == nullptr) return 0;
  size_t length = std::strlen(line);
  while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) {
    line[--length] = '\0';
  }
  return 1;
}

size_t ZOX0_terminateString(char* field, char pad, size_t length) {
  if (field == nullptr || length == 0) return 0;
  // The last byte is kept for the terminator: a 9-byte buffer without a zero byte gives at most 8
  // characters.
  size_t end = strnlen(field, length - 1);
  while (end > 0 && field[end - 1] == pad) --end;
  field[end] = '\0';
  return end;
}

int ZOX0_IsSourceASCII(const char* text, size_t length) {
  if (text == nullptr) return 0;
  // Goes by length alone, so a zero byte does not end the check and a length of 0 passes.
  for (size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return 0;
  }
  return 1;
}

int ZOX0_ConvertUTF8CommandToDOS(const char* text, size_t length, char* buffer,
                                 size_t bufferSize) {
  if (buffer == nullptr || bufferSize == 0) return 0;
  buffer[0] = '\0';
  if (text == nullptr) return 0;
  size_t actual = strnlen(text, length);
  // The 1 is the terminator: 1023 bytes fit a buffer of 1024, but 1024 bytes do not.
  if (actual + 1 > bufferSize) {
    LOQ1_TRACE(loq1::kError, "Error: command of %zu bytes does not fit a buffer of %zu", actual,
               bufferSize);
    return 0;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  // The check finishes before anything is copied, so a bad sequence near the end still leaves the
  // buffer empty.
  for (size_t i = 0; i < actual;) {
    size_t n = utf8SequenceLength(bytes + i, actual - i);
    if (n == 0) {
      LOQ1_TRACE(loq1::kError, "Error: command is not valid UTF-8 at byte %zu", i);
      return 0;
    }
    i += n;
  }
  std::memcpy(buffer, text, actual);
  buffer[actual] = '\0';
  return 1;
}

int ZOX0_IsValidPointer(const void* pointer) { return pointer != nullptr ? 1 : 0; }

void ZOX0_PrintDump(const void* data, int /*reserved*/, size_t length) {
  if (data == nullptr) return;
  LOQ1_Dump("Dump", data, length);
}

namespace zox {

// The result points into the caller's characters and is valid only as long as they are.
std::string_view trimBlanks(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  // A text of blanks alone has no first character to keep, and substr would throw on npos.
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace zox
