// The provider-status monitor with a real DCH server on 127.0.0.1 and provider programs of their
// own: applications come online and go offline, with the limit, a shared key, a release change,
// the agent's own action source, and a DCH that goes away and comes back.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/core/testsupport/provider_process.h"
#include "agent/core/user_data_list.h"
#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "agent/dch/testsupport/dch_server_test_support.h"
#include "agent/main/application_probes.h"
#include "agent/main/testsupport/agent_main_rig.h"
#include "agent/tables/testsupport/agent_settings_for_test.h"
#include "platform/dchclient/dch_client.h"
#include "platform/trace/trace_capture.h"

namespace {

using namespace std::chrono_literals;
using coretest::ProviderProcess;
using maintest::waitUntil;
using servertest::Bytes;

std::string definition(const std::string& application, const std::string& source,
                       const std::string& hostLength = "16") {
  return "application " + application + " Test application\n"
         "group G1 S 300 APIS N Hosts\n"
         "attributes HOST,D," + hostLength + ", , ,Host name;HITS,C,4, , ,Hits\n"
         "group G2 S 300 APIS N More\n"
         "attributes TEXT,D,32, , ,Text\n"
         "source " + source + "\n";
}

class ProbeLiveTest : public livetest::LiveServerTest {
 protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    std::map<std::string, std::string> settings = settings_;
    settings.emplace("ZOXA_USE_HOSTINFO", "Y");
    tablestest::settleSettings(settings);
    directory_ = std::make_unique<maintest::AgentDirectory>("probe_live_test");
    framework_ = std::make_unique<maintest::TestFramework>(false);
    lists_ = std::make_unique<maintest::AgentLists>(probeOptions());
    monitor_ = std::make_unique<DPStatusMonitor>(monitorOptions());
    ASSERT_EQ(0, monitor_->start());
  }
  void TearDown() override {
    providers_.clear();
    monitor_.reset();
    lists_.reset();
    framework_.reset();
    directory_.reset();
    LiveServerTest::TearDown();
  }
  virtual MonitorOptions monitorOptions() { return {}; }
  virtual ProbeOptions probeOptions() { return {}; }

  // Starts a provider with `text` as its definition; it is online once it said so.
  ProviderProcess& provider(const std::string& name, const std::string& text) {
    std::filesystem::path file = directory_->path() / (name + ".def");
    std::ofstream(file) << text;
    auto process = std::make_unique<ProviderProcess>(DCH_PROVIDER, file, endpoint_.port);
    EXPECT_TRUE(process->waitForLine("online G2", 20s)) << name;
    providers_[name] = std::move(process);
    return *providers_[name];
  }
  void finish(const std::string& name) {
    EXPECT_EQ(0, providers_[name]->finish());
    providers_.erase(name);
  }
  bool subnodeOnline(const std::string& name) {
    return waitUntil([&] { return framework_->online(name); });
  }
  bool subnodeOffline(const std::string& name) {
    return waitUntil([&] { return !framework_->online(name); });
  }
  applicationProbeList& probes() { return lists_->probes; }

  std::map<std::string, std::string> settings_;
  std::unique_ptr<maintest::AgentDirectory> directory_;
  std::unique_ptr<maintest::TestFramework> framework_;
  std::unique_ptr<maintest::AgentLists> lists_;
  std::unique_ptr<DPStatusMonitor> monitor_;
  std::map<std::string, std::unique_ptr<ProviderProcess>> providers_;
};

TEST_F(ProbeLiveTest, ApplicationOnlineGivesItsSubnodeAndOfflineRemovesIt) {
  provider("a", definition("PRVA", "prov1"));
  ASSERT_TRUE(subnodeOnline("prov1:PRVA00"));
  std::optional<zil::SubnodeInfo> info = framework_->subnode("prov1:PRVA00");
  EXPECT_EQ("PRVA", info->product);
  EXPECT_EQ("06.00.00", info->version);
  EXPECT_FALSE(info->hostAddress.empty());
  // Both groups are in the sources registry with the one subnode registered.
  ASSERT_TRUE(waitUntil([&] {
    auto entry = lists_->samples.getSamplesListEntry("PRV", "G2", "prov1");
    return entry && entry->getSubnodeStatus() == 3;
  }));
  std::shared_ptr<userDataList> held = probes().getUDLPtr("PRVA");
  ASSERT_TRUE(held);
  EXPECT_EQ(2, held->getNoOfAttrGroups());
  EXPECT_EQ(1, probes().activeApplications());

  finish("a");
  ASSERT_TRUE(subnodeOffline("prov1:PRVA00"));
  ASSERT_TRUE(waitUntil([&] { return probes().getNoOfElements() == 0; }));
  // Counted down once the probe is joined, just after the record left.
  EXPECT_TRUE(waitUntil([&] { return probes().activeApplications() == 0; }));
  EXPECT_STREQ("PRVA", held->getApplName());  // still ours while held
}

class LimitedProbeLiveTest : public ProbeLiveTest {
 protected:
  LimitedProbeLiveTest() { settings_ = {{"ZOXA_MAX_APPLICATIONS", "2"}}; }
};

