// rolvex: see rolvex.h.
#include <cstdio>
#include <cstdlib>

#include "history/rolvex.h"
#include "platform/agentutil/clock.h"

// Binds the run to the system clock, standard output and environment, which the tests replace.
int main(int argc, char* argv[]) {
  history::RolvexContext context{zox::systemClock(), stdout, std::getenv("ATTRLIB")};
  int rc = history::RolvexMain(argc, argv, context);
  std::fflush(stdout);
  return rc;
}
