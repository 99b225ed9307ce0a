// The framework object, handles, samples with deferral, concurrency, commands, subnodes,
// managers and shutdown, through the zil.h calls and the C++ control API.
#include "platform/framework/framework.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "platform/framework/control.h"
#include "platform/framework/testsupport/demo_table.h"

namespace {

using namespace std::chrono_literals;
using zil::demo::DemoManager;
using zil::demo::DemoRow;

// Polls about every millisecond. The predicate is tried before the clock is read, so it runs at
// least once and a condition that already holds costs no sleep. It is called without a lock, so it
// must read atomics or lock for itself, and a predicate that blocks can outlast the time-out.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// True while the request is open (the use taken to find out is given back).
bool isOpen(uint32_t handle) {
  qvagx* request = qvagx::UseHandle(handle);
  if (request) request->Drop();
  return request != nullptr;
}

// A gate that a sample waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  // Serves both directions: pass() announces a new waiter and release() the opening. Both kinds of
  // waiter may sleep here, hence notify_all and a predicate on each wait. open is not reset, so
  // samples that arrive after release() go straight through.
  std::condition_variable changed;
  int waiting = 0;
  bool open = false;
  // False when the gate stayed shut for 10 s.
  bool pass() {
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    changed.notify_all();
    bool opened = changed.wait_for(lock, 10s, [&] { return open; });
    --waiting;
    return opened;
  }
  bool waitForWaiters(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return waiting >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex);
    open = true;
    changed.notify_all();
  }
};

// A table whose samples run a test-supplied body.
class ScriptManager : public TableManager {
 public:
  using Body = std::function<void(qvagx*)>;
  // One body serves every request of the table and may run on several workers at once, so shared
  // captures need atomics or a lock. TearDown stops the framework after the test's locals are
  // gone, so a body that captures them by reference must have returned by the end of the test.
  ScriptManager(const char* table, Body body) : TableManager("TEST", table), body_(std::move(body)) {}
  qvagx* CreateQvagx(RequestDetail* detail, ContextInfo* context) override {
    return new Request(detail, context, this);
  }
  // Counts request objects really deleted, which can be later than their closing. Read it before
  // stop(), because the manager is deleted with the framework object.
  std::atomic<int> destroyed{0};

 private:
  class Request : public qvagx {
   public:
    Request(RequestDetail* detail, ContextInfo* context, ScriptManager* manager)
        : qvagx(detail, context, manager), manager_(manager) {
      // Four bytes are one int32_t, the same width as column N and as the copies in insertNumber
      // and rowNumber. Without a row size InsertRow would refuse the rows.
      SetRowSize(4);
    }
    ~Request() override { manager_->destroyed.fetch_add(1); }
    int NumColumns() override { return 1; }
    int GetColumnInfo(ColumnInfo* info, int column) override {
      if (column != 0) return zil::kColumnOutOfRange;
      *info = ColumnInfo{"N", 0, 4, zil::kColumnInteger};
      return 0;
    }
    void TakeSample() override { manager_->body_(this); }

   private:
    ScriptManager* manager_;
  };
  Body body_;
};

void insertNumber(qvagx* request, int32_t number) { request->InsertRow(&number); }

int32_t rowNumber(const std::string& row) {
  int32_t number;
  // Copied rather than cast, since the bytes of a string need not be aligned for an int32_t. The
  // row must hold at least 4 bytes.
  std::memcpy(&number, row.data(), 4);
  return number;
}

