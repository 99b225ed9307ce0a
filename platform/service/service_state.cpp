/*
 * Fills status records and keeps the flags and the stop event of one service: a thread in
 * WaitStopEvent sleeps on the condition variable until SignalServiceStop sets signalled_ under the
 * same mutex.
 */
#include "platform/service/service_state.h"

namespace svc {

SERVICE_STATUS StatusReport(DWORD currentState, DWORD win32ExitCode, DWORD serviceSpecificExitCode,
                            DWORD checkPoint, DWORD waitHint) {
  SERVICE_STATUS status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = currentState;
  status.dwControlsAccepted = currentState == SERVICE_START_PENDING
                                  ? 0
                                  : (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  status.dwWin32ExitCode =
      serviceSpecificExitCode != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : win32ExitCode;
  status.dwServiceSpecificExitCode = serviceSpecificExitCode;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  return status;
}

void ServiceState::CreateStopEvent() {
  std::lock_guard<std::mutex> hold(eventMutex_);
  eventMade_ = true;
  signalled_ = false;
}

// Returns at once when the stop was signalled before the wait began, and a spurious wake-up goes
// back to sleep. The flag stays set, so later waits pass too until CreateStopEvent clears it.
void ServiceState::WaitStopEvent() {
  std::unique_lock<std::mutex> hold(eventMutex_);
  event_.wait(hold, [this] { return signalled_; });
}

bool ServiceState::StopSignalled() {
  std::lock_guard<std::mutex> hold(eventMutex_);
  return signalled_;
}

int ServiceState::ResumeServiceThread() {
  paused = 0;
  return 1;
}

int ServiceState::SuspendServiceThread() {
  paused = 1;
  return 1;
}

int ServiceState::SignalServiceStop() {
  running = 0;
  std::lock_guard<std::mutex> hold(eventMutex_);
  signalled_ = true;
  event_.notify_all();
  return 1;
}

void ServiceState::EndService(DWORD win32Code, const Report& report) {
  {
    std::lock_guard<std::mutex> hold(eventMutex_);
    eventMade_ = false;
  }
  // Runs after the lock is released, so the callback may use the event's methods without a
  // deadlock.
  if (statusHandle.load() != 0) report(SERVICE_STOPPED, win32Code, 0, 0, 0);
}

}  // namespace svc
