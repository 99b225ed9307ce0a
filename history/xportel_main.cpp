// xportel: see xportel.h.
#include <cstdio>

#include "history/xportel.h"

int main(int argc, char* argv[]) {
  const int result = history::XportelMain(argc, argv);
  // Text still buffered by stdio goes out before the result is returned.
  std::fflush(stdout);
  return result;
}
