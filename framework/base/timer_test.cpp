#include "framework/base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "framework/base/condition_codes.h"
#include "platform/base/fault.h"
#include "platform/trace/trace_capture.h"

namespace {

// A clock that moves only when the test moves it. The timer thread's sleeps end when the test
// signals or advances the clock past their deadline; the clock counts the sleeps begun, so a test
// can wait until a handler pass has finished.
class ManualTimerClock : public QVIL_TimerClock {
 public:
  explicit ManualTimerClock(time_t start) : now_(start) {}

  time_t now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }

  void wait(pthread_cond_t* condition, pthread_mutex_t* mutex, time_t deadline) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++waits_;
      deadline_ = deadline;
      changed_.notify_all();
      if (deadline >= 1 && deadline <= now_) return;
      condition_ = condition;
      timerMutex_ = mutex;
    }
    // The advancing thread takes `mutex` before it signals, so no signal is lost between here
    // and the wait.
    pthread_cond_wait(condition, mutex);
    std::lock_guard<std::mutex> lock(mutex_);
    condition_ = nullptr;
  }

  // Moves the clock; a sleep whose deadline has come ends.
  void advance(time_t seconds) {
    pthread_cond_t* condition = nullptr;
    pthread_mutex_t* mutex = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ += seconds;
      if (condition_ == nullptr || deadline_ < 1 || deadline_ > now_) return;
      condition = condition_;
      mutex = timerMutex_;
    }
    pthread_mutex_lock(mutex);
    pthread_cond_signal(condition);
    pthread_mutex_unlock(mutex);
  }

  // Waits (at most 10 s) until the timer thread has begun `count` sleeps; answers whether it did.
  bool waitForSleeps(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_ >= count; });
  }
  // Waits (at most 10 s) until the timer thread has begun a sleep until `deadline`.
  bool waitForSleepUntil(time_t deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return deadline_ == deadline; });
  }
  // The deadline of the latest sleep (0: without a time limit).
  time_t deadline() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deadline_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  time_t now_;
  int waits_ = 0;
  time_t deadline_ = 0;
  pthread_cond_t* condition_ = nullptr;
  pthread_mutex_t* timerMutex_ = nullptr;
};

// A timer whose callbacks count their calls. The timerspec comes first, so a callback finds the
// whole record from the timerspec pointer.
struct CountingTimer {
  QVIL_timerspec spec{};
  QVIL_timer_base* service = nullptr;
  std::atomic<int> fired{0};
  std::atomic<int> errors{0};
  bool raise = false;
  bool cancelItself = false;
  int cancelResult = -1;
  int32_t updateItselfBy = -1;  // >= 0: the first callback moves its own timer this many seconds
  bool rearmEveryTime = false;  // every callback does, not only the first
  bool addAgain = false;        // by removing and adding it again instead of an update
  std::mutex mutex;
  std::condition_variable changed;

  CountingTimer(int32_t seconds, int32_t microseconds) {
    spec.interval = {seconds, microseconds};
    spec.callback = &CountingTimer::onExpiry;
    spec.error_handler = &CountingTimer::onError;
  }

  static CountingTimer* of(QVIL_timerspec* spec) { return reinterpret_cast<CountingTimer*>(spec); }
  static void onExpiry(QVIL_timerspec* spec) {
    CountingTimer* self = of(spec);
    if (self->cancelItself) self->cancelResult = self->service->Remove(spec);
    if (self->updateItselfBy >= 0 && (self->fired.load() == 0 || self->rearmEveryTime)) {
      QVIL_timeval delay{self->updateItselfBy, 0};
      if (self->addAgain) {
        self->service->Remove(spec);
        self->service->Add(spec, &delay);
      } else {
        self->service->Update(spec, &delay);
      }
    }
    self->bump(self->fired);
    if (self->raise) HOP1__Raise(0x1234);
  }
  static void onError(QVIL_timerspec* spec) { of(spec)->bump(of(spec)->errors); }

  void bump(std::atomic<int>& counter) {
    std::lock_guard<std::mutex> lock(mutex);
    ++counter;
    changed.notify_all();
  }
  bool waitFired(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return fired >= count; });
  }
};

static_assert(std::is_standard_layout_v<QVIL_timerspec>);

constexpr time_t kStart = 1'000'000;

// Adds the timer with its first expiry now.
int addNow(QVIL_timer_base& service, CountingTimer& timer) {
  QVIL_timeval now{0, 0};
  return service.Add(&timer.spec, &now);
}

class TimerServiceTest : public ::testing::Test {
 protected:
  ManualTimerClock clock_{kStart};
};

