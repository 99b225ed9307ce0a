// Feeds any bytes as a request body to the request readers of the proxy interface's server stubs
// (the first byte chooses the operation: 0 to 4, 5 the request lists, 6 and 7 the extended
// registrations), in the local representation, big-endian and EBCDIC: each
// either decodes or raises the invalid-bound or string-too-long status, never reads outside the
// body, and what it decodes is what a manager routine may rely on (strings ended inside their
// arrays, a subnode list holding its NUL, a request list as long as its last index says).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framework/proxy/marshal.h"
#include "framework/proxy/proxy_stubs.h"
#include "framework/proxy/sample.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc_repr.h"
#include "platform/rpc/rpc_status.h"
#include "platform/trace/trace.h"

namespace {

template <size_t N>
bool terminated(const char (&field)[N]) {
  return std::memchr(field, '\0', N) != nullptr;
}

void check(bool holds) {
  if (!holds) abort();
}

void decode(uint8_t operation, const uint8_t* body, size_t length, uint32_t drep) {
  StubReader reader(body, length, drep, filledStubData());
  switch (operation % 8) {
    case 0: {
      RegisterRequest r;
      readRegisterRequest(reader, &r);
      check(terminated(r.node) && terminated(r.affinity));
      break;
    }
    case 1: {
      StoppedRequest r;
      readStoppedRequest(reader, &r);
      break;
    }
    case 2: {
      SampleRequest r;
      readSampleRequest(reader, &r);
      const size_t blockBytes = size_t{r.xmit.blockCount} * kSampleBlockBytes;
      check(r.xmit.blocks >= body && r.xmit.blocks + blockBytes <= body + length);
      check(uint64_t{r.xmit.header[2]} * r.xmit.header[3] <= blockBytes);
      break;
    }
    case 3: {
      SubnodeRequest r;
      readSubnodeRequest(reader, &r);
      check(std::memchr(r.list.data(), 0, r.list.size()) != nullptr);
      check(std::strlen(r.list.data()) <= static_cast<size_t>(r.listLength));
      check(terminated(r.thrunode) && terminated(r.affinity) && terminated(r.product) &&
            terminated(r.version) && terminated(r.statusText));
      break;
    }
    case 4: {
      NodeLookupRequest r;
      readNodeLookupRequest(reader, &r);
      check(r.maximumIndex >= 0 && terminated(r.filter.name) && terminated(r.filter.listenerAddress) &&
            terminated(r.filter.affinity));
      break;
    }
    case 6: {
      RegisterExRequest r;
      readRegisterExRequest(reader, &r);
      check(terminated(r.node) && terminated(r.secondName) && !r.bytes.empty());
      check(r.lastIndex <= r.maximumIndex && static_cast<size_t>(r.maximumIndex + 1) <= r.bytes.size());
      break;
    }
    case 7: {
      RegisterExRequest r;
      readRegisterExV1Request(reader, &r);
      check(r.workForm.size() >= static_cast<size_t>(r.work()->workArray_len) + 6);
      break;
    }
    default: {
      RequestListRequest r;
      readRequestListRequest(reader, &r);
      check(terminated(r.node) && r.lastIndex + 1 <= static_cast<int32_t>(r.list.size()));
      for (int32_t i = 0; i <= r.lastIndex; ++i) check(terminated(r.list[i].SIT) && terminated(r.list[i].RuleName));
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (LOQ1_Configure("none"), true);
  (void)quiet;
  if (size == 0) return 0;
  const uint32_t representations[] = {ZOBR1_StaticData, drep::make(drep::kIntBigEndian, drep::kCharAscii),
                                      drep::make(drep::kIntLittleEndian, drep::kCharEbcdic)};
  for (uint32_t drep : representations) {
    uint32_t raised = HOP1_RunInFrame([&] { decode(data[0], data + 1, size - 1, drep); });
    if (raised != 0 && raised != rpc_status::kInvalidBound && raised != rpc_status::kStringTooLong) abort();
  }
  return 0;
}
