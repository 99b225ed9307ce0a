/*
 * Runs periodic timers on one background thread that sleeps until the earliest expiry. Add, Remove
 * and Update change the ring under lock_; Add and Update then signal the periodic task, so that it
 * recomputes its sleep. Each turn of the thread calls handlerPass, which fires the due timers with
 * the lock released, re-arms them and passes the next wake-up time back through set_expiretime.
 * The C functions reach all this through a single service created on demand, and an inhibit count
 * above 0 turns a pass into a no-op.
 */
#include "framework/base/timer.h"

#include <algorithm>
#include <cmath>

#include "framework/base/condition_codes.h"
#include "framework/base/ffdc.h"
#include "framework/base/thread_task.h"
#include "platform/base/fault.h"
#include "platform/threads/threads.h"
#include "platform/trace/trace.h"

namespace {

const char kUnit[] = "zilbutmr";
constexpr double kLongestSleep = 6000.0;

// For example, 2 seconds and 500000 microseconds give 2.5.
double secondsOf(const QVIL_timeval& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) * 1e-6;
}

// Now has whole-second steps, so an interval below a second already fires once a second; an
// interval of 0 would leave a fired timer due at once, and the thread would never sleep.
constexpr double kSmallestInterval = 1.0;

double intervalOf(const QVIL_timerspec& spec) {
  return std::max(secondsOf(spec.interval), kSmallestInterval);
}

void deleteElement(void* value) { delete static_cast<QVIL_timer_elmt*>(value); }

}  // namespace

// ---- clock ----

time_t QVIL_TimerClock::now() { return VEN1_GetTime(); }

// The result of the wait is not needed: a timeout, a signal and a spurious wake-up all lead to
// another turn, which looks at the clock again. The deadline is an absolute time, not a duration.
void QVIL_TimerClock::wait(pthread_cond_t* condition, pthread_mutex_t* mutex, time_t deadline) {
  if (deadline >= 1) {
    timespec until{};
    until.tv_sec = deadline;
    pthread_cond_timedwait(condition, mutex, &until);
  } else {
    pthread_cond_wait(condition, mutex);
  }
}

QVIL_TimerClock& QVIL_systemTimerClock() {
  static QVIL_TimerClock* clock = new QVIL_TimerClock();  // never destroyed, like the service
  return *clock;
}

// ---- periodic task ----

QVIL_periodically::QVIL_periodically(QVIL_TimerClock& clock)
    : implementation_(new QVIL_pthread_periodically(this, clock)) {}

QVIL_periodically::~QVIL_periodically() {
  implementation_->detachHandle();
  delete implementation_;
}

int QVIL_periodically::start(Callback callback, void* argument, int interval) {
  if (interval != 0) interval_ = interval;
  return implementation_->start(callback, argument, interval);
}
int QVIL_periodically::stop() { return implementation_->stop(); }
int QVIL_periodically::set_interval(int interval) {
  interval_ = interval;
  return implementation_->set_interval(interval);
}
int QVIL_periodically::is_running() { return implementation_->is_running(); }
void QVIL_periodically::signal() { implementation_->signal(); }
void QVIL_periodically::set_expiretime(time_t expiretime) {
  implementation_->set_expiretime(expiretime);
}

QVIL_pthread_periodically::QVIL_pthread_periodically(QVIL_periodically* handle,
                                                     QVIL_TimerClock& clock)
    : handle_(handle), clock_(clock) {
  pthread_cond_init(&condition_, nullptr);
  pthread_mutex_init(&mutex_, nullptr);
}

QVIL_pthread_periodically::~QVIL_pthread_periodically() {
  stop();
  pthread_cond_destroy(&condition_);
  pthread_mutex_destroy(&mutex_);
}

