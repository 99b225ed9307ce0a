// Client stubs (zilbagtc) and client switch (zilbagtw) of the agent interface.
#include "framework/proxy/agent_rpc.h"

#include <cstring>
#include <vector>

#include "framework/base/condition_codes.h"
#include "framework/proxy/marshal.h"
#include "platform/base/base.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc.h"
#include "platform/trace/trace.h"

namespace {

// Size of the stack buffers for requests and replies. A larger request moves to a runtime packet
// in requestArea.
constexpr size_t kStackPacketSize = 1024;
// One more than the longest name, for the closing null. The same limit goes to textLengthOf when
// the bound is computed and to the writer when the name is written; the two must agree.
constexpr size_t kStartNodeArray = kMaxStartNodeName + 1;
constexpr size_t kRequestListNodeArray = kMaxRequestListNodeName + 1;
constexpr size_t kSituationArray = sizeof(AGX_NCS_RequestAttributes::situation);

// ---- identity

RpcInterfaceSpec makeSpec(uint16_t operations, uint32_t timeHigh, uint16_t timeLow) {
  RpcInterfaceSpec spec{};
  spec.version = 131;
  spec.operationCount = operations;
  spec.id = NcsUuid{timeHigh, timeLow, 0, 2, {0xC6, 0xD2, 0x23, 0x0C, 0x00, 0x00, 0x00}};
  return spec;
}

// The operation count, 4, matches the four stubs in kClientVector. makeSpec is not constexpr, so
// nothing guarantees that these objects are filled before another unit's static initializers run.
const RpcInterfaceSpec kAgentSpec = makeSpec(4, 0x6F21B9A2, 0xEB62);
const RpcInterfaceSpec kProxySpec = makeSpec(9, 0x6F21C4AD, 0x7F33);

// ---- stub data record of this stub unit

ZOBR1_StubData stubDataRecord{sizeof(ZOBR1_StubData), 0, nullptr, nullptr, {}};
VEN1_Once stubDataOnce{};

void fillStubData(void*) { ZOBR1_InitData(&stubDataRecord); }

const ZOBR1_StubData& stubData() {
  // A negative state means the record is ready and skips the once call. The acquire load makes the
  // filled record visible to a thread that did not fill it itself.
  if (stubDataOnce.state.load(std::memory_order_acquire) >= 0) {
    VEN1_InitializeOnce(&stubDataOnce, fillStubData, nullptr, __FILE__, __LINE__);
  }
  return stubDataRecord;
}

// ---- what one call holds, released on every path

struct CallResources {
  // requestPacket stays null while the request fits the caller's stack buffer, so the destructor
  // frees only a packet that requestArea allocated.
  uint8_t* requestPacket = nullptr;
  uint8_t* replyPacket = nullptr;
  // Set by rpc__sar. While it is 0 the reply packet is not ours to free: it may be the stub's own
  // stack buffer, which is already gone when the destructor runs.
  uint8_t mustFree = 0;
  AGX_NCS_Instructions_xmit_t* instructions = nullptr;
  const PredicateInfo* predicate = nullptr;

