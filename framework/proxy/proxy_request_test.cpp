// Proxy requests, their per-node requests and the request manager, against the scripted agent peer
// over loopback.
#include "framework/proxy/proxy_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "framework/base/testsupport/wait_test_support.h"
#include "framework/proxy/registration_list.h"
#include "framework/proxy/request_manager.h"
#include "framework/proxy/testsupport/agent_peer.h"
#include "framework/proxy/testsupport/silent_peer.h"
#include "platform/base/testsupport/base_testing.h"
#include "platform/base/resource.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_socket.h"
#include "platform/trace/trace_capture.h"

namespace {

// Set during static initialisation, ahead of the first test body, overwriting a value already in
// the environment. The result is kept so that SetUp can stop a test whose time-out was not set;
// the wedged-agent test compares its 10 s limit with these 20 s.
const bool kCallTimeout = setenv("ZOB_RPC_CALL_TIMEOUT", "20", 1) == 0;

// Reads four bytes at offset in host byte order. A body too short for them reads as 0 instead of
// overrunning: a 7-byte body asked for offset 4 gives 0, as 4 + 4 > 7. The callers use offset 4
// for the request handle in a START, offset 0 for it in other calls, and offset 4 for the agent
// handle in a STOP.
uint32_t word(const std::vector<uint8_t>& body, size_t offset) {
  uint32_t v = 0;
  if (offset + 4 <= body.size()) std::memcpy(&v, body.data() + offset, 4);
  return v;
}

// A raw byte search, so text is found wherever it lies in the marshalled body; it does not show
// which field carried it.
bool holds(const std::vector<uint8_t>& body, const std::string& text) {
  return std::search(body.begin(), body.end(), text.begin(), text.end()) != body.end();
}

// A START goes out under one of two operations. Tests that do not care which one ask here;
// handleOf also depends on it, because the two START bodies hold the request handle one word
// further in than a STOP does.
bool isStart(uint32_t operation) {
  return operation == agent_operation::kStartAgent || operation == agent_operation::kStartAgentEx;
}

// The request handle a received call names.
uint32_t handleOf(const AgentPeer::Received& r) { return word(r.body, isStart(r.operation) ? 4 : 0); }

// Records every status a proxy request reports, per node.
class Recorder : public StatusListener {
 public:
  // Runs on the request manager's workers as well as on the test's own thread, hence the lock.
  // Statuses are filed under the node name, so two requests for one node, such as a blocker and
  // the request under test, share a list.
  void StatusChanged(int status, RequestImp* request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_[request->NodeName()].push_back(status);
  }
  // Hands out a copy, which the test can compare while workers go on adding. A node that has
  // reported nothing gives an empty list.
  std::vector<int> of(const std::string& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_[node];
  }
  bool saw(const std::string& node, int status) {
    auto s = of(node);
    return std::find(s.begin(), s.end(), status) != s.end();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<int>> statuses_;
};

// Gives each test its own peer, address and list of registered names, and checks at the end that
// the count of live handles is back where it began. A test that forgets Done on a request, or a
// request that keeps a use too many, therefore fails in TearDown even when its own expectations
// held.
class ProxyRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kCallTimeout);
    ZUN_CreateRegistrationList();
    ProxyRequest::Initialize();
    peer = std::make_unique<AgentPeer>();
    // The binding serves only to learn the peer's address. It is freed at once, and node() builds
    // its registrations from the raw address.
    rpc_handle_t binding = peer->bind();
    uint32_t st = 0;
    addressLength = sizeof address;
    rpc__inq_binding(binding, &address, &addressLength, &st);
    rpc__free_handle(binding, &st);
    // Taken last, once the peer and the registration list exist and the temporary binding is gone,
    // so that the count covers what the test itself creates.
    liveBefore = TAK1_LiveHandles();
  }
  // The order matters. Calls held in the peer are released first, since their tasks keep handles
  // alive; then the handles are awaited; only then do the registrations go, and the peer last,
  // because STOPs sent on Done still need an agent to answer them.
  void TearDown() override {
    peer->release();
    EXPECT_TRUE(waitUntil([&] { return TAK1_LiveHandles() == liveBefore; }))
        << TAK1_LiveHandles() << " handles left, " << liveBefore << " before";
    for (const std::string& name : names) ZUN_RemoveRegistration(name.c_str(), 0);
    peer.reset();
  }

  // Registers a node that is reachable at the peer's address and gives it a queue in the request
  // manager. Without ProxyAddNode the registration would exist, but Start could not queue anything
  // for it. The name is remembered so that TearDown removes the registration.
  std::string node(const std::string& name, uint32_t flags = 0, const char* affinity = "") {
    auto record = RPCBind::Create(name.c_str(), 0, flags, affinity, &address, addressLength, "");
    EXPECT_EQ(ZUN_AddRegistration(name.c_str(), 0, record), 0);
    EXPECT_EQ(ProxyRequest::ProxyAddNode(name.c_str()), 0);
    names.push_back(name);
    return name;
  }
  // As node(), but the registration is a NodeEntry with no RPC binding. Such a node has a queue,
  // yet its START ends in a failure without a call to the peer, which suits tests that feed
  // statuses or rows in by hand.
  std::string plainNode(const std::string& name, uint32_t flags = 0, const char* affinity = "") {
    EXPECT_EQ(ZUN_AddRegistration(name.c_str(), 0, NodeEntry::Create(name.c_str(), 0, flags, affinity)), 0);
    EXPECT_EQ(ProxyRequest::ProxyAddNode(name.c_str()), 0);
    names.push_back(name);
    return name;
  }
  // Registers a name reached through thrunode. No queue is added for it: a subnode's work travels
  // in the per-node request of its thrunode, so the thrunode must be given to node() for a START
  // to go out.
  std::string subnode(const std::string& name, const std::string& thrunode, uint32_t flags = 0,
                      const char* affinity = "") {
    EXPECT_EQ(ZUN_AddRegistration(name.c_str(), 0,
                                  SubnodeEntry::Create(name.c_str(), thrunode.c_str(), affinity, "PR", "V1", flags)),
              0);
    names.push_back(name);
    return name;
  }

  // A request ready to start: application APP, table TAB, a table description, the recorder.
  ProxyRequest* request(int demand = 0) {
    ProxyRequest* r = demand ? new ProxyRequest(1) : new ProxyRequest();
    std::strcpy(r->application, "APP");
    std::strcpy(r->table, "TAB");
    r->interval = 60;
    r->tableDescription = new DSTable("TAB");
    r->tableDescription->AddColumn(DSColumn("C1", 1, 4, 0));
    r->AddStatusListener(&recorder);
    return r;
  }

  // Picks one per-node request's calls out of everything the peer has heard, in the order
  // received. Tests share the peer with blockers and with earlier rounds, so a bare count of
  // received calls would not do.
  std::vector<AgentPeer::Received> callsFor(uint32_t handle) {
    std::vector<AgentPeer::Received> calls;
    for (auto& r : peer->received()) {
      if (handleOf(r) == handle) calls.push_back(r);
    }
    return calls;
  }

  // Occupies the node's queue with a START held in the peer; release() lets it go.
  ProxyRequest* holdQueue(const std::string& nodeName) {
    peer->script(AgentPeer::hold());
    ProxyRequest* blocker = request();
    blocker->AddTarget(nodeName.c_str());
    // Counted before Start; taken afterwards, the count might already include the blocker's call
    // and the wait would not end.
    size_t before = peer->received().size();
    EXPECT_EQ(blocker->Start(), 0);
    EXPECT_TRUE(waitUntil([&] { return peer->received().size() > before; }));
    return blocker;
  }

  // Held by pointer so that TearDown can destroy the peer at a chosen point, after the handles
  // have gone, and not with the fixture's other members.
  std::unique_ptr<AgentPeer> peer;
  RpcSocketAddress address{};
  uint32_t addressLength = 0;
  // Each name registered by a test has to be put here, also when the test calls
  // ZUN_AddRegistration itself. A leftover would show up in later tests, for one in the test that
  // needs an empty registry for "*ALL".
  std::vector<std::string> names;
  size_t liveBefore = 0;
  Recorder recorder;
};

