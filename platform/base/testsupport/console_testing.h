// Tests only: runs one console line and gives back what it wrote.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/console.h"

inline std::string runConsoleLine(const char* line, int* answer) {
  char* text = nullptr;
  size_t size = 0;
  FILE* output = open_memstream(&text, &size);
  *answer = WOB1_Dispatch(line, output);
  std::fclose(output);
  std::string result(text, size);
  std::free(text);
  return result;
}
