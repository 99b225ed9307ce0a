// The DCH server's calls reaching the real lists: the live server on 127.0.0.1 with the agent's
// services, the process-wide sources and atomic lists, and requests of the framework layer.
#include "agent/tables/agent_dch_services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "agent/core/settings.h"
#include "agent/core/table_manager_list.h"
#include "agent/tables/testsupport/agent_settings_for_test.h"
#include "agent/dch/server/dch_action_requests.h"
#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "agent/dch/testsupport/dch_server_test_support.h"
#include "agent/tables/atomic_situations.h"
#include "agent/tables/samples_list.h"
#include "platform/framework/control.h"
#include "platform/framework/framework.h"
#include "platform/trace/trace_capture.h"

namespace {

using tablestest::settleSettings;

using namespace std::chrono_literals;

using servertest::waitUntil;

// A table whose first sample of each request defers, as a request waiting for a report does.
class ReportManager : public TableManager {
 public:
  // The application and table named here must be those openRequest() opens and SetUp puts online,
  // or no request would reach this manager.
  ReportManager() : TableManager("APPX", "APP1234502") {}
  qvagx* CreateQvagx(RequestDetail* detail, ContextInfo* context) override {
    return new Request(detail, context, this);
  }
  // Counts the samples of all requests together. It is atomic because samples run on framework
  // threads while the test thread polls it.
  std::atomic<int> samples{0};
  // Guards onlineCalls, which is written by whichever thread redrives a request.
  std::mutex mutex;
  std::vector<std::string> onlineCalls;

 private:
  class Request : public qvagx, public DeferredSampleTarget {
   public:
    Request(RequestDetail* detail, ContextInfo* context, ReportManager* manager)
        : qvagx(detail, context, manager), manager_(manager) {
      // The size of the one int32_t that TakeSample inserts as its row.
      SetRowSize(4);
    }
    void TakeSample() override {
      // fetch_add returns the count before the increase, so calls 1, 3 and so on defer and calls
      // 2, 4 and so on complete. The count is shared by the manager's requests, so the pattern
      // holds for one request only while no other is sampled in between.
      if (manager_->samples.fetch_add(1) % 2 == 0) DeferSample();
      int32_t row = manager_->samples.load();
      InsertRow(&row);
    }
    void redriveRequest(const std::string& subnodeName, const std::string& tableName,
                        int16_t eventRequest) override {
      std::lock_guard<std::mutex> guard(manager_->mutex);
      // Written as "handle subnode table event", the form the online test compares with.
      manager_->onlineCalls.push_back(std::to_string(Handle()) + " " + subnodeName + " " +
                                      tableName + " " + std::to_string(eventRequest));
    }

   private:
    ReportManager* manager_;
  };
};

ReportManager* theManager = nullptr;
int loadReportTable() {
  // A new manager for each load, so that the sample count starts from 0 again and a test can
  // expect exact counts.
  theManager = new ReportManager;
  return TableManager::RegisterWithManager(theManager);
}

// Joins the real parts for each test: the two lists, a framework running its main routine in a
// thread, the live server and one provider client. The framework and the lists must be ready
// before the server starts, since its calls go into both, and the teardown takes them apart in the
// opposite direction.
class AgentServicesLive : public livetest::LiveServerTest {
 protected:
  dch::DchAgentServices* agentServices() override { return &services_; }