TEST_F(ProxyRequestTest, StartAndStopCourse) {
  std::string n = node("course");
  ProxyRequest* r = request();
  ASSERT_EQ(r->AddTarget(n.c_str()), 0);
  // FindRequest gives the per-node request that AddTarget made. It exists before Start, which is
  // why its kNew status can be seen.
  RequestImp* imp = r->FindRequest(n.c_str());
  ASSERT_NE(imp, nullptr);
  EXPECT_EQ(imp->Status(), request_status::kNew);
  ASSERT_EQ(r->Start(), 0);
  ASSERT_TRUE(waitUntil([&] { return imp->Status() == request_status::kStarted; }));
  // The peer answers a START with the request's handle plus a fixed offset, so this equality shows
  // that the answer was stored in the request it was meant for.
  EXPECT_EQ(imp->AgentHandle(), imp->Handle() + AgentPeer::kAgentHandleOffset);
  ASSERT_EQ(r->Stop(), 0);
  ASSERT_TRUE(waitUntil([&] { return imp->Status() == request_status::kStopped; }));
  auto calls = callsFor(imp->Handle());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, agent_operation::kStartAgent);
  EXPECT_EQ(calls[1].operation, agent_operation::kStopAgent);
  // A STOP names the request in its first word and the agent's own handle, learnt from the START's
  // answer, in its second.
  EXPECT_EQ(word(calls[1].body, 4), imp->Handle() + AgentPeer::kAgentHandleOffset);
  EXPECT_TRUE(holds(calls[0].body, "course"));
  // One report for started and one for stopped: the new and queued stages in between leave no
  // entry.
  EXPECT_EQ(recorder.of(n), (std::vector<int>{3, 5}));  // listeners hear 3 and above
  r->Done();
}

TEST_F(ProxyRequestTest, StartFailuresEndInStatusFourWithTheirReason) {
  // Each case pairs a kind of registration and a scripted answer with the expected result. In
  // "refused" the reply's words are the request handle, 9 and 0x21010007, and the third becomes
  // the reason. In "otherrequest" that third word is 0, but the first names handle 0 and not this
  // request, so the START still fails, with 0x1C01000A and a communication failure of 1.
  struct Case {
    // A function of the handle, because a proper reply has to echo a handle that exists only once
    // AddTarget has run. No value means the peer is left unscripted, as no call is expected to
    // reach it.
    std::function<std::optional<AgentPeer::Answer>(uint32_t handle)> answer;
    const char* name;
    bool registered;     // an RPC binding (else a NodeEntry: the stub request)
    bool bound;          // with an address
    uint32_t reason;
    // In these cases 4 goes with the stub request and 1 with the 0x1C01 reasons. It is 0 for an
    // inactive binding, for another fault and for an agent that answers with a refusal.
    uint32_t commFailure;
    bool called;
    bool notReady = false;  // an RPC binding that does not serve requests yet: the stub request
  } cases[] = {
      {[](uint32_t) { return std::nullopt; }, "stub", false, false, proxy_code::kNodeNotRegistered, 4, false},
      {[](uint32_t) { return std::nullopt; }, "notready", true, true, proxy_code::kNodeNotRegistered, 4, false, true},
      {[](uint32_t) { return std::nullopt; }, "inactive", true, false, proxy_code::kBindingInactive, 0, false},
      {[](uint32_t) { return AgentPeer::fault(0x1C010003u); }, "commfault", true, true, 0x1C010003u, 1, true},
      {[](uint32_t) { return AgentPeer::fault(0x21020003u); }, "otherfault", true, true, 0x21020003u, 0, true},
      {[](uint32_t h) { return AgentPeer::reply(Bytes().u32(h).u32(9).u32(0x21010007).data); }, "refused", true, true,
       0x21010007u, 0, true},
      {[](uint32_t) { return AgentPeer::reply(Bytes().u32(0).u32(9).u32(0).data); }, "otherrequest", true, true,
       0x1C01000Au, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.answer);
    if (!c.registered) {
      plainNode(c.name);
    } else if (c.notReady) {
      // This record has the peer's address, like that of an ordinary node, and still gets the stub
      // request: having an address is not enough to be called.
      ASSERT_EQ(ZUN_AddRegistration(c.name, 0, RPCBindNotReady::Create(c.name, 0, 0, "", &address, addressLength)), 0);
      ASSERT_EQ(ProxyRequest::ProxyAddNode(c.name), 0);
      names.push_back(c.name);
    } else if (!c.bound) {
      // An address length of 0 leaves the binding without an address. It is still an RPC binding,
      // so the reason is kBindingInactive and not kNodeNotRegistered.
      ZUN_AddRegistration(c.name, 0, RPCBind::Create(c.name, 0, 0, "", &address, 0, ""));
      ProxyRequest::ProxyAddNode(c.name);
      names.push_back(c.name);
    } else {
      node(c.name);
    }
    ProxyRequest* r = request();
    ASSERT_EQ(r->AddTarget(c.name), 0);
    RequestImp* imp = r->FindRequest(c.name);
    // Has to stand between AddTarget, which creates the handle, and Start, after which a worker
    // may call the peer at any moment.
    if (auto answer = c.answer(imp->Handle())) peer->script(*answer);
    ASSERT_EQ(r->Start(), 0);
    // The failure is reported by a worker, so Start itself returns 0 in each case; reason and
    // communication failure are read only once the status has arrived.
    ASSERT_TRUE(waitUntil([&] { return imp->Status() == request_status::kStartFailed; }));
    EXPECT_EQ(imp->Reason(), c.reason);
    EXPECT_EQ(imp->CommFailure(), c.commFailure);
    EXPECT_EQ(callsFor(imp->Handle()).size(), c.called ? 1u : 0u);
    r->Done();
    // Its STOP goes out before the next case scripts the peer.
    ASSERT_TRUE(waitUntil([&] { return TAK1_LiveHandles() == liveBefore; }));
  }
}

TEST_F(ProxyRequestTest, RetryWithoutRetriesLeftFails) {
  std::string n = node("retry");
  ProxyRequest* r = request();
  r->AddTarget(n.c_str());
  RequestImp* imp = r->FindRequest(n.c_str());
  // Neither retry goes through the queue: the status is checked straight after the call, without a
  // wait. The 0 returned says nothing about success; the failure is in the status and the reason.
  EXPECT_EQ(imp->RetryStart(), 0);
  EXPECT_EQ(imp->Status(), request_status::kStartFailed);
  EXPECT_EQ(imp->Reason(), proxy_code::kNoRetriesLeft);
  EXPECT_EQ(imp->RetryStop(), 0);
  EXPECT_EQ(imp->Status(), request_status::kStopFailed);
  EXPECT_TRUE(callsFor(imp->Handle()).empty());
  r->Done();
}

TEST_F(ProxyRequestTest, InstructionsTooLongForTheStartCallsFailTheStart) {
  std::string n = node("longtext");
  // The limit is the same with and without UTF-8 instructions, and it is applied before a call is
  // made: one character over it fails the request, and the peer hears nothing.
  for (uint32_t utf8 : {0u, 1u}) {
    ProxyRequest* r = request();
    r->utf8Instructions = utf8;
    r->AddInstructions(std::string(kMaxInstructionLength + 1, 'x').c_str());
    r->AddTarget(n.c_str());
    RequestImp* imp = r->FindRequest(n.c_str());
    ASSERT_EQ(r->Start(), 0);
    ASSERT_TRUE(waitUntil([&] { return imp->Status() == request_status::kStartFailed; }));
    EXPECT_EQ(imp->Reason(), proxy_code::kTextTooLong);
    EXPECT_TRUE(callsFor(imp->Handle()).empty());
    r->Done();
  }
  // The longest text that fits goes out, extended.
  ProxyRequest* r = request();
  r->utf8Instructions = 1;
  // Exactly the limit, the boundary on the accepted side.
  r->AddInstructions(std::string(kMaxInstructionLength, 'y').c_str());
  r->AddTarget(n.c_str());
  RequestImp* imp = r->FindRequest(n.c_str());
  ASSERT_EQ(r->Start(), 0);
  ASSERT_TRUE(waitUntil([&] { return imp->Status() == request_status::kStarted; }));
  // at(0) throws when the peer has no call for the handle, which fails the test cleanly where an
  // index would read past the end.
  EXPECT_EQ(callsFor(imp->Handle()).at(0).operation, agent_operation::kStartAgentEx);
  r->Done();
}

