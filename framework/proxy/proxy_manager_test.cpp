// The proxy's manager routines for stop reports and samples, with a node registered from
// 127.0.0.1 and callers' bindings made for 127.0.0.1 and 127.0.0.2 (no call is made on them).
#include "framework/proxy/proxy_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "framework/base/condition_codes.h"
#include "framework/base/testsupport/wait_test_support.h"
#include "framework/proxy/proxy_request.h"
#include "framework/proxy/registration_list.h"
#include "framework/proxy/request_imp.h"
#include "platform/base/resource.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_socket.h"
#include "platform/trace/trace_capture.h"

namespace {

RpcSocketAddress loopbackAddress(const char* host, uint16_t port, uint32_t* length) {
  RpcSocketAddress address{};
  std::string text = std::string("ip:#") + host + "[" + std::to_string(port) + "]";
  uint32_t st = 1;
  *length = sizeof address;
  socket__from_name(0, text.c_str(), static_cast<uint32_t>(text.size()), 0, &address, length, &st);
  EXPECT_EQ(st, 0u);
  return address;
}

class ProxyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUN_CreateRegistrationList();
    ProxyRequest::Initialize();
    // Counted before the request is made, so that TearDown can tell when the handles made for it
    // are gone.
    liveBefore = TAK1_LiveHandles();
    uint32_t length = 0;
    RpcSocketAddress address = loopbackAddress("127.0.0.1", 4000, &length);
    record = RPCBind::Create("mgr-node", 0, 0, "", &address, length, "");
    // The registration has to come before AddTarget, which refuses a name the registry does not
    // hold; FindRequest would then return null.
    ASSERT_EQ(ZUN_AddRegistration("mgr-node", 0, record), 0);
    ASSERT_EQ(ProxyRequest::ProxyAddNode("mgr-node"), 0);
    request = new ProxyRequest();
    std::strcpy(request->application, "APP");
    std::strcpy(request->table, "TAB");
    // The request owns the description and deletes it in its destructor.
    request->tableDescription = new DSTable("TAB");
    request->tableDescription->AddColumn(DSColumn("C", 0, 4, 0));
    request->AddTarget("mgr-node");
    // A borrowed pointer with no use of its own: it is good only until Done takes the request off
    // its list.
    imp = request->FindRequest("mgr-node");
    ASSERT_NE(imp, nullptr);
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
      // The callers' port 4999 differs from the registered 4000, so the accepted sample also shows
      // that the port plays no part in the comparison.
      RpcSocketAddress caller = loopbackAddress(host, 4999, &length);
      uint32_t st = 1;
      callers.push_back(rpc__bind(&uuid__nil, &caller, length, &st));
      ASSERT_EQ(st, 0u);
    }
  }
  void TearDown() override {
    uint32_t st = 0;
    for (rpc_handle_t caller : callers) rpc__free_handle(caller, &st);
    // The request is not deleted here: Done gives up the handle, and the object goes once no use
    // is left. The wait allows for uses that end a little later.
    request->Done();
    EXPECT_TRUE(waitUntil([&] { return TAK1_LiveHandles() == liveBefore; }));
    ZUN_RemoveRegistration("mgr-node", 0);
  }

  // Cuts the bytes into rows of 4, the length of the table's single column: 8 bytes make 2 rows.
  // The sizes are read before the vector is moved into the sample.
  AGX_NCS_Sample_Data_t rows(uint32_t handle, std::vector<uint8_t> bytes) {
    AGX_NCS_Sample_Data_t sample;
    sample.handle = handle;
    sample.rowLength = 4;
    sample.rowCount = static_cast<uint32_t>(bytes.size() / 4);
    sample.totalLength = static_cast<uint32_t>(bytes.size());
    sample.rows = std::move(bytes);
    return sample;
  }

  std::shared_ptr<RPCBind> record;
  ProxyRequest* request = nullptr;
  RequestImp* imp = nullptr;
  std::vector<rpc_handle_t> callers;
  size_t liveBefore = 0;
};

