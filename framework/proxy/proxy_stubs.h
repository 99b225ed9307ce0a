// Server stubs of the proxy interface (zilbpxy): each reads a request, checks every count and
// length against the bytes and arrays it describes, calls the operation's manager routine from the
// manager entry-point vector and writes the reply. A request that fails a check reaches no manager
// routine: 0x1C010015 for a string that does not fit its array, 0x1C000007 for a count above its
// maximum or length fields that disagree with their arrays. Raised statuses go back to the caller
// as a fault; every buffer of the call is released on every path.
//
// Threads: the runtime calls the stubs on its listen threads, several at once. They share only
// the stub data record (filledStubData).
#pragma once

#include <cstdint>
#include <vector>

#include "framework/proxy/registration_list.h"
#include "framework/proxy/sample.h"
#include "framework/proxy/transmit.h"
#include "platform/rpc/rpc_types.h"

class StubReader;
class StubWriter;

namespace proxy_operation {
constexpr uint32_t kRegister = 0;
constexpr uint32_t kStopped = 1;
constexpr uint32_t kSample = 2;
constexpr uint32_t kRegisterSubnode = 3;
constexpr uint32_t kNodeLookup = 4;
constexpr uint32_t kRegisterEx = 5;
constexpr uint32_t kRequestList = 6;
constexpr uint32_t kRequestListAck = 7;
constexpr uint32_t kRegisterExV1 = 8;
}  // namespace proxy_operation

// One node of a lookup (NodeLookupEntry), 308 bytes. On the wire: name as a string, align 2,
// listener address as a string, the affinity's 45 raw bytes, align 4, the flags.
using AGX_NCS_NodeEntry = NodeLookupEntry;
static_assert(sizeof(AGX_NCS_NodeEntry) == 308);

// Longest strings: node names, addresses, affinities and second names of operations 0, 4, 5, 8,
// and the node name of operations 6 and 7.
constexpr size_t kProxyNameArray = 128;
constexpr size_t kRequestListNameArray = 33;

// Manager entry-point vector, in operation order; each routine gets the call's binding first.
struct AGX_NCS_ProxyManagerEpv {
  uint32_t (*registerNode)(rpc_handle_t, const char* node, const char* affinity, uint32_t port,
                           uint32_t managerVersion, uint32_t managerFlags);
  void (*stopped)(rpc_handle_t, const uint32_t requestId[2], uint32_t reason, uint32_t* status);
  void (*sample)(rpc_handle_t, const uint32_t requestId[2], AGX_NCS_Sample_Data_t* sample,
                 uint32_t* status);
  uint32_t (*registerSubnode)(rpc_handle_t, const char* thrunode, int16_t listLength,
                              const char* list, const char* affinity, const char* product,
                              const char* version, const char* statusText);
  // Fills at most maximumIndex of the maximumIndex + 1 cleared entries and sets *count.
  uint32_t (*nodeLookup)(rpc_handle_t, uint32_t* cursor, const AGX_NCS_NodeEntry* filter,
                         int16_t maximumIndex, int16_t* count, AGX_NCS_NodeEntry* entries);
  // Operation 5: `bytes` holds maximumIndex + 1 bytes (at least one); the routine keeps both
  // indexes within it.
  uint32_t (*registerEx)(rpc_handle_t, const char* node, const char* secondName, uint32_t port,
                         uint32_t managerVersion, uint32_t managerFlags, uint32_t situationCount,
                         uint32_t* out1, uint32_t* out2, uint32_t* out3, uint32_t* inOut1,
                         uint32_t* inOut2, int16_t* maximumIndex, int16_t* lastIndex, uint8_t* bytes);
  // Operations 6 and 7: list[0..lastIndex].
  uint32_t (*requestList)(rpc_handle_t, const char* node, int32_t lastIndex, StoredRequest* list);
  uint32_t (*requestListAck)(rpc_handle_t, const char* node, int32_t lastIndex, StoredRequest* list);
  uint32_t (*registerExV1)(rpc_handle_t, const char* node, const char* secondName, uint32_t port,
                           uint32_t managerVersion, uint32_t managerFlags, uint32_t situationCount,
                           uint32_t* out1, uint32_t* out2, uint32_t* out3, uint32_t* inOut1,
                           uint32_t* inOut2, AGX_NCS_RegEx_WorkA_t* work);
};

// The nine server stubs in operation order.
rpc_server_epv_t proxyServerVector();

// Request readers of the stubs (also what the fuzz target drives). Each raises as described above.
struct RegisterRequest {
  char node[kProxyNameArray] = {};
  char affinity[kProxyNameArray] = {};
  uint32_t port = 0;
  uint32_t managerVersion = 0;
  uint32_t managerFlags = 0;
};
void readRegisterRequest(StubReader& reader, RegisterRequest* request);
// The same request as an agent sends it (raises as the writer does for a text too long).
void writeRegisterRequest(StubWriter& writer, const RegisterRequest& request);

struct StoppedRequest {
  uint32_t requestId[2] = {};
  uint32_t reason = 0;
};
void readStoppedRequest(StubReader& reader, StoppedRequest* request);

struct SubnodeRequest {
  char thrunode[33] = {};
  int16_t listLength = 0;
  std::vector<char> list;  // holds its NUL
  char affinity[45] = {};
  char product[9] = {};
  char version[11] = {};
  char statusText[2] = {};
};
void readSubnodeRequest(StubReader& reader, SubnodeRequest* request);

struct NodeLookupRequest {
  uint32_t cursor = 0;
  AGX_NCS_NodeEntry filter = {};
  int16_t maximumIndex = 0;
};
void readNodeLookupRequest(StubReader& reader, NodeLookupRequest* request);

struct RequestListRequest {
  char node[kRequestListNameArray] = {};
  int32_t lastIndex = -1;
  std::vector<StoredRequest> list;  // `maximum` entries
};
void readRequestListRequest(StubReader& reader, RequestListRequest* request);

// Operations 5 and 8: names and the six words; then operation 5's indexes and bytes, or
// operation 8's work buffer transmit form (len + 6 bytes in `workForm`).
struct RegisterExRequest {
  char node[kProxyNameArray] = {};
  char secondName[kProxyNameArray] = {};
  uint32_t port = 0, managerVersion = 0, managerFlags = 0, situationCount = 0;
  uint32_t inOut1 = 0, inOut2 = 0;
  int16_t maximumIndex = 0, lastIndex = 0;
  std::vector<uint8_t> bytes;     // operation 5: maximumIndex + 1 bytes, at least one
  std::vector<uint8_t> workForm;  // operation 8
  AGX_NCS_RegEx_WorkA_xmit_t* work() { return reinterpret_cast<AGX_NCS_RegEx_WorkA_xmit_t*>(workForm.data()); }
};
void readRegisterExRequest(StubReader& reader, RegisterExRequest* request);
void readRegisterExV1Request(StubReader& reader, RegisterExRequest* request);

void readNodeEntry(StubReader& reader, AGX_NCS_NodeEntry* entry);
void writeNodeEntry(StubWriter& writer, const AGX_NCS_NodeEntry& entry);
