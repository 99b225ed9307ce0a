// Base services of the product line's base library that the framework calls besides trace and
// environment (platform/trace): the once gate, plain locks and the clock.
#pragma once

#include "platform/trace/task.h"
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>

// Once gate of VEN1_InitializeOnce. Zero-initialise it (static storage or `VEN1_Once x{}`).
// `state` is negative once the routine has run to its end, so callers may test it before the call
// and skip it: 0 not run, 1 running, -1 done.
struct VEN1_Once {
  std::atomic<int32_t> state{0};
};

using VEN1_OnceRoutine = void (*)(void* data);

// Runs `routine(data)` once per gate and process. Concurrent first callers wait until the routine
// has finished. When the routine raises (a HOP1 fault or any other exception), the gate is left
// not done, the exception goes on to this caller, and the next caller runs the routine again.
// `unit` and `line` name the caller for the trace.
void VEN1_InitializeOnce(VEN1_Once* once, VEN1_OnceRoutine routine, void* data, const char* unit,
                         int line);

// A plain, non-recursive lock. Initialise before use and destroy after the last use; a thread
// never takes it twice.
struct VEN1_Lock {
  pthread_mutex_t mutex;
};
void VEN1_InitializeLock(VEN1_Lock* lock);
// Inline: the framework's pools and lists take these on every element.
inline void VEN1_GetLock(VEN1_Lock* lock) { pthread_mutex_lock(&lock->mutex); }
inline void VEN1_ReleaseLock(VEN1_Lock* lock) { pthread_mutex_unlock(&lock->mutex); }
void VEN1_DestroyLock(VEN1_Lock* lock);

// Current time in seconds since the epoch, from the clock hook when one is set, else the system
// clock. Stores it in *now as well when `now` is not null.
time_t VEN1_GetTime(time_t* now = nullptr);

// Sets the process-wide clock hook (an empty function restores the system clock). The hook may be
// called from any thread, and must not itself call VEN1_SetClockHook.
using VEN1_ClockHook = std::function<time_t()>;
void VEN1_SetClockHook(VEN1_ClockHook hook);

// System information (VEN1_Info with kVen1InfoHostName and kVen1InfoTaskName): platform/trace/task.h.