  void SetUp() override {
    // Demand reporting starts as "N", so a later 'Y' can only come from a call the test made.
    settleSettings({{"ZOXA_DEMAND_REPORT", "N"}});
    setSamplesList(&samples_);
    setAtomicSituationList(&atomics_);
    zil::FrameworkOptions options;
    options.workerThreads = 2;
    framework_ = zil::Framework::create(options);
    ASSERT_TRUE(framework_);
    AGX_RegisterAgentLoader(loadReportTable);
    // zilmain keeps its thread until AGX_Shutdown, so it cannot run on the test's own thread. The
    // name and argv are locals of the thread function and last as long as the call does.
    zilThread_ = std::thread([] {
      char name[] = "zoxagent";
      char* argv[] = {name, nullptr};
      zilmain(1, argv);
    });
    // Requests can be opened only once the framework is running.
    ASSERT_TRUE(waitUntil([&] { return framework_->control().identity().running; }));
    // The base class starts the server here; the client below needs its endpoint and so comes
    // after it.
    livetest::LiveServerTest::SetUp();
    int status = -9;
    provider_ = std::make_unique<DchClient>(endpoint_);
    ASSERT_EQ(0, provider_->dp_register(
                     &status, {"APPX", "help", {{"G1", "g", 'S', 300, "APIS", 'N', "A,D,8, , ,a"}}}));
    ASSERT_EQ(0, provider_->dp_online(&status, &groupHandle_, "APPX", "G1", "src1"));
    // Creates the sources-list entry for src1 that entry() looks up and the deferrals are queued
    // on.
    ASSERT_TRUE(samples_.onlineEntry("APPX", "APP1234502", "G1", "02", "src1", nullptr));
  }
  void TearDown() override {
    // The client leaves first, then the server stops, then the framework. The list pointers are
    // cleared last, when nothing is left that would call into the lists.
    provider_.reset();
    livetest::LiveServerTest::TearDown();
    AGX_Shutdown(1);
    // A SetUp that failed early may not have started the thread, and joining it then would throw.
    if (zilThread_.joinable()) zilThread_.join();
    framework_.reset();
    setSamplesList(nullptr);
    setAtomicSituationList(nullptr);
  }

  uint32_t openRequest() {
    zil::OpenSpec spec;
    spec.application = "APPX";
    spec.table = "APP1234502";
    uint32_t handle = 0;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(framework_->control().open(spec, &handle).ok());
    return handle;
  }
  // Starts a sample that defers (as one waiting for a report does) and waits until it has.
  std::future<zil::Status> deferredSample(uint32_t handle) {
    // Read before the sample starts, so that growth past it shows that this sample has reached
    // TakeSample.
    const int before = theManager->samples.load();
    // sample() blocks until the request is answered or 10 seconds are over, so it runs in its own
    // thread. The future waits for that thread when it is destroyed.
    auto sample = std::async(std::launch::async, [this, handle] {
      zil::SampleResult result;
      return framework_->control().sample(handle, 10s, &result);
    });
    EXPECT_TRUE(waitUntil([&] { return theManager->samples.load() > before; }));
    return sample;
  }
  // An answered request on the provider's connection: every request sent on it before has been
  // handled by the server.
  void settled(DchClient& client) {
    int status = -9;
    // NOAPP is not registered, so the expected answer is the failure 1. Only the fact that an
    // answer came back matters.
    ASSERT_EQ(1, client.dp_unregister(&status, "NOAPP"));
  }
  // A new request whose sample waits for the report of `actionID`, deferred through the server.
  std::future<zil::Status> sampleWaitingForReport(int32_t actionID) {
    const uint32_t handle = openRequest();
    // The sample has to be waiting before the server hears of the deferral: with demand reporting
    // off the request is redriven at once, and there must be something to redrive.
    auto sample = deferredSample(handle);
    EXPECT_EQ(0, provider_->dc_deferReportRequest(actionID, handle, static_cast<int32_t>(now()),
                                                  "APP", "APP1234502", "src1"));
    // Sending the deferral does not wait for the server to handle it. Without this the tests could
    // read the queue count too early.
    settled(*provider_);
    return sample;
  }
  // The list is searched under "APP", although the provider calls and onlineEntry name the
  // application "APPX".
  std::shared_ptr<samplesListEntry> entry() {
    return samples_.getSamplesListEntry("APP", "G1", "src1");
  }
  // Taken from the fixture's clock, which the lists also use, so request times and expiry move
  // together when a test advances it.
  uint32_t now() { return static_cast<uint32_t>(clock_.wallSeconds()); }
  // Switches the option on through the server, as a provider would, so the server's path to the
  // settings and the list is covered too. The call's result and the report status in the reply
  // must both be 0.
  void enableDemandReporting() {
    int status = -9, reportStatus = -9, expiration = -9;
    ASSERT_EQ(0, provider_->dp_setDemandReportOption(&status, 1, "APPX", "G1", "src1",
                                                     &reportStatus, &expiration));
    EXPECT_EQ(0, reportStatus);
  }