TEST_F(ProxyRequestTest, StopBeforeItsStartIsTakenCancelsTheStart) {
  // Ordinary and demand requests go through the same steps, each on a node of its own.
  for (int demand : {0, 1}) {
    SCOPED_TRACE(demand ? "demand" : "ordinary");
    std::string n = node(demand ? "cancel-demand" : "cancel-plain");
    ProxyRequest* blocker = holdQueue(n);
    // The counter is shared by all per-node requests in the process, so only its growth across
    // this test's Stop means anything.
    uint32_t cancelledBefore = RequestImp::CancelledStarts();
    ProxyRequest* r = request(demand);
    r->AddTarget(n.c_str());
    RequestImp* imp = r->FindRequest(n.c_str());
    ASSERT_EQ(r->Start(), 0);
    // The START is still queued behind the blocker, so Stop cancels it on the calling thread. That
    // is why the counter can be checked before the peer is released, while the resulting status
    // has to be waited for.
    ASSERT_EQ(r->Stop(), 0);
    EXPECT_EQ(RequestImp::CancelledStarts(), cancelledBefore + 1);
    peer->release();
    ASSERT_TRUE(waitUntil([&] { return imp->Status() == request_status::kStartFailed; }));
    EXPECT_EQ(imp->Reason(), proxy_code::kStartCancelled);
    EXPECT_TRUE(callsFor(imp->Handle()).empty()) << "the peer never hears of it";
    r->Done();
    blocker->Done();
    // The blocker and this request must be gone entirely before the next round, whose own counts
    // and held call would otherwise mix with their late STOPs.
    ASSERT_TRUE(waitUntil([&] { return TAK1_LiveHandles() == liveBefore; }));
  }
}