int QVIL_pthread_periodically::start(QVIL_periodically::Callback callback, void* argument,
                                     int interval) {
  callback_ = callback;
  argument_ = argument;
  if (interval != 0) interval_ = interval;
  if (interval_ == 0) return 2;
  if (threadStarted_) stop();
  // Set before the thread exists, because run tests it before its first turn and would otherwise
  // end at once.
  running_.store(1);
  int status = zeg::createThread([this] { run(); }, false, &thread_);
  if (status != 0) {
    running_.store(0);
    LOQ1_TRACE(loq1::kError, "Unable to start the timer thread, status = %d\n", status);
    return status;
  }
  threadStarted_ = true;
  return 0;
}

int QVIL_pthread_periodically::stop() {
  running_.store(0);
  pthread_mutex_lock(&mutex_);
  // The thread tests this flag and running_ with the mutex held and gives the mutex up only by
  // waiting. So it either sees the stop before it sleeps or is already waiting and gets the
  // signal; without the mutex the signal could fall between test and sleep and be lost.
  signalFlag_ = 1;
  pthread_cond_signal(&condition_);
  pthread_mutex_unlock(&mutex_);
  if (threadStarted_) {
    // Cleared before the join, so a later stop, such as the destructor's, does not join the same
    // thread twice.
    threadStarted_ = false;
    joinUnlessSelf(thread_);  // stopped by its own callback, the thread ends after this turn
  }
  return 0;
}

int QVIL_pthread_periodically::set_interval(int interval) {
  int previous = interval_;
  interval_ = interval;
  return previous;
}

int QVIL_pthread_periodically::is_running() { return running_.load(); }

void QVIL_pthread_periodically::signal() {
  // A stopped task has no sleeper to wake, so the call leaves no flag behind.
  if (running_.load() == 0) return;
  pthread_mutex_lock(&mutex_);
  signalFlag_ = 1;
  pthread_cond_signal(&condition_);
  pthread_mutex_unlock(&mutex_);
}

void QVIL_pthread_periodically::set_expiretime(time_t expiretime) { expiretime_.store(expiretime); }

void QVIL_pthread_periodically::run() {
  // The frame encloses the whole loop, so a status raised by the callback ends the thread, not
  // just the turn.
  uint32_t status = HOP1_RunInFrame([this] {
    while (running_.load() != 0) {
      // Cleared first so that a callback that sets no time, as an inhibited handlerPass does,
      // sleeps until signalled instead of waking at once on an expiry already past.
      expiretime_.store(0);
      callback_(argument_);
      pthread_mutex_lock(&mutex_);
      if (signalFlag_ == 0 && running_.load() != 0) clock_.wait(&condition_, &mutex_, expiretime_.load());
      signalFlag_ = 0;
      pthread_mutex_unlock(&mutex_);
    }
  });
  if (status != 0) LOQ1_TRACE(loq1::kError, "Timer thread ended by status 0x%08x\n", status);
}

// ---- elements ----

namespace {
constinit ClassPool elementPool(AGX_TimerElementPool, [] { AGX_INITIALIZE_FRAMEWORK(); });
}  // namespace

void* QVIL_timer_elmt::operator new(size_t size) noexcept { return elementPool.alloc(size); }

void QVIL_timer_elmt::operator delete(void* element) noexcept { elementPool.unalloc(element); }

void QVIL_timer_elmt::PrintSelf() const {
  LOQ1_TRACE(loq1::kDetail,
             "QVIL_timer_elmt @%p:\n{ absint=%lld, spec @%p, interval={%d, %d}, arg=<%u> }\n",
             static_cast<const void*>(this), static_cast<long long>(expiry),
             static_cast<void*>(spec), spec->interval.tv_sec, spec->interval.tv_usec, spec->arg);
}

// ---- the service ----

QVIL_timer_base::QVIL_timer_base(QVIL_TimerClock& clock)
    : ring_(deleteElement), task_(clock), clock_(clock) {
  AGX_INITIALIZE_FRAMEWORK();
  // Must precede the start, since the new thread runs its first pass immediately.
  inhibit_.store(1);
  // The interval only has to be non-zero for start to accept it; the length of each sleep comes
  // from set_expiretime.
  task_.start(&QVIL_timer_base::QVIL_timer_base__Handler, this, 1);
}