  AgentDchServices services_;
  samplesList samples_{nullptr, &clock_};
  atomicSituationList atomics_{&clock_};
  std::unique_ptr<zil::Framework> framework_;
  std::thread zilThread_;
  std::unique_ptr<DchClient> provider_;
  uint32_t groupHandle_ = 0;
};

TEST_F(AgentServicesLive, DeferredReportQueuedAndRedriven) {
  enableDemandReporting();
  EXPECT_EQ('Y', getDemandReport());
  EXPECT_EQ(1, entry()->getDemandReportingOption());
  auto sample = sampleWaitingForReport(7);
  EXPECT_EQ(1, entry()->getDeferredReportRequestCount());
  // A zero wait only looks: the sample is still unanswered while its report is queued.
  EXPECT_EQ(std::future_status::timeout, sample.wait_for(0ms));

  int status = -9;
  // 7 is the action ID the report was deferred with, and the group handle is the one dp_online
  // returned for src1.
  ASSERT_EQ(0, provider_->dp_redriveReportRequest(&status, groupHandle_, 7));
  ASSERT_EQ(std::future_status::ready, sample.wait_for(10s));
  EXPECT_TRUE(sample.get().ok());
  EXPECT_EQ(0, entry()->getDeferredReportRequestCount());
  // Once for the sample that deferred and once for the redrive that completed it.
  EXPECT_EQ(2, theManager->samples.load());
}

TEST_F(AgentServicesLive, UnknownRequestObjectIgnored) {
  enableDemandReporting();
  TraceCapture trace;
  // openRequest() was not called, so no request stands behind this handle. The trace shows it in
  // decimal: 0x7fff0001 is 2147418113.
  ASSERT_EQ(0, provider_->dc_deferReportRequest(7, 0x7fff0001, static_cast<int32_t>(now()), "APP",
                                                "APP1234502", "src1"));
  settled(*provider_);
  EXPECT_TRUE(trace.contains("Warning: unknown request object <2147418113>"));
  EXPECT_EQ(0, entry()->getDeferredReportRequestCount());
}

// Without enableDemandReporting() the report is not queued. The sample is answered though no
// provider sends a redrive, and the count stays 0.
TEST_F(AgentServicesLive, ReportsWithoutDemandReportingRunAtOnce) {
  auto sample = sampleWaitingForReport(8);
  ASSERT_EQ(std::future_status::ready, sample.wait_for(10s));
  EXPECT_EQ(0, entry()->getDeferredReportRequestCount());
}

TEST_F(AgentServicesLive, SourceGoingOfflineRedrivesItsReports) {
  enableDemandReporting();
  auto sample = sampleWaitingForReport(9);
  ASSERT_EQ(1, entry()->getDeferredReportRequestCount());
  // What the offline processing does first for a source with demand reporting on.
  samples_.removeDeferredReportRequests("APP", "G1", "src1");
  ASSERT_EQ(std::future_status::ready, sample.wait_for(10s));
  // A report withdrawn this way is counted as expired.
  EXPECT_EQ(1, entry()->getExpiredCount());
}

TEST_F(AgentServicesLive, ExpiredReportRedrivenByTheMonitorPass) {
  enableDemandReporting();
  auto sample = sampleWaitingForReport(10);
  // Moves the fixture's clock instead of sleeping; the pass below compares the request's time with
  // that same clock. The wait after it is in real time.
  advanceClock(16s);
  samples_.cancelExpiredReportRequests();
  ASSERT_EQ(std::future_status::ready, sample.wait_for(10s));
}

TEST_F(AgentServicesLive, DemandOptionOffWithdrawsAndClearPriorDataEmptiesTheCache) {
  enableDemandReporting();
  auto sample = sampleWaitingForReport(11);
  int status = -9;
  // Switching the option off must release the report already queued, since no redrive is sent for
  // it here.
  ASSERT_EQ(0, provider_->dp_setDemandReportOption(&status, 0, "APPX", "G1", "src1"));
  ASSERT_EQ(std::future_status::ready, sample.wait_for(10s));
  EXPECT_EQ(0, entry()->getDemandReportingOption());

  // Rows of 40 bytes, matching the row built below. The test keeps its own pointer, so it can look
  // into the cache after the server has emptied it.
  auto cache = std::make_shared<dataList>("APP", "APP1234502", "src1", 40, 300, &clock_);
  RowLayout layout;
  layout.sampleType = 'S';
  cache->setTableDefinition(layout);
  std::vector<char> row(40, 'r');
  ASSERT_EQ(0, cache->addEntry(DCH_SingleRow, &row, 0));
  // Makes the cache the one the list returns for src1; without this the clear request would not
  // reach it.
  ASSERT_EQ(0, samples_.updateDataList("APP", "G1", "src1", cache));
  ASSERT_EQ(0, provider_->dp_clearPriorData(&status, "APPX", "G1", "src1"));
  EXPECT_EQ(0u, cache->getNoOfElements());
  // A source without an entry: the server answers failure.
  EXPECT_EQ(1, provider_->dp_clearPriorData(&status, "APPX", "G1", "nosource"));
}

TEST_F(AgentServicesLive, RuleStopDropsTheSituationsValues) {
  auto situation = atomics_.addEntry("SIT1", 1);
  // The first "v" must be new, which shows that the situation holds a value list before the rule
  // stops.
  ASSERT_EQ(atomicEventList::Check::kNew, situation->addAtomicEventList()->checkValue("v", 60));
  EXPECT_EQ(1, services_.getNoOfAtomicSituations());
  DchClient consumer(endpoint_);
  ASSERT_EQ(0, consumer.dc_provideAction(1, "SIT1", "host1:NT", "sub1", "RULESTOP", 5, 0, nullptr));
  // The action is handled on a server thread, so the effect is polled for.
  ASSERT_TRUE(waitUntil([&] { return situation->getAtomicEventList() == nullptr; }));
  // False for two reasons: SIT1 is known but its values are gone, while NOSUCH has no entry.
  EXPECT_FALSE(services_.removeAtomicEventList("SIT1"));
  EXPECT_FALSE(services_.removeAtomicEventList("NOSUCH"));
}

TEST_F(AgentServicesLive, DeferredSamplesRedrivenWhenTheSourceComesOnline) {
  const uint32_t live = openRequest();
  const uint32_t ended = openRequest();
  ASSERT_EQ(0, samples_.requestDefer("APP", "src2:APPX02", live, 0));
  ASSERT_EQ(0, samples_.requestDefer("APP", "src2:APPX02", ended, 1));
  // Closed while still in the deferred list, so the list holds a handle that no longer stands for
  // a request when the source comes online.
  ASSERT_TRUE(framework_->control().close(ended).ok());
  EXPECT_TRUE(services_.requestObjectKnown(live));
  EXPECT_FALSE(services_.requestObjectKnown(ended));
  EXPECT_FALSE(services_.requestObjectKnown(0));
  // Coming online returns the name the requests were deferred under.
  ASSERT_EQ(std::optional<std::string>("src2:APPX02"),
            samples_.onlineEntry("APPX", "APP1234502", "G1", "02", "src2", nullptr));
  std::lock_guard<std::mutex> guard(theManager->mutex);
  // Only the live request is called. Its last field is the 0 it was deferred with; the closed one
  // would have shown 1.
  EXPECT_EQ(std::vector<std::string>{std::to_string(live) + " src2:APPX02 APP1234502 0"},
            theManager->onlineCalls);
}

TEST_F(AgentServicesLive, SettingsComeFromTheAgentSettings) {
  settleSettings({{"ZOXA_VALUES_BUF_SIZE", "4096"}, {"ZOXA_IGNORE_CLEAR_PRIOR_DATA", "Y"},
          {"ZOXA_REPORT_REQUEST_EXPIRATION", "20"}, {"ZOG_MAXCOLS", "50"}});
  EXPECT_EQ(4096, services_.getValuesBufSize());
  EXPECT_EQ('Y', services_.getIgnoreClearPriorData());
  EXPECT_EQ(20, services_.getReportRequestExpiration());
  EXPECT_EQ(50, services_.getMaxAttrsPerTable());
  // No setting is given for this one, so 64 is the default.
  EXPECT_EQ(64, services_.getMaxAttrGroupsPerAppl());
  // Set through the service and read through the free function, to show that both use the same
  // process-wide value.
  services_.setDemandReport('Y');
  EXPECT_EQ('Y', getDemandReport());
  EXPECT_TRUE(services_.hasSamplesList());
}

TEST(ActionHostName, SplitsAtTheLastColon) {
  // Starts as true, so the check below proves that the function clears it.
  bool truncated = true;
  EXPECT_EQ(std::optional<std::string>("inst:host"),
            dch::actionHostName("inst:host:NT", "", &truncated));
  EXPECT_FALSE(truncated);
  EXPECT_EQ(std::optional<std::string>("host"), dch::actionHostName("host:NT", "", &truncated));
  EXPECT_EQ(std::nullopt, dch::actionHostName("nohost", "", &truncated));
}

TEST(AgentServicesWithoutLists, AnswerAsNotThere) {
  // Both pointers are cleared here, so the result does not depend on which test ran before.
  setSamplesList(nullptr);
  setAtomicSituationList(nullptr);
  AgentDchServices services;
  EXPECT_FALSE(services.hasSamplesList());
  EXPECT_FALSE(services.hasSamplesListEntry("A", "B", "C"));
  EXPECT_EQ(std::nullopt, services.getTableName("A", "B", "C"));
  EXPECT_FALSE(services.emptyDataList("A", "B", "C"));
  EXPECT_EQ(0, services.getNoOfAtomicSituations());
  EXPECT_FALSE(services.requestObjectKnown(1));  // no framework
}

}  // namespace