  CallResources() = default;
  CallResources(const CallResources&) = delete;
  CallResources& operator=(const CallResources&) = delete;
  ~CallResources() {
    if (mustFree && replyPacket) rpc__free_pkt(replyPacket);
    if (requestPacket) rpc__free_pkt(requestPacket);
    AGX_NCS_Instructions_free_xmit_rep(instructions);
    AGX_NCS_Thresholds_free_xmit_rep(predicate);
  }
  // Clears the pointer after freeing, so that the destructor does not free the same representation
  // a second time.
  void releaseInstructions() {
    AGX_NCS_Instructions_free_xmit_rep(instructions);
    instructions = nullptr;
  }
  void releasePredicate() {
    AGX_NCS_Thresholds_free_xmit_rep(predicate);
    predicate = nullptr;
  }
};

// Where the request's stub data go: the caller's stack buffer when data offset + bound fits it,
// else a runtime packet kept in `held` for release.
uint8_t* requestArea(size_t bound, uint8_t* stackBuffer, CallResources& held) {
  // The stub data begin behind the packet header, so the header counts against the buffer too. If
  // the offset were 80, a bound up to 944 would stay on the stack and 945 would take a packet.
  size_t offset = rpc__data_offset();
  if (offset + bound <= kStackPacketSize) return stackBuffer + offset;
  // The allocator takes a 32-bit size; without this test a larger bound would be cut silently and
  // the writer would be given more room than was allocated.
  if (bound > UINT32_MAX) HOP1__Raise(rpc_status::kTooBig);
  held.requestPacket = rpc__alloc_pkt(static_cast<uint32_t>(bound));
  if (!held.requestPacket) HOP1__Raise(rpc_status::kNoMemory);
  return held.requestPacket + offset;
}

struct ReplyData {
  const uint8_t* body;
  uint32_t length;
  uint32_t drep;
};

ReplyData exchange(rpc_handle_t binding, uint32_t options, uint32_t operation, uint8_t* requestData,
                   size_t requestLength, uint8_t* replyBuffer, CallResources& held) {
  // Undoes the offset that requestArea added, so requestData must be exactly the pointer it
  // returned, whether on the stack or in a packet. The returned body points into the reply buffer
  // or a runtime packet and must be read while both still exist.
  uint8_t* packet = requestData - rpc__data_offset();
  uint32_t replyLength = 0;
  uint32_t drepOut = 0;
  uint32_t st = 0;
  rpc__sar(binding, options, &kAgentSpec, operation, packet, static_cast<uint32_t>(requestLength),
           replyBuffer, kStackPacketSize, &held.replyPacket, &replyLength, &drepOut, &held.mustFree, &st);
  return {held.replyPacket + rpc__data_offset(), replyLength, drepOut};
}

// What reaches the stub's frame: communication statuses become the call's status, anything else
// goes on to the caller's frame.
uint32_t settle(uint32_t raised) {
  // Looks only at the upper 16 bits: 0x1C010003 is returned to become the call's status, while
  // 0x21020002 is raised again outside the stub's frame. 0 means the body ran to its end.
  if (raised == 0 || (raised & 0xFFFF0000u) == 0x1C010000u) return raised;
  HOP1__Raise(raised);
}

// Raises before anything is sent. A missing status pointer is reported here as well, so
// kInvariantViolated must stay outside the range that settle returns, or the stub would write
// through the null pointer.
void requireArgument(bool present, const char* what) {
  if (!present) {
    LOQ1_TRACE(loq1::kError, "Error: agent call without %s", what);
    HOP1__Raise(agx::kInvariantViolated);
  }
}

void checkTextLength(int16_t textLength) {
  if (textLength < 0 || static_cast<size_t>(textLength) > kMaxInstructionText) {
    LOQ1_TRACE(loq1::kError, "Error: text length %d outside 0 to %zu", textLength, kMaxInstructionText);
    HOP1__Raise(agx::kTextTooLong);
  }
}

void writePredicate(StubWriter& w, const PredicateInfo& info) {
  // The count is lastByte + 1 in 16 bits, so 0xFFFF would wrap to 0 and announce an empty
  // predicate. With lastByte 9, count is 10: it is written before and after the four header
  // fields, and ten data bytes follow.
  if (info.lastByte == 0xFFFF) HOP1__Raise(agx::kInvariantViolated);
  uint16_t count = static_cast<uint16_t>(info.lastByte + 1);
  w.u16(count);
  w.u16(info.type);
  w.u16(info.planLen);
  w.u16(info.litLen);
  w.u16(info.lastByte);
  w.u16(count);
  w.bytes(predicateData(&info), count);
}

// Items 1 to 5 of both start operations.
void writeStartHead(StubWriter& w, uint32_t leadingWord, const AGX_NCS_RequestId& id,
                    const AGX_NCS_TableNames& names, const char* nodeName,
                    const AGX_NCS_RequestAttributes& attributes) {
  // The order and widths are the wire format. A field added or widened here must also be added to
  // the constants 74 and 76 of the two bound functions, which size the area being written.
  w.u32(leadingWord);
  w.u32(id.requestHandle);
  w.u32(id.agentHandle);
  w.bytes(names.application, sizeof names.application);
  w.bytes(names.table, sizeof names.table);
  w.string(nodeName, kStartNodeArray);
  w.u32(attributes.sampleType);
  w.u32(attributes.interval);
  w.string(attributes.situation, kSituationArray);
}

// The reply of both start operations: only the agent handle is taken, from a reply about the
// request that was sent.
void takeStartReply(const ReplyData& reply, AGX_NCS_RequestId* requestId, uint32_t* status) {
  StartAgentReply r = readStartAgentReply(reply.body, reply.length, reply.drep);
  // Compared before anything is stored, so a reply about another request leaves the caller's agent
  // handle and status as they were.
  if (r.requestHandle != requestId->requestHandle) {
    LOQ1_TRACE(loq1::kError, "Error: agent answered for request handle <%u>, sent <%u>", r.requestHandle,
               requestId->requestHandle);
    HOP1__Raise(rpc_status::kProtocolError);
  }
  requestId->agentHandle = r.agentHandle;
  *status = r.status;
}

// The predicate closes both start requests; then the call and the agent handle of its reply.
void finishStart(rpc_handle_t binding, uint32_t operation, StubWriter& w, uint8_t* data,
                 CallResources& held, AGX_NCS_RequestId* requestId, uint32_t* status) {
  writePredicate(w, *held.predicate);
  // The writer has copied the predicate's bytes into the request by now, so the converted form
  // need not be held while the call waits for the agent.
  held.releasePredicate();
  // Lives only in this function, and the reply may lie in it, so takeStartReply has to decode the
  // reply before finishStart returns.
  uint8_t replyBuffer[kStackPacketSize];
  // Sends w.length(), the bytes really written; the bound serves only to choose and size the area.
  ReplyData reply = exchange(binding, 0, operation, data, w.length(), replyBuffer, held);
  takeStartReply(reply, requestId, status);
}

// Measures at most `limit` characters, so a fixed array without a closing null is not read past
// its end. A null text counts as empty.
size_t textLengthOf(const char* text, size_t limit) { return text ? strnlen(text, limit) : 0; }

// ---- client stubs

void startAgentStub(rpc_handle_t binding, uint32_t leadingWord, AGX_NCS_RequestId* requestId,
                    const AGX_NCS_TableNames* tableNames, const char* nodeName,
                    const AGX_NCS_RequestAttributes* attributes, int16_t textLength, const char* text,
                    const ProxyPredicate* predicate, uint32_t* status) {
  // Declared outside the frame so that it outlives a raise in the body: what was acquired up to
  // that point is still recorded here for release.
  CallResources held;
  uint32_t raised = HOP1_RunInFrame([&] {
    stubData();
    requireArgument(requestId && tableNames && attributes && status, "its request, names or status");
    checkTextLength(textLength);
    // A null text is accepted only with length 0, where no character is copied from it.
    requireArgument(textLength == 0 || text, "its text");
    AGX_NCS_Thresholds_to_xmit_rep(predicate, &held.predicate);
    size_t bound = startAgentRequestBound(textLengthOf(nodeName, kStartNodeArray),
                                          textLengthOf(attributes->situation, kSituationArray),
                                          static_cast<size_t>(textLength), *held.predicate);
    uint8_t stackRequest[kStackPacketSize];
    uint8_t* data = requestArea(bound, stackRequest, held);
    StubWriter w(data, bound);
    writeStartHead(w, leadingWord, *requestId, *tableNames, nodeName, *attributes);
    uint16_t t = static_cast<uint16_t>(textLength);
    // The text is sent as its length, then twice the length with the closing null, then the
    // characters and the null. "REGISTER()" has 10 characters, giving 10, 11, 11 and 11 bytes. The
    // length is at most 32767, so adding 1 cannot wrap.
    w.u16(t);
    w.u16(static_cast<uint16_t>(t + 1));
    w.u16(static_cast<uint16_t>(t + 1));
    w.bytes(text, t);
    w.bytes("", 1);
    finishStart(binding, agent_operation::kStartAgent, w, data, held, requestId, status);
  });
  // On success the status from the agent's reply is already in place and must not be overwritten;
  // only a communication failure replaces it.
  if (settle(raised)) *status = raised;
}

void stopAgentStub(rpc_handle_t binding, AGX_NCS_RequestId* requestId, uint32_t* status) {
  CallResources held;
  uint32_t raised = HOP1_RunInFrame([&] {
    stubData();
    requireArgument(requestId && status, "its request or status");
    // Exactly the two 32-bit handles written below. A further field needs a larger bound.
    constexpr size_t bound = 8;
    uint8_t stackRequest[kStackPacketSize];
    uint8_t* data = requestArea(bound, stackRequest, held);
    StubWriter w(data, bound);
    w.u32(requestId->requestHandle);
    w.u32(requestId->agentHandle);
    uint8_t replyBuffer[kStackPacketSize];
    // The only operation here marked idempotent, which lets the runtime carry it out more than
    // once when a reply is lost. The start and list operations pass 0 and must not be repeated
    // that way.
    ReplyData reply = exchange(binding, rpc_options::kIdempotent, agent_operation::kStopAgent, data,
                               w.length(), replyBuffer, held);
    *status = readStopAgentReply(reply.body, reply.length, reply.drep);
  });
  if (settle(raised)) *status = raised;
}

void startAgentExStub(rpc_handle_t binding, uint32_t leadingWord, AGX_NCS_RequestId* requestId,
                      const AGX_NCS_TableNames* tableNames, const char* nodeName,
                      const AGX_NCS_RequestAttributes* attributes, int16_t textLength,
                      const char* instructions, const ProxyPredicate* predicate, uint32_t* status) {
  CallResources held;
  uint32_t raised = HOP1_RunInFrame([&] {
    stubData();
    requireArgument(requestId && tableNames && attributes && status, "its request, names or status");
    checkTextLength(textLength);
    // Unlike the plain start, the instructions are first converted to a transmissible form, whose
    // own lastByte governs the array. The caller's textLength is checked and sent, but does not
    // size the copy.
    AGX_NCS_Instructions_to_xmit_rep(instructions, &held.instructions);
    AGX_NCS_Thresholds_to_xmit_rep(predicate, &held.predicate);
    size_t bound = startAgentExRequestBound(textLengthOf(nodeName, kStartNodeArray),
                                            textLengthOf(attributes->situation, kSituationArray),
                                            *held.instructions, *held.predicate);
    uint8_t stackRequest[kStackPacketSize];
    uint8_t* data = requestArea(bound, stackRequest, held);
    StubWriter w(data, bound);
    writeStartHead(w, leadingWord, *requestId, *tableNames, nodeName, *attributes);
    w.u16(static_cast<uint16_t>(textLength));
    uint16_t lastByte = held.instructions->lastByte;
    // With lastByte 20 the three values are 21, 20 and 21, followed by 21 bytes.
    w.u16(static_cast<uint16_t>(lastByte + 1));
    w.u16(lastByte);
    w.u16(static_cast<uint16_t>(lastByte + 1));
    w.bytes(held.instructions->bytes, size_t{lastByte} + 1);
    held.releaseInstructions();
    finishStart(binding, agent_operation::kStartAgentEx, w, data, held, requestId, status);
  });
  if (settle(raised)) *status = raised;
}

uint32_t agentRequestListStub(rpc_handle_t binding, const char* nodeName, int32_t lastIndex,
                              StoredRequest* list) {
  CallResources held;
  uint32_t result = 0;
  uint32_t raised = HOP1_RunInFrame([&] {
    stubData();
    // A last index of -1 stands for an empty list and is the only case where `list` may be null.
    // 0xFFFF is refused because its 65536 entries would not fit the 16-bit counts below; 65534 is
    // the largest index allowed.
    if (lastIndex < -1 || lastIndex >= 0xFFFF || (lastIndex >= 0 && !list)) {
      LOQ1_TRACE(loq1::kError, "Error: request list with last index %d", lastIndex);
      HOP1__Raise(rpc_status::kInvalidArgument);
    }
    size_t entries = static_cast<size_t>(lastIndex + 1);
    size_t bound = 16 + textLengthOf(nodeName, kRequestListNodeArray);
    // The entries vary in size, so the bound is summed over the list before the area is chosen.
    // The list must not change between this loop and the one that writes it.
    for (size_t i = 0; i < entries; ++i) bound += storedRequestBound(list[i]);
    uint8_t stackRequest[kStackPacketSize];
    uint8_t* data = requestArea(bound, stackRequest, held);
    StubWriter w(data, bound);
    w.string(nodeName, kRequestListNodeArray);
    w.u32(static_cast<uint32_t>(lastIndex));
    w.u16(static_cast<uint16_t>(entries));
    w.u16(static_cast<uint16_t>(entries));
    for (size_t i = 0; i < entries; ++i) writeStoredRequest(w, list[i]);
    uint8_t replyBuffer[kStackPacketSize];
    ReplyData reply = exchange(binding, 0, agent_operation::kAgentRequestList, data, w.length(),
                               replyBuffer, held);
    // The array is both input and output: the entries just sent are replaced by those of the
    // reply.
    result = readAgentRequestListReply(reply.body, reply.length, reply.drep, lastIndex, list);
  });
  return raised ? settle(raised) : result;
}

// The initializers follow the field order of AGX_NCS_ClientEpv. Stubs with different signatures
// cannot be swapped unnoticed, but the order must still follow the structure when it changes.
const AGX_NCS_ClientEpv kClientVector{startAgentStub, stopAgentStub, startAgentExStub, agentRequestListStub};
// Null until the once block in client() has run, so it is to be reached through client() and not
// read directly.
const AGX_NCS_ClientEpv* clientVector = nullptr;
VEN1_Once clientVectorOnce{};

void fetchClientVector(void*) { clientVector = &kClientVector; }

const AGX_NCS_ClientEpv& client() {
  VEN1_InitializeOnce(&clientVectorOnce, fetchClientVector, nullptr, __FILE__, __LINE__);
  return *clientVector;
}

}  // namespace

