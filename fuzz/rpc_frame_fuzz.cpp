// Feeds arbitrary bytes to the RPC frame reader, as a server reads requests and as a client reads
// answers: whatever it accepts is within the limits, and writing the accepted header again gives
// back the same 64 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/rpc/rpc_frame.h"
#include "platform/rpc/rpc_settings.h"
#include "platform/rpc/rpc_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (FrameSide side : {FrameSide::kServer, FrameSide::kClient}) {
    FrameHeader header;
    uint32_t status = decodeFrameHeader(data, size, side, &header);
    if (status != 0) {
      if (status != rpc_status::kProtocolError && status != rpc_status::kTooBig) abort();
      continue;
    }
    if (size < kFrameHeaderSize || header.bodyLength > kRpcMaxBody) abort();
    bool request = header.kind == FrameKind::kRequest;
    if (request != (side == FrameSide::kServer)) abort();
    if ((header.kind == FrameKind::kFault || header.kind == FrameKind::kReject) &&
        (header.bodyLength != 0 || header.status == 0)) {
      abort();
    }
    uint8_t again[kFrameHeaderSize];
    encodeFrameHeader(header, again);
    if (std::memcmp(again, data, kFrameHeaderSize) != 0) abort();
  }
  return 0;
}
