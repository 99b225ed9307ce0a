// The client process that the agent starts when ZOXA_CLIENT_PROCESS names one, and ends at its
// shutdown when ZOXA_TERMINATE_CLIENT_PROCESS asks for it.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "platform/agentutil/clock.h"

class ClientProcess {
 public:
  // `clock` paces the wait for the process's end and must outlive the object.
  explicit ClientProcess(zox::Clock& clock = zox::systemClock(),
                         std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Starts the command line (ZOXA_StartDPprocess: words, double quotes group, no shell). The
  // handle (process id) above 0, or -1 when it did not start.
  long start(const char* commandLine);
  long handle() const { return pid_; }

  // Ends the process: SIGTERM, up to `grace` for it to end, then SIGKILL; reaps it either way.
  // True when it was reaped (also when it had ended by itself); false with *error (an errno)
  // when no process was started or it could not be signalled or reaped. *killed (when given)
  // tells whether SIGKILL was needed.
  bool terminate(int* error, bool* killed = nullptr);

 private:
  // Reaps the process when it has ended; true then.
  bool reaped(int* error);

  zox::Clock& clock_;
  std::chrono::milliseconds grace_;
  pid_t pid_ = -1;
};

// True when ZOXA_TERMINATE_CLIENT_PROCESS asks the shutdown to end the client process: set, not
// empty, beginning with "Y" (upper case only).
bool terminateClientProcessRequested(const char* setting);
