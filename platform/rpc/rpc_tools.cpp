/*
 * Gives console tools their word splitting, keyword matching, UUID text conversion and status
 * lines. The functions are independent of one another and hold no state; the UUID and status ones
 * lean on the runtime's uuid__encode and error__c_text.
 */
#include "platform/rpc/rpc_tools.h"

#include <cstdio>
#include <cstring>

#include "platform/rpc/rpc.h"

void ZOBL0_ProcessArgs(int, char**, const char* banner) { std::printf("%s\n", banner ? banner : ""); }

void ZOBM0_ArgsGet(const std::string& line, int* count, std::vector<std::string>* words) {
  words->clear();
  // A zero byte separates words as a blank does.
  auto blank = [](char c) { return c == '\0' || std::strchr(" \t\r\n\v\f", c) != nullptr; };
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    // Trailing blanks leave start at the end of the line, and this test keeps them from adding an
    // empty word.
    if (i > start) words->push_back(line.substr(start, i - start));
  }
  *count = static_cast<int>(words->size());
}

// With keyword "list" and minimum 2, "li" matches, "l" is too short and "listing" is longer than
// the keyword. A minimum of 0 lets an empty input match.
bool ZOBM0_MatchCommand(const char* keyword, const char* input, int minimum) {
  size_t length = std::strlen(input);
  if (static_cast<long>(length) < minimum || length > std::strlen(keyword)) return false;
  return std::strncmp(keyword, input, length) == 0;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Reads `digits` hex digits at text[*at]; false when any is missing.
bool readHex(const char* text, size_t* at, int digits, uint32_t* value) {
  *value = 0;
  for (int i = 0; i < digits; ++i) {
    // A NUL is not a hex digit, so reading stops at the end of a short text and never passes it.
    int v = hexValue(text[*at]);
    if (v < 0) return false;
    *value = *value << 4 | static_cast<uint32_t>(v);
    ++*at;
  }
  return true;
}
}  // namespace

// Expects 12 hex digits in a row, then eight groups of a dot and two digits, 36 characters in all.
// The result is built in a local value, so a late error still leaves nil.
void ZOBU0_FromName(const char* text, NcsUuid* uuid, uint32_t* status) {
  *uuid = uuid__nil;
  *status = rpc_status::kInvalidName;
  if (!text) return;
  NcsUuid parsed{};
  size_t at = 0;
  uint32_t value = 0;
  if (!readHex(text, &at, 8, &value)) return;
  parsed.timeHigh = value;
  if (!readHex(text, &at, 4, &value)) return;
  parsed.timeLow = static_cast<uint16_t>(value);
  // The family byte comes first, followed by the seven host bytes, matching the order of the
  // dotted groups.
  uint8_t* fields[8] = {&parsed.family};
  for (int i = 0; i < 7; ++i) fields[i + 1] = &parsed.host[i];
  for (uint8_t* field : fields) {
    if (text[at] != '.') return;
    ++at;
    if (!readHex(text, &at, 2, &value)) return;
    *field = static_cast<uint8_t>(value);
  }
  if (text[at] != '\0') return;
  *uuid = parsed;
  *status = 0;
}

void ZOBU0_ToName(const NcsUuid* uuid, char* text, uint32_t size) {
  if (!text || size == 0) return;
  // Encoded in full first, so that a smaller caller buffer receives a cut but terminated text.
  char whole[kUuidTextSize];
  uuid__encode(uuid, whole);
  std::snprintf(text, size, "%s", whole);
}

void ZOBR0_StatusPrint(const char* unit, int line, uint32_t status) {
  char text[256];
  error__c_text(status, text, sizeof text);
  std::printf("%s(%d): %s (status 0x%08x)\n", unit ? unit : "?", line, text, status);
}