QVIL_timer_base::~QVIL_timer_base() {
  // The thread is joined before the ring is emptied, so no pass can still be walking it. This
  // happens before taking lock_, which a running pass needs in order to finish.
  task_.stop();
  QVAGX_LockMutex guard(&lock_);
  ring_.Clear();
}

// Applies only to the timer whose callback is running. If its pass began at 100 and it asks for a
// delay of 0 while the clock still shows 100, the expiry becomes 101; a delay of 5 gives 105 and
// stands.
double QVIL_timer_base::rearmedExpiry(const QVIL_timerspec* spec, double expiry) const {
  if (inCallback_ == nullptr || inCallback_->spec != spec) return expiry;
  return std::max(expiry, callbackPass_ + kSmallestInterval);
}

// Compares the address of the timerspec, not its contents. The caller must hold lock_ for as long
// as it uses the element returned.
QVIL_timer_elmt* QVIL_timer_base::findLocked(QVIL_timerspec* spec) {
  LinkedListIter it(&ring_);
  while (void* value = it.Next()) {
    auto* element = static_cast<QVIL_timer_elmt*>(value);
    if (element->spec == spec) return element;
  }
  return nullptr;
}

int QVIL_timer_base::Add(QVIL_timerspec* spec, const QVIL_timeval* delay) {
  if (spec == nullptr || delay == nullptr) return 1;
  int result = 0;
  {
    QVAGX_LockMutex guard(&lock_);
    if (findLocked(spec) != nullptr) return static_cast<int>(agx::kTimerAlreadyOnRing);
    auto* element = new QVIL_timer_elmt;
    if (element == nullptr) {
      qvagx_ras_no_throw_sa(static_cast<int>(agx::kNotAvailable), kUnit, __LINE__);
      return static_cast<int>(agx::kNotAvailable);
    }
    element->spec = spec;
    // With the clock at 1000, a delay of 2.5 seconds gives 1002.5; a negative delay is accepted as
    // long as the sum is not below 0.
    element->expiry = rearmedExpiry(spec, static_cast<double>(clock_.now()) + secondsOf(*delay));
    if (element->expiry < 0) {
      // The first failing test decides the result, so a timer with several defects reports only
      // one of them.
      result = static_cast<int>(agx::kTimerFirstExpiryNegative);
    } else if (spec->callback == nullptr) {
      result = static_cast<int>(agx::kTimerNoCallback);
    } else if (secondsOf(spec->interval) < 0) {
      result = static_cast<int>(agx::kTimerIntervalNegative);
    }
    element->PrintSelf();
    // Once the entry is added, the ring owns the element; until then, a failure has to free it
    // below.
    if (result == 0 && ring_.AddEntry(element) != 0) {
      result = static_cast<int>(agx::kNotAvailable);
    }
    if (result != 0) {
      LOQ1_TRACE(loq1::kError, "Element validation failed. Deleting element!\n");
      delete element;
    }
  }
  // The thread may be asleep until a later expiry than the new one. Signalling after the lock is
  // released keeps the woken thread from running straight into it; after a refused timer it only
  // costs an extra pass.
  task_.signal();
  return result;
}

int QVIL_timer_base::Remove(QVIL_timerspec* spec) {
  QVAGX_LockMutex guard(&lock_);
  LinkedListIter it(&ring_);
  while (void* value = it.Next()) {
    auto* element = static_cast<QVIL_timer_elmt*>(value);
    if (element->spec != spec) continue;
    element->PrintSelf();
    // No signal is needed: the thread wakes at the old time at the latest, finds nothing due for
    // this timer and works out a new sleep.
    it.Remove();
    return 0;
  }
  return static_cast<int>(agx::kTimerNotOnRing);
}

