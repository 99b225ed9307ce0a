/*
 * Exercises agent discovery on the local machine, from port arithmetic up to an agent that
 * registers back. The first tests build hosts directly and compare the ports NextPort yields. The
 * pool tests let AddHost call a PortRange, which counts connections, and check the ports called
 * and the targets left. The fixture runs a standalone proxy and an agent service in this process
 * and collects in Told what the registration callbacks report. Settings travel through
 * process-wide environment variables, so they must be set and read by AgentDiscovery::Initialize
 * before a host or pool is made.
 */
#include "framework/proxy/agent_discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "framework/base/condition_codes.h"
#include "framework/base/server_registry.h"
#include "framework/proxy/agent_service.h"
#include "framework/proxy/proxy_manager.h"
#include "framework/proxy/registration_list.h"
#include "framework/proxy/standalone_proxy.h"
#include "framework/proxy/testsupport/port_range.h"
#include "platform/framework/framework.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_socket.h"

namespace {

// Leaves both variables set after the test ends; a later test that needs other values, or the
// defaults, has to set or unset them itself.
void scanRange(uint32_t base, uint32_t count) {
  setenv("QVAGX_IP_PORT", std::to_string(base).c_str(), 1);
  setenv("ZUN_SCAN_RANGE", std::to_string(count).c_str(), 1);
  AgentDiscovery::Initialize();
}

// Uses the host up: NextPort advances its current port, so a second pass over the same host would
// not start at the base port again.
std::vector<uint32_t> portsOf(DiscoveryHost& host) {
  std::vector<uint32_t> ports;
  for (uint32_t i = 0; i < host.portCount; ++i) ports.push_back(host.NextPort());
  return ports;
}

// What the registration callbacks were told.
struct Told {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::shared_ptr<RegBind>, std::string>> records;

  // Runs on whatever thread reports the registration, hence the mutex. Storing the shared_ptr
  // keeps the record alive for checks made after the callback has returned.
  static void callback(void* self, const std::shared_ptr<RegBind>& record, const char* text) {
    auto* me = static_cast<Told*>(self);
    {
      std::lock_guard<std::mutex> lock(me->mutex);
      me->records.emplace_back(record, text);
    }
    me->changed.notify_all();
  }
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return records.size() >= count; });
  }
};

// Polls every 2 ms and gives up after 20 seconds. The condition is tested before the deadline, so
// one that already holds returns true at once.
bool waitUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Each of the first `count` ports reached at least once.
bool waitUntilCalled(PortRange& range, uint32_t count) {
  return waitUntil([&] {
    for (uint32_t i = 0; i < count; ++i) {
      if (range.connections(i) == 0) return false;
    }
    return true;
  });
}

// A target is freed by its last task, so zero live targets means that every queued call has
// finished and PortsCalled no longer changes.
bool waitForTargets(AgentDiscovery& pool) {
  return waitUntil([&] { return pool.LiveTargets() == 0; });
}

TEST(DiscoveryPorts, SettingsGiveTheCandidatePorts) {
  struct Case {
    const char* base;
    const char* range;
    uint32_t firstPort;
    uint32_t count;
  };
  // Row five shows the cut at the top of the port space: 65530 to 65535 is 6 ports, although the
  // range asks for 10.
  const Case cases[] = {
      {nullptr, nullptr, 38213, 10},  // the defaults
      {"40000", "1", 40000, 1},
      {"40000", "3", 40000, 3},
      {"abc", "-2", 38213, 10},       // not numbers: the defaults
      {"65530", "10", 65530, 6},      // never past the last port
      {"0", "0", 38213, 10},          // out of range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base ? c.base : "unset") + "/" + (c.range ? c.range : "unset"));
    // A null entry has to unset the variable; otherwise the row meant for the defaults would see a
    // value left by an earlier test.
    if (c.base) setenv("QVAGX_IP_PORT", c.base, 1); else unsetenv("QVAGX_IP_PORT");
    if (c.range) setenv("ZUN_SCAN_RANGE", c.range, 1); else unsetenv("ZUN_SCAN_RANGE");
    AgentDiscovery::Initialize();
    IPHost host("localhost");
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < c.count; ++i) expected.push_back(c.firstPort + i);
    EXPECT_EQ(portsOf(host), expected);
    EXPECT_STREQ(host.hostName, "localhost");
  }
}