TEST_F(TimerServiceTest, NothingFiresUntilEnabledAndEnablingAloneWakesTheThread) {
  QVIL_timer_base service(clock_);
  ASSERT_TRUE(clock_.waitForSleeps(1));
  CountingTimer timer(60, 0);
  ASSERT_EQ(addNow(service, timer), 0);
  ASSERT_TRUE(clock_.waitForSleeps(2));  // the add woke a pass, which was inhibited
  EXPECT_EQ(timer.fired.load(), 0);
  EXPECT_EQ(clock_.deadline(), 0) << "an inhibited pass sets no wake-up";

  EXPECT_EQ(service.Enable(), 0);
  ASSERT_TRUE(timer.waitFired(1)) << "enabling must wake the thread without a further add";
  ASSERT_TRUE(clock_.waitForSleepUntil(kStart + 60));
}

TEST_F(TimerServiceTest, AnUpdateMadeDuringTheCallbackStands) {
  QVIL_timer_base service(clock_);
  CountingTimer timer(3600, 0);
  timer.service = &service;
  timer.updateItselfBy = 10;
  ASSERT_EQ(addNow(service, timer), 0);
  EXPECT_EQ(service.Enable(), 0);
  ASSERT_TRUE(timer.waitFired(1));
  // The pass keeps the callback's own update instead of setting the next interval.
  ASSERT_TRUE(clock_.waitForSleepUntil(kStart + 10));
  clock_.advance(10);
  ASSERT_TRUE(timer.waitFired(2));
  ASSERT_TRUE(clock_.waitForSleepUntil(kStart + 10 + 3600));
}

TEST_F(TimerServiceTest, InhibitCountsDownOneEnableAtATime) {
  QVIL_timer_base service(clock_);
  EXPECT_EQ(service.Enable(), 0);
  EXPECT_EQ(service.Enable(), 0) << "not below 0";
  EXPECT_EQ(service.Inhibit(), 1);
  EXPECT_EQ(service.Inhibit(), 2);
  EXPECT_EQ(service.Enable(), 1);
  EXPECT_EQ(service.Enable(), 0);
}

TEST_F(TimerServiceTest, InvalidSpecsAreRefusedAndLeaveTheRingUnchanged) {
  QVIL_timer_base service(clock_);
  CountingTimer onRing(5, 0);
  QVIL_timeval zero{0, 0};
  ASSERT_EQ(service.Add(&onRing.spec, &zero), 0);

  CountingTimer noCallback(5, 0);
  noCallback.spec.callback = nullptr;
  CountingTimer negativeSeconds(-1, 0);
  CountingTimer negativeMicroseconds(0, -1);
  CountingTimer good(5, 0);
  struct Case {
    const char* what;
    QVIL_timerspec* spec;
    QVIL_timeval delay;
    uint32_t expected;
  };
  const Case cases[] = {
      {"same spec twice", &onRing.spec, {0, 0}, agx::kTimerAlreadyOnRing},
      {"no callback", &noCallback.spec, {0, 0}, agx::kTimerNoCallback},
      {"negative interval", &negativeSeconds.spec, {0, 0}, agx::kTimerIntervalNegative},
      {"negative microseconds", &negativeMicroseconds.spec, {0, 0}, agx::kTimerIntervalNegative},
      {"expiry before time 0", &good.spec, {-static_cast<int32_t>(kStart) - 1, 0},
       agx::kTimerFirstExpiryNegative},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(service.Add(c.spec, &c.delay)), c.expected) << c.what;
    EXPECT_EQ(service.TimerCount(), 1u) << c.what;
  }
  // Exactly at time 0 is still allowed.
  QVIL_timeval toZero{-static_cast<int32_t>(kStart), 0};
  EXPECT_EQ(service.Add(&good.spec, &toZero), 0);
  EXPECT_EQ(service.TimerCount(), 2u);
}

TEST_F(TimerServiceTest, CancelTwiceAnswersNotOnRingTheSecondTime) {
  QVIL_timer_base service(clock_);
  CountingTimer timer(5, 0);
  QVIL_timeval delay{5, 0};
  EXPECT_EQ(static_cast<uint32_t>(service.Remove(&timer.spec)), agx::kTimerNotOnRing);
  ASSERT_EQ(service.Add(&timer.spec, &delay), 0);
  EXPECT_EQ(service.Remove(&timer.spec), 0);
  EXPECT_EQ(static_cast<uint32_t>(service.Remove(&timer.spec)), agx::kTimerNotOnRing);
  EXPECT_EQ(service.TimerCount(), 0u);
  EXPECT_EQ(static_cast<uint32_t>(service.Update(&timer.spec, &delay)), agx::kTimerNotOnRing);
}

