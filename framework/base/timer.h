// The framework's timer service. A caller describes a periodic timer in a QVIL_timerspec of its
// own and adds it with the delay until its first expiry; from then on one timer thread calls its
// callback every interval until the timer is cancelled.
//
// One process-wide QVIL_timer_base serves the C functions. It is created on first use, starts
// inhibited (nothing fires until QVIL_enable_timer has been called as often as the service is
// inhibited) and is never destroyed, so its thread never meets static destructors. Tests build
// their own QVIL_timer_base over an injected QVIL_TimerClock.
//
// Threads: every callback and error handler runs on the timer thread, one at a time, without the
// timer lock held, so a callback may add, update and cancel timers, its own included. A callback
// that blocks delays every other timer.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "framework/base/framework.h"
#include "framework/base/linked_list.h"
#include "framework/base/locks.h"
#include "framework/base/mem_pool.h"

// A delay or interval: seconds plus microseconds (x 10^-6).
struct QVIL_timeval {
  int32_t tv_sec;
  int32_t tv_usec;
};

struct QVIL_timerspec;
using QVIL_timer_function = void (*)(QVIL_timerspec* spec);

// The caller's record of one timer. The service keeps a pointer to it, never copies or frees it,
// and knows the timer by that pointer: it must stay valid from QVIL_add_timer to QVIL_cancel_timer.
struct QVIL_timerspec {
  QVIL_timeval interval;              // the period; below one second (0 included) counts as one
  uint32_t reserved;                  // not used by the service
  QVIL_timer_function callback;       // called at each expiry; required
  QVIL_timer_function error_handler;  // called when the callback raises; may be null
  uint32_t arg;                       // the caller's data; shown by the trace
};

extern "C" {
// 0; 0x21010131 the timerspec is already on the ring; 0x2101012C the first expiry
// (now + delay) falls before time 0; 0x2101012E no callback; 0x2101012F a negative interval;
// 0x21020002 no timer element to be had. A refused timerspec leaves the ring unchanged.
int QVIL_add_timer(QVIL_timerspec* spec, const QVIL_timeval* delay);
// 0, or 0x21010130 when the timerspec is not on the ring.
int QVIL_cancel_timer(QVIL_timerspec* spec);
// The timer's next expiry becomes now + delay (its interval stays). 0, or 0x21010130.
int QVIL_update_timer(QVIL_timerspec* spec, const QVIL_timeval* delay);
// Lowers the inhibit count by 1, not below 0, and answers the new count. Reaching 0 wakes the
// timer thread, so timers already due fire at once.
int QVIL_enable_timer();
// Raises the inhibit count by 1 and answers the new count.
int QVIL_inhibit_timer();
// The service and every timer to the detail trace.
void QVIL_print_timer();
// Ends the timer thread when the service exists and its thread runs: no timer fires afterwards
// (timers may still be added and cancelled). Otherwise does nothing.
void QVIL_stop_timer();
}
// Each function above but QVIL_stop_timer answers 1 when the service cannot be made to exist
// (error trace); QVIL_print_timer then prints nothing.

// Where the timer service reads the time and how its thread sleeps. The real one reads the base
// library's clock (VEN1_GetTime) and waits on the condition until the absolute wall-clock second.
class QVIL_TimerClock {
 public:
  virtual ~QVIL_TimerClock() = default;
  // Seconds since the epoch.
  virtual time_t now();
  // Called on the timer thread with `mutex` held: waits once on `condition` until it is
  // signalled or, when `deadline` >= 1, until the absolute second `deadline` has come; a deadline
  // below 1 waits without a time limit. Any wake-up ends the wait.
  virtual void wait(pthread_cond_t* condition, pthread_mutex_t* mutex, time_t deadline);
};
QVIL_TimerClock& QVIL_systemTimerClock();

class QVIL_pthread_periodically;

// Handle of a periodic task; forwards every operation to its implementation.
class QVIL_periodically {
 public:
  using Callback = void (*)(void* argument);

  explicit QVIL_periodically(QVIL_TimerClock& clock);
  // Detaches from the implementation and deletes it, which stops a running thread.
  virtual ~QVIL_periodically();
  QVIL_periodically(const QVIL_periodically&) = delete;
  QVIL_periodically& operator=(const QVIL_periodically&) = delete;

  // See QVIL_pthread_periodically. A non-zero interval is kept in the handle as well.
  virtual int start(Callback callback, void* argument, int interval);
  virtual int stop();
  virtual int set_interval(int interval);
  virtual int is_running();
  virtual void signal();
  virtual void set_expiretime(time_t expiretime);

