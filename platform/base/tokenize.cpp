/*
 * Cuts one token per call by overwriting its delimiter with a zero, so the text must be writable
 * and tokens point into it.
 */
#include "platform/base/tokenize.h"

#include <cstring>

char* VEN1_Tokenize(char** cursor, const char* delimiters) {
  if (cursor == nullptr || *cursor == nullptr) return nullptr;
  char* token = *cursor;
  char* end = (delimiters == nullptr || *delimiters == '\0') ? nullptr
                                                             : std::strpbrk(token, delimiters);
  if (end == nullptr) {
    *cursor = nullptr;
  } else {
    *end = '\0';
    *cursor = end + 1;
  }
  return token;
}