class FrameworkTest : public ::testing::Test {
 protected:
  // Registers the loader and the callback before zilmain starts, because zilmain calls the loader
  // once on its way up. zilmain blocks until shutdown and so gets a thread of its own; the wait at
  // the end keeps tests from opening requests too early, which would give kErrNotRunning. A failed
  // ASSERT here leaves start(), not the calling test.
  void start(zil::FrameworkOptions options = {}) {
    framework_ = zil::Framework::create(options);
    ASSERT_NE(framework_, nullptr);
    AGX_RegisterAgentLoader(zil::demo::demoLoader);
    AGX_RegisterCommandCallback("*", zil::demo::demoCommand);
    main_ = std::async(std::launch::async, [] { return zilmain(1, nullptr); });
    ASSERT_TRUE(waitUntil([&] { return control().identity().running; }));
  }
  // Safe to call twice: TearDown calls it again after a test that stopped by itself and finds
  // framework_ empty. main_ is not valid when the test already took its result or never launched
  // zilmain through start(). zilmain must have returned before the framework object it runs on is
  // destroyed.
  void stop() {
    if (!framework_) return;
    AGX_Shutdown(1);
    if (main_.valid()) {
      ASSERT_EQ(main_.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(main_.get(), 0);
    }
    framework_.reset();
  }
  void TearDown() override { stop(); }

  zil::Control& control() { return framework_->control(); }
  DemoManager* demo() { return zil::demo::demoManager(); }

  uint32_t open(const std::string& situation = "", int type = IntfSampleType_demand,
                const std::string& table = "ROWS", const std::string& application = "DEMO") {
    zil::OpenSpec spec;
    spec.application = application;
    spec.table = table;
    spec.situation = situation;
    spec.sampleType = type;
    uint32_t handle = 0;
    zil::Status status = control().open(spec, &handle);
    EXPECT_TRUE(status.ok()) << status.text;
    // After a failed open this is 0, which is no request's handle, so later calls fail instead of
    // reaching some other request.
    return handle;
  }

  // The error code of opening a plain request on (application, table); 0 when it opened.
  int openCode(const std::string& application, const std::string& table) {
    zil::OpenSpec spec;
    spec.application = application;
    spec.table = table;
    uint32_t handle = 0;
    return control().open(spec, &handle).code;
  }

  // Registers a script table; the framework owns it.
  ScriptManager* addScript(const char* table, ScriptManager::Body body) {
    auto* manager = new ScriptManager(table, std::move(body));
    EXPECT_EQ(TableManager::RegisterWithManager(manager), 0);
    return manager;
  }

  // A table whose samples wait at the gate and then insert `number`.
  ScriptManager* addGated(const char* table, Gate& gate, int32_t number) {
    return addScript(table, [&gate, number](qvagx* request) {
      // The result is ignored on purpose of progress: if the gate stays shut for 10 s the sample
      // goes on and inserts its row, so the worker is not held for good.
      gate.pass();
      insertNumber(request, number);
    });
  }

  // A sample on another thread; its error code (0 when it returned rows).
  std::future<int> sampleLater(uint32_t handle) {
    // Keep the returned future: one from std::async waits in its destructor, so discarding it
    // would turn this into a blocking call.
    return std::async(std::launch::async, [this, handle] {
      zil::SampleResult result;
      return control().sample(handle, 10s, &result).code;
    });
  }

  std::unique_ptr<zil::Framework> framework_;
  // Declared after framework_ and therefore destroyed first; its destructor waits for zilmain
  // while the framework object still exists.
  std::future<int> main_;
};

TEST_F(FrameworkTest, OneFrameworkAtATimeCreatedAndDestroyedRepeatedly) {
  // Each round can create a framework again only because stop() destroyed the one before. Within a
  // round a second create gives nullptr and leaves the first working, as the sample of three rows
  // after it shows.
  for (int round = 0; round < 3; ++round) {
    start();
    EXPECT_EQ(zil::Framework::create({}), nullptr);
    uint32_t handle = open();
    zil::SampleResult result;
    ASSERT_TRUE(control().sample(handle, 10s, &result).ok());
    EXPECT_EQ(result.rows.size(), 3u);
    stop();
  }
  EXPECT_EQ(zilmain(1, nullptr), -1);  // no framework
  EXPECT_EQ(qvagx::UseHandle(1), nullptr);
  EXPECT_FALSE(qvagx::IsLiveHandle(1));
  EXPECT_EQ(RemoteManager::GetManager(), nullptr);
  EXPECT_EQ(AGX_Shutdown(1), 1);
}

TEST_F(FrameworkTest, ShutdownBeforeZilmainMakesItReturnAtOnce) {
  framework_ = zil::Framework::create({});
  // Static because the loader must convert to a plain function pointer, so the lambda cannot
  // capture; a static needs no capture. It is set to 0 again below for the case that the test is
  // repeated in one process.
  static std::atomic<int> loads{0};
  loads = 0;
  AGX_RegisterAgentLoader([] { return ++loads, 0; });
  EXPECT_EQ(AGX_Shutdown(1), 0);
  EXPECT_EQ(AGX_Shutdown(1), 0);  // idempotent
  auto result = std::async(std::launch::async, [] { return zilmain(1, nullptr); });
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  // The loader was not called at all: the earlier shutdown ends zilmain before it gets that far.
  EXPECT_EQ(loads.load(), 0);
  // The shutdown stays in force for this framework object.
  EXPECT_EQ(zilmain(1, nullptr), 0);
}

TEST_F(FrameworkTest, LoaderRunsOnceAndSecondZilmainIsRefusedWhileRunning) {
  start();
  // The answer comes on this thread while the first zilmain is still running, so the refused call
  // neither waits for it nor ends it; the table listing below still works.
  EXPECT_EQ(zilmain(1, nullptr), -1);
  auto tables = control().tables();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].application, "DEMO");
  EXPECT_EQ(tables[0].table, "ROWS");
  stop();
}

