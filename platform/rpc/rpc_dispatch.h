// Runs one call on a listen thread and makes the frame that answers it. Internal to the runtime's
// serving side; sending the answer is the connection's business.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rpc/rpc_frame.h"
#include "platform/rpc/rpc_registrations.h"
#include "platform/rpc/rpc_types.h"

namespace rpc_internal {

// Size of the reply buffer a server stub is given (its data start at the data offset).
constexpr uint32_t kReplyBufferSize = 1024;

// An answer frame, header and body in one run of bytes: in the caller's reply buffer, or in a
// packet of rpc__alloc_pkt that whoever holds the answer frees (`packet` set).
struct Answer {
  uint8_t* bytes = nullptr;
  size_t size = 0;
  uint8_t* packet = nullptr;
};

// Serves the request `frame` whose packet (header and body) is `request`, from `peer`: a reject
// when nothing is registered for it, else the registered stub's reply or a fault with the status
// it set or raised. `replyBuffer` holds kReplyBufferSize bytes. `callSlot` is the listen thread's
// slot of call handles. Throws only when the runtime itself runs out of memory.
Answer serveCall(const FrameHeader& frame, uint8_t* request, const RpcSocketAddress& peer,
                 RegistrationCache& registrations, uint32_t callSlot, uint8_t* replyBuffer);

}  // namespace rpc_internal
