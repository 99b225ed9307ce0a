/*
 * Serves the agent interface inside the test process and lets a test decide each answer. An
 * incoming call enters through a stub for its operation number, which hands it to serve(); serve()
 * copies the body, asks next() for an answer, and either writes the reply packet or raises a
 * status. next() records the call and takes the oldest scripted answer, or builds the automatic
 * one. Listener threads and the test share the script, the record and the release state under one
 * mutex, and waiting calls sleep on one condition variable.
 */
#include "framework/proxy/testsupport/agent_peer.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/base/fault.h"
#include "platform/rpc/rpc_testing.h"

// The stub signature has no operation number, so each instantiation carries its own; its place in
// kPeerStubs must equal its template argument, or calls would be recorded and answered as another
// operation.
template <uint32_t Operation>
void agentPeerStub(rpc_handle_t, uint8_t* request, uint32_t requestLength, uint8_t* replyBuffer,
                   uint32_t replyBufferSize, uint32_t drep, const void* managerVector,
                   uint8_t** replyPacket, uint32_t* replyLength, uint8_t* mustFree, uint32_t* status) {
  AgentPeer::serve(Operation, request, requestLength, drep, managerVector, replyBuffer, replyBufferSize,
                   replyPacket, replyLength, mustFree, status);
}

namespace {
const rpc_server_stub_t kPeerStubs[4] = {agentPeerStub<0>, agentPeerStub<1>, agentPeerStub<2>,
                                         agentPeerStub<3>};

uint32_t readWord(const std::vector<uint8_t>& body, size_t offset, uint32_t drep) {
  uint32_t value = 0;
  // A body that ends before offset + 4 leaves the value 0, so a truncated start request is still
  // answered, with request handle 0.
  if (offset + 4 <= body.size()) ZOBR1_ConvertArray(drep, convert_kind::kInt32, body.data() + offset, &value, 1);
  return value;
}
}  // namespace

AgentPeer::Answer AgentPeer::reply(std::vector<uint8_t> body, uint32_t drep) {
  Answer a;
  a.body = std::move(body);
  a.drep = drep;
  return a;
}

AgentPeer::Answer AgentPeer::fault(uint32_t status) {
  Answer a;
  a.kind = Answer::kFault;
  a.status = status;
  return a;
}

AgentPeer::Answer AgentPeer::silence() {
  Answer a;
  a.kind = Answer::kSilence;
  return a;
}

AgentPeer::AgentPeer(uint32_t threads) {
  uint32_t st = 0;
  // `this` goes in as the manager vector and comes back to the stubs as managerVector, which is
  // how serve(), a static function, finds its peer.
  rpc__register_mgr(&uuid__nil, &agentInterfaceSpec(), kPeerStubs, this, &st);
  if (st != 0) throw std::runtime_error("agent peer: interface not registered");
  rpc__use_family(kFamilyIp, &address_, &addressLength_, &st);
  if (st != 0) throw std::runtime_error("agent peer: no listener");
  listener_ = std::thread([threads] {
    uint32_t listenStatus = 0;
    rpc__listen(threads, &listenStatus);
  });
  // Listening begins on the other thread, so the constructor holds back until the runtime reports
  // it, for at most 10 seconds; a test could otherwise call before the peer is listening.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!rpcListening() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

AgentPeer::Answer AgentPeer::hold() {
  Answer a;
  a.kind = Answer::kHold;
  return a;
}

void AgentPeer::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A counter rather than a flag: each held call compares it with the value it saw on starting
    // to wait, so one release wakes the current holds and leaves later ones waiting.
    ++releases_;
  }
  released_.notify_all();
}

AgentPeer::~AgentPeer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so a waiting stub cannot test the old value and then sleep through the
    // notification. It comes before the shutdown and the join so that silent and held calls can
    // finish.
    stopping_ = true;
  }
  released_.notify_all();
  uint32_t st = 0;
  rpc__shutdown(&st);
  if (listener_.joinable()) listener_.join();
  rpc__unregister(&agentInterfaceSpec(), &st);
}

rpc_handle_t AgentPeer::bind() const {
  uint32_t st = 0;
  return rpc__bind(&uuid__nil, &address_, addressLength_, &st);
}

void AgentPeer::script(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(answer));
}

std::vector<AgentPeer::Received> AgentPeer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

