// The frame of one call: a fixed 64-byte header, then the body (stub data). A call is one request
// frame and one answer frame (reply, fault or reject) on one TCP connection.
//
// Header, integers big-endian whatever the sender's representation:
//   0  u32 magic 0x5A4F4231 ("ZOB1")     4  u8 version 1     5  u8 kind
//   6  u16 options                       8  u32 sender's data representation word
//   12 interface UUID (16)               28 u32 interface version
//   32 object UUID (16)                  48 u32 operation
//   52 u32 call id                       56 u32 body length     60 u32 status
// UUIDs: u32, u16, u16, u8 and 7 bytes, the integers big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rpc/rpc_types.h"

constexpr uint32_t kFrameMagic = 0x5A4F4231;
constexpr uint8_t kFrameVersion = 1;
constexpr uint32_t kFrameHeaderSize = 64;

enum class FrameKind : uint8_t { kRequest = 1, kReply = 2, kFault = 3, kReject = 4 };

struct FrameHeader {
  FrameKind kind = FrameKind::kRequest;
  uint16_t options = 0;
  uint32_t drep = 0;
  NcsUuid interfaceId{};
  uint32_t interfaceVersion = 0;
  NcsUuid objectId{};
  uint32_t operation = 0;
  uint32_t callId = 0;
  uint32_t bodyLength = 0;
  uint32_t status = 0;
};

void encodeFrameHeader(const FrameHeader& header, uint8_t* out);

// Which frames a reader accepts: a server reads requests, a client answers.
enum class FrameSide { kServer, kClient };

// Decodes and checks kFrameHeaderSize bytes: magic, version, a kind the side accepts, a body no
// longer than kRpcMaxBody, no body on faults and rejects, a non-zero status on faults and rejects.
// Answers 0 or rpc_status::kProtocolError / kTooBig.
uint32_t decodeFrameHeader(const uint8_t* bytes, size_t size, FrameSide side, FrameHeader* out);