// A cancel stands for one START that was not sent: once that START has gone by, the request can be
// stopped and started again, and a STOP still reaches an agent that holds an earlier START.
TEST_F(ProxyRequestTest, ACancelledStartLeavesTheRequestStoppableAndStartable) {
  // In "started, start, stop" the agent holds an earlier START: the second START is cancelled, yet
  // a STOP goes out and the request ends stopped. In "start, stop, start" the cancel uses up the
  // first START only, so the second one is sent. In "start, stop" the agent hears nothing and the
  // request ends as a failed start.
  struct Case {
    const char* name;
    bool startedFirst;  // a START reached the agent before the queue was busy
    // The steps taken while the blocker holds the queue, so none of them can reach the agent
    // before the release.
    std::vector<const char*> whileBusy;
    // Calls the agent gets for the request, in order, once the queue is free again.
    std::vector<uint32_t> callsAfterRelease;
    int statusAfterRelease;
  };
  const uint32_t start = agent_operation::kStartAgent, stop = agent_operation::kStopAgent;
  const Case cases[] = {
      {"started, start, stop", true, {"start", "stop"}, {stop}, request_status::kStopped},
      {"start, stop, start", false, {"start", "stop", "start"}, {start}, request_status::kStarted},
      {"start, stop", false, {"start", "stop"}, {}, request_status::kStartFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives a name per case: recancel-s2, recancel-n3 and recancel-n2.
    std::string n = node(std::string("recancel-") + (c.startedFirst ? "s" : "n") + std::to_string(c.whileBusy.size()));
    ProxyRequest* r = request();
    r->AddTarget(n.c_str());
    RequestImp* imp = r->FindRequest(n.c_str());
    if (c.startedFirst) {
      ASSERT_EQ(r->Start(), 0);
      ASSERT_TRUE(waitUntil([&] { return imp->Status() == request_status::kStarted; }));
    }
    // The number of calls already made for this request: 1 when a START went first, otherwise 0.
    // The calls made after the release are counted from here.
    size_t before = callsFor(imp->Handle()).size();
    ProxyRequest* blocker = holdQueue(n);
    for (const char* step : c.whileBusy) ASSERT_EQ(std::string(step) == "start" ? r->Start() : r->Stop(), 0);
    peer->release();
    // All three conditions are needed. In the first case the status may be kStarted, with a STOP
    // still to come, when the release happens; in the last no call is expected, so the count is
    // right from the start. The top two flag bits must be clear as well before the request is used
    // further.
    ASSERT_TRUE(waitUntil([&] {
      return callsFor(imp->Handle()).size() == before + c.callsAfterRelease.size() &&
             imp->Status() == c.statusAfterRelease && imp->Flags() >> 30 == 0;
    })) << "status " << imp->Status() << ", flags 0x" << std::hex << imp->Flags();
    auto calls = callsFor(imp->Handle());
    for (size_t i = 0; i < c.callsAfterRelease.size(); ++i) EXPECT_EQ(calls[before + i].operation, c.callsAfterRelease[i]);
    // Whatever was cancelled before, the request stops and starts again with calls to the agent.
    ASSERT_EQ(r->Stop(), 0);
    ASSERT_TRUE(waitUntil([&] { return imp->Status() == request_status::kStopped; }));
    // A full start and stop with nothing in the way. Each step waits for its status, so that no
    // START can be cancelled in the queue and both calls must reach the agent.
    ASSERT_EQ(r->Start(), 0);
    ASSERT_TRUE(waitUntil([&] { return imp->Status() == request_status::kStarted; }));
    ASSERT_EQ(r->Stop(), 0);
    ASSERT_TRUE(waitUntil([&] { return imp->Status() == request_status::kStopped; }));
    calls = callsFor(imp->Handle());
    // Guards the size() - 2 below, which would wrap round to a huge index for fewer than two
    // calls.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].operation, start);
    EXPECT_EQ(calls.back().operation, stop) << "the agent is told to stop what it runs";
    r->Done();
    blocker->Done();
    ASSERT_TRUE(waitUntil([&] { return TAK1_LiveHandles() == liveBefore; }));
  }
}

// Agents that accept a START and never answer hold their calls until the call time-out (20 s here):
// more of them than the request manager has workers must not hold up a healthy node's START.
TEST_F(ProxyRequestTest, AgentsThatNeverAnswerHoldUpOnlyTheirOwnNodes) {
  // One more than there are workers now: with 4 workers there would be 5 silent agents, so the
  // original workers cannot hold all the calls at once.
  const int wedged = ProxyRequest::Manager()->ThreadCount() + 1;
  std::vector<std::unique_ptr<SilentPeer>> agents;
  std::vector<ProxyRequest*> stuck;
  for (int i = 0; i < wedged; ++i) {
    agents.push_back(std::make_unique<SilentPeer>());
    // A length of 0 would register a binding without an address; its START would fail at once and
    // occupy no worker.
    uint32_t length = 0;
    RpcSocketAddress at = agents.back()->address(&length);
    ASSERT_NE(length, 0u);
    std::string name = "wedged-" + std::to_string(i);
    ASSERT_EQ(ZUN_AddRegistration(name.c_str(), 0, RPCBind::Create(name.c_str(), 0, 0, "", &at, length, "")), 0);
    ASSERT_EQ(ProxyRequest::ProxyAddNode(name.c_str()), 0);
    names.push_back(name);
    stuck.push_back(request());
    stuck.back()->AddTarget(name.c_str());
    ASSERT_EQ(stuck.back()->Start(), 0);
  }
  // Every worker there was is now in a call that is never answered.
  ASSERT_TRUE(waitUntil([&] {
    for (auto& agent : agents)
      if (agent->connections() == 0) return false;
    return true;
  }));
  std::string n = node("beside-wedged");
  ProxyRequest* r = request();
  r->AddTarget(n.c_str());
  RequestImp* imp = r->FindRequest(n.c_str());
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(r->Start(), 0);
  // Ten seconds is half the call time-out, so a START that got its worker only when a wedged call
  // timed out would come too late to pass.
  EXPECT_TRUE(waitUntil([&] { return imp->Status() == request_status::kStarted; }, std::chrono::seconds(10)))
      << "status " << imp->Status();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  r->Done();
  // Done is called while these requests still have unanswered calls and does not wait for them.
  // Their handles go once the calls fail, which TearDown waits for.
  for (ProxyRequest* s : stuck) s->Done();
  agents.clear();  // the held calls fail now
}

// The counterpart of the cancel tests: the same Start and Stop behind a held queue, but with
// instructions that begin "AUTO(". Stop then leaves the queued START alone, and the agent receives
// both calls in order.
TEST_F(ProxyRequestTest, ReflexRequestsAreLabelledAndNeverCancelled) {
  std::string n = node("reflex");
  ProxyRequest* blocker = holdQueue(n);
  // Begins after holdQueue, so the blocker's own START is not among the captured lines. The texts
  // looked for below are matched as the trace writes them, spelling included.
  TraceCapture trace("flow");
  ProxyRequest* r = request();
  r->AddInstructions("AUTO(X)");
  r->AddTarget(n.c_str());
  RequestImp* imp = r->FindRequest(n.c_str());
  uint32_t cancelledBefore = RequestImp::CancelledStarts();
  ASSERT_EQ(r->Start(), 0);
  ASSERT_EQ(r->Stop(), 0);
  EXPECT_TRUE(trace.contains("Queing START (REFLEX) req"));
  EXPECT_TRUE(trace.contains("Queing STOP (REFLEX) req"));
  EXPECT_EQ(RequestImp::CancelledStarts(), cancelledBefore);
  peer->release();
  ASSERT_TRUE(waitUntil([&] { return imp->Status() == request_status::kStopped; }));
  auto calls = callsFor(imp->Handle());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(isStart(calls[0].operation));
  EXPECT_EQ(calls[1].operation, agent_operation::kStopAgent);
  r->Done();
  blocker->Done();
}

TEST_F(ProxyRequestTest, RequestManagerNodesAndQueues) {
  RequestManager* manager = ProxyRequest::Manager();
  ASSERT_NE(manager, nullptr);
  // Counts the runs of this test within one process, so that a repeated run still gets a name the
  // manager has not seen.
  static int run = 0;
  std::string fresh = "mgr-a" + std::to_string(run++);  // the manager never forgets a node
  long before = manager->NodeCount();
  // -2 is the answer for a node the manager does not know; a known node has an index of 0 or more.
  EXPECT_EQ(manager->QueueIndexOf(fresh.c_str()), -2);
  EXPECT_EQ(manager->AddNode(fresh.c_str()), 0);
  int index = manager->QueueIndexOf(fresh.c_str());
  EXPECT_GE(index, 0);
  EXPECT_EQ(manager->AddNode(fresh.c_str()), 0);
  // Adding a known node succeeds with 0 as well, so the return value does not tell a new node from
  // an old one; the index and the node count do.
  EXPECT_EQ(manager->QueueIndexOf(fresh.c_str()), index) << "no second queue";
  EXPECT_EQ(manager->NodeCount(), before + 1);
  EXPECT_EQ(manager->AddNode(""), 1);
  EXPECT_EQ(manager->AddNode(nullptr), 1);
  // A node never added: nothing queued, and the task's use goes back.
  ZUN_AddRegistration("mgr-unlisted2", 0, NodeEntry::Create("mgr-unlisted2", 0, 0, ""));
  names.push_back("mgr-unlisted2");
  ProxyRequest* r = request();
  r->AddTarget("mgr-unlisted2");
  RequestImp* imp = r->FindRequest("mgr-unlisted2");
  EXPECT_EQ(manager->QueueTask(RequestImp::startRequestTask, imp), 1);
  // Start passes on the 1 from queueing. The status has already moved to kStartQueued by then and
  // stays there, as no worker will take the task.
  EXPECT_EQ(r->Start(), 1);
  EXPECT_EQ(imp->Status(), request_status::kStartQueued);
  // A node without a queue does not keep the others from stopping.
  std::string listed = node("mgr-listed");
  r->AddTarget(listed.c_str());
  RequestImp* other = r->FindRequest(listed.c_str());
  // The return value reports that one node could not be queued, yet the other is stopped all the
  // same, although it comes later in the list.
  EXPECT_EQ(r->Stop(), 1);
  ASSERT_TRUE(waitUntil([&] { return other->Status() == request_status::kStopped; }));
  r->Done();  // its STOP is not queued either; the handles still all go (checked in TearDown)
}

TEST_F(ProxyRequestTest, SubnodeListsCompareWholeNames) {
  // A per-node request built without a proxy request, enough to exercise the list. Publish must
  // give it a non-zero handle first, and BaseDestroy ends it, or TearDown would find a handle
  // left.
  NoRegistrationRequest* imp = new NoRegistrationRequest(0, "thru", nullptr);
  ASSERT_NE(imp->Publish(), 0u);
  // Holds the time still, so the list's update time can be compared exactly.
  ScopedClock clock(1000);
  EXPECT_EQ(imp->AppendSubnodeList("ab"), 0);
  // The cases build on one another: each starts from the list the one before it left. "b" is not
  // found in "ab," although the text ends in it, and removing "ab" from "ab,abc," leaves "abc,"
  // untouched. The empty name counts as no member.
  struct Case {
    const char* op;
    const char* name;
    int has;
    const char* list;
  } cases[] = {
      {"has", "b", 0, "ab,"},       {"has", "a", 0, "ab,"},  {"append", "b", 1, "ab,b,"},
      {"append", "b", 1, "ab,b,"},  {"has", "ab", 1, "ab,b,"}, {"remove", "b", 0, "ab,"},
      {"append", "abc", 1, "ab,abc,"}, {"remove", "ab", 0, "abc,"}, {"has", "", 0, "abc,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.name);
    if (std::strcmp(c.op, "append") == 0) imp->AppendSubnodeList(c.name);
    if (std::strcmp(c.op, "remove") == 0) imp->RemoveSubnodeName(c.name);
    if (std::strcmp(c.op, "has") != 0) EXPECT_EQ(imp->HasSubnode(c.name), c.has);
    else EXPECT_EQ(imp->HasSubnode(c.name), c.has);
    EXPECT_EQ(imp->SubnodeList(), c.list);
  }
  EXPECT_EQ(imp->ListUpdateTime(), 1000u);
  clock.advance(50);
  imp->AppendSubnodeList("abc");
  EXPECT_EQ(imp->ListUpdateTime(), 1000u) << "a duplicate keeps the time of the first append";
  // A long name (over 31 characters) is found as well.
  std::string longName(60, 'q');
  imp->AppendSubnodeList(longName.c_str());
  EXPECT_EQ(imp->HasSubnode(longName.c_str()), 1);
  imp->BaseDestroy();
}

// Every reader of a subnode list splits it the same way, at runs of blanks and commas: a list
// holding "x y," names x and y to the per-node request and to the start's version filter alike
// (the request used to see one name "x y", the filter two).
TEST_F(ProxyRequestTest, OneSplitOfSubnodeListsForEveryReader) {
  const std::string thru = node("split-thru");
  subnode("x", thru, 0, "00000000000000000000000000000000A0");  // version digits A, 0
  subnode("y", thru, 0, "");
  ProxyRequest* r = request();
  ASSERT_EQ(r->AddTarget(thru.c_str()), 0);
  RequestImp* imp = r->FindRequest(thru.c_str());
  ASSERT_NE(imp, nullptr);
  // Sets the list as raw text, with a blank between the names, which AppendSubnodeList would not
  // produce.
  imp->SetSubnodeList("x y,", 640, 1);
  EXPECT_EQ(imp->HasSubnode("x"), 1);
  EXPECT_EQ(imp->HasSubnode("y"), 1);
  EXPECT_EQ(imp->HasSubnode("x y"), 0);
  ASSERT_EQ(r->SetReqVersions('A', '0'), 0);
  RegBind* registration = imp->NodeRegistration();
  // FilterTarget answers 0 for a target that stays and 1 for one that is left out. Only the first
  // name in the list is looked at, so y's missing affinity does no harm yet.
  EXPECT_EQ(r->FilterTarget(registration, imp->SubnodeList()), 0) << "the first name, x, has the version";
  EXPECT_EQ(imp->RemoveSubnodeName("x"), 0);
  // The removal also writes the list in its usual form, each name followed by a comma.
  EXPECT_EQ(imp->SubnodeList(), "y,");
  EXPECT_EQ(r->FilterTarget(registration, imp->SubnodeList()), 1) << "y has no affinity";
  // A name holding a delimiter is no subnode name: it is not added.
  EXPECT_EQ(imp->AppendSubnodeList("a b"), 0);
  EXPECT_EQ(imp->SubnodeList(), "y,");
  r->Done();
}

TEST_F(ProxyRequestTest, SubnodeListGrowsBy640Bytes) {
  NoRegistrationRequest* imp = new NoRegistrationRequest(0, "grow", nullptr);
  ASSERT_NE(imp->Publish(), 0u);
  // The first name already allocates the full 640 bytes.
  imp->AppendSubnodeList("x");
  EXPECT_EQ(imp->ListSize(), 640u);
  // 2 characters for "x,", 627 for the name and 1 for its comma make 630, which still fits.
  std::string text(627, 'n');  // with "x," 630 characters
  imp->AppendSubnodeList(text.c_str());
  ASSERT_EQ(imp->SubnodeList().size(), 630u);
  EXPECT_EQ(imp->ListSize(), 640u);
  // 9 characters and a comma bring 630 to 640. The list grows to 1280 here already, so text that
  // would fill the 640 bytes completely does not count as fitting.
  imp->AppendSubnodeList("ninechars");
  EXPECT_EQ(imp->ListSize(), 1280u);
  EXPECT_EQ(imp->HasSubnode("ninechars"), 1);
  imp->BaseDestroy();
}

TEST_F(ProxyRequestTest, TargetsAndVerify) {
  // "*ALL" on an empty registry.
  ASSERT_EQ(ZUN_RegistrationList()->Count(), 0);
  ProxyRequest* all = request();
  // Accepting "*ALL" does not depend on finding a node: the request remembers that it wants all
  // targets, and the lack of any comes out only at Start.
  EXPECT_EQ(all->AddTarget("*ALL"), 0);
  EXPECT_EQ(all->allTargets(), 1);
  EXPECT_EQ(all->RequestCount(), 0u);
  TraceCapture trace("error");
  EXPECT_EQ(all->Start(), 1);
  EXPECT_TRUE(trace.contains("No target nodes have been set."));
  // Both outputs start with values that are wrong on purpose, to show that the call overwrites
  // them with null and 0 even when it answers 11.
  char* block = reinterpret_cast<char*>(1);
  int count = 7;
  EXPECT_EQ(all->GetAllTargetNames(&block, &count), 11);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(count, 0);
  all->Done();

  std::string thru = node("thru");
  subnode("sub1", thru);
  subnode("sub10", thru);
  ProxyRequest* r = request();
  // An unknown name answers 2 and is also noted in badTargets, but it does not spoil the request:
  // later targets are added as usual.
  EXPECT_EQ(r->AddTarget("nobody"), 2);
  EXPECT_EQ(r->badTargets(), 1);
  // Targeting a subnode makes a per-node request for its thrunode and puts the subnode's name in
  // that request's list.
  EXPECT_EQ(r->AddTarget("sub10"), 0);
  RequestImp* imp = r->FindRequest("thru");
  ASSERT_NE(imp, nullptr) << "the thrunode's per-node request is made";
  EXPECT_EQ(imp->SubnodeList(), "sub10,");
  EXPECT_EQ(r->AddTarget("sub1"), 0) << "a name that prefixes another is a name of its own";
  // A repeated target succeeds and changes nothing; the list below still names sub1 once.
  EXPECT_EQ(r->AddTarget("sub1"), 0);
  EXPECT_EQ(imp->SubnodeList(), "sub10,sub1,");
  EXPECT_EQ(r->RequestCount(), 1u);
  // On success the block is allocated for the caller, who has to release it with free. It names
  // the thrunode, not the subnodes behind it.
  EXPECT_EQ(r->GetAllTargetNames(&block, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(block, "thru");
  free(block);

  // No table name, no description: Start answers 1 and touches no per-node request.
  r->table[0] = '\0';
  EXPECT_EQ(r->Start(), 1);
  EXPECT_TRUE(trace.contains("No table name has been set."));
  delete r->tableDescription;
  // Cleared by hand, as the request would otherwise go on using the deleted description. The table
  // name is still empty here, so the next Start shows that an empty name does not hide the missing
  // description.
  r->tableDescription = nullptr;
  EXPECT_EQ(r->Start(), 1);
  EXPECT_TRUE(trace.contains("No DSTable."));
  EXPECT_EQ(imp->Status(), request_status::kNew);

  // Removing one subnode restarts the thrunode's request; removing the last removes it.
  r->table[0] = 'T';
  // Handles are compared, not pointers: the old request may be freed by then, and a new one could
  // lie at the same address.
  uint32_t oldHandle = imp->Handle();
  EXPECT_EQ(r->RemoveTarget("sub10"), 0);
  RequestImp* restarted = r->FindRequest("thru");
  ASSERT_NE(restarted, nullptr);
  EXPECT_NE(restarted->Handle(), oldHandle);
  EXPECT_EQ(restarted->SubnodeList(), "sub1,") << "sub10 removed, sub1 left alone";
  r->Done();
}

TEST_F(ProxyRequestTest, RemovingTheOnlySubnodeStopsTheThrunodeRequest) {
  std::string thru = node("thru2");
  subnode("s2a", thru);
  subnode("s2b", thru);
  ProxyRequest* r = request();
  r->AddTarget("s2a");
  r->AddTarget("s2b");
  ASSERT_EQ(r->Start(), 0);
  RequestImp* first = r->FindRequest(thru.c_str());
  ASSERT_TRUE(waitUntil([&] { return first->Status() == request_status::kStarted; }));
  // Copied out now, because RemoveTarget replaces this request and the pointer should not be used
  // afterwards.
  uint32_t firstHandle = first->Handle();
  EXPECT_EQ(r->RemoveTarget("s2a"), 0);
  RequestImp* restarted = r->FindRequest(thru.c_str());
  ASSERT_NE(restarted, nullptr);
  EXPECT_NE(restarted->Handle(), firstHandle);
  EXPECT_EQ(restarted->SubnodeList(), "s2b,");
  ASSERT_TRUE(waitUntil([&] { return restarted->Status() == request_status::kStarted; }));
  uint32_t restartedHandle = restarted->Handle();
  // The agent learns of the smaller list through the replacement's START, which carries the names
  // that remain.
  EXPECT_TRUE(holds(callsFor(restartedHandle).at(0).body, "SUBNODES(s2b,)"));
  EXPECT_EQ(r->RemoveTarget("s2b"), 0);
  // With its last subnode gone the per-node request leaves the proxy request at once, while its
  // STOP follows on a worker. Only the saved handle is used from here on.
  EXPECT_EQ(r->RequestCount(), 0u);
  ASSERT_TRUE(waitUntil([&] { return callsFor(restartedHandle).size() == 2; }));
  EXPECT_EQ(callsFor(restartedHandle)[1].operation, agent_operation::kStopAgent);
  // A target that is no longer there answers 2, as a second removal does not pass for a first.
  EXPECT_EQ(r->RemoveTarget("s2b"), 2);
  r->Done();
}

TEST_F(ProxyRequestTest, PublicErrorFromStatusChanges) {
  std::string n = plainNode("public");
  ProxyRequest* r = request();
  r->AddTarget(n.c_str());
  RequestImp* imp = r->FindRequest(n.c_str());
  // Applied in order to one request, so a result can rest on an earlier case: a stop with reason
  // 3100 gives 3100, and the stop with reason 0 after it still reads 3100. A failed start with
  // 0x21010001 sets no public error, while 0x210101F8 reads as 3004.
  struct Case {
    bool start;
    uint32_t reason;
    uint32_t publicError;
  } cases[] = {
      {true, 0x21010001u, 0}, {true, 0x210101F8u, 3004}, {false, 4000, 3004}, {false, 3100, 3100}, {false, 0, 3100},
  };
  for (const Case& c : cases) {
    // Called directly on the test's thread, without a Start or a peer, so the public error can be
    // read at once.
    if (c.start) imp->startFailed(c.reason);
    else imp->Stopped(c.reason);
    EXPECT_EQ(r->publicError(), c.publicError) << c.reason;
  }
  r->Done();
}

TEST_F(ProxyRequestTest, NewNodesPersistStartsAndRestarts) {
  std::string thru = node("nn-thru");
  std::string other = node("nn-other");
  subnode("nn-s1", thru);
  subnode("nn-s2", thru);
  ProxyRequest* r = request();
  EXPECT_EQ(r->StartNewNode("nn-nobody"), 1);
  EXPECT_EQ(r->StopNode("nn-nobody"), 2);
  // Adds the target and starts it in one call; no AddTarget or Start comes before it.
  EXPECT_EQ(r->StartNewNode(other.c_str()), 0);
  RequestImp* imp = r->FindRequest(other.c_str());
  ASSERT_NE(imp, nullptr);
  ASSERT_TRUE(waitUntil([&] { return imp->Status() == request_status::kStarted; }));
  EXPECT_EQ(r->StartNewNode(other.c_str()), 0);
  EXPECT_EQ(r->FindRequest(other.c_str()), imp) << "an existing target is left alone";

  EXPECT_EQ(r->StartNewNode("nn-s1"), 0);
  RequestImp* first = r->FindRequest(thru.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->SubnodeList(), "nn-s1,");
  // A subnode already in the list leaves its thrunode's request as it is; only a new name causes a
  // replacement.
  EXPECT_EQ(r->StartNewNode("nn-s1"), 0);
  EXPECT_EQ(r->FindRequest(thru.c_str()), first);
  uint32_t firstHandle = first->Handle();
  // A running agent has the old list from its START, so a new subnode means a new per-node request
  // with both names and a handle of its own.
  EXPECT_EQ(r->StartNewNode("nn-s2"), 0);
  RequestImp* second = r->FindRequest(thru.c_str());
  ASSERT_NE(second->Handle(), firstHandle) << "the thrunode's request is replaced";
  EXPECT_EQ(second->SubnodeList(), "nn-s1,nn-s2,");
  ASSERT_TRUE(waitUntil([&] { return second->Status() == request_status::kStarted; }));
  EXPECT_TRUE(holds(callsFor(second->Handle()).at(0).body, "SUBNODES(nn-s1,nn-s2,)"));

  // Starts at 99 to show that a failed call sets the handle to 0 and does not leave it alone.
  uint32_t handle = 99;
  EXPECT_EQ(r->StartPersistNode("nn-nobody", &handle), 1);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(r->StartPersistNode("nn-s2", &handle), 0);
  // The subnode is resolved to its thrunode's existing request: the handle is the one already
  // known, and only the status changes.
  EXPECT_EQ(handle, second->Handle());
  EXPECT_EQ(second->Status(), request_status::kPersistRequested);

  EXPECT_EQ(r->RestartPersist(nullptr, nullptr, &handle, 0), 2);
  // Takes a use for RestartPersist to consume: the test has no BaseDrop for second, and a use left
  // over would keep the handle alive in TearDown. The request handed back in renewed carries a use
  // too, which the test drops itself.
  ASSERT_EQ(RequestImp::UseRequestImp(second->Handle()), second);  // the caller's use
  RequestImp* renewed = nullptr;
  EXPECT_EQ(r->RestartPersist(second, &renewed, &handle, 77), 0);
  ASSERT_NE(renewed, nullptr);
  EXPECT_EQ(handle, renewed->Handle());
  EXPECT_EQ(renewed->PersistData(), 77u);
  EXPECT_TRUE(renewed->Flags() & RequestImp::kPersist);
  EXPECT_EQ(renewed->SubnodeList(), "nn-s1,nn-s2,");
  // Plays the agent's answer by hand: 5 becomes the agent handle and the status moves to persist
  // started.
  EXPECT_EQ(renewed->StartedPersist(5), 0);
  EXPECT_EQ(renewed->AgentHandle(), 5u);
  EXPECT_EQ(renewed->Status(), request_status::kPersistStarted);
  RequestImp::BaseDrop(renewed);
  r->Done();
}

TEST_F(ProxyRequestTest, VersionSearchAndChangeFilters) {
  // Affinity: characters 32 and 33 are the version digits, 39 the CHANGE capability.
  auto affinity = [](char v1, char v2, char change) {
    std::string a(43, '0');
    a[32] = v1;
    a[33] = v2;
    a[39] = change;
    return a;
  };
  ProxyRequest* r = request();
  EXPECT_EQ(r->SetReqVersions('0', '1'), 0);
  EXPECT_EQ(r->IsVersioningRequired(), 1);
  // '!' is no version digit, so the pair is refused with 1. Below, the same character in a node's
  // affinity, or an affinity too short to reach the version positions, makes the node unsupported.
  EXPECT_EQ(r->SetReqVersions('0', '!'), 1);
  EXPECT_EQ(r->IsSupportedVersion(affinity('0', '0', '0')), 1);
  EXPECT_EQ(r->IsSupportedVersion(affinity('1', '0', '0')), 0);
  EXPECT_EQ(r->IsSupportedVersion(affinity('!', '0', '0')), 0);
  EXPECT_EQ(r->IsSupportedVersion("short"), 0);

  // A column search needs flag 4 on the node. The CHANGE filter leaves a node out only when its
  // affinity has a readable digit without the capability: 'G' (16) passes and '1' does not, while
  // a missing affinity or a '-' lets the node through. Required versions are stricter: there a
  // missing affinity is enough to be left out.
  struct Case {
    const char* name;
    uint32_t functions;
    uint32_t flags;
    std::string affinity;
    bool versions;
    int filtered;
  } cases[] = {
      {"f-none", 0, 0, "", false, 0},
      {"f-ver-ok", 0, 0, affinity('0', '0', '0'), true, 0},
      {"f-ver-bad", 0, 0, affinity('1', '0', '0'), true, 1},
      {"f-ver-noaff", 0, 0, "", true, 1},
      {"f-search-ok", kColumnFunctionSearch, 4, "", false, 0},
      {"f-search-no", kColumnFunctionSearch, 0, "", false, 1},
      {"f-change-noaff", kColumnFunctionChange, 0, "", false, 0},
      {"f-change-ok", kColumnFunctionChange, 0, affinity('0', '0', 'G'), false, 0},  // G = 16
      {"f-change-nodigit", kColumnFunctionChange, 0, affinity('0', '0', '-'), false, 0},
      {"f-change-no", kColumnFunctionChange, 0, affinity('0', '0', '1'), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyRequest* f = request();
    f->columnFunctions = c.functions;
    if (c.versions) f->SetReqVersions('0', '1');
    // Passed to the filter directly and not registered, so the result depends on this record
    // alone.
    auto record = NodeEntry::Create(c.name, 0, c.flags, c.affinity.c_str());
    EXPECT_EQ(f->FilterTarget(record.get(), ""), c.filtered);
    f->Done();
  }
  EXPECT_EQ(r->FilterTarget(nullptr, ""), 1);
  // With a subnode list the first subnode's affinity decides.
  std::string thru = node("fthru");
  subnode("fsub-good", thru, 0, affinity('0', '0', '0').c_str());
  // The thrunode's own digits, 1 and 0, were rejected above. A result of 0 with "fsub-good," can
  // therefore come only from the subnode's affinity.
  auto thruRecord = NodeEntry::Create("x", 0, 0, affinity('1', '0', '0').c_str());
  EXPECT_EQ(r->FilterTarget(thruRecord.get(), "fsub-good,"), 0);
  // A first subnode that is not registered leaves the target out, and so does a list of nothing
  // but blanks and commas.
  EXPECT_EQ(r->FilterTarget(thruRecord.get(), "nobody,"), 1);
  EXPECT_EQ(r->FilterTarget(thruRecord.get(), " , ,"), 1);
  r->Done();
}

TEST_F(ProxyRequestTest, PredicatesAndInstructionsForANode) {
  ProxyRequest* r = request();
  auto plain = NodeEntry::Create("p", 0, 0, "");
  // Flags of 3 mark the node that can take a filter predicate; the plain node, with 0, cannot.
  auto capable = NodeEntry::Create("c", 0, 3, "");
  // The choice is built up step by step: the default while nothing is set, then the text
  // predicate, then the filter for a capable node, and the alternate filter before that. The plain
  // node keeps getting the text even when a filter is set.
  EXPECT_EQ(r->GetPredicates(plain.get()), ProxyRequest::DefaultPredicate());
  auto* text = new ThresholdArray();
  r->textPredicate = text;
  EXPECT_EQ(r->GetPredicates(capable.get()), text);
  uint8_t plan[1] = {1}, literals[1] = {2};
  auto* filter = new Proxy_PredicateFilter(plan, 1, literals, 1, 2);
  auto* alternate = new Proxy_PredicateFilter(plan, 1, literals, 1, 3);
  r->filterPredicate = filter;
  EXPECT_EQ(r->GetPredicates(capable.get()), filter);
  EXPECT_EQ(r->GetPredicates(plain.get()), text);
  r->alternateFilterPredicate = alternate;
  EXPECT_EQ(r->GetPredicates(capable.get()), alternate) << "not internationalized";

  NoRegistrationRequest* imp = new NoRegistrationRequest(0, "n", nullptr);
  ASSERT_NE(imp->Publish(), 0u);
  // With neither instructions nor subnodes there is no text at all, which is distinct from an
  // empty one.
  EXPECT_FALSE(r->BuildInstructionsForNode(imp, 0).has_value());
  {
    // The clock is fixed only while the names are appended. The 1120 in the text below is
    // therefore the list's update time, not the time at which the text is built.
    ScopedClock clock(1120);
    imp->AppendSubnodeList("a");
    imp->AppendSubnodeList("b");
  }
  // Without instructions two blanks stand in their place before the comma.
  EXPECT_EQ(r->BuildInstructionsForNode(imp, 0).value(), "  ,SUBNODES(a,b,)SNLUPD(1120)");
  r->AddInstructions("AUTO(");
  // Pieces are joined as they come, with nothing put between them.
  r->AddInstructions("X)");
  EXPECT_EQ(r->BuildInstructionsForNode(imp, 0).value(), "AUTO(X),SUBNODES(a,b,)SNLUPD(1120)");
  imp->BaseDestroy();
  r->Done();
}

TEST_F(ProxyRequestTest, RowsAreDroppedAfterThreeCompleteWalks) {
  std::string a = plainNode("rows-a"), b = plainNode("rows-b");
  ProxyRequest* r = request();
  r->AddTarget(a.c_str());
  r->AddTarget(b.c_str());
  RequestImp* ra = r->FindRequest(a.c_str());
  RequestImp* rb = r->FindRequest(b.c_str());
  // Rows are handed in directly, with nothing started: 8 bytes as 2 rows of 4. One arrival is one
  // report to the listener (status 7), however many rows it brings.
  EXPECT_EQ(ra->SampleArrived({1, 1, 1, 1, 2, 2, 2, 2}, 4, 2), 0);
  EXPECT_EQ(rb->SampleArrived({3, 3, 3, 3}, 4, 1), 0);
  // Claims one row of 4 bytes but has 1. The whole arrival is refused, so no 9 turns up in the
  // walks.
  EXPECT_EQ(rb->SampleArrived({9}, 4, 1), 1) << "rows shorter than they claim";
  EXPECT_EQ(recorder.of(a), (std::vector<int>{7}));
  // A walk ends with a null row, and the next call begins again at the first. Rows come in the
  // order the targets were added: both of a's, then b's.
  for (int walk = 0; walk < 3; ++walk) {
    SCOPED_TRACE(walk);
    std::vector<uint8_t> seen;
    while (const uint8_t* row = r->NextDataRow(nullptr, nullptr)) {
      EXPECT_EQ(r->DataRowLength(), 4u);
      seen.push_back(row[0]);
    }
    EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 3}));
  }
  // The rows outlast three walks that reach the end; the third null drops them, and the next call
  // finds nothing.
  EXPECT_EQ(r->NextDataRow(nullptr, nullptr), nullptr) << "dropped after the third walk";
  EXPECT_EQ(ra->PendingRowCount(), 0u);
  // By node name, and a discard.
  rb->SampleArrived({5, 5, 5, 5}, 4, 1);
  ra->SampleArrived({6, 6, 6, 6}, 4, 1);
  // Naming a node passes over the rows of the others: a has one waiting too, and is the earlier
  // target.
  const uint8_t* row = r->NextDataRow(b.c_str(), nullptr);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row[0], 5);
  EXPECT_EQ(r->NextDataRow(b.c_str(), nullptr), nullptr);
  // Discards without regard to walks: a's row has not been read at all, b's has been walked once.
  r->DiscardDataRows();
  EXPECT_EQ(ra->PendingRowCount(), 0u);
  EXPECT_EQ(rb->PendingRowCount(), 0u);
  r->Done();
}

TEST_F(ProxyRequestTest, DataArrivedAppendsAndTablesCopyDeep) {
  DataArrivalPolicy policy(3);
  PendingRows pending;
  policy.DataArrived(&pending, {1, 1}, 2, 1);
  policy.DataArrived(&pending, {2, 2, 3, 3}, 2, 2);
  // 1 row from the first arrival and 2 from the second; the bytes follow in order of arrival.
  EXPECT_EQ(pending.rowCount, 3u);
  ASSERT_TRUE(pending.rows);
  EXPECT_EQ(*pending.rows, (std::vector<uint8_t>{1, 1, 2, 2, 3, 3}));
  DSTable table("T");
  table.AddColumn(DSColumn("A", 1, 4, 0));
  table.AddColumn(DSColumn("B", 2, 8, 4));
  // Column B starts at 4 and is 8 long, so the columns reach 12. A declared 10 is less than that
  // and does not shorten the row; the 20 declared on the copy does lengthen it, and leaves the
  // original at 12.
  table.SetDeclaredRowLength(10);
  DSTable copy(table);
  EXPECT_EQ(copy.RowLength(), 12);
  copy.SetDeclaredRowLength(20);
  EXPECT_EQ(copy.RowLength(), 20);
  EXPECT_EQ(table.RowLength(), 12);
  int32_t type = 0, length = 0, offset = 0;
  EXPECT_EQ(copy.GetColumn("B", &type, &length, &offset), 0);
  EXPECT_EQ(offset, 4);
  EXPECT_EQ(copy.GetColumn("C", &type, &length, &offset), 2);
  // The base is added to the column's offset: 100 + 4. For an unknown column the result is 0,
  // without the base.
  EXPECT_EQ(copy.ColumnOffset("B", 100), 104);
  EXPECT_EQ(copy.ColumnOffset("C", 100), 0);
}

TEST_F(ProxyRequestTest, PersistScanSlots) {
  int slot = 5;
  // An empty name is refused with 1 and the caller's slot is left as it was.
  EXPECT_EQ(ProxyRequest::CheckPersistScanActivity("", &slot), 1);
  EXPECT_EQ(slot, 5);
  std::mutex m;
  std::condition_variable cv;
  // Orders the two threads: 1 once the first holds its slot, 2 once the second has been turned
  // away. The waits test the phase, so a notification sent before the other thread waits is not
  // lost.
  int phase = 0;
  int firstSlot = -1, secondResult = -1, firstAgain = -1, firstAgainSlot = -2;
  std::string longName(50, 'L');
  std::thread first([&] {
    firstSlot = -1;
    // Claims a slot for this name on behalf of the calling thread. Asking again from the same
    // thread gives 0 and the same slot.
    ProxyRequest::CheckPersistScanActivity(longName.c_str(), &firstSlot);
    int again = -1;
    firstAgain = ProxyRequest::CheckPersistScanActivity(longName.c_str(), &again);
    firstAgainSlot = again;
    std::unique_lock<std::mutex> lock(m);
    phase = 1;
    cv.notify_all();
    // The slot is kept until the second thread has asked; given back earlier, it would be free for
    // that thread and the 3 would not appear.
    cv.wait(lock, [&] { return phase == 2; });
    ProxyRequest::PersistScanDone(firstSlot);
  });
  std::thread second([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return phase == 1; });
    int s = -1;
    // Another thread asking for a name whose scan is under way gets 3. The result is kept in a
    // local and checked after the joins.
    secondResult = ProxyRequest::CheckPersistScanActivity(longName.c_str(), &s);
    phase = 2;
    cv.notify_all();
  });
  first.join();
  second.join();
  EXPECT_GE(firstSlot, 0);
  EXPECT_EQ(firstAgain, 0);
  EXPECT_EQ(firstAgainSlot, firstSlot) << "a thread keeps its slot";
  EXPECT_EQ(secondResult, 3);
}

