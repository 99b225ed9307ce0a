// The RPC runtime: bindings, calls, servers, packets, UUIDs and the location-broker table.
//
// Status convention: the last argument receives 0 or a 0x1C01xxxx code (rpc_status.h). The one
// exception is rpc__sar, which raises every failure through the fault frames (HOP1__Raise).
//
// Process-wide state (handles, registrations, listeners, connections, broker entries) is created
// on first use and never destroyed, so no static destructor runs while listen threads do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/rpc/rpc_repr.h"
#include "platform/rpc/rpc_socket.h"
#include "platform/rpc/rpc_status.h"
#include "platform/rpc/rpc_types.h"

// ---- UUIDs
extern const NcsUuid uuid__nil;
bool uuid__equal(const NcsUuid* a, const NcsUuid* b);
// Text form: eight hex digits of time high, four of time low, then family and the seven host
// bytes as two-digit hex fields separated by dots ("6f21b9a2eb62.02.c6.d2.23.0c.00.00.00").
// `text` holds at least kUuidTextSize bytes.
constexpr size_t kUuidTextSize = 37;
void uuid__encode(const NcsUuid* uuid, char* text);
// A new UUID, unique with overwhelming likelihood (random bits and the time); never nil.
void uuid__gen(NcsUuid* uuid);

// ---- Packets and memory for stubs
// Bytes the runtime keeps ahead of the stub data in every packet (the frame header).
uint16_t rpc__data_offset();
// A packet with room for rpc__data_offset() + length bytes; null on failure or a length above the
// body cap. Freed with rpc__free_pkt, from any thread.
uint8_t* rpc__alloc_pkt(uint32_t length);
void rpc__free_pkt(uint8_t* packet);
// Packets allocated and not yet freed, in this process (tests).
long rpc__packets_in_use();
void* rpc__malloc(size_t size);
void rpc__free(void* pointer);
void rpc__block_copy(const void* source, void* destination, size_t length);

// ---- Bindings: a locked table of 32-bit handles.
// A handle to the socket `address` (family 2 or 34, usable per socket__valid_families).
rpc_handle_t rpc__bind(const NcsUuid* object, const RpcSocketAddress* address, uint32_t length,
                       uint32_t* status);
// Re-aims the handle. Safe while a call on it is in flight: that call keeps the old address.
void rpc__set_binding(rpc_handle_t handle, const RpcSocketAddress* address, uint32_t length,
                      uint32_t* status);
// The handle's address; inside a manager routine, on the call's handle, the caller's address.
void rpc__inq_binding(rpc_handle_t handle, RpcSocketAddress* address, uint32_t* length,
                      uint32_t* status);
void rpc__free_handle(rpc_handle_t handle, uint32_t* status);

// Short time-outs of a binding (rpc__set_short_timeout): a call on it waits at most these, or
// the settings' own when they are shorter. Long time-outs are the settings' (README).
constexpr std::chrono::milliseconds kRpcShortConnectTimeout{2000};
constexpr std::chrono::milliseconds kRpcShortCallTimeout{5000};
// 1 turns short time-outs on for calls on the handle, 0 back to the long ones.
void rpc__set_short_timeout(rpc_handle_t handle, uint32_t on, uint32_t* status);

// ---- Calls
namespace rpc_options {
constexpr uint32_t kIdempotent = 2;
}
// One request and its reply. `request` is a packet whose stub data (requestLength bytes) begin at
// the data offset; the runtime writes its header into the bytes ahead of them. The reply's stub
// data begin at *replyPacket + data offset: in `replyBuffer` when they fit its size (which counts
// the data offset), else in a packet of rpc__alloc_pkt with *mustFree set to 0xFF, which the caller
// frees. Waits at most the connect time-out for the connection and the call time-out for the
// reply. Raises (HOP1__Raise) every failure: kConnectionRefused, kConnectionReset,
// kConnectTimeout, kCallTimeout, kUnreachable, kCommFailure, kProtocolError (a malformed reply),
// kServerBusy, the server's rejects (kUnknownInterface, kWrongVersion, kOperationOutOfRange,
// kProtocolError, kTooBig), kFamilyNotUsable, kInvalidHandle, kTooBig, kNoMemory; a fault reply
// raises the status it carries. On return *status is 0.
void rpc__sar(rpc_handle_t handle, uint32_t options, const RpcInterfaceSpec* spec,
              uint32_t operation, uint8_t* request, uint32_t requestLength, uint8_t* replyBuffer,
              uint32_t replyBufferSize, uint8_t** replyPacket, uint32_t* replyLength,
              uint32_t* drepOut, uint8_t* mustFree, uint32_t* status);

