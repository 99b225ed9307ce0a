// The proxy interface under load from several sides at once: scripted agents call its stubs over
// 127.0.0.1 on their own threads (samples for one proxy request, registrations that reach the
// registration callbacks) while the listener's threads serve them and a reader walks the rows.
// Meant to run clean under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/testsupport/wait_test_support.h"
#include "framework/proxy/agent_rpc.h"
#include "framework/proxy/marshal.h"
#include "framework/proxy/proxy_manager.h"
#include "framework/proxy/proxy_request.h"
#include "framework/proxy/proxy_stubs.h"
#include "framework/proxy/registration_list.h"
#include "framework/proxy/request_imp.h"
#include "framework/proxy/sample.h"
#include "platform/base/fault.h"
#include "platform/base/resource.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_socket.h"

namespace {

constexpr int kAgents = 4;
constexpr int kSamplesPerAgent = 40;
constexpr uint32_t kRowsPerSample = 8;

// One agent's binding to the proxy and its calls.
class Agent {
 public:
  Agent(const RpcSocketAddress& address, uint32_t length) {
    uint32_t st = 1;
    binding_ = rpc__bind(&uuid__nil, &address, length, &st);
    EXPECT_EQ(st, 0u);
  }
  ~Agent() {
    uint32_t st = 0;
    rpc__free_handle(binding_, &st);
  }
  // The status word of the reply; `*raised` the status raised by the call, 0 without.
  uint32_t call(uint32_t operation, const std::vector<uint8_t>& body, uint32_t* raised) {
    std::vector<uint8_t> packet(rpc__data_offset() + body.size());
    std::memcpy(packet.data() + rpc__data_offset(), body.data(), body.size());
    std::vector<uint8_t> buffer(1024);
    uint8_t* replyPacket = buffer.data();
    uint32_t replyLength = 0, drep = 0, st = 0, status = 0xFFFFFFFF;
    uint8_t mustFree = 0;
    *raised = HOP1_RunInFrame([&] {
      rpc__sar(binding_, 0, &proxyInterfaceSpec(), operation, packet.data(), static_cast<uint32_t>(body.size()),
               buffer.data(), 1024, &replyPacket, &replyLength, &drep, &mustFree, &st);
      if (replyLength >= 4) std::memcpy(&status, replyPacket + rpc__data_offset(), 4);
    });
    if (mustFree == 0xFF) rpc__free_pkt(replyPacket);
    return status;
  }

 private:
  rpc_handle_t binding_ = 0;
};

// A sample of kRowsPerSample 4-byte rows, every byte of every row `mark`.
std::vector<uint8_t> sampleBody(uint32_t requestHandle, uint8_t mark) {
  std::vector<uint8_t> area(64 + kSampleBlockBytes);
  StubWriter w(area.data(), area.size());
  w.u32(requestHandle);
  w.u32(1);
  w.u16(1);
  w.align(4);
  for (uint32_t word : {0u, requestHandle, 4u, kRowsPerSample, 0u}) w.u32(word);
  w.u16(1);
  std::vector<uint8_t> block(kSampleBlockBytes, 0);
  std::memset(block.data(), mark, 4 * kRowsPerSample);
  w.bytes(block.data(), block.size());
  area.resize(w.length());
  return area;
}

std::vector<uint8_t> registerBody(const std::string& node) {
  std::vector<uint8_t> area(512);
  StubWriter w(area.data(), area.size());
  RegisterRequest request;
  std::snprintf(request.node, sizeof request.node, "%s", node.c_str());
  std::strcpy(request.affinity, "AFFINITY");
  request.port = 41000;
  request.managerVersion = 3;
  writeRegisterRequest(w, request);
  area.resize(w.length());
  return area;
}

struct Told {
  std::mutex mutex;
  std::set<std::string> names;
  static void callback(void* self, const std::shared_ptr<RegBind>& record, const char*) {
    auto* me = static_cast<Told*>(self);
    std::lock_guard<std::mutex> lock(me->mutex);
    me->names.insert(record->Name());
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return names.size();
  }
};

// The proxy interface served on 127.0.0.1 by three listener threads for the length of a test.
class ProxyListener {
 public:
  ProxyListener() {
    uint32_t st = 1;
    rpc__register_mgr(&uuid__nil, &proxyInterfaceSpec(), proxyServerVector(), proxyManagerVector(), &st);
    EXPECT_EQ(st, 0u);
    rpc__use_family(kFamilyIp, &address, &length, &st);
    EXPECT_EQ(st, 0u);
    listener_ = std::thread([] {
      uint32_t s = 0;
      rpc__listen(3, &s);
    });
    EXPECT_TRUE(waitUntil([] { return rpcListening(); }));
  }
  ~ProxyListener() {
    uint32_t st = 0;
    rpc__shutdown(&st);
    listener_.join();
    rpc__unregister(&proxyInterfaceSpec(), &st);
  }
  ProxyListener(const ProxyListener&) = delete;
  ProxyListener& operator=(const ProxyListener&) = delete;