TEST_F(FrameworkTest, HandlesAreNonZeroUniqueAndLiveUntilTheLastDrop) {
  start();
  uint32_t first = open();
  uint32_t second = open();
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  qvagx* held = qvagx::UseHandle(first);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->Handle(), first);
  // Closing takes the handle out of use at once, while the object lives on for the use taken
  // above. The two effects are checked apart: isOpen() for the handle, the destroyed counter for
  // the object.
  ASSERT_TRUE(control().close(first).ok());
  EXPECT_FALSE(isOpen(first));  // closed: not live any more
  EXPECT_EQ(demo()->destroyed.load(), 0);       // but still there for its holder
  EXPECT_STREQ(held->TableName(), "ROWS");
  // This is the last use, so the object is deleted before Drop returns and held must not be
  // touched again. That is why the counter can be read without waiting.
  held->Drop();
  EXPECT_EQ(demo()->destroyed.load(), 1);
  EXPECT_EQ(control().close(first).code, zil::kErrUnknownHandle);
  uint32_t third = open();
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
}

TEST_F(FrameworkTest, RequestDetailsReachTheRequestObject) {
  start();
  zil::OpenSpec spec;
  spec.application = "DEMO";
  spec.table = "ROWS";
  spec.situation = "SIT1";
  spec.intervalSeconds = 60;
  spec.sampleType = IntfSampleType_exception;
  spec.history = true;
  spec.subnodes = {"host1:DEMO02", "host2:DEMO02"};
  spec.user = "admin";
  uint32_t handle = 0;
  ASSERT_TRUE(control().open(spec, &handle).ok());
  qvagx* request = qvagx::UseHandle(handle);
  ASSERT_NE(request, nullptr);
  EXPECT_STREQ(request->ApplicationName(), "DEMO");
  EXPECT_STREQ(request->SituationName(), "SIT1");
  // The interval is opened in seconds, kept in RequestDetail in milliseconds (60 becomes 60000)
  // and given back in seconds.
  EXPECT_EQ(request->Interval(), 60);
  EXPECT_EQ(request->_get_sampletype(), IntfSampleType_exception);
  EXPECT_EQ(request->IsHistoryRequest(), 1);
  EXPECT_STREQ(request->User(), "admin");
  EXPECT_STREQ(request->GetSubnode(), "host1:DEMO02");
  EXPECT_STREQ(request->GetSubnode(), "host2:DEMO02");
  // The empty name ends the walk and also puts the cursor back at the first subnode. The reset
  // that follows makes the start certain for a walker that does not know where the last one
  // stopped.
  EXPECT_STREQ(request->GetSubnode(), "");
  request->ResetGetSubnode();
  EXPECT_STREQ(request->GetSubnode(), "host1:DEMO02");
  request->Drop();
}

TEST_F(FrameworkTest, OpenRefusesUnknownTablesAndWorksOnlyWhileRunning) {
  start();
  EXPECT_EQ(openCode("DEMO", "NOPE"), zil::kErrUnknownTable);
  AGX_Shutdown(1);
  // zilmain has returned but the framework object still exists, so the open below is answered with
  // kErrNotRunning. The future's result is left for stop() to take.
  ASSERT_EQ(main_.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(openCode("DEMO", "ROWS"), zil::kErrNotRunning);
}

TEST_F(FrameworkTest, DeferralWithLateAndEarlyRedrive) {
  start();
  for (const char* situation : {"DEFER", "EARLY"}) {
    // Both situations share one manager and its counter, so the difference is compared: DEFER
    // takes it from 0 to 2 and EARLY from 2 to 4.
    int before = demo()->samples.load();
    uint32_t handle = open(situation);
    zil::SampleResult result;
    zil::Status status = control().sample(handle, 10s, &result);
    ASSERT_TRUE(status.ok()) << situation << ": " << status.text;
    EXPECT_EQ(result.rows.size(), 3u) << situation;
    // The deferred run and the redriven one; an early redrive is not lost.
    EXPECT_EQ(demo()->samples.load() - before, 2) << situation;
  }
}

TEST_F(FrameworkTest, DeferredSampleWaitsForARedriveFromAnotherThread) {
  start();
  uint32_t handle = open("HOLD");
  auto waiter = std::async(std::launch::async, [&] {
    zil::SampleResult later;
    zil::Status waited = control().sample(handle, 10s, &later);
    // 999 stands for a failed sample and cannot be mistaken for the three rows expected.
    return waited.ok() ? later.rows.size() : size_t{999};
  });
  // The counter rises at the start of TakeSample, perhaps before DeferSample is reached. Either
  // way the redrive below counts: one that comes first is remembered and cancels the deferral, a
  // later one runs the deferred sample again.
  ASSERT_TRUE(waitUntil([&] { return demo()->samples.load() == 1; }));
  qvagx* request = qvagx::UseHandle(handle);
  ASSERT_NE(request, nullptr);
  request->RedriveSample();
  request->Drop();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 3u);
  EXPECT_EQ(demo()->samples.load(), 2);

  // Without a redrive the wait ends with a time-out that says why.
  zil::SampleResult result;
  // A new request has its own held_ flag, so its first run defers again. Nobody redrives it, and
  // 200 ms keeps the wait for the time-out short.
  zil::Status status = control().sample(open("HOLD"), 200ms, &result);
  EXPECT_EQ(status.code, zil::kErrTimeout);
  EXPECT_NE(status.text.find("deferred"), std::string::npos) << status.text;
}

