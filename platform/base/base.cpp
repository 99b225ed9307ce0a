/*
 * Runs routines once per gate, and supplies locks and a replaceable clock. All gates share one
 * mutex and condition, held to change or await a state but not while a routine runs, so a routine
 * may pass through another gate.
 */
#include "platform/base/base.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/trace/trace.h"

namespace {

// One mutex and condition for every once gate: first runs are rare and short.
std::mutex& onceMutex() {
  static std::mutex* m = new std::mutex();  // never destroyed: gates may be used during exit
  return *m;
}
std::condition_variable& onceDone() {
  static std::condition_variable* c = new std::condition_variable();
  return *c;
}

struct ClockState {
  std::mutex mutex;
  VEN1_ClockHook hook;
};
ClockState& clockState() {
  static ClockState* s = new ClockState();
  return *s;
}

}  // namespace

void VEN1_InitializeOnce(VEN1_Once* once, VEN1_OnceRoutine routine, void* data, const char* unit,
                         int line) {
  // Pairs with the release store in settle: a caller that sees -1 here also sees what the routine
  // wrote.
  if (once->state.load(std::memory_order_acquire) < 0) return;
  {
    std::unique_lock<std::mutex> lock(onceMutex());
    // A routine that enters its own gate would wait here forever, since its own run keeps the
    // state at 1.
    onceDone().wait(lock, [once] { return once->state.load() != 1; });
    if (once->state.load() < 0) return;
    once->state.store(1);
  }
  LOQ1_TRACE(loq1::kDetail, "Running one-time initialisation for %s line %d",
             unit != nullptr ? unit : "?", line);
  // 0: not run (a failed run may be retried); -1: done.
  auto settle = [once](int state) {
    {
      // Storing under the mutex keeps a waiter from missing the notification between testing the
      // state and going to sleep.
      std::lock_guard<std::mutex> lock(onceMutex());
      once->state.store(state, std::memory_order_release);
    }
    onceDone().notify_all();
  };
  try {
    routine(data);
  } catch (...) {
    // Waiters wake to 0, and the first to take the mutex runs the routine itself.
    settle(0);
    throw;
  }
  settle(-1);
}

void VEN1_InitializeLock(VEN1_Lock* lock) { pthread_mutex_init(&lock->mutex, nullptr); }
void VEN1_DestroyLock(VEN1_Lock* lock) { pthread_mutex_destroy(&lock->mutex); }

time_t VEN1_GetTime(time_t* now) {
  time_t value;
  {
    ClockState& s = clockState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The hook runs under the lock, so it must not call VEN1_GetTime either.
    value = s.hook ? s.hook() : std::time(nullptr);
  }
  if (now != nullptr) *now = value;
  return value;
}

void VEN1_SetClockHook(VEN1_ClockHook hook) {
  ClockState& s = clockState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.hook = std::move(hook);
}

