/*
 * Parks provider threads on one shared condition variable until the stop is called. Both thread
 * entry points run the same body, which counts itself, waits for the stop flag and returns null;
 * the count and the flag are touched only under the one mutex.
 */
#include "platform/providers/providers.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/trace/trace.h"

namespace {

struct Providers {
  std::mutex mutex;
  std::condition_variable stopped;
  bool stop = false;
  int running = 0;
};

Providers& providers() {
  static Providers* p = new Providers();  // never destroyed: provider threads may end late
  return *p;
}

void* runUntilStop(void* typeNumber, const char* library) {
  int32_t type = typeNumber != nullptr ? *static_cast<int32_t*>(typeNumber) : -1;
  Providers& p = providers();
  std::unique_lock<std::mutex> hold(p.mutex);
  ++p.running;
  LOQ1_TRACE(loq1::kFlow, "%s: provider type %d waits for the agent's stop", library, type);
  // The wait releases the mutex, so further threads can enter. Testing the flag first lets a
  // thread that starts after the stop pass at once.
  p.stopped.wait(hold, [&] { return p.stop; });
  --p.running;
  LOQ1_TRACE(loq1::kFlow, "%s: provider type %d ends", library, type);
  return nullptr;
}

}  // namespace

void* ZOXP_StartDataProvider(void* typeNumber) { return runUntilStop(typeNumber, "zoxp"); }

void* ZOXS_StartSNMPDataProvider(void* typeNumber) { return runUntilStop(typeNumber, "zoxs"); }

int ZOXP_GetAPIServerComplete() { return 1; }

void ZOXP_InitializeDataProviders() {
  Providers& p = providers();
  std::lock_guard<std::mutex> hold(p.mutex);
  // Join the earlier run's threads first: one that has not yet seen the flag would wait for the
  // next stop.
  p.stop = false;
}

void ZOXP_StopDataProviders() {
  Providers& p = providers();
  std::lock_guard<std::mutex> hold(p.mutex);
  p.stop = true;
  p.stopped.notify_all();
}

int ZOXP_RunningDataProviders() {
  Providers& p = providers();
  std::lock_guard<std::mutex> hold(p.mutex);
  return p.running;
}
