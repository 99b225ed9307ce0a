/*
 * Turns one decoded request into one encoded answer frame. The registration lookup comes first,
 * and a refusal there becomes a reject without running a stub. Otherwise the stub runs with a
 * binding opened for this call alone, and its outcome becomes a reply, or a fault if it sets a
 * status, throws or describes a reply that doesn't fit.
 */
#include "platform/rpc/rpc_dispatch.h"

#include <new>

#include "platform/base/fault.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_internal.h"
#include "platform/trace/trace.h"

rpc_internal::Answer rpc_internal::serveCall(const FrameHeader& frame, uint8_t* request,
                                             const RpcSocketAddress& peer,
                                             RegistrationCache& registrations, uint32_t callSlot,
                                             uint8_t* replyBuffer) {
  // Starting from the request's header carries the call id back, which the calling side compares
  // with its own.
  FrameHeader answer = frame;
  answer.drep = ZOBR1_StaticData;
  answer.bodyLength = 0;
  answer.status = 0;
  uint8_t* replyPacket = replyBuffer;
  uint32_t replyLength = 0;
  uint8_t mustFree = 0;
  Dispatch d = registrations.find(frame);
  if (d.rejectStatus != 0) {
    answer.kind = FrameKind::kReject;
    answer.status = d.rejectStatus;
  } else {
    rpc_handle_t handle = openCallBinding(callSlot, frame.objectId, peer);
    uint32_t st = 0;
    try {
      d.registration.serverVector[frame.operation](
          handle, request, frame.bodyLength, replyBuffer, kReplyBufferSize, frame.drep,
          d.registration.managerVector, &replyPacket, &replyLength, &mustFree, &st);
    } catch (const HOP1_Fault& fault) {
      st = fault.status();
    } catch (const std::bad_alloc&) {
      st = rpc_status::kNoMemory;
    } catch (...) {
      st = rpc_status::kInternal;
    }
    // Reached after a throw too, since the handlers above catch everything.
    closeCallBinding(handle);
    answer.drep = takeDeclaredReplyRepresentation();
    // In the reply buffer, header and body together may fill kReplyBufferSize. Any other packet
    // must be handed over with mustFree and be large enough for the length.
    bool fits = replyPacket == replyBuffer
                    ? kFrameHeaderSize + uint64_t{replyLength} <= kReplyBufferSize
                    : mustFree && replyPacket && replyLength <= packetCapacity(replyPacket);
    if (st == 0 && !fits) {
      LOQ1_TRACE(loq1::kError, "Error: server stub of operation <%u> gave a reply of <%u> bytes outside its packet",
                 frame.operation, replyLength);
      st = rpc_status::kInternal;
    }
    if (st != 0) {
      // Frees the stub's packet before the pointer goes back to the reply buffer, where the fault
      // is written.
      if (mustFree && replyPacket != replyBuffer) rpc__free_pkt(replyPacket);
      mustFree = 0;
      replyPacket = replyBuffer;
      answer.kind = FrameKind::kFault;
      answer.status = st;
    } else {
      answer.kind = FrameKind::kReply;
      answer.bodyLength = replyLength;
    }
  }
  encodeFrameHeader(answer, replyPacket);
  Answer out;
  out.bytes = replyPacket;
  out.size = kFrameHeaderSize + size_t{answer.bodyLength};
  if (mustFree && replyPacket != replyBuffer) out.packet = replyPacket;
  return out;
}