TEST_F(FrameworkTest, RedriveWithNothingHeldRunsNothing) {
  start();
  uint32_t handle = open();
  qvagx* request = qvagx::UseHandle(handle);
  request->RedriveSample();
  request->Drop();
  zil::SampleResult result;
  ASSERT_TRUE(control().sample(handle, 10s, &result).ok());
  // The one run is the sample asked for; the redrive of an idle request added none.
  EXPECT_EQ(demo()->samples.load(), 1);
}

TEST_F(FrameworkTest, SamplesOfDifferentRequestsRunAtTheSameTime) {
  zil::FrameworkOptions options;
  // Two workers are the least that lets both samples be inside the body together; with one, the
  // first would hold the worker while waiting for the second.
  options.workerThreads = 2;
  start(options);
  Gate gate;
  std::atomic<int> inside{0};
  addScript("PAIR", [&](qvagx* request) {
    // Each sample waits until the other one is running too; one at a time would time out.
    ++inside;
    // Waits up to 10 s, less than the 20 s given to the samples, so a lack of overlap shows as a
    // row of 0 and not as a time-out.
    bool both = waitUntil([&] { return inside.load() >= 2; });
    insertNumber(request, both ? 1 : 0);
  });
  uint32_t a = open("", IntfSampleType_demand, "PAIR", "TEST");
  uint32_t b = open("", IntfSampleType_demand, "PAIR", "TEST");
  auto first = std::async(std::launch::async, [&] {
    zil::SampleResult result;
    return control().sample(a, 20s, &result).ok() && rowNumber(result.rows.at(0)) == 1;
  });
  zil::SampleResult result;
  ASSERT_TRUE(control().sample(b, 20s, &result).ok());
  // Both rows have to be checked. Run one after the other, the first sample would give up and
  // insert 0, but the second would find inside already at 2 and insert 1.
  EXPECT_EQ(rowNumber(result.rows.at(0)), 1);
  EXPECT_TRUE(first.get());
}

TEST_F(FrameworkTest, PushedRowsStayOutOfTheRunningSample) {
  start();
  Gate gate;
  addScript("MIX", [&](qvagx* request) {
    insertNumber(request, 1);
    gate.pass();
    insertNumber(request, 2);
  });
  uint32_t handle = open("", IntfSampleType_demand, "MIX", "TEST");
  // Runs off the sampling thread, so InsertRow puts the row in the push set and Dispatch sends it
  // without touching the sample. The ASSERT leaves just this lambda, which therefore has to return
  // void.
  auto push = [&](int32_t number) {
    qvagx* request = qvagx::UseHandle(handle);
    ASSERT_NE(request, nullptr);
    insertNumber(request, number);
    EXPECT_EQ(request->Dispatch(), 0);
    request->Drop();
  };
  std::mutex mutex;
  std::vector<std::pair<std::string, int32_t>> watched;
  auto seen = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    return watched.size();
  };
  auto watcher = std::async(std::launch::async, [&] {
    size_t delivered = 0;
    return control().watch(handle, 1000, 10s, [&](const std::string& kind, const std::string& row) {
      std::lock_guard<std::mutex> guard(mutex);
      watched.emplace_back(kind, rowNumber(row));
      // False for the sample's row 2, the last row the test needs; true for everything before it,
      // markers and pushes included.
      return !(kind == "sample" && rowNumber(row) == 2);
    }, &delivered).ok();
  });
  // Markers until the watcher is known to be listening.
  ASSERT_TRUE(waitUntil([&] {
    // A marker sent before the watch is in place may go unseen, so they are repeated every 50 ms
    // until one arrives. How many reach the watcher depends on timing, and they are filtered out
    // by their value -1 below.
    push(-1);
    return waitUntil([&] { return seen() > 0; }, 50ms);
  }));
  auto sample = std::async(std::launch::async, [&] {
    zil::SampleResult result;
    control().sample(handle, 10s, &result);
    return result.rows;
  });
  // From here on the sample has inserted row 1 and stands at the gate, with row 2 still to come.
  ASSERT_TRUE(gate.waitForWaiters(1));
  // An event row arrives on another thread while the sample runs.
  {
    qvagx* request = qvagx::UseHandle(handle);
    ASSERT_NE(request, nullptr);
    // Row 1 is already in the running sample, but this thread sees finished samples and gets 0.
    EXPECT_EQ(request->NumDataItems(), 0);  // no finished sample yet
    request->Drop();
  }
  push(99);
  gate.release();
  auto rows = sample.get();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rowNumber(rows[0]), 1);
  EXPECT_EQ(rowNumber(rows[1]), 2);
  ASSERT_TRUE(watcher.get());
  std::vector<std::pair<std::string, int32_t>> after;
  for (auto& item : watched) {
    if (item.second != -1) after.push_back(item);
  }
  ASSERT_EQ(after.size(), 3u);
  // Pushed rows go out with Dispatch, sample rows when the sample has finished. So 99 arrives
  // before 1, although 1 was inserted first.
  EXPECT_EQ(after[0], std::make_pair(std::string("push"), 99));
  EXPECT_EQ(after[1], std::make_pair(std::string("sample"), 1));
  EXPECT_EQ(after[2], std::make_pair(std::string("sample"), 2));
}

