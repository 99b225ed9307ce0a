// quorin: delivers one message or trace command to an agent. See README.md.
#include <cstdio>
#include <cstdlib>

#include "platform/service/service_manager.h"
#include "sender/quorin.h"

int main(int argc, char** argv) {
  // As a standalone proxy it serves peers on threads of its own: one that goes away fails a write
  // only.
  svc::ignoreBrokenPipe();
  int code = quorinRun(argc, argv);
  // The proxy's listen threads and the discovery workers may still run: nothing process-wide is
  // torn down under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
