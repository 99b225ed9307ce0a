// The probe registry and the online and offline processing, with definitions the tests build
// (no DCH): subnodes in the framework layer, the application limit, failed and stuck
// definitions, flapping, shared definitions, the stop path, and the provider-status texts.
#include "agent/main/application_probes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "agent/core/user_data_list.h"
#include "agent/main/testsupport/agent_main_rig.h"
#include "agent/tables/testsupport/agent_settings_for_test.h"
#include "platform/agentutil/testsupport/manual_clock.h"
#include "platform/dchclient/dch_client.h"
#include "platform/trace/trace_capture.h"

namespace {

using namespace std::chrono_literals;
using maintest::AgentDirectory;
using maintest::AgentLists;
using maintest::TestFramework;

// The address that online() passes for each application; tests expect to find it unchanged as the
// subnode's hostAddress.
constexpr const char* kHost = "10.1.2.3";

// Builds a definition straight from its version and prior version, with nothing fetched. The pair
// decides two things in these tests: the version gives the subnode its suffix (06.00.00 ends the
// name in 00, 06.01.00 in 01), and a prior that differs makes an online delete the prior release's
// subnode.
std::shared_ptr<userDataList> definitionAt(const std::string& applName, const char* version,
                                           const char* prior) {
  return std::make_shared<userDataList>(applName.c_str(), version, prior);
}

// Each application's definition at "06.00.00", prior "06.00.00" (no release change).
std::shared_ptr<userDataList> plainDefinition(const std::string& applName) {
  return definitionAt(applName, "06.00.00", "06.00.00");
}

// Runs processOnline and processOffline on the test's own thread against a framework layer and
// registries made anew for each test. The lists are built in SetUp, not in the constructor, so
// that a derived fixture can override SetUp and pass options whose callbacks use its own members.
class ProbeTest : public ::testing::Test {
 protected:
  explicit ProbeTest(std::map<std::string, std::string> settings = {}) {
    // emplace leaves a value the derived fixture has already given, so a fixture can still choose
    // another one.
    settings.emplace("ZOXA_USE_HOSTINFO", "Y");
    tablestest::settleSettings(settings);
  }
  void build(ProbeOptions options = {}) {
    // Only an empty builder is replaced; a fixture that sets its own keeps it, and no test here
    // falls through to fetching a definition.
    if (!options.buildDefinition) options.buildDefinition = plainDefinition;
    lists_ = std::make_unique<AgentLists>(std::move(options));
    // A copy taken once. Tests that change the product items later still pass this value to
    // online() and offline(), and must call subnodeAffinity() again to see the change.
    affinity_ = *subnodeAffinity();
  }
  void SetUp() override { build(); }
  // The lists go first, while the derived fixture's members still exist: the builders of the
  // fixtures below capture this, and those members are destroyed before the ones declared here.
  void TearDown() override { lists_.reset(); }

  // Returns what processOnline returns. The tests below see 0 for success and for a skipped
  // duplicate or action source, 1 for a shared key, a failed registration or a failed definition,
  // and -1 when the application limit is reached.
  int online(const std::string& appl, const std::string& group, const std::string& source,
             const char* hostInfo = nullptr) {
    return processOnline(appl, group, source, kHost, hostInfo, affinity_);
  }
  int offline(const std::string& appl, const std::string& group, const std::string& source) {
    return processOffline(appl, group, source, affinity_);
  }
  applicationProbeList& probes() { return lists_->probes; }
  samplesList& samples() { return lists_->samples; }