TEST_F(FrameworkTest, IntervalRequestsAreSampledOnTheirOwnClock) {
  // The test's own clock, starting at 1000 s and moving when the test adds to it, so that an
  // interval of 60 s takes no real waiting.
  std::atomic<int64_t> seconds{1000};
  zil::FrameworkOptions options;
  options.clock = [&seconds] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
  };
  start(options);
  zil::OpenSpec spec;
  spec.application = "DEMO";
  spec.table = "ROWS";
  spec.sampleType = IntfSampleType_interval;
  spec.intervalSeconds = 60;
  uint32_t handle = 0;
  ASSERT_TRUE(control().open(spec, &handle).ok());
  open();  // a demand request: never sampled by the clock
  // 1000 + 60 = 1060 makes the first 60 s interval due. Each step of the clock is followed by
  // clockAdvanced().
  seconds += 60;
  framework_->clockAdvanced();
  ASSERT_TRUE(waitUntil([&] { return demo()->samples.load() == 1; }));
  // A tick that comes while the first sample is still finishing is dropped, not stacked up, so
  // the clock moves on another interval until the second sample runs.
  for (int tick = 0; tick < 100 && demo()->samples.load() < 2; ++tick) {
    seconds += 60;
    framework_->clockAdvanced();
    waitUntil([&] { return demo()->samples.load() == 2; }, 100ms);
  }
  // Both requests raise the same counter, so a clock sample of the demand request would show up
  // here as well.
  ASSERT_EQ(demo()->samples.load(), 2);
  qvagx* request = qvagx::UseHandle(handle);
  ASSERT_NE(request, nullptr);
  // The counter rises when a sample starts, its rows become readable when it finishes, hence a
  // wait and not a plain comparison.
  EXPECT_TRUE(waitUntil([&] { return request->NumDataItems() == 3; }));
  request->Drop();
}

TEST_F(FrameworkTest, ManagerShutdownEndsItsRequestsAndRecordsTheReason) {
  start();
  Gate gate;
  ScriptManager* script = addGated("SLOW", gate, 7);
  uint32_t running = open("", IntfSampleType_demand, "SLOW", "TEST");
  uint32_t idle = open("", IntfSampleType_demand, "SLOW", "TEST");
  auto sample = sampleLater(running);
  ASSERT_TRUE(gate.waitForWaiters(1));
  // The gate is still shut, so this has to return while a sample is running. Were it to wait for
  // that sample, the running request could be gone too and the count of 1 below would not hold.
  EXPECT_EQ(script->Shutdown(zil::kShutdownPreviousRelease), 0);
  EXPECT_FALSE(isOpen(running));
  EXPECT_FALSE(isOpen(idle));
  EXPECT_EQ(script->destroyed.load(), 1);  // the idle one; the running one after its sample
  // The caller waiting for the sample gets its answer before the gate opens: closing the request
  // ends the wait, not the return of the sample.
  EXPECT_EQ(sample.get(), zil::kErrUnknownHandle);
  gate.release();
  EXPECT_TRUE(waitUntil([&] { return script->destroyed.load() == 2; }));

  auto tables = control().tables();
  auto slow = std::find_if(tables.begin(), tables.end(), [](auto& t) { return t.table == "SLOW"; });
  ASSERT_NE(slow, tables.end());
  EXPECT_TRUE(slow->shutDown);
  EXPECT_EQ(slow->reason, zil::kShutdownPreviousRelease);
  // Refused, not unknown: a manager that was shut down stays registered and listed, with its
  // reason.
  EXPECT_EQ(openCode("TEST", "SLOW"), zil::kErrRefused);
}