TEST_F(ProxyRequestTest, FullCycleOnTwoNodes) {
  std::string a = node("cycle-a"), b = node("cycle-b");
  // The target is the subnode, so b's per-node request carries a subnode list while a's does not;
  // the two START bodies are compared on that below.
  subnode("cycle-s", b);
  ProxyRequest* r = request();
  r->AddInstructions("AUTO(X)");
  auto* text = new ThresholdArray();
  text->AddThreshold("CLCMD", 1, "predicate-text");
  r->textPredicate = text;
  ASSERT_EQ(r->AddTarget(a.c_str()), 0);
  ASSERT_EQ(r->AddTarget("cycle-s"), 0);
  ASSERT_EQ(r->Start(), 0);
  RequestImp* ra = r->FindRequest(a.c_str());
  RequestImp* rb = r->FindRequest(b.c_str());
  ASSERT_TRUE(waitUntil([&] { return ra->Status() == 3 && rb->Status() == 3; }));
  auto startA = callsFor(ra->Handle()).at(0);
  auto startB = callsFor(rb->Handle()).at(0);
  EXPECT_TRUE(holds(startA.body, "predicate-text"));
  EXPECT_TRUE(holds(startB.body, "predicate-text"));
  EXPECT_TRUE(holds(startA.body, "AUTO(X)"));
  EXPECT_FALSE(holds(startA.body, "SUBNODES("));
  // Matched only up to the opening bracket, since the update time that follows comes from the
  // running clock.
  EXPECT_TRUE(holds(startB.body, "AUTO(X),SUBNODES(cycle-s,)SNLUPD("));
  ra->SampleArrived({1, 0, 0, 0}, 4, 1);
  rb->SampleArrived({2, 0, 0, 0}, 4, 1);
  std::set<uint8_t> seen;
  while (const uint8_t* row = r->NextDataRow(nullptr, nullptr)) seen.insert(row[0]);
  EXPECT_EQ(seen, (std::set<uint8_t>{1, 2}));
  ASSERT_EQ(r->Stop(), 0);
  ASSERT_TRUE(waitUntil([&] { return ra->Status() == 5 && rb->Status() == 5; }));
  r->Done();
  // TearDown waits for every handle to go: the per-node requests first, then the request.
}

