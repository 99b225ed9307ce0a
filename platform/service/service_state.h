// The state of a service program's skeleton and the four operations that every skeleton of the
// product line shares: resume and suspend the worker thread, signal the stop event, end the
// service. One ServiceState per service (one service per process).
//
// Linux has no suspension of one thread from another: SuspendServiceThread and
// ResumeServiceThread only set and clear the paused flag (the skeletons announce neither pause nor
// continue, so the manager never asks for them). The flags are atomics: the control handler writes
// them on the dispatcher's thread, the service's main function reads them on its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/service/service_manager.h"

namespace svc {

// The status record of a skeleton's report: a service in its own process that accepts stop and
// shutdown (nothing while start is pending); ERROR_SERVICE_SPECIFIC_ERROR as Win32 code when a
// service-specific code is given.
SERVICE_STATUS StatusReport(DWORD currentState, DWORD win32ExitCode, DWORD serviceSpecificExitCode,
                            DWORD checkPoint, DWORD waitHint);

class ServiceState {
 public:
  // How the skeleton reports a status (its SendStatusToSCM): state, Win32 code, service code,
  // check point, wait hint; non-zero when reported.
  using Report = std::function<int(DWORD, DWORD, DWORD, DWORD, DWORD)>;

  std::atomic<SERVICE_STATUS_HANDLE> statusHandle{0};
  std::atomic<int> running{0};
  std::atomic<int> paused{0};
  std::thread worker;

  // The stop event (manual reset): made not signalled, set by SignalServiceStop.
  void CreateStopEvent();
  void WaitStopEvent();
  bool StopSignalled();

  // Clears the paused flag: 1.
  int ResumeServiceThread();
  // Sets the paused flag: 1.
  int SuspendServiceThread();
  // Clears the running flag and sets the stop event: 1.
  int SignalServiceStop();
  // With a status handle, reports STOPPED with `win32Code` through `report`; forgets the event.
  void EndService(DWORD win32Code, const Report& report);

 private:
  std::mutex eventMutex_;
  std::condition_variable event_;
  bool eventMade_ = false;
  bool signalled_ = false;
};

}  // namespace svc