// ---- Servers
// Objects map to types; a call names an object, and its type selects the manager vector
// registered for (type, interface). The nil object has the nil type.
void rpc__register_object(const NcsUuid* object, const NcsUuid* type, uint32_t* status);
// Registers (or replaces) the manager of `type` for the interface. `spec`, the server vector and
// the manager vector must stay valid until rpc__unregister.
void rpc__register_mgr(const NcsUuid* type, const RpcInterfaceSpec* spec,
                       rpc_server_epv_t serverVector, const void* managerVector, uint32_t* status);
// Withdraws every manager of the interface; kNotRegistered when there was none.
void rpc__unregister(const RpcInterfaceSpec* spec, uint32_t* status);
// A listener for the family on a dynamic port of the listen address.
void rpc__use_family(uint32_t family, RpcSocketAddress* address, uint32_t* length, uint32_t* status);
// A listener on the interface record's well-known port for the family (rpcWellKnownPortSlot);
// kAddressInUse when the port is taken, kInvalidArgument when the slot holds 0.
void rpc__use_family_wk(uint32_t family, const RpcInterfaceSpec* spec, RpcSocketAddress* address,
                        uint32_t* length, uint32_t* status);
// Serves every listener on the calling thread with `maxCalls` worker threads (1 to 256) until
// rpc__shutdown. kAlreadyListening while another rpc__listen runs, kNoListener without listeners.
void rpc__listen(uint32_t maxCalls, uint32_t* status);
// Ends rpc__listen (it returns once its calls have ended) and closes every listener. Safe from any
// thread, also before rpc__listen starts; a later rpc__use_family starts afresh.
void rpc__shutdown(uint32_t* status);
// True while rpc__listen serves (tests wait on it).
bool rpcListening();

// ---- Interfaces a server exports. Every listener answers this inquiry by itself.
// One record: the interface UUID, then its version (u32), operation count (u16), zeros.
struct rrpc_interface_record {
  NcsUuid id;
  uint32_t version;
  uint16_t operationCount;
  uint8_t unused[66];
};
static_assert(sizeof(rrpc_interface_record) == 88);
// Asks the server of `handle` for at most `maximum` (1 to 256) of its registered interfaces;
// records[0..*last] are filled (*last is -1 when it has none). Raises as rpc__sar does when the
// server cannot be reached or answers badly.
void rrpc__inq_interfaces(rpc_handle_t handle, uint32_t maximum, rrpc_interface_record* records,
                          int32_t* last, uint32_t* status);

// ---- Location broker: this process's own table of broker entries (the calls that also reach
// the broker daemons are in lb.h). The table holds at most kLbMaxEntries entries.
constexpr size_t kLbMaxEntries = 16384;
namespace lb_flags {
constexpr uint32_t kLocalOnly = 1;
}
// This process's own table: records an entry (replacing one with the same object, interface and
// address) and copies it to *entry. Annotation at most 63 characters; address length 3 to 104.
void lbLocalRegister(const NcsUuid* object, const NcsUuid* type, const NcsUuid* interfaceId,
                     uint32_t flags, const char* annotation, const RpcSocketAddress* address,
                     uint32_t length, broker_entry* entry, uint32_t* status);
// Removes the entry with the same object, interface and address; kBrokerNotFound otherwise.
void lbLocalUnregister(const broker_entry* entry, uint32_t* status);
// A copy of this process's table, oldest entry first (for the location-broker tools and tests).
std::vector<broker_entry> lbEntries();

// Records the entry in this process's table and, when they answer, with this host's broker
// daemon and (flags 0, a global broker set) the global broker (lb.h). A daemon that does not
// answer is no error; one that answers with a failure gives its status.
void lb__register(const NcsUuid* object, const NcsUuid* type, const NcsUuid* interfaceId,
                  uint32_t flags, const char* annotation, const RpcSocketAddress* address,
                  uint32_t length, broker_entry* entry, uint32_t* status);
// Removes the entry from the same places; 0 when one of them held it, else kBrokerNotFound (or
// the failure a broker answered).
void lb__unregister(const broker_entry* entry, uint32_t* status);