int QVIL_timer_base::Update(QVIL_timerspec* spec, const QVIL_timeval* delay) {
  if (delay == nullptr) return 1;
  {
    QVAGX_LockMutex guard(&lock_);
    QVIL_timer_elmt* element = findLocked(spec);
    if (element == nullptr) return static_cast<int>(agx::kTimerNotOnRing);
    element->expiry = rearmedExpiry(spec, static_cast<double>(clock_.now()) + secondsOf(*delay));
    // Tells handlerPass, which is waiting for the callback to return, not to overwrite this expiry
    // with the regular interval.
    if (element == inCallback_) updatedInCallback_ = true;
  }
  task_.signal();
  return 0;
}

int QVIL_timer_base::Enable() {
  int32_t count = inhibit_.load();
  // A failed exchange reloads count, so the loop tests the fresh value and concurrent calls cannot
  // take the counter below 0. From 2 the answer is 1; from 1 it is 0 and the thread is woken; at 0
  // nothing changes.
  while (count > 0 && !inhibit_.compare_exchange_weak(count, count - 1)) {
  }
  if (count <= 0) return 0;
  // Timers added while inhibited would otherwise wait for the next add or update.
  if (count == 1) task_.signal();
  return count - 1;
}

// fetch_add answers the old value, hence the + 1. A pass already under way has made its inhibit
// test and still fires its due timers.
int QVIL_timer_base::Inhibit() { return inhibit_.fetch_add(1) + 1; }

void QVIL_timer_base::PrintSelf() {
  // Tested first so that the lock is not taken and the ring not walked when the trace is off.
  if (!LOQ1_On(loq1::kDetail)) return;
  QVAGX_LockMutex guard(&lock_);
  LOQ1_TRACE(loq1::kDetail, "QVIL_timer_base @%p:\n{ enabled=%d, ring @%p, }\n",
             static_cast<void*>(this), inhibit_.load() == 0 ? 1 : 0, static_cast<void*>(&ring_));
  LinkedListIter it(&ring_);
  while (void* value = it.Next()) static_cast<QVIL_timer_elmt*>(value)->PrintSelf();
}

void QVIL_timer_base::Stop() {
  if (task_.is_running() != 0) task_.stop();
}

void QVIL_timer_base::QVIL_timer_base__Handler(void* service) {
  static_cast<QVIL_timer_base*>(service)->handlerPass();
}

void QVIL_timer_base::handlerPass() {
  // Leaves the expiry time at 0, so the thread sleeps without limit until a signal, such as the
  // one Enable sends on reaching 0.
  if (inhibit_.load() != 0) return;
  double now = static_cast<double>(clock_.now());
  // Upper bound of the sleep: with an empty ring the next pass comes after 6000 seconds unless a
  // signal arrives sooner.
  double next = now + kLongestSleep;
  LinkedListIter it(&ring_);
  lock_.Lock();
  while (void* value = it.Next()) {
    auto* element = static_cast<QVIL_timer_elmt*>(value);
    if (element->expiry > now) {
      next = std::min(next, element->expiry);
      continue;
    }
    // Copied while the lock is held, because the callback may cancel its timer and the element
    // must not be read after that.
    QVIL_timerspec* spec = element->spec;
    QVIL_timer_function callback = spec->callback;
    QVIL_timer_function errorHandler = spec->error_handler;
    // Set before the lock is released, so an Update arriving during the callback can recognise the
    // element.
    inCallback_ = element;
    updatedInCallback_ = false;
    callbackPass_ = now;
    // The callback may call Add, Remove or Update, which take this lock themselves.
    lock_.Unlock();
    // A raised status stays within this timer: the thread goes on, and the timer is re-armed like
    // any other unless it was cancelled.
    uint32_t status = HOP1_RunInFrame([&] { callback(spec); });
    if (status != 0) {
      LOQ1_TRACE(loq1::kError, "Signal received in handler, calling timerspec error handler!\n");
      if (errorHandler != nullptr) {
        uint32_t handlerStatus = HOP1_RunInFrame([&] { errorHandler(spec); });
        if (handlerStatus != 0) {
          LOQ1_TRACE(loq1::kError, "Timer error handler raised status 0x%08x\n", handlerStatus);
        }
      }
    }
    lock_.Lock();
    inCallback_ = nullptr;
    // If the entry was removed during the callback, the element must not be touched again; the
    // iterator still leads on to the next one.
    if (it.Removed() == 0) {
      // An update made while the callback ran (by the callback itself or by another thread)
      // stands; otherwise the timer is due again one interval from this pass.
      if (!updatedInCallback_) element->expiry = now + intervalOf(*spec);
      next = std::min(next, element->expiry);
    }
    // Callbacks take time, so the clock is read again for the rest of the ring. If a pass starts
    // at 100 and a callback lasts 5 seconds, a later entry due at 103 fires in this same pass.
    now = static_cast<double>(clock_.now());
  }
  // Rounded up: now has whole-second steps, so a wake-up before a fractional expiry would find
  // nothing due and wake again at once until the second turns.
  task_.set_expiretime(static_cast<time_t>(std::ceil(next)));
  lock_.Unlock();
}

