/*
 * Converts frame headers between FrameHeader and their fixed byte layout, high byte first on any
 * host. encodeFrameHeader and decodeFrameHeader use the same offsets, so a change to one needs the
 * same change in the other. Only the decoder checks values.
 */
#include "platform/rpc/rpc_frame.h"

#include "platform/rpc/rpc_settings.h"
#include "platform/rpc/rpc_status.h"

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The bytes are widened to unsigned first, because shifting a byte of 0x80 or more by 24 as an int
// would reach the sign bit.
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void putUuid(uint8_t* p, const NcsUuid& u) {
  put32(p, u.timeHigh);
  put16(p + 4, u.timeLow);
  put16(p + 6, u.reserved);
  p[8] = u.family;
  for (int i = 0; i < 7; ++i) p[9 + i] = u.host[i];
}
NcsUuid getUuid(const uint8_t* p) {
  NcsUuid u{};
  u.timeHigh = get32(p);
  u.timeLow = get16(p + 4);
  u.reserved = get16(p + 6);
  u.family = p[8];
  for (int i = 0; i < 7; ++i) u.host[i] = p[9 + i];
  return u;
}

}  // namespace

void encodeFrameHeader(const FrameHeader& h, uint8_t* out) {
  put32(out, kFrameMagic);
  out[4] = kFrameVersion;
  out[5] = static_cast<uint8_t>(h.kind);
  put16(out + 6, h.options);
  put32(out + 8, h.drep);
  putUuid(out + 12, h.interfaceId);
  put32(out + 28, h.interfaceVersion);
  putUuid(out + 32, h.objectId);
  put32(out + 48, h.operation);
  put32(out + 52, h.callId);
  put32(out + 56, h.bodyLength);
  put32(out + 60, h.status);
}

// Answers 0 or the status of the failure, and *out is written only on success.
uint32_t decodeFrameHeader(const uint8_t* bytes, size_t size, FrameSide side, FrameHeader* out) {
  if (size < kFrameHeaderSize) return rpc_status::kProtocolError;
  if (get32(bytes) != kFrameMagic || bytes[4] != kFrameVersion) return rpc_status::kProtocolError;
  FrameHeader h;
  uint8_t kind = bytes[5];
  if (side == FrameSide::kServer) {
    // A server accepts requests only. The calling side accepts the range from kReply to kReject,
    // which relies on the order of the enum values.
    if (kind != static_cast<uint8_t>(FrameKind::kRequest)) return rpc_status::kProtocolError;
  } else if (kind < static_cast<uint8_t>(FrameKind::kReply) ||
             kind > static_cast<uint8_t>(FrameKind::kReject)) {
    return rpc_status::kProtocolError;
  }
  h.kind = static_cast<FrameKind>(kind);
  h.options = get16(bytes + 6);
  h.drep = get32(bytes + 8);
  h.interfaceId = getUuid(bytes + 12);
  h.interfaceVersion = get32(bytes + 28);
  h.objectId = getUuid(bytes + 32);
  h.operation = get32(bytes + 48);
  h.callId = get32(bytes + 52);
  h.bodyLength = get32(bytes + 56);
  h.status = get32(bytes + 60);
  // Checked here so that an announced length over the limit is refused before a packet is
  // allocated for it.
  if (h.bodyLength > kRpcMaxBody) return rpc_status::kTooBig;
  if (h.kind == FrameKind::kFault || h.kind == FrameKind::kReject) {
    if (h.bodyLength != 0 || h.status == 0) return rpc_status::kProtocolError;
  }
  *out = h;
  return 0;
}
