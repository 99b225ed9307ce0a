// A toy interface for the runtime's tests and benchmark, served in-process or by rpc_toy_server.
//   0 echo       reply = the request body
//   1 fault      body u32 status (sender's representation): raised by the stub
//   2 whoami     reply = the caller's printable address from rpc__inq_binding
//   3 gather     body u32 threads, u32 total: waits until `threads` calls run at once (or `total`
//                calls have come), replies u32 peak of calls at once
//   4 describe   body u32 number, string: replies u32 drep, u32 number and the string, both
//                converted to the local representation
//   5 packets    reply u32 packets in use in the server (its own request packet included)
//   6 small      reply = 12 bytes, whatever the request
//   7 handle     reply = u32 the call's own binding handle
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rpc/rpc.h"

namespace toy {
enum Operation : uint32_t { kEcho, kFault, kWhoami, kGather, kDescribe, kPackets, kSmall, kHandle, kCount };

const RpcInterfaceSpec& spec();
rpc_server_epv_t serverVector();

// Registers the toy interface for the nil type.
uint32_t registerInterface();

struct Result {
  uint32_t status = 0;  // the raised status, 0 on success
  std::vector<uint8_t> reply;
  uint32_t drep = 0;
  bool replyAllocated = false;  // the reply came in a runtime packet
};
// One call through rpc__sar inside a fault frame; the request is built on the stack when it fits
// 1024 bytes with the data offset, else in a runtime packet. `spec` defaults to the toy one.
Result call(rpc_handle_t handle, uint32_t operation, const std::vector<uint8_t>& body,
            const RpcInterfaceSpec* spec = nullptr);

std::vector<uint8_t> u32Body(std::initializer_list<uint32_t> words);
uint32_t u32At(const std::vector<uint8_t>& bytes, size_t offset);
}  // namespace toy
