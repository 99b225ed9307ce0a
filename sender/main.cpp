// quorin: delivers one message or trace command to an agent. See README.md.
#include <cstdio>
#include <cstdlib>

#include "sender/quorin.h"

int main(int argc, char** argv) {
  int code = quorinRun(argc, argv);
  // The proxy's listen threads and the discovery workers may still run: nothing process-wide is
  // torn down under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