TEST_F(TimerServiceTest, FiresEveryIntervalCountedFromThePassAndUpdatePostpones) {
  QVIL_timer_base service(clock_);
  service.Enable();
  CountingTimer timer(2, 0);
  ASSERT_EQ(addNow(service, timer), 0);
  ASSERT_TRUE(timer.waitFired(1));
  ASSERT_TRUE(clock_.waitForSleepUntil(kStart + 2));

  clock_.advance(2);
  ASSERT_TRUE(timer.waitFired(2));
  ASSERT_TRUE(clock_.waitForSleepUntil(kStart + 4));

  // Late by 3 seconds: it fires once, not once per missed interval, and counts on from now.
  clock_.advance(5);
  ASSERT_TRUE(timer.waitFired(3));
  ASSERT_TRUE(clock_.waitForSleepUntil(kStart + 9));
  EXPECT_EQ(timer.fired.load(), 3);

  QVIL_timeval later{10, 0};
  ASSERT_EQ(service.Update(&timer.spec, &later), 0);
  ASSERT_TRUE(clock_.waitForSleepUntil(kStart + 17));
  clock_.advance(9);  // the old expiry has passed, the new one not yet
  EXPECT_EQ(timer.fired.load(), 3);
  clock_.advance(1);
  ASSERT_TRUE(timer.waitFired(4));
}