  RpcSocketAddress address{};
  uint32_t length = sizeof address;

 private:
  std::thread listener_;
};

TEST(ProxyThreads, AgentsCallbacksAndARowWalkAtOnce) {
  ZUN_CreateRegistrationList();
  ProxyRequest::Initialize();
  const size_t liveBefore = TAK1_LiveHandles();

  auto proxy = std::make_unique<ProxyListener>();
  const RpcSocketAddress address = proxy->address;
  const uint32_t length = proxy->length;

  // The node the samples come from, at the agents' own host.
  auto record = RPCBind::Create("threads-node", 0, 0, "", &address, length, "");
  ASSERT_EQ(ZUN_AddRegistration("threads-node", 0, record), 0);
  ASSERT_EQ(ProxyRequest::ProxyAddNode("threads-node"), 0);
  auto* request = new ProxyRequest();
  std::strcpy(request->application, "APP");
  std::strcpy(request->table, "TAB");
  request->tableDescription = new DSTable("TAB");
  request->tableDescription->AddColumn(DSColumn("C", 0, 4, 0));
  request->AddTarget("threads-node");
  RequestImp* imp = request->FindRequest("threads-node");
  ASSERT_NE(imp, nullptr);
  const uint32_t handle = imp->Handle();

  Told told;
  AGX_AddRegistrationCallback(Told::callback, &told);

  std::atomic<int> running{kAgents};
  std::atomic<int> failures{0};
  std::vector<std::thread> agents;
  for (int a = 0; a < kAgents; ++a) {
    agents.emplace_back([&, a] {
      Agent agent(address, length);
      for (int i = 0; i < kSamplesPerAgent; ++i) {
        uint32_t raised = 0;
        const uint32_t status = agent.call(proxy_operation::kSample, sampleBody(handle, static_cast<uint8_t>(a + 1)), &raised);
        if (raised != 0 || status != 0) ++failures;
        if (i % 10 == 0) {
          const std::string node = "THREADS:" + std::to_string(a) + ":" + std::to_string(i);
          if (agent.call(proxy_operation::kRegister, registerBody(node), &raised) != 0 || raised != 0) ++failures;
        }
      }
      --running;
    });
  }

  // The reader walks while the rows arrive; a row is never torn and always one an agent sent.
  size_t walked = 0;
  int badRows = 0;
  auto walk = [&] {
    while (const uint8_t* row = request->NextDataRow(nullptr, nullptr)) {
      ++walked;
      if (request->DataRowLength() != 4u || row[0] < 1 || row[0] > kAgents || row[1] != row[0] ||
          row[2] != row[0] || row[3] != row[0])
        ++badRows;
    }
    request->DiscardDataRows();
  };
  while (running.load() > 0) walk();
  for (std::thread& t : agents) t.join();
  walk();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(badRows, 0);
  EXPECT_GT(walked, 0u);
  EXPECT_TRUE(waitUntil([&] { return told.count() == static_cast<size_t>(kAgents * ((kSamplesPerAgent + 9) / 10)); }));

  // After the storm one more sample is walked whole.
  {
    Agent agent(address, length);
    uint32_t raised = 0;
    ASSERT_EQ(agent.call(proxy_operation::kSample, sampleBody(handle, 1), &raised), 0u);
    ASSERT_EQ(raised, 0u);
  }
  size_t last = 0;
  while (request->NextDataRow(nullptr, nullptr)) ++last;
  EXPECT_EQ(last, kRowsPerSample);

  AGX_RemoveRegistrationCallback(Told::callback, &told);
  proxy.reset();
  request->Done();
  EXPECT_TRUE(waitUntil([&] { return TAK1_LiveHandles() == liveBefore; }));
  for (int a = 0; a < kAgents; ++a)
    for (int i = 0; i < kSamplesPerAgent; i += 10)
      ZUN_RemoveRegistration(("THREADS:" + std::to_string(a) + ":" + std::to_string(i)).c_str(), 0);
  ZUN_RemoveRegistration("threads-node", 0);
}

// Handles count up, so an agent can name the next per-node request before it exists: a report
// for it must find nothing or the whole request, never one still being built.
TEST(ProxyThreads, ReportsForTheNextHandlesWhileRequestsAreMade) {
  ZUN_CreateRegistrationList();
  ProxyRequest::Initialize();
  const size_t liveBefore = TAK1_LiveHandles();
  ProxyListener proxy;
  auto record = RPCBind::Create("next-node", 0, 0, "", &proxy.address, proxy.length, "");
  ASSERT_EQ(ZUN_AddRegistration("next-node", 0, record), 0);
  ASSERT_EQ(ProxyRequest::ProxyAddNode("next-node"), 0);

  std::atomic<uint32_t> lastHandle{0};
  std::atomic<bool> making{true};
  std::atomic<long> answered{0};
  std::vector<std::thread> agents;
  for (int a = 0; a < 3; ++a) {
    agents.emplace_back([&, a] {
      Agent agent(proxy.address, proxy.length);
      while (making.load()) {
        for (uint32_t next = 1; next <= 6; ++next) {
          uint32_t raised = 0;
          const uint32_t handle = lastHandle.load() + next;
          if (a == 0) {
            agent.call(proxy_operation::kSample, sampleBody(handle, 1), &raised);
          } else {
            std::vector<uint8_t> stopped(12);
            StubWriter w(stopped.data(), stopped.size());
            w.u32(handle);
            w.u32(1);
            w.u32(0);
            agent.call(proxy_operation::kStopped, stopped, &raised);
          }
          if (raised == 0) ++answered;
        }
      }
    });
  }
  int made = 0;
  while (made < 3000 || answered.load() == 0) {
    auto* r = new ProxyRequest();
    std::strcpy(r->application, "APP");
    std::strcpy(r->table, "TAB");
    r->tableDescription = new DSTable("TAB");
    r->tableDescription->AddColumn(DSColumn("C", 0, 4, 0));
    for (int i = 0; i < 4; ++i) r->AddTarget("next-node");
    if (RequestImp* imp = r->FindRequest("next-node")) lastHandle.store(imp->Handle());
    r->Done();
    ++made;
  }
  making.store(false);
  for (std::thread& t : agents) t.join();
  EXPECT_GT(made, 0);
  EXPECT_GT(answered.load(), 0);
  // Every STOP of Done still runs on the node's one queue.
  EXPECT_TRUE(waitUntil([&] { return TAK1_LiveHandles() == liveBefore; }, std::chrono::seconds(30)))
      << TAK1_LiveHandles() << " handles left, " << liveBefore << " before, " << made << " requests made";
  ZUN_RemoveRegistration("next-node", 0);
}

// One caller host holds a bounded number of names, however many it sends; names it no longer holds
// give their place back, and a name it holds is still updated.
TEST(ProxyThreads, ACallerHostRegistersABoundedNumberOfNames) {
  ZUN_CreateRegistrationList();
  ProxyRequest::Initialize();
  ProxyListener proxy;
  Agent agent(proxy.address, proxy.length);
  auto name = [](size_t i) { return "FLOOD:" + std::to_string(i); };
  const size_t sent = kMaxNamesPerCallerHost + 200;
  for (size_t i = 0; i < sent; ++i) {
    uint32_t raised = 0;
    ASSERT_EQ(agent.call(proxy_operation::kRegister, registerBody(name(i)), &raised), 0u);
    ASSERT_EQ(raised, 0u);
  }
  auto held = [&] {
    size_t count = 0;
    for (size_t i = 0; i < sent; ++i) {
      std::shared_ptr<RegBind> record;
      if (ZUN_FindRegistration(name(i).c_str(), 0, &record) == 0 && record) ++count;
    }
    return count;
  };
  EXPECT_EQ(held(), kMaxNamesPerCallerHost);
  // Subnode lists count against the same bound.
  std::vector<uint8_t> area(512);
  {
    StubWriter w(area.data(), area.size());
    const std::string thrunode = name(0) + std::string(33 - name(0).size(), '\0');
    w.bytes(thrunode.data(), 33);
    const char list[] = "FLOOD-SUB-A,FLOOD-SUB-B,";
    w.align(2);
    w.u16(sizeof list - 1);
    w.u16(sizeof list);
    w.u16(sizeof list);
    w.bytes(list, sizeof list);
    w.bytes(std::string(45, 'F').c_str(), 45);
    w.bytes("PRODUCTX", 9);
    w.bytes("VERSION012", 11);
    w.bytes("Y", 2);
    area.resize(w.length());
  }
  std::shared_ptr<RegBind> record;
  uint32_t raised = 0;
  EXPECT_EQ(agent.call(proxy_operation::kRegisterSubnode, area, &raised), 0u);
  EXPECT_EQ(raised, 0u);
  EXPECT_NE(ZUN_FindRegistration("FLOOD-SUB-A", 0, &record), 0) << "beyond the bound";
  // A held name is updated; removed ones make room for as many new names.
  ASSERT_EQ(agent.call(proxy_operation::kRegister, registerBody(name(0)), &raised), 0u);
  ASSERT_EQ(ZUN_RemoveRegistration(name(1).c_str(), 0), 0);
  ASSERT_EQ(ZUN_RemoveRegistration(name(2).c_str(), 0), 0);
  ASSERT_EQ(ZUN_RemoveRegistration(name(3).c_str(), 0), 0);
  ASSERT_EQ(agent.call(proxy_operation::kRegister, registerBody(name(sent)), &raised), 0u);
  EXPECT_EQ(ZUN_FindRegistration(name(sent).c_str(), 0, &record), 0);
  EXPECT_EQ(agent.call(proxy_operation::kRegisterSubnode, area, &raised), 0u);
  EXPECT_EQ(ZUN_FindRegistration("FLOOD-SUB-A", 0, &record), 0);
  EXPECT_EQ(ZUN_FindRegistration("FLOOD-SUB-B", 0, &record), 0);
  ASSERT_EQ(agent.call(proxy_operation::kRegister, registerBody(name(sent + 1)), &raised), 0u);
  EXPECT_NE(ZUN_FindRegistration(name(sent + 1).c_str(), 0, &record), 0);
  for (size_t i = 0; i <= sent + 1; ++i) ZUN_RemoveRegistration(name(i).c_str(), 0);
  ZUN_RemoveRegistration("FLOOD-SUB-A", 0);
  ZUN_RemoveRegistration("FLOOD-SUB-B", 0);
}

// Per-node requests share a pool of 20 locks, so with 21 or more some share one. Walks that stand on
// a request's rows while their proxy request is done or stopped, next to requests started and
// stopped on other threads, must never wait on each other for good: a stall here is the whole
// process's request distribution stopped, so the watchdog ends the run instead of hanging it.
TEST(ProxyThreads, WalksDoneStartAndStopOverSharedLocksNeverStall) {
  ZUN_CreateRegistrationList();
  ProxyRequest::Initialize();
  const size_t liveBefore = TAK1_LiveHandles();
  constexpr int kNodes = 24;
  std::vector<std::string> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back("stall-node-" + std::to_string(i));
    ASSERT_EQ(ZUN_AddRegistration(nodes.back().c_str(), 0, NodeEntry::Create(nodes.back().c_str(), 0, 0, "")), 0);
    ASSERT_EQ(ProxyRequest::ProxyAddNode(nodes.back().c_str()), 0);
  }
  auto makeRequest = [](const std::vector<std::string>& targets) {
    auto* r = new ProxyRequest();
    std::strcpy(r->application, "APP");
    std::strcpy(r->table, "TAB");
    r->tableDescription = new DSTable("TAB");
    r->tableDescription->AddColumn(DSColumn("C", 0, 4, 0));
    for (const std::string& t : targets) r->AddTarget(t.c_str());
    return r;
  };