TEST_F(ProxyManagerTest, SamplesAreTakenOnlyFromTheNodesAddress) {
  struct Case {
    const char* what;
    size_t caller;
    uint32_t status;
    uint32_t pendingRows;
  } cases[] = {
      {"from the node's host", 0, 0, 2},
      {"from another address: refused, rows dropped", 1, agx::kProxyBindingChanged, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases share one per-node request. Without this the 2 rows of the first case would still
    // be pending when the second expects 0.
    imp->ClearPendingRows();
    TraceCapture trace("flow");
    uint32_t id[2] = {imp->Handle(), 9};
    AGX_NCS_Sample_Data_t sample = rows(imp->Handle(), {1, 2, 3, 4, 5, 6, 7, 8});
    // Starts as neither expected answer, so a routine that writes no status fails the test.
    uint32_t status = 1;
    AGX_NCS_Sample(callers[c.caller], id, &sample, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(imp->PendingRowCount(), c.pendingRows);
    EXPECT_EQ(trace.contains("RPC socket change detected, initiate reconnect, node mgr-node!"), c.status != 0);
  }
}

TEST_F(ProxyManagerTest, ReportsForUnknownHandlesAndStopReports) {
  TraceCapture trace("all");
  // A handle well away from the live one stands for a request that is not there. The status starts
  // at 0 here, so the failure code must really be written.
  uint32_t unknown[2] = {imp->Handle() + 1000, 1};
  AGX_NCS_Sample_Data_t sample = rows(unknown[0], {1, 2, 3, 4});
  uint32_t status = 0;
  AGX_NCS_Sample(callers[0], unknown, &sample, &status);
  EXPECT_EQ(status, agx::kProxyUnknownRequest);
  EXPECT_TRUE(trace.contains("arrived with no matching request."));
  status = 0;
  AGX_Stopped(callers[0], unknown, 5, &status);
  EXPECT_EQ(status, agx::kProxyUnknownRequest);
  EXPECT_TRUE(trace.contains("Stopped command arrived with no matching request."));

  // A stop report is taken only from the node's own address, as rows are.
  uint32_t id[2] = {imp->Handle(), 9};
  status = 1;
  // The refused report comes first, while the request is still new; after the accepted one a
  // wrongly taken report could no longer be told apart. Reason 0x33 is 51 in decimal, the number
  // the last trace line shows.
  AGX_Stopped(callers[1], id, 0x33, &status);
  EXPECT_EQ(status, agx::kProxyBindingChanged);
  EXPECT_EQ(imp->Status(), request_status::kNew) << "a report from another address changes nothing";
  EXPECT_TRUE(trace.contains("RPC socket change detected, initiate reconnect, node mgr-node!"));
  status = 1;
  AGX_Stopped(callers[0], id, 0x33, &status);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(imp->Status(), request_status::kStopped);
  EXPECT_EQ(imp->Reason(), 0x33u);
  EXPECT_TRUE(trace.contains("stopped, reason <51>."));
}

// Records the callbacks' calls.
struct Told {
  // Callbacks may run on listener threads, so the list is changed under a lock.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;  // name, status text
  // The user data given at registration comes back as the first argument, which lets a static
  // function reach its own Told object.
  static void callback(void* self, const std::shared_ptr<RegBind>& record, const char* statusText) {
    auto* told = static_cast<Told*>(self);
    std::lock_guard<std::mutex> hold(told->mutex);
    told->calls.emplace_back(record->Name(), statusText);
  }
};

// Registers a callback that notes each name and status text in order. A test puts the names it
// registers into `names`, and TearDown takes them out of the process-wide registry so that the
// next test does not find them.
class SubnodeRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUN_CreateRegistrationList();
    ASSERT_EQ(AGX_AddRegistrationCallback(&Told::callback, &told), 0);
  }
  void TearDown() override {
    // Removal goes by the pair of function and user data. The first call finds it; the second
    // answers 2 because the pair is gone.
    EXPECT_EQ(AGX_RemoveRegistrationCallback(&Told::callback, &told), 0);
    EXPECT_EQ(AGX_RemoveRegistrationCallback(&Told::callback, &told), 2);
    for (const std::string& name : names) ZUN_RemoveRegistration(name.c_str(), 0);
  }
  // Passes the length without the terminator, so the list ends exactly at its last character and a
  // name there has no delimiter behind it.
  uint32_t registerList(const char* thrunode, const std::string& list, const char* status = "Y") {
    return AGX_Register_Subnode(0, thrunode, static_cast<int16_t>(list.size()), list.c_str(), "aff", "PR", "V1",
                                status);
  }
  // Null when the name is not held: the lookup's result is ignored and the record then stays
  // empty.
  std::shared_ptr<RegBind> held(const std::string& name) {
    std::shared_ptr<RegBind> record;
    ZUN_FindRegistration(name.c_str(), 0, &record);
    return record;
  }
  Told told;
  std::vector<std::string> names;
};

