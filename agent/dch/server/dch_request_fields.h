// Reading the fields of a request inside the DCH server's handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstring>
#include <string>

#include "platform/dchshared/dch_protocol.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/trace/trace.h"

namespace dch {

// A reader over the handler's own fields: those after the leading DCH_requestType. Messages the
// server builds itself start the same way. A message whose framing is broken reads as malformed.
inline DchMessageReader requestFields(const uint8_t* message, size_t length) {
  size_t offset = kFirstFieldOffset;
  if (message != nullptr && length >= kRequestTypeOffset) {
    const uint8_t* cursor = message + kRequestTypeOffset;
    DchField first;
    if (ZOX0_ExtractDataField(&cursor, message + length, &first) > 0) {
      offset = static_cast<size_t>(cursor - message);
    }
  }
  return DchMessageReader(message, length, offset);
}

// Reads the next field into `*field` when it has the tag `tag`; otherwise traces
// "Error: <tagName> missing, dataType: <tag found>" and returns false.
inline bool readField(DchMessageReader& reader, DchField* field, uint16_t tag, const char* tagName) {
  int found = reader.next(field);
  if (found == tag) return true;
  LOQ1_TRACE(loq1::kError, "Error: %s missing, dataType: %d\n", tagName, found);
  return false;
}

// The whole text of a field as a reader with an unbounded buffer sees it: up to its first zero.
inline std::string fieldText(const DchField& field) {
  if (field.value == nullptr) return {};
  const void* zero = std::memchr(field.value, '\0', field.length);
  size_t n = zero != nullptr
                 ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field.value)
                 : field.length;
  return std::string(reinterpret_cast<const char*>(field.value), n);
}

// A length as trace lines print it (%d): lengths beyond INT_MAX show as INT_MAX.
inline int traceLength(size_t length) {
  return static_cast<int>(length > INT_MAX ? INT_MAX : length);
}

// Upper-cases ASCII letters (what ZOX0_ConvertStringToUpper does, on a std::string).
inline void upperCase(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

}  // namespace dch