const RpcInterfaceSpec& agentInterfaceSpec() { return kAgentSpec; }
const RpcInterfaceSpec& proxyInterfaceSpec() { return kProxySpec; }

const AGX_NCS_ClientEpv* agentClientVector() { return &client(); }

size_t startAgentRequestBound(size_t nodeLength, size_t situationLength, size_t textLength,
                              const PredicateInfo& predicate) {
  // The text adds its closing null and the predicate its lastByte + 1 bytes. For a node name of 4,
  // a situation of 0, a text of 10 and lastByte 9 the bound is 74 + 4 + 0 + 11 + 10 = 99.
  return 74 + nodeLength + situationLength + (textLength + 1) + (size_t{predicate.lastByte} + 1);
}

size_t startAgentExRequestBound(size_t nodeLength, size_t situationLength,
                                const AGX_NCS_Instructions_xmit_t& instructions,
                                const PredicateInfo& predicate) {
  // Two bytes more than the plain form, because startAgentExStub also writes textLength as a
  // separate 16-bit field ahead of the three array values.
  return 76 + nodeLength + situationLength + (size_t{instructions.lastByte} + 1) +
         (size_t{predicate.lastByte} + 1);
}

StartAgentReply readStartAgentReply(const uint8_t* body, size_t length, uint32_t drep) {
  // The reader gets the sender's data representation along with the stub data record, since the
  // agent may order its bytes differently from this machine. The three words must be read in the
  // order they are sent.
  StubReader r(body, length, drep, stubData());
  StartAgentReply reply{};
  reply.requestHandle = r.u32();
  reply.agentHandle = r.u32();
  reply.status = r.u32();
  return reply;
}

