// The location-broker interface between the broker calls of lb.h and the daemon zob_brokerd
// (PROTOCOL: README.md, "Location-broker interface").
//
// Two interfaces with the same operations: the local broker's, which every daemon serves, and
// the global broker's, which a daemon started with -g also serves. Bodies are fixed little-endian
// records; an entry travels as its 224 bytes (rpc_types.h).
//   0 insert   request: entry                         reply: u32 status
//   1 delete   request: entry                         reply: u32 status
//   2 lookup   request: object, type, interface (16 bytes each), annotation filter (64 bytes),
//              u32 handle, u32 maximum (1 to 100)      reply: u32 status, u32 next handle,
//                                                       u32 count, count entries
// Any other body length, a maximum outside 1 to 100, or an address length outside 3 to 104 is
// answered with a status (kInvalidArgument, kLbBadLocationLength) and no entry is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/rpc/lb_store.h"
#include "platform/rpc/rpc_types.h"

namespace lb_operation {
enum : uint32_t { kInsert, kDelete, kLookup, kCount };
}
constexpr size_t kLbEntryRequestSize = sizeof(broker_entry);
constexpr size_t kLbLookupRequestSize = 48 + 64 + 8;
constexpr size_t kLbLookupReplyHeaderSize = 12;

const RpcInterfaceSpec& lbLocalSpec();
const RpcInterfaceSpec& lbGlobalSpec();
// The server vector of both interfaces; the manager vector is the daemon's LbStore.
rpc_server_epv_t lbServerVector();

// Decodes one request and answers its reply body; reads only `length` bytes of `body`.
std::vector<uint8_t> lbServeRequest(LbStore& store, uint32_t operation, const uint8_t* body,
                                    size_t length);

struct LbLookupRequest {
  NcsUuid object{}, type{}, interfaceId{};
  char annotation[64]{};
  uint32_t handle = 0;
  uint32_t maximum = 0;
};
std::vector<uint8_t> lbEncodeLookup(const LbLookupRequest& request);
// Reads a lookup reply: at most `room` entries are copied. kProtocolError for a reply whose
// length or count does not add up, or that holds more than `room` entries.
uint32_t lbDecodeLookupReply(const uint8_t* body, size_t length, uint32_t room, uint32_t* handle,
                             uint32_t* count, broker_entry* entries);