  AgentDirectory directory_{"probe_test"};
  TestFramework framework_{false};
  std::unique_ptr<AgentLists> lists_;
  std::string affinity_;
};

// The 43 characters are 32 for item 7 and 11 for the feature string, which therefore starts at
// offset 32. The steps build on each other, as the items stay changed: item 45 alters one
// character, item 0 then turns all eleven to zeros, and item 8 replaces the whole string even with
// item 0 still set. Without item 7 there is no affinity at all.
TEST_F(ProbeTest, AffinityIsItemSevenThenTheFeatureString) {
  ASSERT_EQ(43u, affinity_.size());
  // Comparing through c_str() stops at the first NUL, so this also shows that the name is padded
  // with NULs rather than with blanks.
  EXPECT_EQ(std::string("%VRL.AGENTTEST"), affinity_.c_str());
  EXPECT_EQ("0000000m071", affinity_.substr(32));
  ASSERT_NE(0, ZOX0_UpdateProductSpec(45, "Y"));
  EXPECT_EQ("0000000u071", subnodeAffinity()->substr(32));
  ASSERT_NE(0, ZOX0_UpdateProductSpec(0, "PERS"));
  EXPECT_EQ("00000000000", subnodeAffinity()->substr(32));
  ASSERT_NE(0, ZOX0_UpdateProductSpec(8, "12345678901"));
  EXPECT_EQ("12345678901", subnodeAffinity()->substr(32));
  ASSERT_NE(0, ZOX0_UpdateProductSpec(7, nullptr));
  EXPECT_FALSE(subnodeAffinity().has_value());
}

TEST_F(ProbeTest, OnlineRegistersTheSubnodeWithItsHostOnce) {
  ASSERT_EQ(0, online("APPA", "G1", "src1", "rack 4, slot 2"));
  std::optional<zil::SubnodeInfo> info = framework_.subnode("src1:APPA00");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->online);
  EXPECT_EQ("APPA", info->product);
  EXPECT_EQ("06.00.00", info->version);
  EXPECT_EQ(kHost, info->hostAddress);
  EXPECT_EQ("rack 4, slot 2", info->hostInfo);
  EXPECT_EQ(std::string("%VRL.AGENTTEST"), info->affinity);
  EXPECT_EQ(1, probes().activeApplications());

  // A second group of the source shares the subnode; the same group again is a duplicate.
  TraceCapture trace;
  ASSERT_EQ(0, online("APPA", "G2", "src1"));
  EXPECT_TRUE(trace.contains("Subnode already registered."));
  ASSERT_EQ(0, online("APPA", "G1", "src1"));
  EXPECT_TRUE(trace.contains("Skipping duplicate online processing for applName <APPA> attrGroup <G1>"));
  // The count is of applications, so neither the second group nor the duplicate raises it.
  EXPECT_EQ(1, probes().activeApplications());
  // The registry is asked by application key, the first three characters of the name (APPA gives
  // APP). Status 3 is the registered state, which G2 gets although G1 had already registered the
  // shared subnode.
  EXPECT_EQ(3, samples().getSamplesListEntry("APP", "G2", "src1")->getSubnodeStatus());
}

TEST_F(ProbeTest, OfflineOfOneOfTwoGroupsKeepsTheSubnodeTheLastEndsTheProbe) {
  ASSERT_EQ(0, online("APPA", "G1", "src1"));
  ASSERT_EQ(0, online("APPA", "G2", "src1"));
  // Holding the record keeps it readable after the list has dropped it, which the checks on the
  // ended probe below need.
  std::shared_ptr<applDataStore> record = probes().getApplDataStore("APPA");
  ASSERT_TRUE(record);

  TraceCapture trace;
  ASSERT_EQ(0, offline("APPA", "G1", "src1"));
  // The 2 is counted before G1 is taken off, so it includes the source that is just going offline.
  EXPECT_TRUE(trace.contains("not deregistered because it had 2 sources still online."));
  EXPECT_TRUE(framework_.online("src1:APPA00"));
  EXPECT_EQ(PROBE_STARTED, probes().searchProbes("APPA"));

  ASSERT_EQ(0, offline("APPA", "G2", "src1"));
  EXPECT_FALSE(framework_.online("src1:APPA00"));
  EXPECT_EQ(PROBE_NOT_FOUND, probes().searchProbes("APPA"));
  EXPECT_EQ(0, probes().activeApplications());
  EXPECT_TRUE(record->probeEnded.load());  // joined by the offline
  EXPECT_FALSE(record->probe.joinable());
  // Counted over both offlines: the first, which left G2 online, must not have signalled the
  // probe.
  EXPECT_EQ(1u, trace.count("Signaling to exit startNewProbe for applName <APPA>"));

  // An offline for an application without a definition only warns.
  EXPECT_EQ(0, offline("APPA", "G2", "src1"));
  EXPECT_TRUE(trace.contains("Warning: getUDLPtr failed for [APPA/G2/src1]"));
}

class LimitedProbeTest : public ProbeTest {
 protected:
  // Two slots, so the third application is the first to be refused.
  LimitedProbeTest() : ProbeTest({{"ZOXA_MAX_APPLICATIONS", "2"}}) {}
};