TEST(DiscoveryPorts, IpPipeCallsSixteenPortsFourThousandAndNinetySixApart) {
  AgentDiscovery::Initialize();
  IPPipe host("localhost");
  std::vector<uint32_t> expected;
  // The last value is 4095 + 15 * 4096 = 65535. The counter must be wider than 16 bits, or adding
  // 4096 to 65535 would wrap and the loop would not end.
  for (uint32_t port = 4095; port <= 65535; port += 4096) expected.push_back(port);
  ASSERT_EQ(expected.size(), 16u);
  EXPECT_EQ(portsOf(host), expected);
  EXPECT_EQ(discoveryFamilyRow(kFamilyIpPipe)->family, kFamilyIpPipe);
  EXPECT_EQ(discoveryFamilyRow(7), nullptr);
  EXPECT_EQ(discoveryDefaultFamily(), kFamilyIp);
}

TEST(DiscoveryPorts, ATargetWithoutANameTakesTheLocalHostName) {
  AgentDiscovery::Initialize();
  IPHost host(static_cast<const char*>(nullptr));
  // The name depends on the machine, and the fallback is "localhost", so only a non-empty result
  // can be checked.
  EXPECT_NE(host.hostName[0], '\0');
}

// Every candidate port of a free range is called once; the pool frees its target.
TEST(Discovery, CallsEveryPortOfTheRange) {
  for (int threads : {5, -1}) {  // -1: no workers, every call runs inside AddHost
    SCOPED_TRACE(threads);
    PortRange range(10);
    scanRange(range.base(), 10);
    AgentDiscovery pool(threads, 0);
    EXPECT_EQ(std::string(pool.Text()), "REGISTER()");  // no listener in this process
    EXPECT_EQ(pool.Attributes().sampleType, 3u);
    ASSERT_EQ(pool.AddHost("127.0.0.1"), 0u);
    pool.Done();
    ASSERT_TRUE(waitUntilCalled(range, 10));
    // A multiset compares repetitions too: a port called twice would fail the test, where a set
    // would hide it.
    std::multiset<uint32_t> expected;
    for (uint32_t i = 0; i < 10; ++i) expected.insert(range.port(i));
    EXPECT_TRUE(waitForTargets(pool));
    EXPECT_EQ(pool.PortsCalled(), expected);
  }
}


TEST(Discovery, ScanRangeOneCallsTheBasePortOnly) {
  PortRange range(3);
  scanRange(range.base(), 1);
  {
    AgentDiscovery pool(2, 0);
    ASSERT_EQ(pool.AddHost("127.0.0.1"), 0u);
    pool.Done();
    ASSERT_TRUE(waitUntilCalled(range, 1));
    ASSERT_TRUE(waitForTargets(pool));
    EXPECT_EQ(pool.PortsCalled(), std::multiset<uint32_t>{range.base()});
  }
  // The pool's block has ended, and its destructor waits for the workers, so no late call can
  // still reach the two ports beyond the range.
  EXPECT_EQ(range.connections(1) + range.connections(2), 0u);
}

TEST(Discovery, AHostThatDoesNotConvertQueuesNothing) {
  PortRange range(2);
  scanRange(range.base(), 2);
  // Without workers the calls would run inside AddHost, so the checks for no targets and no ports
  // can follow directly, with no waiting.
  AgentDiscovery pool(-1, 0);
  EXPECT_NE(pool.AddHost("#300.1.2.3"), 0u);
  EXPECT_NE(pool.AddHost("ip.pipe:#127.0.0.1"), 0u);  // another family's name
  EXPECT_EQ(pool.LiveTargets(), 0u);
  EXPECT_TRUE(pool.PortsCalled().empty());
  // A record without an address of its own makes no target.
  std::shared_ptr<NodeEntry> node = NodeEntry::Create("NODE", 0, 0, "");
  EXPECT_EQ(pool.AddHost(*node), agx::kNotAvailable);
}

TEST(Discovery, AFamilyWithoutARowHasNoTarget) {
  AgentDiscovery::Initialize();
  AgentDiscovery pool(-1, 7);
  EXPECT_EQ(pool.AddHost("127.0.0.1"), agx::kNotAvailable);
}

TEST(Discovery, APoolDeletedWithCallsQueuedFreesItsTargets) {
  PortRange range(10);
  scanRange(range.base(), 10);
  auto pool = std::make_unique<AgentDiscovery>(1, 0);
  // Five hosts of ten ports queue up to 50 tasks on a single worker, so the reset below normally
  // finds many of them still waiting.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(pool->AddHost("127.0.0.1"), 0u);
  pool.reset();  // tasks still queued are dropped; their targets go with the pool (ASan checks)
}

