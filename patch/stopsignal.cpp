/*
 * Latches the first stop request in one flag, set by the signal handler and read by polling.
 */
#include "patch/stopsignal.h"

#include <signal.h>

namespace patch_stop {

namespace {

volatile sig_atomic_t requestedBy = 0;

void recordSignal(int signal) {
  // SIGINT followed by SIGTERM still reports SIGINT.
  if (requestedBy == 0) requestedBy = signal;
}

}  // namespace

void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = recordSignal;
  sigemptyset(&action.sa_mask);
  // A blocking read() resumes after the handler instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int stopSignal() { return requestedBy; }

void requestStop(int signal) { recordSignal(signal); }

void clearStop() { requestedBy = 0; }

}  // namespace patch_stop