// ---- the process-wide service and its C functions ----

namespace {

VEN1_Once serviceOnce{};
std::atomic<QVIL_timer_base*> theService{nullptr};

void createService(void*) {
  auto* service = new (std::nothrow) QVIL_timer_base();
  // Raising here leaves theService null, which QVIL_timer_init_self checks for.
  if (service == nullptr) qvagx_ras_throw_sa(static_cast<int>(agx::kNotAvailable), kUnit, __LINE__);
  theService.store(service);
}

QVIL_timer_base* QVIL_timer_init_self() {
  // Once the service is published, this load is enough and the once routine is not entered.
  if (theService.load() == nullptr) {
    VEN1_InitializeOnce(&serviceOnce, createService, nullptr, kUnit, __LINE__);
  }
  QVIL_timer_base* service = theService.load();
  if (service == nullptr) {
    LOQ1_TRACE(loq1::kError, "QVIL_timer_init_self returned error code %d\n", 1);
    LOQ1_TRACE(loq1::kError, "Error: QVIL_timer_base object not valid!\n");
  }
  return service;
}

}  // namespace

extern "C" {

int QVIL_add_timer(QVIL_timerspec* spec, const QVIL_timeval* delay) {
  QVIL_timer_base* service = QVIL_timer_init_self();
  return service != nullptr ? service->Add(spec, delay) : 1;
}

int QVIL_cancel_timer(QVIL_timerspec* spec) {
  QVIL_timer_base* service = QVIL_timer_init_self();
  return service != nullptr ? service->Remove(spec) : 1;
}

int QVIL_update_timer(QVIL_timerspec* spec, const QVIL_timeval* delay) {
  QVIL_timer_base* service = QVIL_timer_init_self();
  return service != nullptr ? service->Update(spec, delay) : 1;
}

int QVIL_enable_timer() {
  QVIL_timer_base* service = QVIL_timer_init_self();
  return service != nullptr ? service->Enable() : 1;
}

int QVIL_inhibit_timer() {
  QVIL_timer_base* service = QVIL_timer_init_self();
  return service != nullptr ? service->Inhibit() : 1;
}

void QVIL_print_timer() {
  QVIL_timer_base* service = QVIL_timer_init_self();
  if (service != nullptr) service->PrintSelf();
}

void QVIL_stop_timer() {
  // Reads the pointer directly, so stopping does not create a service and start its thread just to
  // end it.
  QVIL_timer_base* service = theService.load();
  if (service != nullptr) service->Stop();
}

}  // extern "C"