// Per-node requests removed from a proxy request leave its list, walked or not.
TEST_F(ProxyRequestTest, RemovedPerNodeRequestsLeaveTheList) {
  // A node without a queue: its STOPs are not queued, so only the list takes elements.
  const std::string n = "unqueued-node";
  ASSERT_EQ(ZUN_AddRegistration(n.c_str(), 0, NodeEntry::Create(n.c_str(), 0, 0, "")), 0);
  names.push_back(n);
  ProxyRequest* r = request();
  ASSERT_EQ(r->AddTarget(n.c_str()), 0);
  ASSERT_NE(r->FindRequest(n.c_str()), nullptr);
  // One row and one finished walk, so the list has been iterated before elements are removed from
  // it.
  r->FindRequest(n.c_str())->SampleArrived({1, 2, 3, 4}, 4, 1);
  ASSERT_NE(r->NextDataRow(nullptr, nullptr), nullptr);
  ASSERT_EQ(r->NextDataRow(nullptr, nullptr), nullptr) << "the walk is over";
  MemPool* pool = AGX_ListElementPool();
  const size_t blocksBefore = pool->blockCount();
  // Enough rounds to tell a leak from noise: with 100 elements to a block there are 400 removals,
  // which would take about 4 more blocks if each kept its element, against the 1 allowed below.
  const size_t rounds = 4 * pool->elementsPerBlock();
  for (size_t i = 0; i < rounds; ++i) {
    // The result is not checked, as the node has no queue to take the STOP. What counts is that
    // the name can be added again each time.
    r->RemoveTarget(n.c_str());
    ASSERT_EQ(r->AddTarget(n.c_str()), 0);
  }
  EXPECT_LE(pool->blockCount(), blocksBefore + 1) << rounds << " removals kept their elements";
  r->Done();
}