TEST_F(LimitedProbeLiveTest, LimitAndSharedKeyAreRefused) {
  TraceCapture trace("error");
  provider("a", definition("PRVA", "pa"));
  ASSERT_TRUE(subnodeOnline("pa:PRVA00"));
  provider("b", definition("PRVB", "pb"));
  ASSERT_TRUE(waitUntil([&] {
    return trace.contains("application <PRVB> has the application key <PRV> of application <PRVA>");
  }));
  provider("c", definition("QRSC", "pc"));
  ASSERT_TRUE(subnodeOnline("pc:QRSC00"));
  provider("d", definition("TUVD", "pd"));
  ASSERT_TRUE(waitUntil([&] {
    return trace.contains("Error: Maximum<2> number of applications allowed have been started.");
  }));
  EXPECT_FALSE(framework_->subnode("pb:PRVB00").has_value());
  EXPECT_FALSE(framework_->subnode("pd:TUVD00").has_value());

  // The refused application going offline leaves the other one of its key alone.
  finish("b");
  finish("a");
  ASSERT_TRUE(subnodeOffline("pa:PRVA00"));
  ASSERT_TRUE(waitUntil([&] { return probes().activeApplications() == 1; }));
  finish("d");
  provider("d", definition("TUVD", "pd"));
  EXPECT_TRUE(subnodeOnline("pd:TUVD00"));
  EXPECT_TRUE(framework_->online("pc:QRSC00"));
}

TEST_F(ProbeLiveTest, ReleaseChangeDeletesTheOldSubnode) {
  provider("a", definition("PRVA", "prov1"));
  ASSERT_TRUE(subnodeOnline("prov1:PRVA00"));
  finish("a");
  ASSERT_TRUE(subnodeOffline("prov1:PRVA00"));
  ASSERT_TRUE(waitUntil([&] { return probes().getNoOfElements() == 0; }));
  provider("a", definition("PRVA", "prov1", "24"));
  ASSERT_TRUE(subnodeOnline("prov1:PRVA01"));
  // The new release's subnode is sent to the framework before the old one's deletion.
  EXPECT_TRUE(waitUntil([&] { return !framework_->subnode("prov1:PRVA00").has_value(); }));
}

TEST_F(ProbeLiveTest, AgentsOwnActionSourceIsNotRegistered) {
  TraceCapture trace;
  provider("own", "application DUDIVE Actions\n"
                  "group ACTION S 300 APIS N Actions\n"
                  "attributes TEXT,D,32, , ,Text\n"
                  "group G2 S 300 APIS N More\n"
                  "attributes TEXT,D,32, , ,Text\n"
                  "source box1ACT\n");
  ASSERT_TRUE(waitUntil([&] {
    return trace.contains("Note: Skipping online processing for application <DUDIVE> attribute group <G2>");
  }));
  EXPECT_TRUE(framework_->control().subnodes().empty());
  EXPECT_EQ(0u, probes().getNoOfElements());
}

// A clock whose pauses wait until the test lets them go.
class GateClock : public zox::Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  int64_t wallSeconds() override { return zox::systemClock().wallSeconds(); }
  void sleepFor(std::chrono::milliseconds) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++pauses_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool waitForPause() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return pauses_ > 0; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int pauses_ = 0;
  bool open_ = false;
};

class MonitorReopenTest : public ProbeLiveTest {
 protected:
  MonitorOptions monitorOptions() override {
    MonitorOptions options;
    options.maxFailures = 5;
    options.reopenBackoff = {1s};
    options.clock = &gate_;
    options.fatal = [this](int code) { fatal_ = code; };
    return options;
  }
  void TearDown() override {
    gate_.open();
    ProbeLiveTest::TearDown();
  }
  GateClock gate_;
  std::atomic<int> fatal_{-1};
};

TEST_F(MonitorReopenTest, WaitThatKeepsFailingIsOpenedAgainAndProvidersAreFollowedAgain) {
  provider("a", definition("PRVA", "prov1"));
  ASSERT_TRUE(subnodeOnline("prov1:PRVA00"));
  // The DCH goes away (the provider with it); the monitor's wait fails until it pauses.
  const uint16_t port = endpoint_.port;
  providers_.clear();
  server_.reset();
  ASSERT_TRUE(gate_.waitForPause());
  EXPECT_EQ(1, monitor_->waitsOpened());

  // A DCH on the same port again; the monitor opens a new wait there.
  dch::DCHserverOptions options;
  options.transport.dchName = "127.0.0.1";
  options.transport.port = port;
  options.clock = &clock_;
  options.transport.exitHandler = [this](int code) { exitCode_ = code; };
  options.exitHandler = [this](int code) { exitCode_ = code; };
  options.actionLogHostName = [] { return std::string("box1.example.com"); };
  server_ = std::make_unique<dch::DCHserver>(options);
  ASSERT_TRUE(server_->waitUntilReady(std::chrono::seconds(10)));
  gate_.open();
  ASSERT_TRUE(waitUntil([&] { return monitor_->waitsOpened() == 2; }));

  // A provider coming online now is followed again.
  provider("b", definition("QRSB", "prov2"));
  EXPECT_TRUE(subnodeOnline("prov2:QRSB00"));
  EXPECT_EQ(-1, fatal_.load());
}