// A standalone proxy discovers a real agent service listening on the third port of its range.
class ProxyAndAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZUN_LISTEN", "3", 1);
    zil::FrameworkOptions options;
    options.hostName = "testhost";
    framework_ = zil::Framework::create(options);
    ASSERT_TRUE(framework_);
    ASSERT_EQ(AGX_InitializeStandaloneProxy(), 0u);
    ASSERT_TRUE(waitUntil([] { return rpcListening(); }));
    AGX_AddRegistrationCallback(Told::callback, &told_);
  }
  // The callback goes first because it holds a pointer to told_. The agent may be null when a test
  // failed before creating it, and it is stopped before the framework it runs in goes away.
  void TearDown() override {
    AGX_RemoveRegistrationCallback(Told::callback, &told_);
    if (agent_) agent_->Stop();
    agent_.reset();
    framework_.reset();
  }
  std::unique_ptr<zil::Framework> framework_;
  std::unique_ptr<AgentInterfaceService> agent_;
  Told told_;
};

TEST_F(ProxyAndAgent, TheAgentOnTheThirdPortRegisters) {
  PortRange range(10);
  scanRange(range.base(), 10);
  // Frees the third port while the range keeps the others, so the agent can bind only there; the
  // check on Port() below confirms it.
  range.release(2);
  agent_ = std::make_unique<AgentInterfaceService>();
  ASSERT_EQ(agent_->Start(), 0);
  ASSERT_EQ(agent_->Port(), range.port(2));

  AgentDiscovery pool(RegisterUmsgForm{}, 4, 0);
  EXPECT_EQ(std::string(pool.Text()), "REGISTER_UMSG(" + std::string(QVIL_reg_family_name(kFamilyIp)) + ")");
  ASSERT_EQ(pool.AddHost("127.0.0.1"), 0u);
  pool.Done();
  ASSERT_TRUE(told_.waitFor(1));
  // Declared after the pool, so it is released before the pool's destructor waits for running
  // calls; a callback blocked on this mutex can then finish. It also protects the references into
  // records taken below.
  std::lock_guard<std::mutex> lock(told_.mutex);
  const auto& [record, text] = told_.records[0];
  EXPECT_EQ(text, "Y");
  EXPECT_STREQ(record->Name(), AGX_GetOriginnode());
  // Must stay an ASSERT: the static_cast to RPCBind below is valid only for a record of that type.
  ASSERT_EQ(record->Type(), 1);
  RpcSocketAddress address{};
  ASSERT_GT(static_cast<RPCBind*>(record.get())->Address(&address), 0u);
  EXPECT_EQ(address.port, range.port(2));
}

TEST_F(ProxyAndAgent, AutoDiscoveryReportsLoopbackHostsAndStops) {
  PortRange range(4);
  scanRange(range.base(), 4);
  range.release(1);
  agent_ = std::make_unique<AgentInterfaceService>();
  ASSERT_EQ(agent_->Start(), 0);

  setenv("ZUN_AUTODISCOVER", "N", 1);
  EXPECT_EQ(ZUNS_InitiateAutoDiscovery(nullptr, nullptr, 0), 4u);
  setenv("ZUN_AUTODISCOVER", "Y", 1);
  ASSERT_EQ(ZUNS_InitiateAutoDiscovery("127.0.0.0", "255.0.0.0", 0), 0u);
  EXPECT_EQ(ZUNS_InitiateAutoDiscovery(nullptr, nullptr, 0), 3u);  // already running
  // The host the library reports ("H"), and the agent the calls then reach ("Y").
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(told_.mutex);
    // Both flags start afresh on each poll and all records are scanned again, so the order of "H"
    // and "Y" and repeated reports do not matter.
    bool host = false, agent = false;
    for (const auto& [record, text] : told_.records) {
      host = host || (text == "H" && std::string(record->Name()) == "localhost");
      agent = agent || (text == "Y" && std::string(record->Name()) == AGX_GetOriginnode());
    }
    return host && agent;
  }));
  std::shared_ptr<RegBind> held;
  EXPECT_EQ(ZUN_FindRegistration("localhost", 0, &held), 0);
  EXPECT_EQ(ZUNS_StopAutoDiscovery(), 0u);
  EXPECT_EQ(ZUNS_StopAutoDiscovery(), 2u);
  // Once stopped it can start again.
  ASSERT_EQ(ZUNS_InitiateAutoDiscovery(nullptr, nullptr, 5), 0u);
  EXPECT_EQ(ZUNS_StopAutoDiscovery(), 0u);
}

}  // namespace