// The cases cover mixed delimiters, a last name with no delimiter after it, an empty name, a name
// of 200 characters and one of exactly 35, the longest allowed. For the 200 characters the first
// 35 are looked up as well, which shows that the name is refused and not cut short.
TEST_F(SubnodeRegistrationTest, ListsAreSplitAtBlanksAndCommas) {
  const std::string longName(200, 'q');
  struct Case {
    std::string list;
    std::vector<std::string> registered;
    std::vector<std::string> absent;
    const char* traced;
  } cases[] = {
      {"s-a,s-b  s-c,", {"s-a", "s-b", "s-c"}, {}, nullptr},
      {"s-d,s-e", {"s-d"}, {"s-e"}, nullptr},
      {",s-f,", {"s-f"}, {}, "Empty subnode string found, thrunode <thru>, continuing."},
      {longName + ",s-g,", {"s-g"}, {longName.substr(0, 35)}, "Subnode name of 200 characters"},
      {std::string(35, 'r') + ",", {std::string(35, 'r')}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    TraceCapture trace("all");
    told.calls.clear();
    EXPECT_EQ(registerList("thru", c.list), 0u);
    std::vector<std::pair<std::string, std::string>> expected;
    for (const std::string& name : c.registered) {
      // Noted before the assertions, so TearDown removes the name even when one of them ends the
      // test.
      names.push_back(name);
      auto record = held(name);
      ASSERT_NE(record, nullptr) << name;
      EXPECT_EQ(record->Type(), 2);
      EXPECT_EQ(record->ThrunodeName(), "thru");
      expected.emplace_back(name, "Y");
    }
    for (const std::string& name : c.absent) EXPECT_EQ(held(name), nullptr) << name;
    // Compares the whole list in order, so a callback for a refused name would fail the case as
    // well.
    EXPECT_EQ(told.calls, expected);
    if (c.traced) {
      EXPECT_TRUE(trace.contains(c.traced));
    }
  }
}

TEST_F(SubnodeRegistrationTest, ASubnodeMovesButARegisteredAgentStays) {
  uint32_t length = 0;
  RpcSocketAddress address = loopbackAddress("127.0.0.1", 4000, &length);
  auto agent = RPCBind::Create("agent-x", 0, 0, "", &address, length, "");
  ASSERT_EQ(ZUN_AddRegistration("agent-x", 0, agent), 0);
  // Registered with flags 0x40 while thru-a is left out of the registry; the subnode's flags later
  // tell which thrunode they were taken from.
  ASSERT_EQ(ZUN_AddRegistration("thru-b", 0, NodeEntry::Create("thru-b", 0, 0x40, "")), 0);
  names = {"agent-x", "thru-b", "moving"};
  ASSERT_EQ(registerList("thru-a", "moving,"), 0u);
  auto first = held("moving");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Flags(), 0u) << "thru-a is not registered";
  TraceCapture trace("error");
  ASSERT_EQ(registerList("thru-b", "moving,agent-x,", "N"), 0u);
  auto moved = held("moving");
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, first);
  EXPECT_EQ(moved->ThrunodeName(), "thru-b");
  EXPECT_EQ(moved->Flags(), 0x40u) << "the thrunode's flags";
  EXPECT_EQ(held("agent-x"), agent) << "a subnode registration cannot evict an agent";
  EXPECT_TRUE(trace.contains("names a registered node of kind 1"));
  // agent-x is told to the callbacks too, although its held record was not replaced.
  std::vector<std::pair<std::string, std::string>> expected = {{"moving", "Y"}, {"moving", "N"}, {"agent-x", "N"}};
  EXPECT_EQ(told.calls, expected);
  // The same thrunode with "Y" updates product, version and flags in place.
  ASSERT_EQ(AGX_Register_Subnode(0, "thru-b", 7, "moving,", "aff", "P2", "V2", "Y"), 0u);
  auto again = held("moving");
  EXPECT_EQ(again, moved);
  EXPECT_EQ(static_cast<SubnodeEntry*>(again.get())->Product(), "P2");
}

}  // namespace