 private:
  int32_t interval_ = 0;
  QVIL_pthread_periodically* implementation_;
};

// The thread of a periodic task: at each turn it clears the expiry time, calls the callback, and
// then sleeps until the expiry time the callback set (without one, until signalled). A signal
// given while the callback runs is kept, so the next sleep does not happen.
class QVIL_pthread_periodically {
 public:
  QVIL_pthread_periodically(QVIL_periodically* handle, QVIL_TimerClock& clock);
  // Stops a running thread, then destroys the condition and mutex.
  virtual ~QVIL_pthread_periodically();
  QVIL_pthread_periodically(const QVIL_pthread_periodically&) = delete;
  QVIL_pthread_periodically& operator=(const QVIL_pthread_periodically&) = delete;

  // Stores callback and argument, and the interval when it is not 0. 2 when the stored interval
  // is 0 (nothing starts); otherwise a running thread is stopped, a new one starts and the answer
  // is 0 (or the thread library's error when the thread cannot be started).
  virtual int start(QVIL_periodically::Callback callback, void* argument, int interval);
  // Ends the thread and joins it (from the thread itself: the thread ends after its turn).
  virtual int stop();
  virtual int set_interval(int interval);  // answers the previous interval
  virtual int is_running();
  virtual void signal();
  // Absolute time (seconds) until which the thread sleeps after this turn; 0 = until signalled.
  virtual void set_expiretime(time_t expiretime);

  void detachHandle() { handle_ = nullptr; }

 private:
  void run();

  int32_t interval_ = 0;
  QVIL_periodically* handle_;
  std::atomic<int32_t> running_{0};
  QVIL_periodically::Callback callback_ = nullptr;
  void* argument_ = nullptr;
  std::atomic<time_t> expiretime_{0};
  pthread_t thread_{};
  bool threadStarted_ = false;  // a thread not yet joined
  pthread_cond_t condition_;
  pthread_mutex_t mutex_;       // guards signalFlag_ and the waits
  int32_t signalFlag_ = 0;
  QVIL_TimerClock& clock_;
};

// One timer on the ring, from the timer-element pool (new answers null when the pool has none).
struct QVIL_timer_elmt {
  double expiry;  // absolute seconds
  QVIL_timerspec* spec;

  void PrintSelf() const;
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* element) noexcept;
};
static_assert(sizeof(QVIL_timer_elmt) <= MemPool::elementSizeFor(kTimerElementSize),
              "a QVIL_timer_elmt must fit in an element of the timer-element pool");

// The timer service. Its thread starts at construction and runs the handler at once.
class QVIL_timer_base {
 public:
  explicit QVIL_timer_base(QVIL_TimerClock& clock = QVIL_systemTimerClock());
  // Stops the thread, then removes every timer. Only tests destroy a service.
  ~QVIL_timer_base();
  QVIL_timer_base(const QVIL_timer_base&) = delete;
  QVIL_timer_base& operator=(const QVIL_timer_base&) = delete;

  // The results of QVIL_add_timer, QVIL_cancel_timer, QVIL_update_timer.
  int Add(QVIL_timerspec* spec, const QVIL_timeval* delay);
  int Remove(QVIL_timerspec* spec);
  int Update(QVIL_timerspec* spec, const QVIL_timeval* delay);
  int Enable();
  int Inhibit();
  void PrintSelf();
  // QVIL_stop_timer for this service.
  void Stop();

  // The timers on the ring (for tests and diagnostics).
  size_t TimerCount() { return ring_.size(); }
  int InhibitCount() const { return inhibit_.load(); }

  // One handler pass: fires every due timer once; the periodic task's callback.
  static void QVIL_timer_base__Handler(void* service);

 private:
  void handlerPass();
  QVIL_timer_elmt* findLocked(QVIL_timerspec* spec);

  std::atomic<int32_t> inhibit_{1};
  LinkedList ring_;        // of QVIL_timer_elmt; its deleter gives elements back to the pool
  QVIL_periodically task_;
  QVAGX_Lock lock_;        // guards the ring's contents and the elements' expiries
  // The element whose callback runs now, and whether an Update reached it meanwhile (then the
  // pass keeps the updated expiry instead of setting the next interval). Guarded by lock_.
  QVIL_timer_elmt* inCallback_ = nullptr;
  bool updatedInCallback_ = false;
  double callbackPass_ = 0;  // the pass time of the callback running now
  // The expiry of `spec` asked for (lock held): a timer re-armed while its own callback runs is
  // due no sooner than the smallest interval after that pass, so no timer makes the thread spin.
  double rearmedExpiry(const QVIL_timerspec* spec, double expiry) const;
  QVIL_TimerClock& clock_;
};