  const auto runFor = std::chrono::seconds(3);
  const auto end = std::chrono::steady_clock::now() + runFor;
  std::atomic<long> progress{0};
  std::atomic<int> running{0};
  std::vector<std::thread> threads;
  // Walkers: a request over a few nodes gets rows, row 0 is read, then Done (or Stop, then Done).
  for (int w = 0; w < 3; ++w) {
    ++running;
    threads.emplace_back([&, w] {
      for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        std::vector<std::string> targets;
        for (int k = 0; k < 3; ++k) targets.push_back(nodes[(w * 7 + i + k * 5) % kNodes]);
        ProxyRequest* r = makeRequest(targets);
        for (const std::string& t : targets) {
          if (RequestImp* imp = r->FindRequest(t.c_str())) imp->SampleArrived(std::vector<uint8_t>(8, 1), 4, 2);
        }
        EXPECT_NE(r->NextDataRow(nullptr, nullptr), nullptr);
        if (i % 2 == 1) {
          r->Stop();
          r->NextDataRow(nullptr, nullptr);
          r->Start();
        }
        r->Done();
        ++progress;
      }
      --running;
    });
  }
  // Starters and stoppers: one request over 20 nodes, started and stopped over and over.
  for (int s = 0; s < 2; ++s) {
    ++running;
    threads.emplace_back([&, s] {
      std::vector<std::string> targets(nodes.begin() + s, nodes.begin() + s + 20);
      ProxyRequest* r = makeRequest(targets);
      while (std::chrono::steady_clock::now() < end) {
        r->Start();
        r->Stop();
        ++progress;
      }
      r->Done();
      --running;
    });
  }
  // The watchdog: every thread must be done a while after the end; a stalled run cannot be joined.
  if (!waitUntil([&] { return running.load() == 0; }, runFor + std::chrono::seconds(60))) {
    std::fprintf(stderr, "request distribution stalled after %ld steps, %d threads still waiting\n",
                 progress.load(), running.load());
    std::fflush(stderr);
    std::_Exit(1);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GT(progress.load(), 0);
  EXPECT_TRUE(waitUntil([&] { return TAK1_LiveHandles() == liveBefore; }));
  for (const std::string& n : nodes) ZUN_RemoveRegistration(n.c_str(), 0);
}

}  // namespace