TEST_F(TimerServiceTest, FractionalIntervalsWakeAtTheNextWholeSecond) {
  QVIL_timer_base service(clock_);
  service.Enable();
  CountingTimer timer(1, 500'000);
  QVIL_timeval delay{0, 500'000};
  ASSERT_EQ(service.Add(&timer.spec, &delay), 0);
  ASSERT_TRUE(clock_.waitForSleepUntil(kStart + 1));
  EXPECT_EQ(timer.fired.load(), 0);
  clock_.advance(1);
  ASSERT_TRUE(timer.waitFired(1));
  ASSERT_TRUE(clock_.waitForSleepUntil(kStart + 3));  // expiry kStart + 2.5
}

// The timer fires once at each of `firings` seconds from kStart: with the clock standing still
// between them it is not due again until the next second.
void expectOnceASecond(ManualTimerClock& clock, CountingTimer& timer, int firings) {
  for (int firing = 1; firing <= firings; ++firing) {
    if (firing > 1) clock.advance(1);
    ASSERT_TRUE(timer.waitFired(firing));
    ASSERT_TRUE(clock.waitForSleepUntil(kStart + firing));
    EXPECT_EQ(timer.fired.load(), firing);
  }
}

TEST(TimerIntervalTest, IntervalsBelowASecondFireOnceASecondAndZeroDoesNotSpin) {
  const QVIL_timeval intervals[] = {{0, 0}, {0, 1}, {0, 500'000}};
  for (const QVIL_timeval& interval : intervals) {
    SCOPED_TRACE(testing::Message() << interval.tv_sec << " s " << interval.tv_usec << " us");
    ManualTimerClock clock(kStart);
    QVIL_timer_base service(clock);
    service.Enable();
    CountingTimer timer(interval.tv_sec, interval.tv_usec);
    ASSERT_EQ(addNow(service, timer), 0);
    expectOnceASecond(clock, timer, 2);
  }
}

// A callback that re-arms its own timer with delay 0, by an update or by removing and adding it,
// gets the smallest interval as an interval of 0 does: the clock standing still, it fires once.
TEST(TimerIntervalTest, ACallbackReArmingItselfWithDelayZeroDoesNotSpin) {
  for (bool addAgain : {false, true}) {
    SCOPED_TRACE(addAgain ? "removed and added" : "updated");
    ManualTimerClock clock(kStart);
    QVIL_timer_base service(clock);
    service.Enable();
    CountingTimer timer(3600, 0);
    timer.service = &service;
    timer.updateItselfBy = 0;
    timer.rearmEveryTime = true;
    timer.addAgain = addAgain;
    ASSERT_EQ(addNow(service, timer), 0);
    expectOnceASecond(clock, timer, 2);
    service.Remove(&timer.spec);
  }
}

TEST_F(TimerServiceTest, WithoutTimersTheThreadSleepsAtMost6000Seconds) {
  QVIL_timer_base service(clock_);
  service.Enable();
  ASSERT_TRUE(clock_.waitForSleepUntil(kStart + 6000));
}

TEST_F(TimerServiceTest, ARaisingCallbackCallsItsErrorHandlerAtEachFiring) {
  TraceCapture trace("error");
  QVIL_timer_base service(clock_);
  service.Enable();
  CountingTimer timer(1, 0);
  timer.raise = true;
  ASSERT_EQ(addNow(service, timer), 0);
  for (int firing = 1; firing <= 3; ++firing) {
    if (firing > 1) clock_.advance(1);
    ASSERT_TRUE(timer.waitFired(firing));
    ASSERT_TRUE(clock_.waitForSleepUntil(kStart + firing));
    EXPECT_EQ(timer.errors.load(), firing);
  }
  EXPECT_EQ(trace.count("Signal received in handler, calling timerspec error handler!"), 3u);
}

TEST_F(TimerServiceTest, ACallbackThatCancelsItsOwnTimerIsNotCalledAgain) {
  QVIL_timer_base service(clock_);
  service.Enable();
  CountingTimer timer(1, 0);
  timer.service = &service;
  timer.cancelItself = true;
  CountingTimer other(1, 0);
  ASSERT_EQ(addNow(service, timer), 0);
  ASSERT_EQ(addNow(service, other), 0);
  ASSERT_TRUE(timer.waitFired(1));
  ASSERT_TRUE(other.waitFired(1));
  EXPECT_EQ(timer.cancelResult, 0);
  for (int i = 2; i <= 4; ++i) {
    ASSERT_TRUE(clock_.waitForSleepUntil(kStart + i - 1));
    clock_.advance(1);
    ASSERT_TRUE(other.waitFired(i));
  }
  EXPECT_EQ(timer.fired.load(), 1);
  EXPECT_EQ(service.TimerCount(), 1u);
}

TEST_F(TimerServiceTest, StopEndsAnUntimedSleepAndNothingFiresAfterwards) {
  QVIL_timer_base service(clock_);  // inhibited: the thread sleeps without a time limit
  ASSERT_TRUE(clock_.waitForSleeps(1));
  ASSERT_EQ(clock_.deadline(), 0);
  service.Stop();  // returns only once the thread has ended
  CountingTimer timer(1, 0);
  EXPECT_EQ(addNow(service, timer), 0);
  service.Enable();
  clock_.advance(5);
  EXPECT_EQ(timer.fired.load(), 0);
  EXPECT_EQ(service.Remove(&timer.spec), 0);
}

TEST_F(TimerServiceTest, ServicesComeAndGoWithTimersStillOnTheRing) {
  for (int round = 0; round < 20; ++round) {
    QVIL_timer_base service(clock_);
    service.Enable();
    CountingTimer timer(1, 0);
    ASSERT_EQ(addNow(service, timer), 0);
    ASSERT_TRUE(timer.waitFired(1));
  }
}

TEST(PeriodicTaskTest, StartNeedsAnInterval) {
  QVIL_periodically task(QVIL_systemTimerClock());
  EXPECT_EQ(task.start([](void*) {}, nullptr, 0), 2);
  EXPECT_EQ(task.is_running(), 0);
  EXPECT_EQ(task.set_interval(3), 0);
  EXPECT_EQ(task.set_interval(4), 3);
}

// The process-wide service of the C functions, on the real clock: one test, since the service
// lives as long as the process.
TEST(TimerFunctionsTest, TheProcessWideServiceOnTheRealClock) {
  CountingTimer timer(3600, 0);
  QVIL_timeval now{0, 0};
  ASSERT_EQ(QVIL_add_timer(&timer.spec, &now), 0);
  EXPECT_EQ(static_cast<uint32_t>(QVIL_add_timer(&timer.spec, &now)), agx::kTimerAlreadyOnRing);
  QVIL_print_timer();
  EXPECT_EQ(timer.fired.load(), 0);
  EXPECT_EQ(QVIL_inhibit_timer(), 2);
  EXPECT_EQ(QVIL_enable_timer(), 1);
  EXPECT_EQ(timer.fired.load(), 0);
  EXPECT_EQ(QVIL_enable_timer(), 0);
  ASSERT_TRUE(timer.waitFired(1)) << "enabling wakes the thread";

  CountingTimer other(3600, 0);
  EXPECT_EQ(static_cast<uint32_t>(QVIL_cancel_timer(&other.spec)), agx::kTimerNotOnRing);
  EXPECT_EQ(static_cast<uint32_t>(QVIL_update_timer(&other.spec, &now)), agx::kTimerNotOnRing);
  ASSERT_EQ(QVIL_update_timer(&timer.spec, &now), 0);
  ASSERT_TRUE(timer.waitFired(2)) << "an update to now fires at once";

  // The thread now sleeps up to an hour; stopping it must not wait for that.
  QVIL_stop_timer();
  ASSERT_EQ(QVIL_update_timer(&timer.spec, &now), 0);
  EXPECT_EQ(QVIL_cancel_timer(&timer.spec), 0);
  EXPECT_EQ(timer.fired.load(), 2);
  QVIL_stop_timer();  // a second stop does nothing
}

}  // namespace
