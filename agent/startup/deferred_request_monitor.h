// The deferred-request monitor: every 3 seconds one pass over the sources list that redrives or
// drops the report requests that waited too long.
//
// The pass is given as a function that answers false once the sources list is gone (the thread
// then ends by itself). stop() wakes the thread and joins it; a pass in progress finishes first,
// so once stop() returned no pass uses the list and it may be deleted.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/agentutil/clock.h"

class DeferredRequestMonitor {
 public:
  static constexpr std::chrono::seconds kInterval{3};

  // `clock` (must outlive the monitor) paces the passes: the real one waits on a condition, an
  // injected one is slept on.
  DeferredRequestMonitor(std::function<bool()> pass, zox::Clock& clock = zox::systemClock());
  ~DeferredRequestMonitor();
  DeferredRequestMonitor(const DeferredRequestMonitor&) = delete;
  DeferredRequestMonitor& operator=(const DeferredRequestMonitor&) = delete;

  // 0, or the error number when the thread could not be created.
  int start();
  // Ends and joins the thread; nothing when it was not started. Idempotent.
  void stop();

 private:
  void run();

  std::function<bool()> pass_;
  zox::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool started_ = false;
  pthread_t thread_{};
};
