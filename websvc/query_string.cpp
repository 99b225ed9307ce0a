/*
 * Works inside the caller's buffer and allocates nothing, so the stored names and values are
 * pointers that live only as long as that buffer. A pair is cut at its "&" and then at its "="
 * before its value is decoded, so an escaped "%26" or "%3D" stays part of the value.
 */
#include "websvc/query_string.h"

#include <cctype>
#include <cstring>

#include "websvc/http_response.h"

int splitQueryString(char* text, QueryParameter* parameters, int max) {
  int count = 0;
  while (count < max && text != nullptr && *text != '\0') {
    QueryParameter& parameter = parameters[count];
    parameter.name = text;
    char* ampersand = std::strchr(text, '&');
    if (ampersand != nullptr) {
      *ampersand = '\0';
      text = ampersand + 1;
    } else {
      text = nullptr;
    }
    char* equals = std::strchr(parameter.name, '=');
    if (equals != nullptr) {
      *equals = '\0';
      parameter.value = equals + 1;
      decodeURLValue(parameter.value);
    } else {
      // The empty text behind the name's terminator.
      parameter.value = parameter.name + std::strlen(parameter.name);
    }
    ++count;
  }
  return count;
}

void decodeURLValue(char* text) {
  const char* from = text;
  // `to` cannot overtake `from`: a step writes one byte and reads one or three.
  char* to = text;
  while (*from != '\0') {
    if (*from == '+') {
      *to++ = ' ';
      ++from;
    } else if (from[0] == '%' && std::isxdigit(static_cast<unsigned char>(from[1])) &&
               std::isxdigit(static_cast<unsigned char>(from[2])) &&
               hexPairToChar(from + 1) != 0) {
      *to++ = static_cast<char>(hexPairToChar(from + 1));
      from += 3;
    } else {
      *to++ = *from++;
    }
  }
  *to = '\0';
}

unsigned char hexPairToChar(const char* p) {
  auto digit = [](unsigned char c) -> unsigned {
    // Clearing bit 0x20 folds lower case into upper: 'a' (97) becomes 65, less 55 is 10, so "4a"
    // gives 16 * 4 + 10 = 74, "J".
    return c >= 'A' ? static_cast<unsigned>((c & ~0x20u) - 55) : static_cast<unsigned>(c - 48);
  };
  return static_cast<unsigned char>(
      (16 * digit(static_cast<unsigned char>(p[0])) + digit(static_cast<unsigned char>(p[1]))) &
      0xFF);
}
