// The agents' RPC interface (zilbagt), client side: the proxy starts and stops requests on agents
// with it, discovery reaches agents on candidate ports, and the message sender delivers its
// command. Also the identity of the proxy interface (zilbpxy) whose server stubs share the
// marshalling (marshal.h).
//
// Threads: any number may call at once. The stubs share only the stub data record and the client
// entry-point vector, both written once under VEN1_InitializeOnce. A call blocks its thread until
// the reply or the runtime's time-out.
//
// Failures: a communication status of the runtime (upper 16 bits 0x1C01), including 0x1C010015
// for a string longer than its field, is stored in the status argument (operations 0 to 2) or
// returned (operation 3). Every other condition is raised (HOP1__Raise) into the caller's fault
// frame: 0x1C000007 for a reply that ends early or holds a count above its maximum, 0x21020009 for
// a text over 32,766 bytes, 0x21020002 for a predicate without a block. Nothing is sent when a
// check of the request fails, and no packet or transmit form outlives the call.
#pragma once

#include <cstdint>

#include "framework/proxy/predicate.h"
#include "framework/proxy/transmit.h"
#include "platform/rpc/rpc_types.h"

// The interface records: version 131, no well-known ports.
const RpcInterfaceSpec& agentInterfaceSpec();  // 4 operations, 6f21b9a2eb62.02.c6.d2.23.0c.00.00.00
const RpcInterfaceSpec& proxyInterfaceSpec();  // 9 operations, 6f21c4ad7f33.02.c6.d2.23.0c.00.00.00

namespace agent_operation {
constexpr uint32_t kStartAgent = 0;
constexpr uint32_t kStopAgent = 1;
constexpr uint32_t kStartAgentEx = 2;
constexpr uint32_t kAgentRequestList = 3;
}  // namespace agent_operation

// Names one per-node request between proxy and agent: the proxy's per-node request handle and the
// agent's handle (0 when a start goes out).
struct AGX_NCS_RequestId {
  uint32_t requestHandle;
  uint32_t agentHandle;
};

// Both arrays travel whole, whatever follows each name's NUL.
struct AGX_NCS_TableNames {
  char application[12];
  char table[12];
};

struct AGX_NCS_RequestAttributes {
  uint32_t sampleType;  // 1 by default, 3 demand
  uint32_t interval;
  char situation[34];   // NUL-terminated, may be empty
};

// Longest node name of the start operations, and of the request-list operation.
constexpr size_t kMaxStartNodeName = 127;
constexpr size_t kMaxRequestListNodeName = 32;

// Operation 0. `text` holds `textLength` bytes (the terminating NUL is added on the wire); the
// request handle of *requestId is kept, and the agent handle is taken from the reply, which must
// name the same request handle (else status 0x1C01000A). *status receives the agent's status.
void AGX_NCS_StartAgent(rpc_handle_t binding, uint32_t leadingWord, AGX_NCS_RequestId* requestId,
                        const AGX_NCS_TableNames* tableNames, const char* nodeName,
                        const AGX_NCS_RequestAttributes* attributes, int16_t textLength,
                        const char* text, const ProxyPredicate* predicate, uint32_t* status);
// Operation 1, sent as idempotent.
void AGX_NCS_StopAgent(rpc_handle_t binding, AGX_NCS_RequestId* requestId, uint32_t* status);
// Operation 2: the text as UTF-8 instructions (NUL-terminated), `textLength` its length.
void AGX_NCS_StartAgent_Ex(rpc_handle_t binding, uint32_t leadingWord, AGX_NCS_RequestId* requestId,
                           const AGX_NCS_TableNames* tableNames, const char* nodeName,
                           const AGX_NCS_RequestAttributes* attributes, int16_t textLength,
                           const char* instructions, const ProxyPredicate* predicate, uint32_t* status);
// Operation 3: sends list[0..lastIndex] and writes the entries of the reply back from list[0] on.
// Answers the agent's status or a communication status.
uint32_t AGX_NCS_AgentRequestList(rpc_handle_t binding, const char* nodeName, int32_t lastIndex,
                                  StoredRequest* list);

// Client entry-point vector: the four client stubs in operation order.
struct AGX_NCS_ClientEpv {
  decltype(&AGX_NCS_StartAgent) startAgent;
  decltype(&AGX_NCS_StopAgent) stopAgent;
  decltype(&AGX_NCS_StartAgent_Ex) startAgentEx;
  decltype(&AGX_NCS_AgentRequestList) agentRequestList;
};
const AGX_NCS_ClientEpv* agentClientVector();

// Request size bounds of the operations (bytes of stub data at most).
size_t startAgentRequestBound(size_t nodeLength, size_t situationLength, size_t textLength,
                              const PredicateInfo& predicate);
size_t startAgentExRequestBound(size_t nodeLength, size_t situationLength,
                                const AGX_NCS_Instructions_xmit_t& instructions,
                                const PredicateInfo& predicate);

// Reply readers of the client stubs, over the reply's stub data in representation `drep`. They
// raise as StubReader does.
struct StartAgentReply {
  uint32_t requestHandle;
  uint32_t agentHandle;
  uint32_t status;
};
StartAgentReply readStartAgentReply(const uint8_t* body, size_t length, uint32_t drep);
uint32_t readStopAgentReply(const uint8_t* body, size_t length, uint32_t drep);
// Writes the reply's entries into list[0..count-1]; count at most lastIndex + 1.
uint32_t readAgentRequestListReply(const uint8_t* body, size_t length, uint32_t drep,
                                   int32_t lastIndex, StoredRequest* list);