AgentPeer::Answer AgentPeer::next(uint32_t operation, const std::vector<uint8_t>& body, uint32_t drep) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Recorded before any waiting, so a test can see a silent or held call in received() while it is
  // still unanswered.
  received_.push_back({operation, body, drep, rpc__packets_in_use(), std::chrono::steady_clock::now()});
  if (!script_.empty()) {
    Answer a = std::move(script_.front());
    script_.pop_front();
    if (a.kind == Answer::kSilence) {
      // The wait gives up the mutex, so other calls, script() and release() go on meanwhile. After
      // the destructor's wake-up, or 60 seconds at the latest, the answer goes back as kSilence,
      // which serve() turns into a raised status.
      released_.wait_for(lock, std::chrono::seconds(60), [this] { return stopping_; });
    }
    if (a.kind != Answer::kHold) return a;
    // Read under the same lock as the wait, so no release can slip in between. Once woken, a hold
    // falls through to the automatic answer below.
    const uint64_t seen = releases_;
    released_.wait_for(lock, std::chrono::seconds(60), [&] { return stopping_ || releases_ != seen; });
  }
  Bytes out;
  if (operation == agent_operation::kStartAgent || operation == agent_operation::kStartAgentEx) {
    // The request handle is the second word of the body, converted from the caller's
    // representation. Handle 5 is answered with 5, 0x10005 and status 0.
    uint32_t handle = readWord(body, 4, drep);
    out.u32(handle).u32(handle + kAgentHandleOffset).u32(0);
  } else if (operation == agent_operation::kStopAgent) {
    out.u32(0);
  } else {
    out.u16(0).u16(0).u32(0);
  }
  return reply(out.data);
}

void AgentPeer::serve(uint32_t operation, uint8_t* request, uint32_t requestLength, uint32_t drep,
                      const void* managerVector, uint8_t* /*replyBuffer*/, uint32_t replyBufferSize,
                      uint8_t** replyPacket, uint32_t* replyLength, uint8_t* mustFree, uint32_t* status) {
  auto* peer = static_cast<AgentPeer*>(const_cast<void*>(managerVector));
  const uint8_t* body = request + rpc__data_offset();
  Answer a = peer->next(operation, std::vector<uint8_t>(body, body + requestLength), drep);
  if (a.kind != Answer::kReply) {
    *status = 0;
    HOP1__Raise(a.kind == Answer::kFault ? a.status : rpc_status::kInternal);
  }
  uint32_t length = static_cast<uint32_t>(a.body.size());
  // The data offset counts towards the size, since the body is written behind it. When the reply
  // fits, *replyPacket is used as it was on entry, so it must already point to a large enough
  // buffer.
  if (rpc__data_offset() + length > replyBufferSize) {
    *replyPacket = rpc__alloc_pkt(length);
    if (!*replyPacket) HOP1__Raise(rpc_status::kNoMemory);
    *mustFree = 0xFF;
  }
  if (length) std::memcpy(*replyPacket + rpc__data_offset(), a.body.data(), length);
  *replyLength = length;
  rpcDeclareRepresentationForTest(a.drep);
  *status = 0;
}

Bytes& Bytes::u8(uint8_t v) {
  data.push_back(v);
  return *this;
}
Bytes& Bytes::u16(uint16_t v) {
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  data.insert(data.end(), b, b + 2);
  return *this;
}
Bytes& Bytes::u32(uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  data.insert(data.end(), b, b + 4);
  return *this;
}
Bytes& Bytes::text(const char* s, size_t n) {
  data.insert(data.end(), s, s + n);
  return *this;
}
Bytes& Bytes::zeros(size_t n) {
  data.insert(data.end(), n, 0);
  return *this;
}

StoredRequest sampleStoredRequest(uint32_t base, const char* sit) {
  StoredRequest e{};
  e.firstTimeWord = base;
  e.secondTimeWord = base + 1;
  e.ST = base + 2;
  e.TYPE = base + 3;
  e.SNUPD = base + 4;
  std::strcpy(e.APPL, "APP");
  std::strcpy(e.TABLE, "TABLE1");
  // Cut to the size of the SIT field, terminator included, as `sit` comes from the caller and may
  // be longer.
  std::snprintf(e.SIT, sizeof e.SIT, "%s", sit);
  std::strcpy(e.LSTDATE, "1261217120000000");
  std::strcpy(e.RuleRoot, "R");
  return e;
}