TEST_F(LimitedProbeTest, ApplicationBeyondTheLimitIsRefusedUntilOneGoesOffline) {
  ASSERT_EQ(0, online("APPA", "G1", "s"));
  ASSERT_EQ(0, online("BPPB", "G1", "s"));
  TraceCapture trace;
  // The limit gives -1, unlike the other refusals, which give 1.
  EXPECT_EQ(-1, online("CPPC", "G1", "s"));
  EXPECT_TRUE(trace.contains("Error: Maximum<2> number of applications allowed have been started."));
  EXPECT_EQ(PROBE_NOT_FOUND, probes().searchProbes("CPPC"));
  // The slot is free as soon as the offline returns, because it joins the probe before returning;
  // the online that follows needs no wait.
  ASSERT_EQ(0, offline("APPA", "G1", "s"));
  EXPECT_EQ(0, online("CPPC", "G1", "s"));
  EXPECT_TRUE(framework_.online("s:CPPC00"));
  EXPECT_EQ(2, probes().activeApplications());
}

// The key is the first three characters, so ABCONE and ABCTWO both have ABC and only the first to
// come online gets a probe.
TEST_F(ProbeTest, SecondApplicationWithTheSameKeyIsRefused) {
  ASSERT_EQ(0, online("ABCONE", "G1", "s"));
  std::shared_ptr<userDataList> first = probes().getUDLPtr("ABCONE");
  TraceCapture trace;
  EXPECT_EQ(1, online("ABCTWO", "G1", "s"));
  EXPECT_TRUE(trace.contains("application <ABCTWO> has the application key <ABC> of application <ABCONE>"));
  EXPECT_EQ(PROBE_NOT_FOUND, probes().searchProbes("ABCTWO"));
  // getUDLPtr looks up by key while searchProbes goes by the full name. Asking for ABCTWO
  // therefore yields ABCONE's definition, and a caller that needs to know whose it is must compare
  // the application name.
  EXPECT_EQ(first, probes().getUDLPtr("ABCTWO"));
  EXPECT_EQ(1, probes().activeApplications());
  // The refused one going offline leaves the first one's source alone.
  EXPECT_EQ(0, offline("ABCTWO", "G1", "s"));
  EXPECT_TRUE(framework_.online("s:ABCONE00"));
}

TEST_F(ProbeTest, FailedRegistrationIsRetriedByTheNextOnline) {
  // The framework already has this subnode online, so registering it again fails.
  ASSERT_EQ(0, AGX_Subnode_Register("src1:APPA00", "x", "APPA", "06.00.00"));
  ASSERT_EQ(0, AGX_Subnode_SendRequest());
  EXPECT_EQ(1, online("APPA", "G1", "src1"));
  // Status 1 marks a subnode that is known but not registered. It keeps the next online of the
  // same group and source from being skipped as a duplicate, so that one registers it and moves
  // the status to 3.
  EXPECT_EQ(1, samples().getSubnodeStatus("src1:APPA00"));
  ASSERT_EQ(0, AGX_Subnode_Deregister("src1:APPA00"));
  ASSERT_EQ(0, AGX_Subnode_SendRequest());
  EXPECT_EQ(0, online("APPA", "G1", "src1"));
  EXPECT_EQ(3, samples().getSubnodeStatus("src1:APPA00"));
  EXPECT_TRUE(framework_.online("src1:APPA00"));
}

TEST_F(ProbeTest, AgentsOwnActionSourceIsNeverRegistered) {
  TraceCapture trace;
  // A skipped online still returns 0, so 0 alone does not prove that a subnode or a probe exists.
  EXPECT_EQ(0, online("DUDIVE", "ACTION", "box1ACT"));
  EXPECT_TRUE(trace.contains("Note: Skipping online processing for application <DUDIVE> attribute group <ACTION>"));
  EXPECT_EQ(PROBE_NOT_FOUND, probes().searchProbes("DUDIVE"));
  // With item 14 the application comes online, but its action node stays unregistered.
  ASSERT_NE(0, ZOX0_UpdateProductSpec(14, "Y"));
  EXPECT_EQ(0, online("DUDIVE", "ACTION", "box1ACT"));
  EXPECT_TRUE(trace.contains("Skipping subnode registration of Action Node Name <box1ACT:DUDIVE00>"));
  EXPECT_FALSE(framework_.subnode("box1ACT:DUDIVE00").has_value());
  EXPECT_EQ(0, offline("DUDIVE", "ACTION", "box1ACT"));
  EXPECT_TRUE(trace.contains("Skipping subnode deregistration of Action Node Name <box1ACT:DUDIVE00>"));
}

class ReleaseChangeTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeOptions options;
    // Version 06.01.00 with prior 06.00.00: an online registers the name ending in 01 and deletes
    // the one ending in 00.
    options.buildDefinition = [](const std::string& name) {
      return definitionAt(name, "06.01.00", "06.00.00");
    };
    build(std::move(options));
  }
};

TEST_F(ReleaseChangeTest, OnlineOfANewReleaseDeletesThePriorSubnode) {
  // 29 characters: the subnode keeps the last 25 of them.
  const std::string longSource = "0123456789-a-long-source-name";
  // 29 - 25 = 4, so the first four characters are cut and the kept part starts at "456789-a". With
  // ":APPA00" the subnode name comes to 25 + 7 = 32 characters.
  const std::string kept = longSource.substr(longSource.size() - 25);
  // Both old subnodes must be in the framework beforehand; otherwise their absence later would not
  // show that the online deleted them.
  for (const std::string& old : {std::string("src1:APPA00"), kept + ":APPA00"}) {
    ASSERT_EQ(0, AGX_Subnode_Register(old.c_str(), "x", "APPA", "06.00.00")) << old;
  }
  ASSERT_EQ(0, AGX_Subnode_SendRequest());
  ASSERT_EQ(0, online("APPA", "G1", "src1"));
  EXPECT_TRUE(framework_.online("src1:APPA01"));
  EXPECT_FALSE(framework_.subnode("src1:APPA00").has_value());
  // Too long for "%s:%s%s": the name is built as the subnode names are.
  ASSERT_EQ(0, online("APPA", "G1", longSource));
  EXPECT_FALSE(framework_.subnode(kept + ":APPA00").has_value());
  EXPECT_TRUE(framework_.online(kept + ":APPA01"));
}

// A definition that fails ends its online at once and frees the slot; the next online builds
// it again.
class FailingDefinitionTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeOptions options;
    options.buildDefinition = [this](const std::string& name) -> std::shared_ptr<userDataList> {
      // Only the very first build fails. The counter is atomic because the builder runs on the
      // probe's thread while the test reads it.
      if (builds_++ == 0) return nullptr;
      return plainDefinition(name);
    };
    build(std::move(options));
  }
  std::atomic<int> builds_{0};
};

TEST_F(FailingDefinitionTest, FailsAtOnceAndALaterOnlineRetries) {
  TraceCapture trace;
  EXPECT_EQ(1, online("APPA", "G1", "src1"));
  // No timed wait ran out: the probe said at once that it failed.
  EXPECT_FALSE(trace.contains("pthread_cond_wait timeout"));
  EXPECT_TRUE(trace.contains("***Error: allocating userDataList for application <APPA>"));
  EXPECT_EQ(PROBE_NOT_FOUND, probes().searchProbes("APPA"));
  EXPECT_EQ(0, probes().activeApplications());
  EXPECT_EQ(0, online("APPA", "G1", "src1"));
  // One build for each online: a null definition is not built again within the same online.
  EXPECT_EQ(2, builds_.load());
  EXPECT_TRUE(framework_.online("src1:APPA00"));
}

// A definition that never becomes ready: the online gives up after ZOXA_WAIT_UDL + 1 waits of the
// injected clock, frees the slot, and the probe is joined once it ends.
class StuckDefinitionTest : public ProbeTest {
 protected:
  // A setting of 2 gives 2 + 1 = 3 waits before the online gives up.
  StuckDefinitionTest() : ProbeTest({{"ZOXA_WAIT_UDL", "2"}}) {}
  void SetUp() override {
    ProbeOptions options;
    // The waits are measured on this manual clock, so the test does not spend their length in real
    // time.
    options.clock = &clock_;
    options.buildDefinition = [this](const std::string& name) {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate makes a release that came before the wait count as well, and since release_
      // stays true, later builds pass straight through.
      released_.wait(lock, [&] { return release_; });
      return plainDefinition(name);
    };
    build(std::move(options));
  }
  void TearDown() override {
    // Must come before the base TearDown: a probe still blocked in the builder cannot end, and the
    // lists that own it are destroyed there. Releasing twice is harmless.
    release();
    ProbeTest::TearDown();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    release_ = true;
    released_.notify_all();
  }
  zox::ManualClock clock_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};

