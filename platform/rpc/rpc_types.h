// Records shared by the RPC runtime and its callers: UUIDs, socket addresses, interface
// records, stub vectors and location-broker entries. Layouts are fixed: stubs and the
// location-broker tools copy these records byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

// A 16-byte UUID: fields stored in this order in the machine's byte order.
struct NcsUuid {
  uint32_t timeHigh;
  uint16_t timeLow;
  uint16_t reserved;
  uint8_t family;
  uint8_t host[7];
};
static_assert(sizeof(NcsUuid) == 16);

// Socket families the runtime serves; both are TCP here, each with listeners of its own.
constexpr uint16_t kFamilyIp = 2;
constexpr uint16_t kFamilyIpPipe = 34;

// A socket address: at most 104 bytes, the first 16-bit word the family. The runtime fills the
// first kSocketAddressLength bytes (family, port in host order, IPv4 address) and zeroes the rest.
struct RpcSocketAddress {
  uint16_t family;
  uint16_t port;
  uint8_t netaddr[4];
  uint8_t unused[96];
};
static_assert(sizeof(RpcSocketAddress) == 104);
constexpr uint32_t kSocketAddressLength = 16;
constexpr uint32_t kSocketAddressMax = 104;

// Network address of a family (socket__inq_my_netaddr): IPv4, 4 bytes used of at most 102.
constexpr uint32_t kNetaddrMax = 102;

// Opaque binding handle; 0 is never a valid handle.
using rpc_handle_t = uint32_t;

// Interface record: one static record per interface, owned by the caller and read by the
// runtime while the interface is registered or called.
struct RpcInterfaceSpec {
  uint32_t version;
  uint16_t ports[32];  // well-known port per socket family number; 0 = none (see rpcWellKnownPortSlot)
  uint16_t operationCount;
  uint16_t padding;
  NcsUuid id;
};
static_assert(sizeof(RpcInterfaceSpec) == 88);

// The port table has 32 slots indexed by family number; ip.pipe (34) keeps its well-known port in
// the last slot, 31, which no family of this runtime uses. Answers -1 for other families >= 32.
int rpcWellKnownPortSlot(uint32_t family);

// Server stub, called by the runtime on a listen thread for each call of its operation:
//   handle        per-call binding handle (rpc__inq_binding gives the caller's address); freed
//                 when the stub returns
//   request       packet start; the stub data begin at request + rpc__data_offset()
//   requestLength bytes of stub data
//   replyBuffer   the runtime's reply buffer of replyBufferSize bytes (data offset included)
//   drep          the request's data representation word
//   managerVector the manager entry-point vector registered with the interface
//   replyPacket   preset to replyBuffer; a stub whose reply does not fit sets it to a packet of
//                 rpc__alloc_pkt and sets *mustFree to 0xFF (the runtime frees it after sending)
//   replyLength   bytes of reply stub data written at *replyPacket + data offset
//   status        0, or a status sent back to the caller as a fault (a raised status does the same)
using rpc_server_stub_t = void (*)(rpc_handle_t handle, uint8_t* request, uint32_t requestLength,
                                   uint8_t* replyBuffer, uint32_t replyBufferSize, uint32_t drep,
                                   const void* managerVector, uint8_t** replyPacket,
                                   uint32_t* replyLength, uint8_t* mustFree, uint32_t* status);
// Server entry-point vector: one stub per operation, operationCount entries.
using rpc_server_epv_t = const rpc_server_stub_t*;

// Location-broker entry: 224 bytes, shared with the location-broker tools.
struct broker_entry {
  NcsUuid object;
  NcsUuid objectType;
  NcsUuid interfaceId;
  uint32_t flags;  // bit 0: local broker only
  char annotation[64];
  uint32_t saddrLength;  // 3 to 104
  RpcSocketAddress saddr;
};
static_assert(sizeof(broker_entry) == 224);
static_assert(offsetof(broker_entry, flags) == 48);
static_assert(offsetof(broker_entry, annotation) == 52);
static_assert(offsetof(broker_entry, saddrLength) == 116);
static_assert(offsetof(broker_entry, saddr) == 120);