// dp_getApplNameList hands providers the registry's names: ";" and each name without release.
TEST(AgentServicesNameList, ComesFromTheTableManagerRegistry) {
  settleSettings({});
  // The process number in the name keeps test runs at the same time out of each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("names_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The stream is closed at the end of this block, so the text is on disk before the registry
    // reads it.
    std::ofstream file(dir / "ZOXATBLS");
    // APPX01 and APPX02 differ only in their last two characters, so they become one name and the
    // list is ";APPX;APPY;".
    file << "APPX01 APP1234501 0\nAPPX02 APP1234502 0\nAPPY01 APP6789001 1\n";
  }
  // Owns the managers the registry gets as plain pointers. Declared before the registry, it is
  // destroyed after it.
  std::vector<std::unique_ptr<TableManager>> managers;
  TableManagerListOptions options;
  options.path = (dir / "ZOXATBLS").string();
  options.productName = "dacoru";
  options.createManager = [&](const std::string& appl, const std::string& table, int16_t) {
    managers.push_back(std::make_unique<TableManager>(appl.c_str(), table.c_str()));
    return managers.back().get();
  };
  AgentDchServices services;
  EXPECT_FALSE(services.getApplNameList().has_value());
  {
    tableManagerList registry(options);
    // The registry is a local of this block, so the pointer has to be cleared again before the
    // block ends.
    setTableManagerList(&registry);
    EXPECT_EQ(std::optional<std::string>(";APPX;APPY;"), services.getApplNameList());

    // Uses the server fixture as an ordinary object outside TEST_F. TestBody must be defined for
    // the class to be instantiated, and the using lines make SetUp and TearDown callable from
    // here.
    class Live : public livetest::LiveServerTest {
     public:
      explicit Live(AgentDchServices* services) : services_(services) {}
      dch::DchAgentServices* agentServices() override { return services_; }
      void TestBody() override {}
      using livetest::LiveServerTest::SetUp;
      using livetest::LiveServerTest::TearDown;
      AgentDchServices* services_;
    } live(&services);
    live.SetUp();
    // The wait is set up before the list is requested, so that the reply finds someone waiting for
    // it.
    DchWait* wait = dp_getApplNameListInitialize("APIS");
    ASSERT_NE(nullptr, wait);
    EXPECT_EQ(0, dc_sendApplNameList());
    std::string list;
    EXPECT_EQ(0, dp_getApplNameList(wait, &list, 10000));
    EXPECT_EQ(";APPX;APPY;", list);
    dchWaitDestroy(wait);
    // The server stops while the registry is still published, so none of its calls can meet a
    // registry that is gone.
    live.TearDown();
    setTableManagerList(nullptr);
  }
  std::filesystem::remove_all(dir);
}