TEST_F(ProxyRequestTest, DoneWhileAStartIsHeldInThePeer) {
  std::string n = node("held");
  peer->script(AgentPeer::hold());
  ProxyRequest* r = request();
  r->AddTarget(n.c_str());
  // Noted before Done, after which the request pointer must not be used.
  uint32_t handle = r->Handle();
  ASSERT_EQ(r->Start(), 0);
  ASSERT_TRUE(waitUntil([&] { return !peer->received().empty(); }));
  r->Done();
  EXPECT_EQ(ProxyRequest::UseHandle(handle), nullptr) << "the handle is destroyed";
  EXPECT_GT(TAK1_LiveHandles(), liveBefore) << "the START task still holds its request and its owner";
  // Read after Done has returned and before the peer lets the START go, so that anything the
  // listener hears later would raise the count.
  const size_t heardBeforeRelease = recorder.of(n).size();
  peer->release();
  ASSERT_TRUE(waitUntil([&] { return TAK1_LiveHandles() == liveBefore; }));
  // The START's answer, its STOP and the end of the per-node request come after Done: the caller
  // may have let its listener go by then, so none of them reaches it.
  EXPECT_EQ(recorder.of(n).size(), heardBeforeRelease);
  EXPECT_FALSE(recorder.saw(n, request_status::kDestroyed));
}