uint32_t readStopAgentReply(const uint8_t* body, size_t length, uint32_t drep) {
  StubReader r(body, length, drep, stubData());
  return r.u32();
}

uint32_t readAgentRequestListReply(const uint8_t* body, size_t length, uint32_t drep,
                                   int32_t lastIndex, StoredRequest* list) {
  StubReader r(body, length, drep, stubData());
  r.u16();  // maximum: not used
  uint16_t count = r.u16();
  // The limit is the size of the caller's array: last index 2 allows three entries, -1 allows
  // none. It is checked before the vector is sized and before anything is copied into the array.
  checkArrayBound(count, lastIndex < 0 ? 0u : static_cast<uint32_t>(lastIndex) + 1);
  // Read whole before the caller's list changes: a reply that fails half-way leaves it as it was.
  std::vector<StoredRequest> entries(count);
  for (StoredRequest& entry : entries) readStoredRequest(r, entry);
  uint32_t status = r.u32();
  // Copies only what the reply brought: two entries for a last index of 4 replace entries 0 and 1
  // and leave 2 to 4 as sent. The guard keeps a null list away from memcpy, and the byte copy
  // requires StoredRequest to stay trivially copyable.
  if (count) std::memcpy(list, entries.data(), count * sizeof(StoredRequest));
  return status;
}

