#include "platform/service/service_state.h"

namespace svc {

void ServiceState::CreateStopEvent() {
  std::lock_guard<std::mutex> hold(eventMutex_);
  eventMade_ = true;
  signalled_ = false;
}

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
  if (statusHandle.load() != 0) report(SERVICE_STOPPED, win32Code, 0, 0, 0);
}

}  // namespace svc
