// Stopping an install in good order: SIGINT and SIGTERM only record that a stop was asked for.
// The apply sequence looks at the record between its steps (and in its pause after stopping the
// agents); a step that has begun to change the home is finished, one that has not is not begun,
// and the agents stopped for the patch are started again.
#pragma once

namespace patch_stop {

// Installs the handlers of SIGINT and SIGTERM (the install job only).
void catchStopSignals();
// The signal that asked the run to stop; 0 when none did.
int stopSignal();
// Records a stop as the handlers do (the handlers, and tests).
void requestStop(int signal);
// Tests: forgets a recorded stop.
void clearStop();

}  // namespace patch_stop