void AGX_NCS_StartAgent(rpc_handle_t binding, uint32_t leadingWord, AGX_NCS_RequestId* requestId,
                        const AGX_NCS_TableNames* tableNames, const char* nodeName,
                        const AGX_NCS_RequestAttributes* attributes, int16_t textLength,
                        const char* text, const ProxyPredicate* predicate, uint32_t* status) {
  client().startAgent(binding, leadingWord, requestId, tableNames, nodeName, attributes, textLength,
                      text, predicate, status);
}

void AGX_NCS_StopAgent(rpc_handle_t binding, AGX_NCS_RequestId* requestId, uint32_t* status) {
  client().stopAgent(binding, requestId, status);
}

void AGX_NCS_StartAgent_Ex(rpc_handle_t binding, uint32_t leadingWord, AGX_NCS_RequestId* requestId,
                           const AGX_NCS_TableNames* tableNames, const char* nodeName,
                           const AGX_NCS_RequestAttributes* attributes, int16_t textLength,
                           const char* instructions, const ProxyPredicate* predicate, uint32_t* status) {
  client().startAgentEx(binding, leadingWord, requestId, tableNames, nodeName, attributes, textLength,
                        instructions, predicate, status);
}

uint32_t AGX_NCS_AgentRequestList(rpc_handle_t binding, const char* nodeName, int32_t lastIndex,
                                  StoredRequest* list) {
  return client().agentRequestList(binding, nodeName, lastIndex, list);
}