// The probe of HELD fetches its definition only when the test opens the gate: by then its
// provider has left, so the DCH holds the fetch back (until the client's time-out).
class HeldBackProbeLiveTest : public ProbeLiveTest {
 protected:
  ProbeOptions probeOptions() override {
    ProbeOptions options;
    options.buildDefinition = [this](const std::string& applName) {
      if (applName == "HELDAPP") {
        std::unique_lock<std::mutex> lock(mutex_);
        atGate_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return gateOpen_; });
      }
      auto built = std::make_shared<userDataList>(applName.c_str());
      if (applName == "HELDAPP") {
        std::lock_guard<std::mutex> lock(mutex_);
        heldError_ = built->getError();
        fetchEnded_ = true;
      }
      return built;
    };
    return options;
  }
  void openGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gateOpen_ = true;
    changed_.notify_all();
  }
  bool fetchEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fetchEnded_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool atGate_ = false;
  bool gateOpen_ = false;
  bool fetchEnded_ = false;
  int heldError_ = 0;
};

// An application whose definition the DCH holds back holds up no other application coming
// online, and stopping the monitor ends that fetch and the wait for it at once (not by their
// time-out).
TEST_F(HeldBackProbeLiveTest, AHeldBackDefinitionHoldsUpNoOtherApplicationAndStopEndsIt) {
  DchClient held(endpoint_);
  int status = 0;
  DchApplicationDefinition application{"HELDAPP", "Held back", {}};
  for (const char* group : {"G1", "G2"}) {
    application.groups.push_back({group, "help", 'S', 300, "APIS", 'N', "TEXT,D,8, , ,Text"});
  }
  ASSERT_EQ(0, held.dp_register(&status, application));
  uint32_t handles[2] = {};
  ASSERT_EQ(0, held.dp_online(&status, &handles[0], "HELDAPP", "G1", "ph"));
  ASSERT_EQ(0, held.dp_online(&status, &handles[1], "HELDAPP", "G2", "ph"));
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [this] { return atGate_; }));
  }
  for (uint32_t handle : handles) ASSERT_EQ(0, held.dp_offline(&status, handle));
  ASSERT_EQ(0, held.dp_unregister(&status, "HELDAPP"));
  openGate();

  provider("b", definition("PRVB", "pb"));
  ASSERT_TRUE(subnodeOnline("pb:PRVB00"));
  EXPECT_FALSE(fetchEnded()) << "PRVB came online only after HELDAPP's fetch had ended";

  // The probe ends its fetch on its own thread, just after the stop.
  monitor_->stop();
  ASSERT_TRUE(waitUntil([&] { return fetchEnded(); }));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(-1, heldError_) << "the fetch ran into its time-out (5) instead of being ended";
}

// Providers and other outside peers hold every connection slot the DCH keeps for them: the
// agent's definition fetch for a provider's application is not refused for want of a slot.
TEST_F(ProbeLiveTest, DefinitionIsFetchedWhileProvidersHoldEveryConnectionSlot) {
  std::vector<servertest::Client> peers = servertest::fillOutsideSlots(endpoint_.port);
  ASSERT_FALSE(peers.empty());
  peers.pop_back();  // the provider's one connection
  provider("a", definition("PRVA", "prov1"));
  EXPECT_TRUE(subnodeOnline("prov1:PRVA00"));
}

// The agent's own connections hold every slot the DCH keeps for them: the definition fetch is
// refused, tried again after a pause, and gets through once a slot is free.
TEST_F(ProbeLiveTest, AFailedDefinitionFetchIsTriedAgainAfterAPause) {
  TraceCapture trace("error");
  std::vector<std::unique_ptr<DchConnection>> own;
  const Bytes request = servertest::applRequest(dch::dp_unregister, std::string("NOSUCHAPP"));
  for (int i = 0; i < 4 * kIpcMaxOwnClients; ++i) {
    std::unique_ptr<DchConnection> connection = DchConnection::open(endpoint_, nullptr);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(request, connection->deadlineAfter(10000)));
    std::vector<uint8_t> answer;
    if (connection->receive(answer, 10000) != DchConnection::kMessage) break;
    own.push_back(std::move(connection));
  }
  ASSERT_LT(own.size(), static_cast<size_t>(kIpcMaxOwnClients)) << "no slot limit reached";
  provider("a", definition("PRVA", "prov1"));
  ASSERT_TRUE(waitUntil([&] {
    return trace.contains("definition of application <PRVA> could not be fetched (try 1)");
  }));
  own.clear();
  EXPECT_TRUE(subnodeOnline("prov1:PRVA00"));
  EXPECT_TRUE(trace.contains("Note: definition of application <PRVA> fetched after"));
}

}  // namespace