// A listener call under way on a worker when Done is called ends before Done returns.
TEST_F(ProxyRequestTest, DoneReturnsOnlyWhenNoListenerCallRemains) {
  std::string n = node("listener-inside");
  // Stays inside StatusChanged on a worker until released is set; waiting on the condition gives
  // up the mutex, so the test can look at the fields meanwhile. Calls after Done are counted
  // before the status is looked at, so one with any status would show.
  struct Blocking : StatusListener {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, released = false, doneReturned = false;
    int callsAfterDone = 0;
    void StatusChanged(int status, RequestImp*) override {
      std::unique_lock<std::mutex> lock(mutex);
      if (doneReturned) ++callsAfterDone;
      if (status != request_status::kStarted) return;
      inside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
  };
  auto listener = std::make_unique<Blocking>();
  ProxyRequest* r = request();
  // The second listener on this request, beside the recorder that request() added.
  r->AddStatusListener(listener.get());
  r->AddTarget(n.c_str());
  ASSERT_EQ(r->Start(), 0);
  {
    std::unique_lock<std::mutex> lock(listener->mutex);
    ASSERT_TRUE(listener->changed.wait_for(lock, std::chrono::seconds(10), [&] { return listener->inside; }));
  }
  // Done is expected to block, so it runs on a thread of its own. The flag is set only after it
  // has returned, and the listener's mutex is not held during Done.
  auto done = std::async(std::launch::async, [&] {
    r->Done();
    std::lock_guard<std::mutex> lock(listener->mutex);
    listener->doneReturned = true;
  });
  // The listener is still inside its call, so Done must not be finished after 300 ms.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "Done returned while a listener call was under way";
  {
    std::lock_guard<std::mutex> lock(listener->mutex);
    listener->released = true;
  }
  listener->changed.notify_all();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The STOP and the end of the per-node request come after Done. Once the handles are gone no
  // call can be outstanding, so the count is final and the listener can be deleted.
  ASSERT_TRUE(waitUntil([&] { return TAK1_LiveHandles() == liveBefore; }));
  EXPECT_EQ(listener->callsAfterDone, 0);
  listener.reset();
}

TEST_F(ProxyRequestTest, StartAndStopStormsKeepPerNodeOrder) {
  std::vector<std::string> nodes;
  for (int i = 0; i < 50; ++i) nodes.push_back(node("storm" + std::to_string(i)));
  std::vector<uint32_t> handles;
  // Six rounds over 50 nodes make 300 per-node requests. Start, Stop and Done follow each other
  // without waiting, so workers take some STARTs from the queues while Stop is cancelling others.
  for (int round = 0; round < 6; ++round) {
    ProxyRequest* r = request(round % 2);  // ordinary and demand requests
    for (const std::string& n : nodes) r->AddTarget(n.c_str());
    // Kept for matching the calls later, as the requests themselves are gone by then.
    for (const std::string& n : nodes) handles.push_back(r->FindRequest(n.c_str())->Handle());
    EXPECT_EQ(r->Start(), 0);
    EXPECT_EQ(r->Stop(), 0);
    r->Done();
  }
  // When the last handle has gone, no STOP is still to come and the peer's record is complete. The
  // longer limit allows for the number of calls.
  ASSERT_TRUE(waitUntil([&] { return TAK1_LiveHandles() == liveBefore; }, std::chrono::seconds(60)));
  std::map<uint32_t, std::vector<AgentPeer::Received>> byHandle;
  for (auto& call : peer->received()) byHandle[handleOf(call)].push_back(call);
  size_t started = 0;
  for (uint32_t h : handles) started += byHandle[h].empty() ? 0 : 1;
  // Without this the checks below could pass on nothing, as a request whose START was cancelled is
  // skipped.
  EXPECT_GT(started, 0u) << "some STARTs went out";
  for (uint32_t h : handles) {
    auto& calls = byHandle[h];
    SCOPED_TRACE(h);
    // Either the START was cancelled and nothing went out, or the START came first and only STOPs
    // (Stop, then Done's) followed it.
    if (calls.empty()) continue;
    EXPECT_TRUE(isStart(calls[0].operation));
    // A START that went out must be followed by at least one STOP, or an agent would be left
    // running after Done.
    ASSERT_GE(calls.size(), 2u);
    for (size_t i = 1; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].operation, agent_operation::kStopAgent);
      // Checks the times the peer noted, in addition to the order in which it listed the calls.
      EXPECT_LE(calls[i - 1].at, calls[i].at);
    }
  }
}

}  // namespace