TEST_F(StuckDefinitionTest, GivesUpAfterTheWaitsAndFreesTheSlot) {
  TraceCapture trace;
  EXPECT_EQ(1, online("APPA", "G1", "src1"));
  // Of the three waits, two trace a time-out and the last ends in the error below; together they
  // take at least 30 s of the manual clock.
  EXPECT_EQ(2u, trace.count("pthread_cond_wait timeout"));
  EXPECT_TRUE(trace.contains("Error: pthread_cond_wait failed."));
  EXPECT_GE(clock_.elapsed(), 30s);
  EXPECT_EQ(PROBE_NOT_FOUND, probes().searchProbes("APPA"));
  // The slot is already free here although the builder is still blocked and its probe has not
  // ended.
  EXPECT_EQ(0, probes().activeApplications());
  release();
  // Plenty of waits now: the retry must not race the injected clock.
  tablestest::settleSettings({{"ZOXA_WAIT_UDL", "720"}});
  EXPECT_EQ(0, online("APPA", "G1", "src1"));
  EXPECT_TRUE(framework_.online("src1:APPA00"));
}

TEST_F(ProbeTest, DefinitionsAreSharedWhileHeld) {
  ASSERT_EQ(0, online("APPA", "G1", "src1"));
  std::shared_ptr<userDataList> held = probes().getUDLPtr("APPA");
  ASSERT_TRUE(held);
  EXPECT_EQ(1, held->isInitialized());
  // A weak pointer does not keep the definition alive, so its expiry at the end shows that held
  // was the last owner and that neither the list nor the probe kept a reference.
  std::weak_ptr<userDataList> watch = held;
  ASSERT_EQ(0, offline("APPA", "G1", "src1"));
  EXPECT_EQ(nullptr, probes().getUDLPtr("APPA"));
  // The probe has ended, and the definition lives on with its last holder.
  EXPECT_STREQ("APPA", held->getApplName());
  held.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(ProbeTest, EndAllProbesEndsAndJoinsEveryProbe) {
  std::vector<std::shared_ptr<applDataStore>> records;
  for (const char* appl : {"APPA", "BPPB", "CPPC"}) {
    ASSERT_EQ(0, online(appl, "G1", "src1"));
    // The records outlive their removal from the list, so each probe can be checked afterwards.
    records.push_back(probes().getApplDataStore(appl));
  }
  probes().endAllProbes();
  EXPECT_EQ(0u, probes().getNoOfElements());
  for (const auto& record : records) {
    EXPECT_TRUE(record->probeEnded.load());
    EXPECT_FALSE(record->probe.joinable());
  }
  EXPECT_EQ(nullptr, probes().getUDLPtr("APPA"));
}

// Online and offline of one application, over and over, while other threads take and read its
// definition: no record, definition or probe is used after it is gone (ASan, TSan).
TEST_F(ProbeTest, FlappingOnlineAndOfflineIsSafe) {
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // The shared pointer keeps the definition alive through the read even if an offline drops
        // it meanwhile. Null is normal here, as the application is offline for part of each round.
        if (std::shared_ptr<userDataList> definition = probes().getUDLPtr("FLAP")) {
          if (std::string(definition->getVersion()) == "06.00.00") ++reads;
        }
      }
    });
  }
  for (int round = 0; round < 1000; ++round) {
    ASSERT_EQ(0, online("FLAP", "G1", "src1")) << round;
    ASSERT_EQ(0, offline("FLAP", "G1", "src1")) << round;
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(0u, probes().getNoOfElements());
  EXPECT_EQ(0, probes().activeApplications());
  EXPECT_FALSE(framework_.online("src1:FLAP00"));
  // The sources registry must be empty as well: every round has to take out the entry it put in.
  EXPECT_EQ(0u, samples().getNoOfElements());
}

// ---------------------------------------------------------------------------------------------
// Provider-status texts

