/*
 * Turns location-broker requests and replies into fixed byte records and back, for both ends of a
 * call. When serving, a stub passes its operation number to serve(), which has lbServeRequest
 * decode the body, run it on the LbStore and build the reply, then puts that reply in a packet.
 * When calling, lbEncodeLookup writes what the lookup case reads, and lbDecodeLookupReply reads
 * what that case writes, so a changed offset must change on both sides.
 */
#include "platform/rpc/lb_wire.h"

#include <bit>
#include <cstring>

#include "platform/base/fault.h"
#include "platform/rpc/rpc.h"

// putU32 and getU32 work the same on any host, but entries and UUIDs are copied straight from
// memory and depend on this.
static_assert(std::endian::native == std::endian::little,
              "broker entries travel in memory order, which is little-endian here");

namespace {

void putU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
// Each byte is widened before its shift: as a promoted int, a top byte of 0x80 or more would reach
// the sign bit.
uint32_t getU32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}
// Four bytes, shorter than the 12-byte lookup header, so lbDecodeLookupReply can tell a refused
// lookup by its length.
std::vector<uint8_t> statusOnly(uint32_t status) {
  std::vector<uint8_t> out;
  putU32(out, status);
  return out;
}

constexpr RpcInterfaceSpec makeSpec(uint32_t timeHigh) {
  RpcInterfaceSpec spec{};
  spec.version = 4;
  spec.operationCount = lb_operation::kCount;
  spec.id = NcsUuid{timeHigh, 0x4c7e, 0, 0x0d, {0x5a, 0x4f, 0x42, 0x4c, 0x42, 0x00, 0x01}};
  return spec;
}
constexpr RpcInterfaceSpec kLocalSpec = makeSpec(0x333b91c5);
constexpr RpcInterfaceSpec kGlobalSpec = makeSpec(0x333b91de);

void serve(uint32_t operation, uint8_t* request, uint32_t requestLength, uint32_t replyBufferSize,
           const void* managerVector, uint8_t** replyPacket, uint32_t* replyLength,
           uint8_t* mustFree, uint32_t* status) {
  // Managers are registered as const void*, but insert and delete change the store, so the
  // registered object must itself be non-const.
  auto& store = *static_cast<LbStore*>(const_cast<void*>(managerVector));
  std::vector<uint8_t> reply =
      lbServeRequest(store, operation, request + rpc__data_offset(), requestLength);
  uint32_t size = static_cast<uint32_t>(reply.size());
  // Both sides count the data offset. A reply that fits goes to *replyPacket as it came in, so
  // that must already point at the reply buffer; a bigger one gets its own packet, and 0xFF tells
  // the caller to free it.
  if (rpc__data_offset() + size > replyBufferSize) {
    *replyPacket = rpc__alloc_pkt(size);
    if (!*replyPacket) HOP1__Raise(rpc_status::kNoMemory);
    *mustFree = 0xFF;
  }
  std::memcpy(*replyPacket + rpc__data_offset(), reply.data(), size);
  *replyLength = size;
  *status = 0;
}

// The stub signature carries no operation number, so each stub fixes its own. kStubs must list
// them in lb_operation order.
#define LB_STUB(name, operation)                                                               \
  void name(rpc_handle_t, uint8_t* request, uint32_t requestLength, uint8_t*,                 \
            uint32_t replyBufferSize, uint32_t, const void* managerVector, uint8_t** replyPacket, \
            uint32_t* replyLength, uint8_t* mustFree, uint32_t* status) {                      \
    serve(operation, request, requestLength, replyBufferSize, managerVector, replyPacket,       \
          replyLength, mustFree, status);                                                      \
  }
LB_STUB(insertStub, lb_operation::kInsert)
LB_STUB(deleteStub, lb_operation::kDelete)
LB_STUB(lookupStub, lb_operation::kLookup)
constexpr rpc_server_stub_t kStubs[] = {insertStub, deleteStub, lookupStub};

}  // namespace

const RpcInterfaceSpec& lbLocalSpec() { return kLocalSpec; }
const RpcInterfaceSpec& lbGlobalSpec() { return kGlobalSpec; }
rpc_server_epv_t lbServerVector() { return kStubs; }

std::vector<uint8_t> lbServeRequest(LbStore& store, uint32_t operation, const uint8_t* body,
                                    size_t length) {
  switch (operation) {
    case lb_operation::kInsert:
    case lb_operation::kDelete: {
      if (length != kLbEntryRequestSize) return statusOnly(rpc_status::kInvalidArgument);
      broker_entry entry;
      std::memcpy(&entry, body, sizeof entry);
      return statusOnly(operation == lb_operation::kInsert ? store.insert(entry)
                                                           : store.remove(entry));
    }
    case lb_operation::kLookup: {
      if (length != kLbLookupRequestSize) return statusOnly(rpc_status::kInvalidArgument);
      LbLookupRequest request;
      std::memcpy(&request.object, body, 16);
      std::memcpy(&request.type, body + 16, 16);
      std::memcpy(&request.interfaceId, body + 32, 16);
      // One byte more than the field, zeroed, so a filter that fills all 64 bytes still ends in a
      // NUL.
      char annotation[65]{};
      std::memcpy(annotation, body + 48, 64);
      uint32_t handle = getU32(body + 112);
      uint32_t maximum = getU32(body + 116);
      LbLookupResult found =
          store.lookup(request.object, request.type, request.interfaceId, annotation, handle, maximum);
      std::vector<uint8_t> out;
      out.reserve(kLbLookupReplyHeaderSize + found.entries.size() * sizeof(broker_entry));
      putU32(out, found.status);
      putU32(out, found.nextHandle);
      putU32(out, static_cast<uint32_t>(found.entries.size()));
      for (const auto& entry : found.entries) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
        out.insert(out.end(), bytes, bytes + sizeof entry);
      }
      return out;
    }
    default:
      return statusOnly(rpc_status::kInvalidArgument);
  }
}

std::vector<uint8_t> lbEncodeLookup(const LbLookupRequest& request) {
  // Holds the first 112 bytes; putU32 appends the two integers to reach 120.
  std::vector<uint8_t> out(kLbLookupRequestSize - 8);
  std::memcpy(out.data(), &request.object, 16);
  std::memcpy(out.data() + 16, &request.type, 16);
  std::memcpy(out.data() + 32, &request.interfaceId, 16);
  std::memcpy(out.data() + 48, request.annotation, 64);
  putU32(out, request.handle);
  putU32(out, request.maximum);
  return out;
}

uint32_t lbDecodeLookupReply(const uint8_t* body, size_t length, uint32_t room, uint32_t* handle,
                             uint32_t* count, broker_entry* entries) {
  if (length < 4) return rpc_status::kProtocolError;
  uint32_t status = getU32(body);
  if (length == 4 && status != 0) return status;  // a request the broker refused
  if (length < kLbLookupReplyHeaderSize) return rpc_status::kProtocolError;
  uint32_t n = getU32(body + 8);
  // The count is bounded before it sizes the copy, and the length must match exactly: two entries
  // need 12 + 2 * 224 = 460 bytes. Every early return leaves the outputs untouched.
  if (n > room || n > kLbMaxLookup ||
      length != kLbLookupReplyHeaderSize + size_t{n} * sizeof(broker_entry)) {
    return rpc_status::kProtocolError;
  }
  if (n > 0) std::memcpy(entries, body + kLbLookupReplyHeaderSize, n * sizeof(broker_entry));
  *handle = getU32(body + 4);
  *count = n;
  return status;
}