TEST_F(FrameworkTest, ShutdownFromInsideASample) {
  start();
  addScript("STOPS", [](qvagx* request) {
    // Runs on a worker that zilmain has to wait for before it returns, so a shutdown that waited
    // for zilmain here would deadlock.
    EXPECT_EQ(AGX_Shutdown(1), 0);
    insertNumber(request, 1);
  });
  uint32_t handle = open("", IntfSampleType_demand, "STOPS", "TEST");
  zil::SampleResult result;
  // The status is not checked, because the sample's end and the closing of the request race after
  // the shutdown and either may reach the caller first.
  control().sample(handle, 10s, &result);
  ASSERT_EQ(main_.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(main_.get(), 0);
  EXPECT_FALSE(isOpen(handle));
}

TEST_F(FrameworkTest, ZilmainReturnsOnlyAfterTheRunningSampleReturned) {
  start();
  Gate gate;
  ScriptManager* script = addGated("HANG", gate, 1);
  uint32_t handle = open("", IntfSampleType_demand, "HANG", "TEST");
  auto sample = sampleLater(handle);
  ASSERT_TRUE(gate.waitForWaiters(1));
  AGX_Shutdown(1);
  // The requests are closed first; zilmain then waits for the workers.
  ASSERT_TRUE(waitUntil([&] { return !isOpen(handle); }));
  // A zero wait just asks for the state: zilmain is still held up by the sample at the gate. The
  // request is closed by now but not destroyed, as the next line shows.
  EXPECT_EQ(main_.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(script->destroyed.load(), 0);
  gate.release();
  ASSERT_EQ(main_.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(main_.get(), 0);
  EXPECT_NE(sample.get(), 0);  // its waiter held the last use
  EXPECT_EQ(script->destroyed.load(), 1);
}

TEST_F(FrameworkTest, ActionsReadTheRowOfTheLastSample) {
  start();
  uint32_t handle = open();
  zil::ActionResult result;
  // Row 0 does not exist before the first finished sample, so the action is refused without
  // reaching the callback's result.
  EXPECT_EQ(control().action(handle, 0, "ROW", "me", false, 10s, &result).code, zil::kErrBadArgument);
  zil::SampleResult sample;
  ASSERT_TRUE(control().sample(handle, 10s, &sample).ok());
  // Rows count from 0, so row 1 is beta with the value 20. The message has lost the blanks that
  // pad NAME to 16 bytes.
  ASSERT_TRUE(control().action(handle, 1, "ROW", "me", false, 10s, &result).ok());
  EXPECT_EQ(result.result, 20);
  EXPECT_EQ(result.message, "beta");
  // Three rows allow 0 to 2; 3 is the first one past the end.
  EXPECT_EQ(control().action(handle, 3, "ROW", "me", false, 10s, &result).code, zil::kErrBadArgument);
}

struct SeenCommand {
  std::string table, subnodes, user, command;
  // Starts at -1 so that a command that was not recorded differs from both 0 and 1.
  int utf8 = -1;
};
// Global because a command callback is a plain function pointer without a context argument. The
// worker writes it before policy() returns and the test reads it afterwards, so it has no lock.
SeenCommand seen;

int32_t recordCommand(QvagxAutomationCapsule* capsule) {
  qvagx* request = capsule->Request();
  seen = SeenCommand();
  seen.table = request->TableName();
  // The cursor belongs to the request and not to the caller, so the walk is started from the first
  // name explicitly. An empty name ends it.
  request->ResetGetSubnode();
  for (const char* name = request->GetSubnode(); *name; name = request->GetSubnode()) {
    seen.subnodes += std::string(name) + ";";
  }
  seen.user = capsule->User();
  seen.command = capsule->Command();
  seen.utf8 = capsule->IsUTF8command();
  capsule->SetResults(5);
  capsule->SetMessage("policy seen");
  request->FinishedAutomationCommand(capsule);
  return 5;
}

// Returns without setting a result or calling FinishedAutomationCommand, so 42 can reach the
// caller only as the return value.
int32_t unfinishedCommand(QvagxAutomationCapsule*) { return 42; }

TEST_F(FrameworkTest, PolicyCommandsComeWithAClactrmtRequestAndItsSubnodes) {
  start();
  // start() has already registered "*". DP_CONFIG must still go to the prefix pattern and LATE to
  // the exact name, while OTHER, which fits neither, falls to demoCommand.
  AGX_RegisterCommandCallback("DP_*", recordCommand);
  AGX_RegisterCommandCallback("LATE", unfinishedCommand);
  zil::ActionResult result;
  ASSERT_TRUE(control().policy("DP_CONFIG a=b", {"n1:DEMO02", "n2:DEMO02"}, "sysadmin x", true, 10s, &result).ok());
  EXPECT_EQ(result.result, 5);
  EXPECT_EQ(result.message, "policy seen");
  EXPECT_EQ(seen.table, "CLACTRMT");
  EXPECT_EQ(seen.subnodes, "n1:DEMO02;n2:DEMO02;");
  EXPECT_EQ(seen.user, "sysadmin x");
  EXPECT_EQ(seen.command, "DP_CONFIG a=b");
  EXPECT_EQ(seen.utf8, 1);
  // A callback that returns without completing: its result stands.
  ASSERT_TRUE(control().policy("LATE", {}, "", false, 10s, &result).ok());
  EXPECT_EQ(result.result, 42);
  // "*" still takes the rest.
  ASSERT_TRUE(control().policy("OTHER", {}, "", false, 10s, &result).ok());
  EXPECT_EQ(result.message, "Command was submitted.");
}

TEST_F(FrameworkTest, ShutdownFromInsideACommand) {
  start();
  zil::ActionResult result;
  // The command that stops the framework still gets its own answer: demoCommand sets its result
  // and finishes the capsule after calling AGX_Shutdown.
  ASSERT_TRUE(control().policy("STOP", {}, "", false, 10s, &result).ok());
  ASSERT_EQ(main_.wait_for(10s), std::future_status::ready);
}

// Global for the same reason as seen. It must point to a gate before the command is sent and may
// be cleared once zilmain has returned and no worker can run the callback.
Gate* commandGate = nullptr;

int32_t gatedCommand(QvagxAutomationCapsule* capsule) {
  commandGate->pass();
  capsule->Request()->FinishedAutomationCommand(capsule);
  return 0;
}

TEST_F(FrameworkTest, ShutdownDoesNotWaitOutAHangingCommandsTimeOut) {
  start();
  Gate gate;
  commandGate = &gate;
  AGX_RegisterCommandCallback("HANG", gatedCommand);
  auto action = std::async(std::launch::async, [&] {
    zil::ActionResult result;
    // 3600 s is far beyond the 10 s the test waits below, so an answer within that time comes from
    // the shutdown and not from the time-out.
    return control().policy("HANG", {}, "", false, 3600s, &result).code;
  });
  ASSERT_TRUE(gate.waitForWaiters(1));
  AGX_Shutdown(1);
  ASSERT_EQ(action.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(action.get(), zil::kErrNotRunning);
  EXPECT_EQ(main_.wait_for(0s), std::future_status::timeout);  // the command still runs
  gate.release();
  ASSERT_EQ(main_.wait_for(10s), std::future_status::ready);
  commandGate = nullptr;
}

TEST_F(FrameworkTest, SubnodeOperationsAreVisibleOnlyAfterSendRequest) {
  start();
  const char* affinity = "%VRL.STATIC134          0000000001000Jyw0a7";
  EXPECT_EQ(AGX_Subnode_Register("src1:DEMO02", affinity, "DEMO", "06.02.00"), 0);
  // Accepted although src1 is not yet applied: a registration that is pending already counts as a
  // known name. For the same reason the second registration below is a duplicate.
  EXPECT_EQ(AGX_SubnodeRegisterHost("src1:DEMO02", "info", 0, "10.0.0.1"), 0);
  EXPECT_TRUE(control().subnodes().empty());
  EXPECT_EQ(AGX_Subnode_Register("src1:DEMO02", affinity, "DEMO", "06.02.00"), zil::kSubnodeFailed);
  EXPECT_EQ(AGX_Subnode_SendRequest(), 0);
  auto nodes = control().subnodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(nodes[0].online);
  EXPECT_EQ(nodes[0].hostAddress, "10.0.0.1");
  EXPECT_EQ(nodes[0].version, "06.02.00");

  EXPECT_EQ(AGX_Subnode_Delete("unknown:DEMO02"), zil::kSubnodeFailed);
  EXPECT_EQ(AGX_Subnode_Deregister("unknown:DEMO02"), zil::kSubnodeFailed);
  EXPECT_NE(AGX_SubnodeRegisterHost("unknown:DEMO02", nullptr, 0, "1.2.3.4"), 0);
  EXPECT_EQ(AGX_Subnode_Register(std::string(33, 'x').c_str(), affinity, "DEMO", "06.02.00"), zil::kSubnodeFailed);
  // Fails for the version, which lacks the two-digit vv.rr.mm form; the same call with 06.02.00 is
  // accepted above for another name.
  EXPECT_EQ(AGX_Subnode_Register("bad:DEMO02", affinity, "DEMO", "6.2"), zil::kSubnodeFailed);

  // Deregistering keeps the subnode in the list and turns it offline, while deleting removes it.
  // The change waits for SendRequest, so the node still shows as online until then.
  EXPECT_EQ(AGX_Subnode_Deregister("src1:DEMO02"), 0);
  EXPECT_EQ(AGX_Subnode_Deregister("src1:DEMO02"), zil::kSubnodeFailed);  // pending already
  EXPECT_TRUE(control().subnodes()[0].online);
  EXPECT_EQ(AGX_Subnode_SendRequest(), 0);
  EXPECT_FALSE(control().subnodes()[0].online);
  EXPECT_EQ(AGX_Subnode_Register("src1:DEMO02", affinity, "DEMO", "06.02.00"), 0);  // back online
  // Allowed while the registration above is pending. One SendRequest applies both in order, first
  // online again and then gone, so the list ends up empty.
  EXPECT_EQ(AGX_Subnode_Delete("src1:DEMO02"), 0);
  EXPECT_EQ(AGX_Subnode_SendRequest(), 0);
  EXPECT_TRUE(control().subnodes().empty());
  AGX_Shutdown(1);
  EXPECT_EQ(AGX_Subnode_SendRequest(), 1);
}

TEST_F(FrameworkTest, MessageLogKeepsTheNewestEntries) {
  zil::FrameworkOptions options;
  options.messageLogSize = 3;
  start(options);
  EXPECT_EQ(AGX_CreateMessage("1", "cat", "first", nullptr), 0);
  EXPECT_EQ(AGX_CreateMessage(nullptr, nullptr, "second", nullptr), 0);
  // A missing text is refused and takes no place in the log. Of the four accepted entries the
  // limit of 3 drops the oldest, leaving second, third and fourth.
  EXPECT_EQ(AGX_CreateMessage("1", "cat", nullptr, nullptr), 1);
  // The table name becomes the entry's category, the line its text and the product its extra
  // field.
  EXPECT_EQ(QVAGX_insert_log("XOACTION", "third", "XO"), 0);
  EXPECT_EQ(AGX_CreateMessage("2", "cat", "fourth", "extra"), 0);
  auto log = control().log(100);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].text, "second");
  EXPECT_EQ(log[1].category, "XOACTION");
  EXPECT_EQ(log[1].extra, "XO");
  EXPECT_EQ(log[2].extra, "extra");
  // A smaller count keeps the newest entries, not the first ones of the list.
  EXPECT_EQ(control().log(1).at(0).text, "fourth");
}

TEST_F(FrameworkTest, IdentityCalls) {
  zil::FrameworkOptions options;
  options.utf8Server = true;
  options.hostName = "box7";
  start(options);
  EXPECT_EQ(AGX_IsInternationalizedVHX(), 1);
  EXPECT_STREQ(AGX_GetHostname(), "box7");
  AGX_SetNodeType("DUDIVE");
  AGX_SetSubsystemId("inst1");
  EXPECT_STREQ(AGX_GetSubsystemId(), "inst1");
  EXPECT_STREQ(AGX_GetOriginnode(), "box7:DUDIVE");
  // Eight characters of vv.rr.mm and the closing zero make 9; a size of 8 is therefore refused
  // below.
  char version[9] = {};
  EXPECT_EQ(AGX_SetVersionUsingProduct("xo", version, 9), 0);
  EXPECT_STREQ(version, "06.10.00");
  EXPECT_NE(AGX_SetVersionUsingProduct("xo", version, 8), 0);
  // Adds a product the later lookup can find, whereas xo above has a version without being set by
  // this test.
  EXPECT_EQ(AGX_SetProduct("ab", "06.12.01"), 0);
  EXPECT_EQ(AGX_SetVersionUsingProduct("ab", version, 9), 0);
  EXPECT_STREQ(version, "06.12.01");
  // One character over the 43 that AGX_SetAffinity takes.
  EXPECT_NE(AGX_SetAffinity(std::string(44, 'a').c_str()), 0);
  EXPECT_EQ(AGX_SetCurrency(0, 1), 0);
}

TEST_F(FrameworkTest, RegistryFindsManagersAndRefusesDuplicates) {
  start();
  RemoteManager* registry = RemoteManager::GetManager();
  ASSERT_NE(registry, nullptr);
  auto* manager = new TableManager("APP02", "TAB");
  EXPECT_EQ(registry->RegisterClassA(manager), 0);
  EXPECT_EQ(registry->FindTableManager("APP02", "TAB"), manager);
  EXPECT_EQ(registry->FindTableManager("APP02", "tab"), nullptr);
  // The refused manager is not deleted here: ownership passed to the framework with the call,
  // whatever its result.
  EXPECT_EQ(registry->RegisterClass(new TableManager("APP02", "TAB")), 3);
  EXPECT_EQ(registry->RegisterClass(nullptr), zil::kManagerNotCreated);
  registry->Drop();
  // A manager that creates no request object refuses every request.
  EXPECT_EQ(openCode("APP02", "TAB"), zil::kErrRefused);
}

TEST_F(FrameworkTest, EventPushWalksTheManagersRequests) {
  start();
  uint32_t a = open();
  open();
  // Neither request has a filter, so both take the row; no sample is needed first. Once a is
  // closed the walk finds one request, and the same push gives 1.
  EXPECT_EQ(demo()->push(DemoRow{"ev", 5, "x"}), 2);
  ASSERT_TRUE(control().close(a).ok());
  EXPECT_EQ(demo()->push(DemoRow{"ev", 6, "x"}), 1);
}

}  // namespace