TEST_F(ProbeTest, StatusTextsAreSplitAndCheckedBeforeUse) {
  // Never started: processStatusText is called directly on the test's thread, so no DCH is needed.
  DPStatusMonitor monitor;
  struct Case {
    std::string text;
    int result;
    const char* trace;
  };
  // A text has six fields separated by commas: application, group, source, host address, host info
  // and a numeric request type. The cases have five fields, seven fields, an empty application, an
  // unknown type, a type that is not a number, and nothing at all.
  const Case cases[] = {
      {"APPA,G1,src1,10.1.2.3,NULL", 1, "Error: parsing DP status message:"},
      {"APPA,G1,src1,10.1.2.3,NULL,4117,9", 1, "Error: parsing DP status message:"},
      {",G1,src1,10.1.2.3,NULL,4117", 1, "applName <<NULL>>"},
      {"APPA,G1,src1,10.1.2.3,NULL,4999", 1, "Error: Invalid RequestType <4999>"},
      {"APPA,G1,src1,10.1.2.3,NULL,online", 1, "Error: parsing DP status message:"},
      {"", 1, "Error: parsing DP status message:"},
  };
  for (const Case& c : cases) {
    TraceCapture trace;
    EXPECT_EQ(c.result, monitor.processStatusText(c.text, affinity_)) << c.text;
    EXPECT_TRUE(trace.contains(c.trace)) << c.text;
  }
  // No rejected text may have started a probe, even those whose application name was readable.
  EXPECT_EQ(0u, probes().getNoOfElements());

  // Commas inside a field arrive encoded and reach the framework whole.
  DchDPStatus event{"APPA", "G1", "src1", kHost, "rack 4, slot 2; 50%", kDPStatusOnline};
  ASSERT_EQ(0, monitor.processStatusText(dcFormatDPStatus(event), affinity_));
  ASSERT_TRUE(framework_.subnode("src1:APPA00").has_value());
  EXPECT_EQ("rack 4, slot 2; 50%", framework_.subnode("src1:APPA00")->hostInfo);
  // Only the request type changes, so the offline names exactly the source that came online.
  event.requestType = kDPStatusOffline;
  ASSERT_EQ(0, monitor.processStatusText(dcFormatDPStatus(event), affinity_));
  EXPECT_FALSE(framework_.online("src1:APPA00"));
}

TEST_F(ProbeTest, HostInfoIsDroppedUnlessAskedFor) {
  // The fixture settled this as Y, and the lists are already built; the new value still takes
  // effect for the status processed below.
  tablestest::settleSettings({{"ZOXA_USE_HOSTINFO", "N"}});
  DPStatusMonitor monitor;
  DchDPStatus event{"APPA", "G1", "src1", kHost, "rack 4", kDPStatusOnline};
  ASSERT_EQ(0, monitor.processStatusText(dcFormatDPStatus(event), affinity_));
  EXPECT_EQ("", framework_.subnode("src1:APPA00")->hostInfo);
}

// Runs a monitor until it ends the agent; the exit status it asked for (-1: it never did).
int monitorUntilFatal() {
  // Declared before the monitor, so it outlives the monitor's use of the handler, which may be
  // called from another thread.
  std::atomic<int> fatal{-1};
  MonitorOptions options;
  options.fatal = [&](int code) { fatal = code; };
  DPStatusMonitor monitor(options);
  // start() returns 0 even in the tests where the monitor is bound to fail; the failure arrives
  // later through the handler. EXPECT is used because ASSERT needs a function that returns void.
  EXPECT_EQ(0, monitor.start());
  // If the handler is not called in time, this fails the test and the function goes on to stop the
  // monitor and return -1.
  EXPECT_TRUE(maintest::waitUntil([&] { return fatal.load() != -1; }));
  monitor.stop();
  return fatal.load();
}

TEST_F(ProbeTest, MonitorWithoutAffinityEndsTheAgent) {
  // Cleared only now, since the fixture's build() needs item 7 to take its own copy of the
  // affinity.
  ASSERT_NE(0, ZOX0_UpdateProductSpec(7, nullptr));
  TraceCapture trace;
  EXPECT_EQ(1, monitorUntilFatal());
  EXPECT_TRUE(trace.contains("Error: ZOX0_QueryProductSpec failed for affPtr"));
}

TEST_F(ProbeTest, MonitorThatCannotReachTheDchEndsTheAgentClearly) {
  // Nothing listens on this loopback port.
  DCH_api_init(DchEndpoint{"127.0.0.1", 1, 2});
  TraceCapture trace;
  EXPECT_EQ(1, monitorUntilFatal());
  // By now monitorUntilFatal has stopped and destroyed its monitor, so nothing of it still uses
  // the client.
  DCH_api_destroy();
  EXPECT_TRUE(trace.contains("Error: dc_waitForDPStatusInitialize failed."));
}

}  // namespace
