/*
 * Runs pass_ on its own thread, one interval after start() and again after each pass, until pass_
 * returns false or stop() is called. mutex_ guards started_ and stopping_ but is not held during a
 * pass. A thread that ended by itself leaves started_ true, so stop() is still needed to join it;
 * the destructor calls it too.
 */
#include "agent/startup/deferred_request_monitor.h"

#include "platform/agentutil/threading.h"

DeferredRequestMonitor::DeferredRequestMonitor(std::function<bool()> pass, zox::Clock& clock)
    : pass_(std::move(pass)), clock_(clock) {}

DeferredRequestMonitor::~DeferredRequestMonitor() { stop(); }

int DeferredRequestMonitor::start() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (started_) return 0;
  stopping_ = false;
  int rc = ZOX0_CreateThread(
      [](void* self) -> void* {
        static_cast<DeferredRequestMonitor*>(self)->run();
        return nullptr;
      },
      this, 0, &thread_);
  started_ = rc == 0;
  return rc;
}

void DeferredRequestMonitor::stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!started_) return;
    started_ = false;
    stopping_ = true;
    wake_.notify_all();
  }
  // Joined with mutex_ released, because run() needs it to see stopping_.
  zeg::joinThread(thread_);
}

void DeferredRequestMonitor::run() {
  for (;;) {
    if (clock_.isReal()) {
      std::unique_lock<std::mutex> hold(mutex_);
      if (wake_.wait_for(hold, kInterval, [&] { return stopping_; })) return;
    } else {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopping_) return;
      }
      clock_.sleepFor(kInterval);
      std::lock_guard<std::mutex> hold(mutex_);
      if (stopping_) return;
    }
    if (!pass_()) return;
  }
}
