// Feeds arbitrary bytes to the broker daemon's request decoding: the first byte picks the
// operation, the rest is the body. Every answer starts with a status, a lookup answer reads back
// whole, and the store never grows past its capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/rpc/lb_wire.h"
#include "platform/rpc/rpc_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LbStore* store = new LbStore(64);
  if (size == 0) return 0;
  uint32_t operation = data[0] % 4;
  std::vector<uint8_t> reply = lbServeRequest(*store, operation, data + 1, size - 1);
  if (reply.size() < 4) abort();
  if (operation == lb_operation::kLookup && reply.size() > 4) {
    uint32_t handle = 0, count = 0;
    static broker_entry entries[kLbMaxLookup];
    uint32_t status = lbDecodeLookupReply(reply.data(), reply.size(), kLbMaxLookup, &handle, &count, entries);
    if (status == rpc_status::kProtocolError) abort();
    for (uint32_t i = 0; i < count; ++i) {
      if (entries[i].saddrLength < 3 || entries[i].saddrLength > kSocketAddressMax) abort();
    }
  }
  if (store->size() > 64) abort();
  return 0;
}
